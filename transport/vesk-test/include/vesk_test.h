/*
 * vesk_test.h - control side of the recording test transport.
 *
 * The test transport is a libvesk.so that talks to no one: every result is
 * scripted by the test, and every call is recorded in order with its
 * arguments (payloads and options copied) so that a test can read back
 * exactly what a program asked of the transport.
 *
 * Scripts are queues, one per kind of result; a call takes the next scripted
 * result of its kind, or the default when its queue is empty:
 *   bind -> 7, send -> 0, token -> 1, 2, 3, ... (counting), recv -> failure,
 *   drop -> 0, options_set -> 0.
 * Message records filled by the transport carry a record id (1, 2, ...), so
 * a test can tell which record each drop released and through which handle.
 */
#ifndef VESK_TEST_H
#define VESK_TEST_H

#include <stddef.h>
#include <stdint.h>

#include "vesk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vesk_test_call_kind {
    VESK_TEST_BIND = 1,
    VESK_TEST_SEND,
    VESK_TEST_TOKEN_GET,
    VESK_TEST_RECV,
    VESK_TEST_DROP,
    VESK_TEST_OPTIONS_SET
} vesk_test_call_kind;

/* One recorded call. Fields not used by a kind are zero. */
typedef struct vesk_test_call {
    vesk_test_call_kind kind;
    int32_t handle; /* send, recv, drop, options_set */
    int32_t result; /* what the call returned (token_get: the token) */

    /* bind */
    int32_t bind_mode;
    int32_t bind_ap;
    int bind_addr_all_zero; /* 1 when the address record was given and all zero */
    char bind_name[64];

    /* send */
    int dest_given;
    vesk_addr dest;
    uint32_t opcode;        /* send, options_set */
    int payload_given;      /* 0 when the payload pointer was NULL */
    const uint8_t *payload; /* copy owned by the transport, until reset */
    uint32_t len;
    uint64_t sent_record;    /* record id written into `sent`, 0 when NULL */
    uint64_t answers_record; /* record id of `answers`, 0 when NULL */
    int answers_given;
    uint32_t flags;

    /* recv */
    uint32_t options[VESK_RECV_OPTION_WORDS];
    uint64_t recv_record; /* record id written into `msg`, 0 on failure */

    /* drop and token_get */
    uint64_t record;     /* record id given; 0 when the record was never filled */
    int already_dropped; /* drop of a record released before */

    /* options_set */
    uint32_t options_value;
} vesk_test_call;

/* Forgets all scripts, records and messages. */
void vesk_test_reset(void);

/* Scripting: queue the next results. */
void vesk_test_script_bind(int32_t result);
void vesk_test_script_send(int32_t result);
void vesk_test_script_token(uint32_t token);
void vesk_test_script_recv_fail(void);
/* The next receive succeeds with a reply bearing `opcode` and a copy of
 * `len` bytes at `payload`; a NULL payload gives a reply without payload. */
void vesk_test_script_recv_reply(uint32_t opcode, const void *payload, uint32_t len);
void vesk_test_script_drop(int32_t result);
void vesk_test_script_options_set(int32_t result);

/* Fills `msg` with a message as if the caller had received it. */
void vesk_test_make_received(vesk_msg *msg, uint32_t opcode, const void *payload, uint32_t len);

/* Reading back. */
size_t vesk_test_call_count(void);
const vesk_test_call *vesk_test_call_at(size_t index);
/* Number of calls of one kind. */
size_t vesk_test_count(vesk_test_call_kind kind);
/* Received records (replies and made messages) not yet released. */
size_t vesk_test_live_received(void);
/* Sent records with a non-zero token not yet released. */
size_t vesk_test_live_sent(void);
/* Times a drop was given a record already released or never filled. */
size_t vesk_test_bad_drops(void);
/* Record id carried by a message record (0 when it was never filled). */
uint64_t vesk_test_record_id(const vesk_msg *msg);

#ifdef __cplusplus
}
#endif

#endif /* VESK_TEST_H */
