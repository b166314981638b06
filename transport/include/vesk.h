/*
 * vesk.h - the device's message transport interface.
 *
 * This header belongs to the platform, not to libcallhome: every transport
 * that libcallhome.so runs against (the device's own libvesk.so, the
 * recording test transport, the local cross-process transport) implements
 * exactly these declarations, so that one libcallhome.so binary runs
 * unchanged against any of them.
 */
#ifndef VESK_H
#define VESK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A destination: node and access point. */
typedef struct vesk_addr {
    uint32_t node;
    uint32_t ap;
} vesk_addr;

/* Address record given to vesk_bind; callers pass it all zero. */
typedef struct vesk_bind_addr {
    uint8_t bytes[24];
} vesk_bind_addr;

/*
 * A message record. Callers hold it by value and pass its address; it is
 * filled by vesk_send or vesk_recv and read only through the accessors
 * below. Its contents are the transport's own business.
 */
typedef struct vesk_msg {
    uint64_t opaque[8];
} vesk_msg;

/* Number of 32-bit words in a receive-options record. */
#define VESK_RECV_OPTION_WORDS 10

/* Opens a session; returns its handle, or -1 on failure. */
int32_t vesk_bind(int32_t mode, int32_t ap, const vesk_bind_addr *addr, const char *name);

/*
 * Sends one message. `sent` (or NULL) receives the record of the sent
 * message, `answers` (or NULL) is the received message this one answers.
 * Returns -1 on failure, any other value on success.
 */
int32_t vesk_send(int32_t handle, const vesk_addr *dest, uint32_t opcode, const void *payload,
                  uint32_t len, vesk_msg *sent, const vesk_msg *answers, uint32_t flags);

/* The request/reply token of a sent message; 0 means none. */
uint32_t vesk_rr_token_get(const vesk_msg *sent);

/* Receives into `msg` according to `options`; -1 on failure or time-out. */
int32_t vesk_recv(int32_t handle, vesk_msg *msg, const uint32_t options[VESK_RECV_OPTION_WORDS]);

/* Releases a record filled by a send or a receive; -1 on failure. */
int32_t vesk_drop(int32_t handle, vesk_msg *msg);

/* The message's payload (NULL when it has none), valid until released. */
void *vesk_payload_get(const vesk_msg *msg);

/* The message's payload length in bytes. */
uint32_t vesk_payload_size(const vesk_msg *msg);

/* The opcode of a received message. */
uint32_t vesk_opc_get(const vesk_msg *msg);

/* Subscribes the session to messages bearing `opcode`; -1 on failure. */
int32_t vesk_options_set(int32_t handle, uint32_t opcode, uint32_t options);

#ifdef __cplusplus
}
#endif

#endif /* VESK_H */
