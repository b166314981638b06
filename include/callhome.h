/**
 * @file callhome.h
 * @brief Client library of the device's call-home service.
 *
 * Every request becomes one flat payload on the device's message transport
 * (vesk.h): integers are 32-bit big-endian and written byte by byte, texts
 * are NUL-terminated. The library writes no log, reads no configuration or
 * environment, keeps no files and starts no thread; every operation runs on
 * the calling thread and returns when its message has been sent, or when the
 * reply has arrived or the exchange has failed.
 *
 * @par Destinations
 * Requests go to one of three fixed transport destinations (node, access
 * point): the no-reply destination (0xFE000001, 0x42) for messages that
 * expect no answer, the service (0xFE000000, 0) for requests with a reply and
 * for direct sends, and the client-relay endpoint (0xFE000000, 0x58D) for
 * call_home_send_client_msg() and call_home_service_turn_on().
 *
 * @par Session handles
 * Functions whose handle is documented as "the caller's session, or -1 for
 * the library session" replace -1 with the library's own transport session.
 * That session is opened on first need (vesk_bind() with the name
 * "callhome lib session"); once open it stays open for the life of the
 * process. When it cannot be opened the operation fails without sending,
 * and the next operation that needs it tries again. Every other function
 * hands the caller's handle to the transport unchanged, -1 included. The
 * client relay and the service enable always run on the library session. A
 * reply that an operation receives is released (vesk_drop()) through the
 * handle the caller passed, exactly once, before the operation returns.
 *
 * @par After fork()
 * A child process inherits the library's state, and so the library session's
 * handle, marked open; the library does not open another. Whether the child
 * may use it is the transport's affair: the workstation's local transport
 * gives a child that uses an inherited client session an endpoint and token
 * space of its own on first use (the same handle), so that parent and child
 * never receive each other's replies, and fails at once every use of a
 * served session in the child. With a transport that shares the session
 * instead, open the library session only after fork(), or use a session of
 * the child's own (passing its handle rather than -1). A privacy callback
 * stays registered in the child.
 *
 * @par Waiting
 * A request that waits for a reply receives the reply bearing the request's
 * token within ::CALLHOME_RECV_TIMEOUT (in the transport's unit of time).
 * The exchange fails when the library session cannot be opened, the send
 * fails, the transport gives the request no token, the receive fails or
 * times out, or releasing the record of the sent request fails.
 *
 * @par Memory
 * All heap memory that crosses the interface is GLib's: records come from
 * their @c _initialize function and are released with their free function;
 * buffers handed to the caller are released with g_free(), except relayed
 * answer data, which comes from the caller's own allocator. GLib ends the
 * process when memory is exhausted, so no function reports an allocation
 * failure. Records the caller passes to a send operation are only read: they
 * stay the caller's, unchanged.
 *
 * @par Threads
 * The library keeps one unguarded process-wide state record (its session and
 * the privacy callback): call it from one thread at a time.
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

/**
 * @name Opcodes
 * The transport opcodes of the messages the library sends, and of the privacy
 * notification it accepts.
 * @{
 */

/** An alert record: callhome_alert_info_send() and call_home_alert(). */
#define CALLHOME_OPC_ALERT 0x867u
/** Configuration clear: callhome_clear_config(). */
#define CALLHOME_OPC_CLEAR_CONFIG 0x86Eu
/** Register an alert-group type: callhome_add_alert_group_type(). */
#define CALLHOME_OPC_AG_TYPE_ADD 0x874u
/** Remove an alert-group type: callhome_delete_alert_group_type(). */
#define CALLHOME_OPC_AG_TYPE_DELETE 0x875u
/** Service-information update: callhome_update_serv_info() and its _nb form. */
#define CALLHOME_OPC_SERV_INFO_UPDATE 0x879u
/** Service-information deletion: callhome_delete_serv_info() and its _nb form. */
#define CALLHOME_OPC_SERV_INFO_DELETE 0x87Au
/** A syslog alert: callhome_syslog_alert(). */
#define CALLHOME_OPC_SYSLOG_ALERT 0x87Eu
/** Turn the service on: call_home_service_turn_on(). */
#define CALLHOME_OPC_SERVICE_TURN_ON 0x4C401u
/** A relayed client message: call_home_send_client_msg(). */
#define CALLHOME_OPC_CLIENT_MSG 0x4C402u
/** A privacy notification from the service: call_home_process_msg(). */
#define CALLHOME_OPC_PRIVACY_NOTIFY 0x4C403u

/** @} */

/** Time limit of every request/reply exchange, in the transport's unit. */
#define CALLHOME_RECV_TIMEOUT 180u

/**
 * @name Library result words
 * Results of the alert-group operations and of reply parsing that come from
 * the library rather than from the service.
 * @{
 */

/** The request/reply exchange with the service failed. */
#define CALLHOME_ERR_IPC 0x403B0001u
/** The reply has no payload, or its payload is shorter than 4 bytes. */
#define CALLHOME_ERR_BAD_REPLY 0x403B0022u

/** @} */

/**
 * Result codes of call_home_send_client_msg() and
 * call_home_service_turn_on(). 1, 2 and 14 come from the library; every other
 * value is the service's status, passed through unchanged (values outside
 * this list included). call_home_client_get_error_string() gives each its
 * operator message.
 */
enum {
    CALL_HOME_CLIENT_OK = 0,                   /**< Success. */
    CALL_HOME_CLIENT_ERR_NO_MEMORY = 1,        /**< The caller's allocator returned NULL. */
    CALL_HOME_CLIENT_ERR_INVALID_PARAM = 2,    /**< An argument check failed; nothing was sent. */
    CALL_HOME_CLIENT_ERR_FEATURE_DISABLED = 3, /**< The call-home feature is disabled. */
    CALL_HOME_CLIENT_ERR_NO_CONTACT_EMAIL = 4, /**< No contact e-mail address is set. */
    CALL_HOME_CLIENT_ERR_NO_HTTP_DEST = 5,     /**< The profile has no HTTP destination. */
    CALL_HOME_CLIENT_ERR_ACTIVE_USER_PROFILE = 6, /**< Another user profile is active. */
    CALL_HOME_CLIENT_ERR_GET_HTTP_DEST = 7,       /**< The HTTP destination could not be read. */
    CALL_HOME_CLIENT_ERR_BUILD_HTTP_MSG = 8,      /**< The HTTP message could not be built. */
    CALL_HOME_CLIENT_ERR_SEND_HTTP_MSG = 9,       /**< The HTTP message could not be sent. */
    CALL_HOME_CLIENT_ERR_PARSE_RESPONSE = 10,     /**< The server's response could not be parsed. */
    CALL_HOME_CLIENT_ERR_PROCESS_REQUEST = 11,    /**< The server failed to process the request. */
    CALL_HOME_CLIENT_ERR_TRANSPORT_DISABLED = 12, /**< The profile's transport is disabled. */
    CALL_HOME_CLIENT_ERR_CONFIG_NOT_READY = 13,   /**< The system configuration is not ready. */
    CALL_HOME_CLIENT_ERR_IPC_CONNECT = 14         /**< The exchange with the service failed. */
};

/* ---- Records and callback types --------------------------------------- */

/**
 * One name/value detail of an alert record, a FRU holder or a set of service
 * information. The records' GLists hold pointers to these; each pair owns
 * GLib heap copies of both texts and belongs to the record that holds it.
 */
typedef struct callhome_nv_pair {
    char *name;  /**< The detail's name; never NULL. */
    char *value; /**< The detail's value; never NULL, may be empty. */
} callhome_nv_pair;

/**
 * An alert record: the alert's name, its details and its FRU holders. Made by
 * callhome_info_initialize(), filled by callhome_add_info() and
 * callhome_add_fru_info(), released by callhome_info_free(). Both lists run
 * from the most recently added element to the first, and are encoded in that
 * order. The record owns its pairs and every holder attached to it.
 */
typedef struct callhome_info {
    char name[64];    /**< The alert's name: at most 63 characters, NUL-terminated. */
    GList *info_list; /**< Details (::callhome_nv_pair), most recently added first. */
    GList *fru_list;  /**< FRU holders (::fru_info), most recently attached first. */
} callhome_info;

/**
 * The details of one field-replaceable unit. Made by fru_info_initialize(),
 * filled by fru_add_info(); once attached with callhome_add_fru_info() it
 * belongs to the record and is released with it.
 */
typedef struct fru_info {
    GList *nv_list; /**< Of ::callhome_nv_pair, most recently added first. */
} fru_info;

/**
 * A named set of service information. Made by
 * callhome_serv_info_initialize(), filled by
 * callhome_add_serv_info_nv_pair(), released by callhome_free_serv_info().
 * Pairs are kept, and encoded, in the order added.
 */
typedef struct callhome_serv_info {
    char *name;     /**< GLib copy of the record's name, owned by the record. */
    GList *nv_list; /**< Of ::callhome_nv_pair, in the order added. */
} callhome_serv_info;

/**
 * The caller's buffer for a status reply (2052 bytes). The library never
 * writes past it: a longer service text is cut to 2047 characters and the
 * terminator.
 */
typedef struct callhome_reply {
    uint8_t status[4]; /**< The status, big-endian: the service's four bytes as they arrived,
                            or FF FF FF FF when the exchange failed. */
    char text[2048];   /**< The service's text, NUL-terminated; empty when the exchange failed. */
} callhome_reply;

/**
 * Reads the status of a filled ::callhome_reply: its four status bytes as
 * the big-endian number they carry, the same on every processor.
 * 0xFFFFFFFF when the exchange failed; otherwise the service's status,
 * passed through unchanged. Defined here (nothing is exported for it), so
 * it costs a caller no call into the library.
 *
 * @param reply A reply buffer filled by one of the library's operations; not NULL.
 * @return The status: reply->status[0] is its most significant byte.
 */
static inline uint32_t callhome_reply_status(const callhome_reply *reply)
{
    return (uint32_t)reply->status[0] << 24 | (uint32_t)reply->status[1] << 16 |
           (uint32_t)reply->status[2] << 8 | (uint32_t)reply->status[3];
}

/**
 * A client message for call_home_send_client_msg(), relayed by the service
 * to the HTTP destination of the client's profile. Filled and owned by the
 * caller; the library only reads it during the call.
 */
typedef struct call_home_client_msg {
    const char *text1;   /**< First text; not NULL, may be empty. */
    const char *text2;   /**< Second text; not NULL, not empty. */
    const uint8_t *body; /**< The message body (no terminator needed); not NULL. */
    uint32_t body_len;   /**< Number of bytes at @c body; not 0. */
} call_home_client_msg;

/**
 * The caller's allocator for relayed answer data: returns a writable buffer
 * of at least @p size bytes (also for 0), or NULL. The buffer becomes the
 * caller's; the library never frees it.
 */
typedef void *(*call_home_alloc_fn)(uint32_t size);

/**
 * The privacy callback, called by call_home_process_msg() with the 16-bit
 * value of each privacy notification, on the thread that called it.
 */
typedef void (*call_home_privacy_cb)(uint16_t value);

/* ---- Session level ---------------------------------------------------- */

/**
 * Asks the service to clear its configuration.
 *
 * Sends four zero bytes with ::CALLHOME_OPC_CLEAR_CONFIG to the no-reply
 * destination and waits for nothing.
 *
 * @param handle The caller's session, or -1 for the library session.
 * @return The send's result unchanged: -1 on failure (also when the library
 *         session cannot be opened; nothing is sent then), any other value
 *         on success, as the transport returned it.
 */
CALLHOME_API int32_t callhome_clear_config(int32_t handle);

/**
 * Does nothing. Payloads are written in big-endian order byte by byte, so
 * there is nothing left to convert; kept for programs that still call it.
 */
CALLHOME_API void callhome_cmi_data_byteorder_convert(void);

/* ---- Alert records ---------------------------------------------------- */

/**
 * Makes a new, empty alert record.
 *
 * @param name The alert's name; not NULL. A name longer than 63 characters is
 *             cut to 63; the rest of the name field is zero.
 * @return A cleared record with no details and no FRU holders. It belongs to
 *         the caller, who releases it with callhome_info_free().
 */
CALLHOME_API callhome_info *callhome_info_initialize(const char *name);

/**
 * Puts a copy of a name/value detail at the front of the record's details.
 *
 * Constant time. The payload carries the details in the reverse of the
 * order in which they were added.
 *
 * @param info  The record.
 * @param name  The detail's name; copied.
 * @param value The detail's value; copied, may be empty.
 * @return The new front of @c info->info_list. When @p info is NULL, NULL;
 *         when @p name or @p value is NULL, nothing is stored and the list
 *         head is returned unchanged.
 */
CALLHOME_API GList *callhome_add_info(callhome_info *info, const char *name, const char *value);

/**
 * Makes a new, empty FRU holder.
 *
 * @return A cleared holder. Attach it to a record with
 *         callhome_add_fru_info(), which then owns it; the interface has no
 *         release for a holder that is never attached.
 */
CALLHOME_API fru_info *fru_info_initialize(void);

/**
 * Puts a copy of a name/value detail at the front of the holder's details,
 * as callhome_add_info() does for a record. A detail added after the holder
 * was attached is part of the record's next encoding.
 *
 * @param fru   The holder.
 * @param name  The detail's name; copied.
 * @param value The detail's value; copied, may be empty.
 * @return The new front of @c fru->nv_list. When @p fru is NULL, NULL; when
 *         @p name or @p value is NULL, nothing is stored and the list head is
 *         returned unchanged.
 */
CALLHOME_API GList *fru_add_info(fru_info *fru, const char *name, const char *value);

/**
 * Attaches a FRU holder to the front of the record's FRU list.
 *
 * The holder itself is attached, not a copy: from now on the record owns it
 * and callhome_info_free() releases it. Attach a holder once, to one record.
 * Constant time.
 *
 * @param info The record; not NULL.
 * @param fru  The holder; not NULL.
 * @return The new front of @c info->fru_list.
 */
CALLHOME_API GList *callhome_add_fru_info(callhome_info *info, fru_info *fru);

/**
 * Encodes the record into a new alert payload; sends nothing.
 *
 * The payload, without padding:
 * - bytes 0-63: the name, its terminator and zeros;
 * - bytes 64-67: the number of FRU holders;
 * - each holder's details, the most recently attached holder first;
 * - the record's details.
 *
 * A list of details is encoded as its number of pairs followed, for each pair
 * from the front of the list, by the name and the value, each with its
 * terminating zero byte. The length is 68 plus, for each list (the details
 * and every holder's), 4 plus the lengths of its names and values plus 2 per
 * pair; a record without details or holders gives 72 bytes. The record is
 * left unchanged and may be encoded again.
 *
 * @param info    The record; not NULL.
 * @param buf_out Receives the payload: a g_malloc() buffer of exactly the
 *                payload's length, which belongs to the caller (g_free()).
 * @param len_out Receives the payload's length in bytes.
 * @return The end of the payload: @c *buf_out + @c *len_out.
 */
CALLHOME_API uint8_t *callhome_info_build_vesk(const callhome_info *info, uint8_t **buf_out,
                                               uint32_t *len_out);

/**
 * Releases the record, its details, every attached FRU holder with its
 * details, and the list of holders. Payloads built from the record before
 * stay valid. Neither the record nor its holders may be used afterwards.
 *
 * @param info The record; NULL does nothing.
 */
CALLHOME_API void callhome_info_free(callhome_info *info);

/* ---- Alert sending ---------------------------------------------------- */

/**
 * Sends an alert record to the service.
 *
 * The record is encoded as callhome_info_build_vesk() does and sent with
 * ::CALLHOME_OPC_ALERT. Without @p reply it goes to the no-reply destination
 * and nothing is awaited or reported: a failed send, or a library session
 * that cannot be opened, goes unnoticed. With @p reply it goes to the service
 * as a request, and the call waits for the service's status reply (see the
 * file description, Waiting).
 *
 * @param handle The caller's session, or -1 for the library session. A
 *               received reply is released through this handle as given.
 * @param info   The record; only read, it stays the caller's, unchanged.
 *               NULL is a bad argument: nothing is sent, no session is
 *               opened, and @p reply (if given) holds FF FF FF FF and an
 *               empty text, as after a failed exchange.
 * @param reply  NULL, or the caller's buffer. On a reply it holds the
 *               service's four status bytes as they arrived and its text
 *               (copied up to the terminator, never past the end of the
 *               reply's payload, at most 2047 characters). When the exchange
 *               fails, or the reply is shorter than 4 bytes, it holds
 *               FF FF FF FF and an empty text. A service status of
 *               FF FF FF FF looks the same as a failure.
 */
CALLHOME_API void callhome_alert_info_send(int32_t handle, const callhome_info *info,
                                           callhome_reply *reply);

/**
 * Raises an alert: sends what callhome_alert_info_send() would send for a
 * record named @p alert_name with the details "process_name" and
 * "mesg_desc" added in that order. The payload carries "mesg_desc" first,
 * then "process_name", and is 97 bytes plus the lengths of the two texts
 * long. No record is made: the payload is written straight from the texts,
 * onto the stack when it is 512 bytes or less (the call allocates nothing),
 * else into one block the call allocates and frees.
 *
 * @param handle       The caller's session, or -1 for the library session.
 * @param alert_name   The alert's name; not NULL; cut to 63 characters.
 * @param process_name The raising process's name; NULL leaves the detail out.
 * @param mesg_desc    The description; NULL leaves the detail out.
 * @param reply        NULL (send and wait for nothing), or the caller's
 *                     buffer for the service's status, as for
 *                     callhome_alert_info_send().
 */
CALLHOME_API void call_home_alert(int32_t handle, const char *alert_name, const char *process_name,
                                  const char *mesg_desc, callhome_reply *reply);

/**
 * Builds the payload that call_home_alert() would send for the same texts;
 * sends nothing.
 *
 * @param alert_name   The alert's name; not NULL; cut to 63 characters.
 * @param process_name The raising process's name; NULL leaves the detail out.
 * @param mesg_desc    The description; NULL leaves the detail out.
 * @param buf_out      Receives the payload, a g_malloc() buffer that belongs
 *                     to the caller (g_free()).
 * @param len_out      Receives the payload's length in bytes.
 */
CALLHOME_API void call_home_alert_build_vesk(const char *alert_name, const char *process_name,
                                             const char *mesg_desc, uint8_t **buf_out,
                                             uint32_t *len_out);

/**
 * Sends a syslog message as an alert, without waiting.
 *
 * The record is named "SYSLOG_ALERT"; its details, in payload order, are
 * "mesg_desc", "syslog_facility" and "syslog_level". The level text is the
 * decimal form of 7 minus @p level, computed in 32-bit arithmetic: the
 * severities 0 (most severe) to 7 become "7" to "0", 8 gives "-1". It is sent
 * with ::CALLHOME_OPC_SYSLOG_ALERT straight to the service on the caller's
 * handle; the library session is never opened for it. As for
 * call_home_alert(), no record is made, and the payload (114 bytes plus the
 * lengths of the three texts) is written onto the stack when it is 512 bytes
 * or less, else into one block the call allocates and frees.
 *
 * @param handle    The caller's session, handed to the transport unchanged
 *                  (-1 included).
 * @param facility  The syslog facility's text; NULL leaves the detail out.
 * @param level     The syslog severity.
 * @param mesg_desc The message; NULL leaves the detail out.
 * @return The send's result unchanged: -1 on failure, any other value on
 *         success.
 */
CALLHOME_API int32_t callhome_syslog_alert(int32_t handle, const char *facility, int32_t level,
                                           const char *mesg_desc);

/**
 * Answers a request that the caller received from the service with an alert
 * record.
 *
 * The record is encoded as callhome_info_build_vesk() does and sent with
 * opcode 0 straight to the service as the answer to @p request, on the
 * caller's handle; nothing is awaited.
 *
 * @param handle  The caller's session, handed to the transport unchanged (-1
 *                included); the library session is never opened for it.
 * @param request The received request being answered; it stays the
 *                caller's, who releases it with vesk_drop().
 * @param info    The record; only read, it stays the caller's, unchanged.
 *                NULL is a bad argument: nothing is sent and the result is
 *                -1.
 * @return The send's result unchanged: -1 on failure, any other value on
 *         success.
 */
CALLHOME_API int32_t callhome_alert_request_reply(int32_t handle, const vesk_msg *request,
                                                  const callhome_info *info);

/* ---- Service information ---------------------------------------------- */

/**
 * Makes a new set of service information with no pairs.
 *
 * @param name The set's name, copied whole into the record.
 * @return The record, which belongs to the caller and is released with
 *         callhome_free_serv_info(); NULL (nothing allocated) when @p name is
 *         NULL.
 */
CALLHOME_API callhome_serv_info *callhome_serv_info_initialize(const char *name);

/**
 * Appends a copy of a name/value pair to the record; the pairs are encoded in
 * the order added.
 *
 * @param info  The record.
 * @param name  The pair's name; copied.
 * @param value The pair's value; copied, may be empty.
 * @return The head of @c info->nv_list. When @p info is NULL, NULL; when
 *         @p name or @p value is NULL, nothing is stored and the head is
 *         returned unchanged.
 */
CALLHOME_API GList *callhome_add_serv_info_nv_pair(callhome_serv_info *info, const char *name,
                                                   const char *value);

/**
 * Encodes the record into a new service-information payload; sends nothing.
 *
 * The payload: a 255-byte name field (the name, cut to 254 characters, its
 * terminator and zeros), the number of pairs at byte 255 (not aligned), then
 * each pair in the order added as its name and its value, each with its
 * terminating zero byte. Its length is 259 plus, for each pair, the lengths
 * of its name and value plus 2. The record is left unchanged.
 *
 * @param info    The record; not NULL.
 * @param buf_out Receives the payload: a g_malloc() buffer of exactly the
 *                payload's length, which belongs to the caller (g_free()).
 * @param len_out Receives the payload's length in bytes.
 * @return The end of the payload: @c *buf_out + @c *len_out.
 */
CALLHOME_API uint8_t *callhome_serv_info_build_vesk(const callhome_serv_info *info,
                                                    uint8_t **buf_out, uint32_t *len_out);

/**
 * Releases the record, its name and its pairs.
 *
 * @param info The record; NULL does nothing.
 */
CALLHOME_API void callhome_free_serv_info(callhome_serv_info *info);

/**
 * Sends a payload to the service, waiting for its status reply when a buffer
 * is given. The update and delete operations send through this function.
 *
 * Without @p reply the payload goes to the no-reply destination and nothing
 * is awaited. With @p reply it goes to the service as a request and the call
 * waits for the reply (see the file description, Waiting).
 *
 * @param handle  The caller's session, or -1 for the library session. A
 *                received reply is released through this handle as given.
 * @param payload The payload; only read, it stays the caller's.
 * @param len     The payload's length in bytes.
 * @param opcode  The message's opcode, sent as given.
 * @param reply   NULL, or the caller's buffer. On a reply it holds the
 *                service's four status bytes and its text (copied as for
 *                callhome_alert_info_send()); when the exchange fails, or the
 *                reply is shorter than 4 bytes, FF FF FF FF and an empty text.
 * @return Without @p reply, the send's result unchanged (-1 on failure or
 *         when the library session cannot be opened). With @p reply: -1 when
 *         the exchange failed or the reply was shorter than 4 bytes;
 *         otherwise the result of releasing the reply, -1 when that failed
 *         (the buffer still holds the service's status and text).
 */
CALLHOME_API int32_t send_serv_info_vesk(int32_t handle, const uint8_t *payload, uint32_t len,
                                         uint32_t opcode, callhome_reply *reply);

/**
 * Sends the record to the service as an update (::CALLHOME_OPC_SERV_INFO_UPDATE),
 * encoded as callhome_serv_info_build_vesk() does and sent as
 * send_serv_info_vesk() does. The outcome is reported only through @p reply.
 *
 * @param handle The caller's session, or -1 for the library session.
 * @param info   The record; only read, it stays the caller's, unchanged.
 *               NULL is a bad argument: nothing is sent, no session is
 *               opened, and @p reply (if given) holds FF FF FF FF and an
 *               empty text, as after a failed exchange.
 * @param reply  NULL (send and wait for nothing), or the caller's buffer for
 *               the service's status, as for send_serv_info_vesk().
 */
CALLHOME_API void callhome_update_serv_info(int32_t handle, const callhome_serv_info *info,
                                            callhome_reply *reply);

/**
 * Sends the record to the service as an update without waiting; the caller
 * collects the reply itself.
 *
 * The payload is that of callhome_serv_info_build_vesk(), sent with
 * ::CALLHOME_OPC_SERV_INFO_UPDATE straight to the service on the caller's
 * handle. The library receives nothing and keeps nothing of the message.
 *
 * @param handle The caller's session, handed to the transport unchanged (-1
 *               included); the library session is never opened for it.
 * @param info   The record; only read, it stays the caller's, unchanged.
 * @param sent   NULL, or the caller's record that the transport fills with
 *               the sent message (its token names the reply to receive). The
 *               caller releases it with vesk_drop() when done with it.
 * @return The send's result unchanged: -1 when the message was not sent.
 */
CALLHOME_API int32_t callhome_update_serv_info_nb(int32_t handle, const callhome_serv_info *info,
                                                  vesk_msg *sent);

/**
 * Asks the service to delete the service information named @p name
 * (::CALLHOME_OPC_SERV_INFO_DELETE), sent as send_serv_info_vesk() does. The
 * payload is always 255 bytes: the name, cut to 254 characters, its
 * terminator and zeros. The outcome is reported only through @p reply.
 *
 * @param handle The caller's session, or -1 for the library session.
 * @param name   The name of the service information to delete; not NULL.
 * @param reply  NULL (send and wait for nothing), or the caller's buffer for
 *               the service's status, as for send_serv_info_vesk().
 */
CALLHOME_API void callhome_delete_serv_info(int32_t handle, const char *name,
                                            callhome_reply *reply);

/**
 * Sends the 255-byte deletion of callhome_delete_serv_info() without
 * waiting, as callhome_update_serv_info_nb() sends an update.
 *
 * @param handle The caller's session, handed to the transport unchanged (-1
 *               included); the library session is never opened for it.
 * @param name   The name of the service information to delete; not NULL.
 * @param sent   NULL, or the caller's record for the sent message, released
 *               by the caller with vesk_drop().
 * @return The send's result unchanged: -1 when the message was not sent.
 */
CALLHOME_API int32_t callhome_delete_serv_info_nb(int32_t handle, const char *name, vesk_msg *sent);

/**
 * Parses the payload of a status reply (for instance the reply to an _nb
 * request, as vesk_payload_get() and vesk_payload_size() give it) into a new
 * buffer.
 *
 * Reads nothing past @p size: the text ends at its terminator or at the end
 * of the payload, and is cut to 2047 characters.
 *
 * @param payload The reply's payload.
 * @param size    Its length in bytes.
 * @param out     Receives a new g_malloc0() ::callhome_reply holding the four
 *                status bytes as they arrived, the text and zeros after it.
 *                It belongs to the caller (g_free()). Not written on failure.
 * @return 0, or ::CALLHOME_ERR_BAD_REPLY (nothing allocated) when @p payload
 *         is NULL or @p size is below 4.
 */
CALLHOME_API uint32_t callhome_parse_serv_info_reply_payload(const uint8_t *payload, uint32_t size,
                                                             callhome_reply **out);

/* ---- Alert-group types ------------------------------------------------ */

/**
 * Builds the 260-byte alert-group type payload; sends nothing.
 *
 * Bytes 0-3 hold @p type big-endian, bytes 4-259 the name (cut to 255
 * characters), its terminator and zeros.
 *
 * @param type    The type number, written unchanged (any 32-bit value).
 * @param name    The type's name, or NULL for an all-zero name field.
 * @param buf_out Receives the payload, a g_malloc0() buffer that belongs to
 *                the caller (g_free()).
 * @param len_out Receives 260.
 */
CALLHOME_API void callhome_alert_group_type_build_vesk(uint32_t type, const char *name,
                                                       uint8_t **buf_out, uint32_t *len_out);

/**
 * Registers an alert-group type with the service and waits for its answer.
 *
 * Sends the payload of callhome_alert_group_type_build_vesk() with
 * ::CALLHOME_OPC_AG_TYPE_ADD as a request to the service (see the file
 * description, Waiting). The reply is released through @p handle as given;
 * a failed release is not reported.
 *
 * @param handle The caller's session, or -1 for the library session.
 * @param type   The type number.
 * @param name   The type's name, or NULL.
 * @param result NULL, or receives the result word: the reply's bytes 0-3 read
 *               big-endian (the service's result, passed through; further
 *               bytes are ignored), ::CALLHOME_ERR_IPC when the exchange
 *               failed, or ::CALLHOME_ERR_BAD_REPLY when the reply had no
 *               payload or fewer than 4 bytes. Without it the request is made
 *               all the same.
 */
CALLHOME_API void callhome_add_alert_group_type(int32_t handle, uint32_t type, const char *name,
                                                uint32_t *result);

/**
 * Removes an alert-group type from the service, as
 * callhome_add_alert_group_type() registers one, with
 * ::CALLHOME_OPC_AG_TYPE_DELETE.
 *
 * @param handle The caller's session, or -1 for the library session.
 * @param type   The type number.
 * @param name   The type's name, or NULL.
 * @param result NULL, or receives the result word, as for
 *               callhome_add_alert_group_type().
 */
CALLHOME_API void callhome_delete_alert_group_type(int32_t handle, uint32_t type, const char *name,
                                                   uint32_t *result);

/**
 * Reads the result word from the payload of an alert-group reply.
 *
 * @param payload The reply's payload.
 * @param size    Its length in bytes.
 * @param result  Receives bytes 0-3 read big-endian, or
 *                ::CALLHOME_ERR_BAD_REPLY when @p payload is NULL or @p size
 *                is below 4. When NULL, nothing is done.
 */
CALLHOME_API void callhome_parse_alert_group_type_reply(const uint8_t *payload, uint32_t size,
                                                        uint32_t *result);

/* ---- Client relay ----------------------------------------------------- */

/**
 * Relays a client message through the service to the HTTP destination of
 * the client's profile, and hands back the answer data.
 *
 * The request, with L1 and L2 the lengths of the texts plus one and B the
 * body's length, is B + L1 + L2 + 26 bytes: the words L1, L2, 9 and B + 1,
 * then text1, text2 and "obsolete", each with its terminator, then the body
 * and a zero byte. The third text is unused: the library always sends the
 * word "obsolete" in it. It is sent with ::CALLHOME_OPC_CLIENT_MSG to the
 * client-relay endpoint, always on the library session (opened on first
 * need), and the call waits for the reply: a status word, the answer's
 * length N and N bytes of answer data. The request buffer is freed and the
 * reply released before the call returns.
 *
 * @param handle   Only used to release the reply (vesk_drop()), as given.
 * @param msg      The message; only read. Checked: not NULL, text1 not NULL,
 *                 text2 neither NULL nor empty, body not NULL, body_len not
 *                 0, and the request's length must fit in 32 bits.
 * @param data_out Not NULL. Receives the answer buffer from @p alloc_fn, or
 *                 NULL.
 * @param len_out  Not NULL. Receives N, or 0.
 * @param alloc_fn Not NULL. Called once with N (also when N is 0) after a
 *                 well-formed reply; the N bytes are copied into what it
 *                 returns. That buffer belongs to the caller; the library
 *                 never frees it.
 * @return The service's status, as it came (also outside 0 to 14), with the
 *         answer handed over; or one of the library's own codes:
 * @retval CALL_HOME_CLIENT_ERR_INVALID_PARAM A check failed: nothing written,
 *         nothing sent.
 * @retval CALL_HOME_CLIENT_ERR_IPC_CONNECT The exchange failed, or the reply
 *         was shorter than 8 bytes or carried fewer than N bytes of data: 0
 *         and NULL stored, the allocator not called.
 * @retval CALL_HOME_CLIENT_ERR_NO_MEMORY @p alloc_fn returned NULL: 0 and
 *         NULL stored.
 */
CALLHOME_API int call_home_send_client_msg(int32_t handle, const call_home_client_msg *msg,
                                           void **data_out, uint32_t *len_out,
                                           call_home_alloc_fn alloc_fn);

/**
 * Asks the service to turn itself on and waits for its status.
 *
 * Sends an empty message with ::CALLHOME_OPC_SERVICE_TURN_ON to the
 * client-relay endpoint, always on the library session (opened on first
 * need). The reply is released before the call returns.
 *
 * @param handle Only used to release the reply (vesk_drop()), as given.
 * @return The service's status from the reply's bytes 0-3, as it came; or
 *         ::CALL_HOME_CLIENT_ERR_IPC_CONNECT when the exchange fails or the
 *         reply is shorter than 4 bytes.
 */
CALLHOME_API int call_home_service_turn_on(int32_t handle);

/**
 * Does nothing: client messages go through call_home_send_client_msg(). Kept
 * for programs that still call it.
 *
 * @return 0; nothing is sent.
 */
CALLHOME_API int call_home_client_send_one_http_msg(void);

/**
 * The operator message for a result code of call_home_send_client_msg() or
 * call_home_service_turn_on().
 *
 * @param code The result code; compared as an unsigned 32-bit value.
 * @return The message for codes 0 to 14 (the empty text for 0), "Unknown
 *         return type" for any other code, negative ones included. Never
 *         NULL; a constant text in static storage that the caller neither
 *         modifies nor frees.
 */
CALLHOME_API const char *call_home_client_get_error_string(int code);

/**
 * Subscribes a session to the service's privacy notifications and registers
 * the process's privacy callback.
 *
 * Calls vesk_options_set() for ::CALLHOME_OPC_PRIVACY_NOTIFY. On success
 * @p cb replaces any earlier callback (one per process, whatever the
 * session); on failure the earlier callback stays registered. The caller's
 * own receive loop then hands each received message to
 * call_home_process_msg().
 *
 * @param handle The caller's session, handed to the transport unchanged (-1
 *               included).
 * @param cb     The callback, or NULL to clear it.
 * @return The subscription's result unchanged: -1 on failure, any other value
 *         on success.
 */
CALLHOME_API int call_home_reg_cb_for_privacy(int32_t handle, call_home_privacy_cb cb);

/**
 * Dispatches a message that the caller received: a privacy notification is
 * consumed and its value handed to the registered callback.
 *
 * The value is the notification's payload bytes 2-3 read big-endian. The
 * callback runs before this function returns, on the calling thread. A
 * notification shorter than 4 bytes, or one that arrives while no callback is
 * registered, is consumed without a call.
 *
 * @param msg The received message; only read, it stays the caller's, who
 *            releases it with vesk_drop().
 * @return 0 when the message is a privacy notification; -1 for any other
 *         opcode (nothing else of it is read, the caller handles it).
 */
CALLHOME_API int call_home_process_msg(const vesk_msg *msg);

#ifdef __cplusplus
}
#endif

#endif /* CALLHOME_H */
