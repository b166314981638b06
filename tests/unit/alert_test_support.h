// Helpers shared by the alert tests: a record that releases itself, and its
// encoding as bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bytes.h"
#include "callhome.h"

namespace callhome_test {

// An alert record released at the end of the test.
class Record {
public:
    explicit Record(const char *name) : info_(callhome_info_initialize(name)) {}
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    ~Record() { callhome_info_free(info_); }

    callhome_info *get() const { return info_; }
    callhome_info *operator->() const { return info_; }

private:
    callhome_info *info_;
};

// The record's payload; checks that the returned end is the buffer plus the
// stored length.
inline Bytes encode(const callhome_info *info)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    uint8_t *end = callhome_info_build_vesk(info, &buf, &len);
    EXPECT_EQ(end, buf + len) << "end pointer";
    Bytes out(buf, buf + len);
    g_free(buf);
    return out;
}

// The 64-byte name field as the library writes it: the name, its terminator
// and zeros to the end of the field.
inline Bytes name_field(const std::string &name) { return text(name) + zeros(64 - name.size()); }

} // namespace callhome_test
