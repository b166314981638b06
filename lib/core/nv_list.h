// Lists of name/value pairs: the pairs and their release, shared by the alert
// record, its FRU holders and service information (core/payload.h encodes
// them).
#pragma once

#include <stdint.h>

#include <glib.h>

#include "callhome.h"

namespace callhome {

// A new pair holding GLib copies of both texts.
callhome_nv_pair *nv_pair_new(const char *name, const char *value);

// Releases every pair (name, value, pair) and the list's elements.
void callhome_nv_list_free(GList *list);

} // namespace callhome
