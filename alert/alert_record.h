// The alert record and its FRU holders: layout of the alert payload, release
// of a holder, and a guard that releases a record the library made itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "callhome.h"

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

// One detail of a short form's alert: a literal name (`name_size` counts its
// terminator) and the caller's value, which may be NULL.
struct ShortDetail {
    const char *name;
    size_t name_size;
    const char *value;
};
inline constexpr size_t kShortAlertMaxDetails = 3;

// The payload of a record named `alert_name`, without holders, whose details
// are `details` in payload order (the reverse of the order in which
// callhome_add_info would add them): the bytes callhome_info_build_vesk gives
// for that record, written straight from the texts into one g_malloc block
// of exactly their length. A detail whose value is NULL is left out, as
// callhome_add_info leaves it out; the name is cut as
// callhome_info_initialize cuts it.
void encode_short_alert(const char *alert_name, const ShortDetail *details, size_t count,
                        uint8_t **buf_out, uint32_t *len_out);

// Releases the holder's details and the holder.
void fru_info_free(fru_info *fru);

// Owns an alert record made inside an operation; releases it at scope end.
class OwnedInfo {
public:
    explicit OwnedInfo(callhome_info *info) : info_(info) {}
    OwnedInfo(const OwnedInfo &) = delete;
    OwnedInfo &operator=(const OwnedInfo &) = delete;
    ~OwnedInfo() { callhome_info_free(info_); }

    callhome_info *get() const { return info_; }

private:
    callhome_info *info_;
};

} // namespace callhome
