// An independent decoder of the library's request payloads, written from the
// wire layouts alone, for the round-trip checks. Every read is bounded by the
// payload's length and every decode must consume the payload exactly. Name
// fields are read up to their terminator only: the bytes after it carry no
// meaning and may be uninitialised.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace callhome_fuzz {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class PayloadReader {
public:
    PayloadReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t pos() const { return pos_; }
    bool at_end() const { return pos_ == size_; }

    bool u32(uint32_t *out)
    {
        if (size_ - pos_ < 4) {
            return false;
        }
        const uint8_t *p = data_ + pos_;
        *out = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
        pos_ += 4;
        return true;
    }

    // A NUL-terminated text; fails when no terminator is left.
    bool cstr(std::string *out)
    {
        const void *nul = memchr(data_ + pos_, 0, size_ - pos_);
        if (nul == nullptr) {
            return false;
        }
        const size_t n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - (data_ + pos_));
        out->assign(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n + 1;
        return true;
    }

    // A fixed field of `width` bytes holding a NUL-terminated text; the
    // bytes after the terminator are skipped unread.
    bool name_field(size_t width, std::string *out)
    {
        if (size_ - pos_ < width) {
            return false;
        }
        const void *nul = memchr(data_ + pos_, 0, width);
        if (nul == nullptr) {
            return false;
        }
        const size_t n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - (data_ + pos_));
        out->assign(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += width;
        return true;
    }

    bool bytes(size_t n, std::vector<uint8_t> *out)
    {
        if (size_ - pos_ < n) {
            return false;
        }
        out->assign(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return true;
    }

    // A name/value list: a big-endian count, then each pair's two texts.
    bool nv_list(Pairs *out)
    {
        uint32_t count;
        if (!u32(&count)) {
            return false;
        }
        out->clear();
        for (uint32_t i = 0; i < count; ++i) {
            std::string name, value;
            if (!cstr(&name) || !cstr(&value)) {
                return false;
            }
            out->emplace_back(std::move(name), std::move(value));
        }
        return true;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Alert payload: 64-byte name field, FRU list count, the FRU lists, details.
struct AlertPayload {
    std::string name;
    std::vector<Pairs> frus;
    Pairs details;
};

inline std::optional<AlertPayload> decode_alert(const uint8_t *data, size_t size)
{
    PayloadReader in(data, size);
    AlertPayload out;
    uint32_t frus;
    if (!in.name_field(64, &out.name) || !in.u32(&frus)) {
        return std::nullopt;
    }
    for (uint32_t i = 0; i < frus; ++i) {
        Pairs list;
        if (!in.nv_list(&list)) {
            return std::nullopt;
        }
        out.frus.push_back(std::move(list));
    }
    if (!in.nv_list(&out.details) || !in.at_end()) {
        return std::nullopt;
    }
    return out;
}

// Service-information payload: 255-byte name field, then the pair list with
// its count at the unaligned offset 255.
struct ServInfoPayload {
    std::string name;
    Pairs pairs;
};

inline std::optional<ServInfoPayload> decode_serv_info(const uint8_t *data, size_t size)
{
    PayloadReader in(data, size);
    ServInfoPayload out;
    if (!in.name_field(255, &out.name) || !in.nv_list(&out.pairs) || !in.at_end()) {
        return std::nullopt;
    }
    return out;
}

// Deletion payload: the 255-byte name field alone.
inline std::optional<std::string> decode_serv_info_delete(const uint8_t *data, size_t size)
{
    PayloadReader in(data, size);
    std::string name;
    if (!in.name_field(255, &name) || !in.at_end()) {
        return std::nullopt;
    }
    return name;
}

// Alert-group type payload: the type, then a 256-byte name field that is
// zero after the name's terminator (all zero for no name).
struct AlertGroupPayload {
    uint32_t type = 0;
    std::string name;
    bool zero_after_name = false;
};

inline std::optional<AlertGroupPayload> decode_alert_group(const uint8_t *data, size_t size)
{
    PayloadReader in(data, size);
    AlertGroupPayload out;
    if (size != 260 || !in.u32(&out.type)) {
        return std::nullopt;
    }
    const size_t start = in.pos();
    if (!in.name_field(256, &out.name)) {
        return std::nullopt;
    }
    out.zero_after_name = true;
    for (size_t i = start + out.name.size(); i < size; ++i) {
        out.zero_after_name = out.zero_after_name && data[i] == 0;
    }
    return out;
}

// Client message request: four big-endian field lengths, then text1,
// text2 and "obsolete" with their terminators, the body and a zero byte.
struct ClientMsgPayload {
    std::string text1, text2, third;
    std::vector<uint8_t> body;
};

inline std::optional<ClientMsgPayload> decode_client_msg(const uint8_t *data, size_t size)
{
    PayloadReader in(data, size);
    uint32_t l1, l2, l3, lb;
    if (!in.u32(&l1) || !in.u32(&l2) || !in.u32(&l3) || !in.u32(&lb)) {
        return std::nullopt;
    }
    ClientMsgPayload out;
    // Each field's length counts the zero byte that ends it.
    auto text_field = [&](uint32_t len, std::string *text) {
        const size_t start = in.pos();
        return len != 0 && in.cstr(text) && in.pos() - start == len;
    };
    if (!text_field(l1, &out.text1) || !text_field(l2, &out.text2) || !text_field(l3, &out.third) ||
        lb == 0 || !in.bytes(lb - 1, &out.body)) {
        return std::nullopt;
    }
    std::vector<uint8_t> last;
    if (!in.bytes(1, &last) || last[0] != 0 || !in.at_end()) {
        return std::nullopt;
    }
    return out;
}

} // namespace callhome_fuzz
