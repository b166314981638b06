// The alert record and its FRU holders: layout of the alert payload, release
// of a holder, and the guard of a record the library made itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "callhome.h"
#include "core/transport.h"

namespace callhome {

// Alert payload: a 64-byte name field, the FRU list count, the FRU lists,
// then the details list (always present, 4 bytes when empty).
inline constexpr size_t kAlertNameField = 64;
inline constexpr size_t kAlertNameMax = kAlertNameField - 1; // characters before the terminator
inline constexpr uint32_t kAlertHeaderSize = kAlertNameField + 4;
inline constexpr uint32_t kEmptyListSize = 4;
inline constexpr uint32_t kAlertMinPayload = kAlertHeaderSize + kEmptyListSize;

static_assert(sizeof(callhome_info::name) == kAlertNameField, "name field is part of the ABI");
static_assert(kAlertHeaderSize == 68);
static_assert(kAlertMinPayload == 72, "a record without details or holders");

// Releases the holder's details and the holder.
void fru_info_free(fru_info *fru);

// An alert record made inside an operation, released at the end of its scope.
using OwnedInfo = Owned<callhome_info *, callhome_info_free>;

} // namespace callhome
