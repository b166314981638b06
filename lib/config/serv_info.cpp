/*
 * Encodes service-information records and sends them to the service as updates or deletions. An
 * update carries the whole record, encoded through with_payload; a deletion carries only the name
 * field, built on the stack. Either then takes one of two routes: send_serv_info, which waits for
 * an answer when it is given a reply buffer, or send_to_service, which awaits nothing and leaves
 * the reply to the caller. parse_serv_info_reply turns a reply payload into a callhome_reply. The
 * exported C functions at the end only forward to these.
 */
#include "serv_info.h"

#include <string.h>

#include <glib.h>

#include "core/nv_list.h"
#include "core/payload.h"
#include "core/session.h"
#include "core/status_reply.h"
#include "core/wire.h"

namespace callhome {

// The name must not be null, since its length is taken. Of a 300-character name, 254 characters
// are kept and the field's last byte stays zero.
void serv_info_write_name_field(uint8_t *field, const char *name)
{
    // A longer name is cut so that nothing is written past the field; the
    // record itself keeps the whole name.
    ByteWriter(field).put_text_field(name, protocol::kServNameField);
}

// The shape borrows the record's name and list, so the record must stay unchanged while it is in
// use. With no holder count, the pair count directly follows the name field: one pair "a" and "bc"
// gives 255 + 4 + 2 + 3 = 264 bytes.
PayloadShape serv_info_payload_shape(const callhome_serv_info *info)
{
    // A longer name is cut to the field, as for the deletion payload.
    return PayloadShape{info->name, protocol::kServNameField, false, nullptr, info->nv_list};
}

uint8_t *serv_info_build(const callhome_serv_info *info, uint8_t **buf_out, uint32_t *len_out)
{
    return encode_payload(serv_info_payload_shape(info), buf_out, len_out);
}

int32_t send_serv_info(int32_t handle, const uint8_t *payload, uint32_t len, uint32_t opcode,
                       callhome_reply *reply)
{
    if (reply == nullptr) {
        return callhome_send_noreply(handle, payload, len, opcode);
    }
    const StatusExchangeResult r = status_exchange(handle, payload, len, opcode, reply);
    // Tested before the release result, because a reply too short to hold a status can still be
    // released with success.
    if (r.exchange != 0) {
        return -1;
    }
    return r.release;
}

namespace {

callhome_serv_info *serv_info_initialize(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    // The zeroed block leaves nv_list null, which GLib takes as an empty list, so the first append
    // needs no special case.
    auto *info = static_cast<callhome_serv_info *>(g_malloc0(sizeof(callhome_serv_info)));
    info->name = g_strdup(name);
    return info;
}

GList *add_serv_info_pair(callhome_serv_info *info, const char *name, const char *value)
{
    if (info == nullptr) {
        return nullptr;
    }
    // The encoder measures both texts, so an incomplete pair is refused. The list comes back
    // unchanged, and a non-null result therefore does not prove that a pair was added.
    if (name == nullptr || value == nullptr) {
        return info->nv_list;
    }
    // Appending to an empty list creates its head, so the result must be stored back. Pairs are
    // encoded in the order they were added.
    info->nv_list = g_list_append(info->nv_list, nv_pair_new(name, value));
    return info->nv_list;
}

void free_serv_info(callhome_serv_info *info)
{
    if (info == nullptr) {
        return;
    }
    callhome_nv_list_free(info->nv_list);
    g_free(info->name);
    g_free(info);
}

// Payloads are sent from the stack where they fit (the deletion payload
// always does): a send keeps nothing of them.
void update_serv_info(int32_t handle, const callhome_serv_info *info, callhome_reply *reply)
{
    if (info == nullptr) {
        // Nothing to send: a bad argument, reported as a failed exchange.
        fail_status_reply(reply);
        return;
    }
    // The outcome reaches the caller through `reply` alone.
    (void)with_payload(serv_info_payload_shape(info), [&](const uint8_t *payload, uint32_t len) {
        return send_serv_info(handle, payload, len, CALLHOME_OPC_SERV_INFO_UPDATE, reply);
    });
}

int32_t update_serv_info_nb(int32_t handle, const callhome_serv_info *info, vesk_msg *sent)
{
    return with_payload(serv_info_payload_shape(info), [&](const uint8_t *payload, uint32_t len) {
        // The handle goes on as given: -1 does not select the library session here, as it does in
        // update_serv_info.
        return send_to_service(handle, CALLHOME_OPC_SERV_INFO_UPDATE, payload, len, sent, nullptr);
    });
}

void delete_serv_info(int32_t handle, const char *name, callhome_reply *reply)
{
    uint8_t payload[protocol::kServDeletePayloadSize];
    serv_info_write_name_field(payload, name);
    (void)send_serv_info(handle, payload, sizeof payload, CALLHOME_OPC_SERV_INFO_DELETE, reply);
}

int32_t delete_serv_info_nb(int32_t handle, const char *name, vesk_msg *sent)
{
    uint8_t payload[protocol::kServDeletePayloadSize];
    // The same cut as in the update payload, so an overlong name gives identical field bytes in
    // both requests.
    serv_info_write_name_field(payload, name);
    return send_to_service(handle, CALLHOME_OPC_SERV_INFO_DELETE, payload, sizeof payload, sent,
                           nullptr);
}

uint32_t parse_serv_info_reply(const uint8_t *payload, uint32_t size, callhome_reply **out)
{
    static_assert(sizeof(callhome_reply) == 2052, "the parsed reply buffer is 2052 bytes");
    // A null payload reads as size 0, so the length check below refuses it too.
    const ByteReader reply(payload, size);
    // Checked before allocating: a refused payload leaves nothing behind.
    if (!reply.has(0, protocol::kStatusSize)) {
        return CALLHOME_ERR_BAD_REPLY;
    }
    // No null check is needed, as g_malloc0 ends the program when memory runs out. The copy below
    // cannot fail, its only condition having just been checked.
    auto *parsed = static_cast<callhome_reply *>(g_malloc0(sizeof(callhome_reply)));
    (void)copy_status_reply(reply, parsed);
    *out = parsed;
    return 0;
}

} // namespace
} // namespace callhome

extern "C" {

// The name is copied. The record, with the pairs added to it, is released by
// callhome_free_serv_info.
callhome_serv_info *callhome_serv_info_initialize(const char *name)
{
    return callhome::serv_info_initialize(name);
}

GList *callhome_add_serv_info_nv_pair(callhome_serv_info *info, const char *name, const char *value)
{
    return callhome::add_serv_info_pair(info, name, value);
}

// The block in *buf_out belongs to the caller, who frees it with g_free; the returned pointer
// marks its end and must not be freed.
uint8_t *callhome_serv_info_build_vesk(const callhome_serv_info *info, uint8_t **buf_out,
                                       uint32_t *len_out)
{
    return callhome::serv_info_build(info, buf_out, len_out);
}

void callhome_free_serv_info(callhome_serv_info *info) { callhome::free_serv_info(info); }

int32_t send_serv_info_vesk(int32_t handle, const uint8_t *payload, uint32_t len, uint32_t opcode,
                            callhome_reply *reply)
{
    return callhome::send_serv_info(handle, payload, len, opcode, reply);
}

void callhome_update_serv_info(int32_t handle, const callhome_serv_info *info,
                               callhome_reply *reply)
{
    callhome::update_serv_info(handle, info, reply);
}

int32_t callhome_update_serv_info_nb(int32_t handle, const callhome_serv_info *info, vesk_msg *sent)
{
    return callhome::update_serv_info_nb(handle, info, sent);
}

void callhome_delete_serv_info(int32_t handle, const char *name, callhome_reply *reply)
{
    callhome::delete_serv_info(handle, name, reply);
}

int32_t callhome_delete_serv_info_nb(int32_t handle, const char *name, vesk_msg *sent)
{
    return callhome::delete_serv_info_nb(handle, name, sent);
}

// On 0 the caller owns *out and frees it with g_free; on an error *out is left untouched.
uint32_t callhome_parse_serv_info_reply_payload(const uint8_t *payload, uint32_t size,
                                                callhome_reply **out)
{
    return callhome::parse_serv_info_reply(payload, size, out);
}

} // extern "C"
