/*
 * callhome.h - client library of the device's call-home service.
 *
 * Every request becomes one flat, big-endian payload on the device's message
 * transport (vesk.h). Synchronous forms wait for the service's reply; the
 * others only send. All heap memory handed out comes from GLib and is
 * released with the matching free function or g_free.
 *
 * Session handles: functions documented as "handle -1 = library session"
 * replace -1 with the library's own transport session, opened on first need
 * and kept for the life of the process. Every other function hands the
 * caller's handle to the transport unchanged, -1 included.
 *
 * Threads: the library keeps one unguarded process-wide state record; call
 * it from one thread at a time.
 */
#ifndef CALLHOME_H
#define CALLHOME_H

#include <stdint.h>

#include <glib.h>

#include "vesk.h"

#if defined(CALLHOME_BUILDING_LIBRARY) && defined(__GNUC__)
#define CALLHOME_API __attribute__((visibility("default")))
#else
#define CALLHOME_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Opcodes, time limit and result words ----------------------------- */

#define CALLHOME_OPC_ALERT 0x867u
#define CALLHOME_OPC_CLEAR_CONFIG 0x86Eu
#define CALLHOME_OPC_AG_TYPE_ADD 0x874u
#define CALLHOME_OPC_AG_TYPE_DELETE 0x875u
#define CALLHOME_OPC_SERV_INFO_UPDATE 0x879u
#define CALLHOME_OPC_SERV_INFO_DELETE 0x87Au
#define CALLHOME_OPC_SYSLOG_ALERT 0x87Eu
#define CALLHOME_OPC_SERVICE_TURN_ON 0x4C401u
#define CALLHOME_OPC_CLIENT_MSG 0x4C402u
#define CALLHOME_OPC_PRIVACY_NOTIFY 0x4C403u

/* Time limit of every request/reply exchange, in the transport's unit. */
#define CALLHOME_RECV_TIMEOUT 180u

/* Library result words of the alert-group operations and reply parsing. */
#define CALLHOME_ERR_IPC 0x403B0001u       /* the exchange with the service failed */
#define CALLHOME_ERR_BAD_REPLY 0x403B0022u /* reply missing or shorter than 4 bytes */

/* Result codes of the client relay and service enable. 1, 2 and 14 come from
 * the library; every other value is the service's status, passed through. */
enum {
    CALL_HOME_CLIENT_OK = 0,
    CALL_HOME_CLIENT_ERR_NO_MEMORY = 1,
    CALL_HOME_CLIENT_ERR_INVALID_PARAM = 2,
    CALL_HOME_CLIENT_ERR_FEATURE_DISABLED = 3,
    CALL_HOME_CLIENT_ERR_NO_CONTACT_EMAIL = 4,
    CALL_HOME_CLIENT_ERR_NO_HTTP_DEST = 5,
    CALL_HOME_CLIENT_ERR_ACTIVE_USER_PROFILE = 6,
    CALL_HOME_CLIENT_ERR_GET_HTTP_DEST = 7,
    CALL_HOME_CLIENT_ERR_BUILD_HTTP_MSG = 8,
    CALL_HOME_CLIENT_ERR_SEND_HTTP_MSG = 9,
    CALL_HOME_CLIENT_ERR_PARSE_RESPONSE = 10,
    CALL_HOME_CLIENT_ERR_PROCESS_REQUEST = 11,
    CALL_HOME_CLIENT_ERR_TRANSPORT_DISABLED = 12,
    CALL_HOME_CLIENT_ERR_CONFIG_NOT_READY = 13,
    CALL_HOME_CLIENT_ERR_IPC_CONNECT = 14
};

/* ---- Records and callback types --------------------------------------- */

/* One name/value detail; both texts are GLib heap copies owned by the pair.
 * The records' GLists hold pointers to these. */
typedef struct callhome_nv_pair {
    char *name;
    char *value;
} callhome_nv_pair;

/* An alert record: name (at most 63 characters), details, FRU holders.
 * Both lists run from the most recently added element to the first. */
typedef struct callhome_info {
    char name[64];
    GList *info_list; /* of callhome_nv_pair */
    GList *fru_list;  /* of fru_info, owned by the record once attached */
} callhome_info;

/* The details of one field-replaceable unit. */
typedef struct fru_info {
    GList *nv_list; /* of callhome_nv_pair, most recently added first */
} fru_info;

/* A named set of service information; pairs are kept in the order added. */
typedef struct callhome_serv_info {
    char *name;
    GList *nv_list; /* of callhome_nv_pair */
} callhome_serv_info;

/* The caller's buffer for a status reply: a big-endian status in bytes 0-3,
 * then a NUL-terminated text. The library never writes past it. */
typedef struct callhome_reply {
    uint8_t status[4];
    char text[2048];
} callhome_reply;

/* A client message to relay to the HTTP destination of the client's profile. */
typedef struct call_home_client_msg {
    const char *text1;    /* not NULL, may be empty */
    const char *text2;    /* not NULL, not empty */
    const uint8_t *body;  /* not NULL */
    uint32_t body_len;    /* not 0 */
} call_home_client_msg;

/* Caller's allocator for relayed answer data: a buffer of `size` bytes or NULL. */
typedef void *(*call_home_alloc_fn)(uint32_t size);

/* Called with the 16-bit value of each privacy notification. */
typedef void (*call_home_privacy_cb)(uint16_t value);

/* ---- Session level ---------------------------------------------------- */

/* Asks the service to clear its configuration: sends four zero bytes without
 * waiting (handle -1 = library session). Returns the send's result, -1 on
 * failure, any other value unchanged. */
CALLHOME_API int32_t callhome_clear_config(int32_t handle);

/* Kept for compatibility; does nothing. */
CALLHOME_API void callhome_cmi_data_byteorder_convert(void);

/* ---- Alert records ---------------------------------------------------- */

/* A new, empty alert record named `name` (longer names are cut to 63
 * characters). Release with callhome_info_free. */
CALLHOME_API callhome_info *callhome_info_initialize(const char *name);

/* Puts a copy of name/value at the front of the record's details and returns
 * the new front. Stores nothing (returns the head unchanged, NULL without a
 * record) when any argument is NULL. */
CALLHOME_API GList *callhome_add_info(callhome_info *info, const char *name, const char *value);

/* A new, empty FRU holder; it is released with the record it is attached to. */
CALLHOME_API fru_info *fru_info_initialize(void);

/* Puts a copy of name/value at the front of the holder's details, as
 * callhome_add_info does. */
CALLHOME_API GList *fru_add_info(fru_info *fru, const char *name, const char *value);

/* Attaches the holder itself to the front of the record's FRU list; the record
 * owns it from now on. Returns the new front. */
CALLHOME_API GList *callhome_add_fru_info(callhome_info *info, fru_info *fru);

/* Encodes the record into a new g_malloc buffer of exactly the payload's
 * length, stored through buf_out and len_out. Returns *buf_out + *len_out.
 * The buffer belongs to the caller (g_free); the record is unchanged. */
CALLHOME_API uint8_t *callhome_info_build_vesk(const callhome_info *info, uint8_t **buf_out,
                                               uint32_t *len_out);

/* Releases the record, its details and every attached holder. NULL is a no-op. */
CALLHOME_API void callhome_info_free(callhome_info *info);

/* ---- Alert sending ---------------------------------------------------- */

/* Sends the record as an alert (handle -1 = library session). With `reply`,
 * waits for the service's status: reply holds its status and text, or
 * FF FF FF FF and an empty text when the exchange failed. Without `reply`,
 * sends without waiting and reports nothing. The record stays the caller's. */
CALLHOME_API void callhome_alert_info_send(int32_t handle, const callhome_info *info,
                                           callhome_reply *reply);

/* Builds an alert named alert_name with the details process_name and
 * mesg_desc and sends it as callhome_alert_info_send does. */
CALLHOME_API void call_home_alert(int32_t handle, const char *alert_name, const char *process_name,
                                  const char *mesg_desc, callhome_reply *reply);

/* Builds the payload call_home_alert would send into a new g_malloc buffer
 * (caller frees) and its length. Sends nothing. */
CALLHOME_API void call_home_alert_build_vesk(const char *alert_name, const char *process_name,
                                             const char *mesg_desc, uint8_t **buf_out,
                                             uint32_t *len_out);

/* Sends a "SYSLOG_ALERT" record (level text = 7 - level) on the caller's
 * handle, unchanged, without waiting. Returns the send's result (-1 failure). */
CALLHOME_API int32_t callhome_syslog_alert(int32_t handle, const char *facility, int32_t level,
                                           const char *mesg_desc);

/* Sends the record with opcode 0 as the answer to `request`, on the caller's
 * handle, unchanged. Returns the send's result (-1 failure). */
CALLHOME_API int32_t callhome_alert_request_reply(int32_t handle, const vesk_msg *request,
                                                  const callhome_info *info);

/* ---- Service information ---------------------------------------------- */

/* A new record holding a copy of `name`, with no pairs. Release with
 * callhome_free_serv_info. A NULL name gives NULL and allocates nothing. */
CALLHOME_API callhome_serv_info *callhome_serv_info_initialize(const char *name);

/* Appends a copy of name/value and returns the list head. Stores nothing
 * (head unchanged, NULL without a record) when any argument is NULL. */
CALLHOME_API GList *callhome_add_serv_info_nv_pair(callhome_serv_info *info, const char *name,
                                                   const char *value);

/* Encodes the record (255-byte name field, pair count at byte 255, pairs)
 * into a new g_malloc buffer (caller frees). Returns *buf_out + *len_out. */
CALLHOME_API uint8_t *callhome_serv_info_build_vesk(const callhome_serv_info *info,
                                                    uint8_t **buf_out, uint32_t *len_out);

/* Releases the record, its name and its pairs. NULL is a no-op. */
CALLHOME_API void callhome_free_serv_info(callhome_serv_info *info);

/* Sends `payload` with `opcode` (handle -1 = library session). Without
 * `reply`: returns the send's result. With `reply`: waits; on success reply
 * holds the service's status and text and the result is that of releasing
 * the reply; on failure reply holds FF FF FF FF and an empty text and the
 * result is -1. */
CALLHOME_API int32_t send_serv_info_vesk(int32_t handle, const uint8_t *payload, uint32_t len,
                                         uint32_t opcode, callhome_reply *reply);

/* Sends the record as a service-information update, as send_serv_info_vesk
 * does; the outcome is reported only through `reply`. */
CALLHOME_API void callhome_update_serv_info(int32_t handle, const callhome_serv_info *info,
                                            callhome_reply *reply);

/* Sends the update on the caller's handle, unchanged, recording the sent
 * message in `sent` (or NULL); the caller collects the reply. Returns the
 * send's result. */
CALLHOME_API int32_t callhome_update_serv_info_nb(int32_t handle, const callhome_serv_info *info,
                                                  vesk_msg *sent);

/* Asks the service to delete the service information `name` (255-byte
 * payload), as send_serv_info_vesk does. */
CALLHOME_API void callhome_delete_serv_info(int32_t handle, const char *name,
                                            callhome_reply *reply);

/* Sends the deletion on the caller's handle, unchanged, as the _nb update. */
CALLHOME_API int32_t callhome_delete_serv_info_nb(int32_t handle, const char *name,
                                                  vesk_msg *sent);

/* Parses a status reply payload into a new zeroed 2052-byte callhome_reply
 * (caller frees with g_free) stored through `out`. Returns 0, or
 * CALLHOME_ERR_BAD_REPLY (out untouched) for NULL or fewer than 4 bytes. */
CALLHOME_API uint32_t callhome_parse_serv_info_reply_payload(const uint8_t *payload, uint32_t size,
                                                             callhome_reply **out);

/* ---- Alert-group types ------------------------------------------------ */

/* Builds the 260-byte type payload (big-endian type, 256-byte name field)
 * into a new g_malloc0 buffer (caller frees). A NULL name leaves the field
 * zero. */
CALLHOME_API void callhome_alert_group_type_build_vesk(uint32_t type, const char *name,
                                                       uint8_t **buf_out, uint32_t *len_out);

/* Registers the type and waits for the service (handle -1 = library
 * session). *result (if given) receives the service's result word,
 * CALLHOME_ERR_IPC or CALLHOME_ERR_BAD_REPLY. */
CALLHOME_API void callhome_add_alert_group_type(int32_t handle, uint32_t type, const char *name,
                                                uint32_t *result);

/* Removes the type, as callhome_add_alert_group_type registers it. */
CALLHOME_API void callhome_delete_alert_group_type(int32_t handle, uint32_t type,
                                                   const char *name, uint32_t *result);

/* Reads an alert-group reply payload into *result (if given): its first four
 * bytes big-endian, or CALLHOME_ERR_BAD_REPLY for NULL or fewer than 4. */
CALLHOME_API void callhome_parse_alert_group_type_reply(const uint8_t *payload, uint32_t size,
                                                        uint32_t *result);

/* ---- Client relay ----------------------------------------------------- */

/* Relays `msg` to the HTTP destination of the client's profile and waits,
 * always on the library's session; `handle` only releases the reply. On a
 * reply, *data_out gets a buffer from alloc_fn (the caller's, never freed by
 * the library) holding *len_out bytes of answer data and the service's status
 * is returned. Returns 2 for bad arguments (nothing written or sent), 14 when
 * the exchange fails (0 and NULL stored), 1 when alloc_fn returns NULL. */
CALLHOME_API int call_home_send_client_msg(int32_t handle, const call_home_client_msg *msg,
                                           void **data_out, uint32_t *len_out,
                                           call_home_alloc_fn alloc_fn);

/* Asks the service to turn itself on and waits, on the library's session.
 * Returns the service's status, or 14 when the exchange fails. */
CALLHOME_API int call_home_service_turn_on(int32_t handle);

/* Kept for compatibility; sends nothing and returns 0. */
CALLHOME_API int call_home_client_send_one_http_msg(void);

/* The operator message for a relay result code; never NULL, static storage. */
CALLHOME_API const char *call_home_client_get_error_string(int code);

/* Subscribes the caller's session (unchanged, -1 included) to privacy
 * notifications and, on success, makes `cb` the process's callback (NULL
 * clears it). Returns the subscription's result, -1 on failure. */
CALLHOME_API int call_home_reg_cb_for_privacy(int32_t handle, call_home_privacy_cb cb);

/* Dispatches a received message: a privacy notification is handed to the
 * callback and 0 returned; any other opcode returns -1. The record stays the
 * caller's, who releases it. */
CALLHOME_API int call_home_process_msg(const vesk_msg *msg);

#ifdef __cplusplus
}
#endif

#endif /* CALLHOME_H */
