// Lists of name/value pairs: sizing, encoding and release shared by the alert
// record, its FRU holders and service information.
#pragma once

#include <stdint.h>

#include <glib.h>

#include "callhome.h"

namespace callhome {

// A new pair holding GLib copies of both texts.
callhome_nv_pair *nv_pair_new(const char *name, const char *value);

// Length of the list's encoding: 4 plus, per pair, both text lengths plus 2.
uint32_t callhome_nv_list_size(const GList *list);

// Writes the count (big-endian) and each pair's name and value with their
// terminators from `at`; the caller provides callhome_nv_list_size bytes.
// Returns the position just past the encoding.
uint8_t *callhome_nv_list_encode(const GList *list, uint8_t *at);

// Releases every pair (name, value, pair) and the list's elements.
void callhome_nv_list_free(GList *list);

} // namespace callhome
