/*
 * vesk_local.h - extensions of the local transport.
 *
 * The local transport is a libvesk.so for workstations: every session is a
 * Unix datagram socket in one private runtime directory, and messages travel
 * between processes of the same user without any daemon. It implements all
 * of vesk.h; this header adds what a service stand-in and test programs need
 * beyond it.
 *
 * Sessions. vesk_bind(VESK_LOCAL_BIND_SERVE, ap, addr, name) serves the fixed
 * destination (node, ap), node being addr->bytes[0..3] big-endian; it fails
 * (-1) while a live session already serves that destination, and takes over
 * the socket file of a dead one. Any other mode opens a client session with
 * a fresh session id (the process id, then a counter that starts at a random
 * number in each process); the arguments are not otherwise interpreted.
 *
 * Sending. A message given `answers` goes back to the session that sent the
 * answered message and bears its token; `dest` is then only recorded in the
 * message, not used for routing. Otherwise it goes to the session serving
 * `dest` (-1 when nobody serves it), or, for node VESK_LOCAL_NODE_SUBSCRIBERS,
 * to every session subscribed to its opcode. A send with a `sent` record
 * gets a fresh non-zero token (an answer: the answered message's token),
 * which the receiver sees too. Payloads above VESK_LOCAL_MAX_PAYLOAD bytes
 * are refused (-1). A received answer cannot be answered (-1). A send waits
 * for room in a receiver's queue at most VESK_LOCAL_SEND_WAIT_MS (or what
 * vesk_local_set_send_wait set), counted from the start of the send for all
 * its receivers together; signals do not extend it. A subscriber whose queue
 * stays full for 3 deliveries in a row, or that is gone, loses its
 * subscription; vesk_local_unreached names the peers a send missed.
 *
 * Receiving. Options word 2 is the time limit in transport units (0: do not
 * wait); a unit is VESK_LOCAL_TIME_UNIT_MS milliseconds from the environment
 * as it was when the session was bound (a whole number from 1 to 86400000),
 * 1000 when unset or invalid. Word 3
 * names the token of the awaited answer: messages that arrive meanwhile are
 * kept, in order, for later receives (at most 1024 messages and 16 MiB of
 * payload; beyond, arrivals are dropped and counted). Word 3 == 0 takes the
 * next kept or arriving message of any kind. Signals do not cut a wait
 * short, nor do arrivals extend it: the limit is one deadline. An answer is
 * taken only while its token is awaited: from the send of its request (with
 * a `sent` record) until a receive naming that token has taken an answer or
 * given up (the 4096 most recent requests at most), and only from the
 * destination the request was sent to (any session, for a delivery to
 * subscribers); any other answer is dropped and counted. A receive awaiting
 * an answer from a destination that is no longer served fails within about
 * a second (VESK_LOCAL_CAUSE_PEER_GONE). Every datagram is checked before
 * use: one that is malformed, or whose sender is not a socket of this
 * runtime directory with a name of this transport (its full path is
 * checked), is dropped and counted.
 *
 * Records. A vesk_msg holds only a record id; the record itself stays in the
 * transport until vesk_drop (with any handle) releases it. A released, never
 * filled or foreign record is refused: vesk_drop gives -1, the accessors
 * give NULL or 0.
 *
 * Runtime directory: VESK_LOCAL_DIR, else $XDG_RUNTIME_DIR/vesk, else
 * /tmp/vesk-<uid>; created 0700 when missing (its parent must exist). Every
 * bind refuses a directory that is a symbolic link, not a directory, owned by
 * another user or open to group or others in any way (mode bits 077);
 * vesk_local_last_failure() says why. A session holds the directory it
 * checked open and reaches every file through it, so a directory swapped in
 * at the same path later is never used. Socket files are named only from
 * numbers: "c<session id>" (16 hex digits) for client sessions,
 * "s<node>.<ap>" (8 hex digits each) for served destinations, and get no
 * access for group or others whatever the umask. A process removes the files
 * of its own sessions (a served destination's lock file too) when it exits
 * normally or closes them; every bind removes the sockets and subscription
 * markers that dead client sessions left behind. A directory that cannot be
 * listed fails the bind and a delivery to subscribers (-1, cause
 * VESK_LOCAL_CAUSE_RUNTIME_DIR with the system's reason), never taken for
 * one that holds nothing.
 *
 * Fork. A session belongs to the process that opened it. A child that uses
 * an inherited client session gets an endpoint of its own on first use (a
 * new socket and session id, the same handle and subscriptions, none of the
 * parent's kept messages or awaited answers), so parent and child never
 * receive each other's messages. An inherited served session fails every
 * use in the child (-1, at once); the parent keeps serving.
 *
 * One thread per process at a time, like the library.
 */
#ifndef VESK_LOCAL_H
#define VESK_LOCAL_H

#include <stdint.h>

#include "vesk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* vesk_bind mode that serves a fixed destination. */
#define VESK_LOCAL_BIND_SERVE 2

/* Destination node that reaches every session subscribed to the opcode;
 * vesk_send then returns the number of sessions reached (0 allowed). */
#define VESK_LOCAL_NODE_SUBSCRIBERS 0xFFFFFFFFu

/* The vesk_options_set value that subscribes a session to an opcode. */
#define VESK_LOCAL_OPTION_SUBSCRIBE 0x11u

/* Largest payload a message may carry, in bytes. */
#define VESK_LOCAL_MAX_PAYLOAD (64u * 1024u)

/* Longest a send waits for room in a receiver's queue, in milliseconds. */
#define VESK_LOCAL_SEND_WAIT_MS 5000

/* The session's socket descriptor, for poll(2); -1 for an unknown handle.
 * Readable means a datagram is waiting in the socket; messages already kept
 * by an earlier receive are counted by vesk_local_pending, so after a wake-up
 * receive with time limit 0 until it fails. */
int vesk_local_fd(int32_t handle);

/* Number of messages kept for later receives; -1 for an unknown handle. */
int32_t vesk_local_pending(int32_t handle);

/* Closes a session: its socket, its served destination, its subscriptions
 * and its files. Records already received stay valid. -1 for an unknown
 * handle. */
int32_t vesk_local_close(int32_t handle);

/* The session id of a session; 0 for an unknown handle. */
uint64_t vesk_local_session_id(int32_t handle);

/* Of a filled record: its token (0 when none). */
uint32_t vesk_local_token(const vesk_msg *msg);

/* Of a received record: the sending session's id (0 when unknown). */
uint64_t vesk_local_sender(const vesk_msg *msg);

/* Of a filled record: the destination it was sent to, as the sender gave it
 * (node VESK_LOCAL_NODE_SUBSCRIBERS for a delivery to subscribers; all zero
 * for an answer sent without a destination or an unknown record). */
vesk_addr vesk_local_dest(const vesk_msg *msg);

/* Of a received record: 1 when it answers a message (sent with `answers`),
 * else 0. */
int vesk_local_is_answer(const vesk_msg *msg);

/* Datagrams and messages dropped by this process: those that failed the
 * checks, answers no one awaited and arrivals beyond a session's kept
 * bound. */
uint64_t vesk_local_dropped_datagrams(void);

/* Sets how long the session's sends wait for room in a receiver's queue, in
 * milliseconds (0: not at all; at most VESK_LOCAL_SEND_WAIT_MS); -1 for an
 * unknown handle or a larger value. */
int32_t vesk_local_set_send_wait(int32_t handle, uint32_t ms);

/* Room for a socket name with its terminating zero. */
#define VESK_LOCAL_NAME_SIZE 24

/* The peers the session's most recent send did not reach, from index 0:
 * writes the socket name of the one at `index` to `name` (when not NULL)
 * and returns 1 when its subscription was removed (gone, or its queue stayed
 * full), 0 when not; -1 past the last one or for an unknown handle. */
int32_t vesk_local_unreached(int32_t handle, uint32_t index, char name[VESK_LOCAL_NAME_SIZE]);

/* How this transport reads its environment, for programs that must agree
 * with it (a service stand-in scheduling in transport units, a tool naming
 * the directory).
 *
 * Milliseconds per unit of the receive time limit: VESK_LOCAL_TIME_UNIT_MS
 * when it is a whole decimal number from 1 to 86400000, else 1000. */
uint64_t vesk_local_time_unit_ms(void);

/* The runtime directory, checked and created as a bind does. Writes its path
 * and a terminating zero to buf when they fit in size bytes, and returns the
 * path's length without the zero (size or more: nothing was written, call
 * again with a larger buffer); -1 when the directory is refused or cannot be
 * created. */
int32_t vesk_local_runtime_dir(char *buf, uint32_t size);

/* Why the calling thread's last failed call into this transport failed.
 * Like errno, it is kept per thread, set by every call of vesk.h and
 * vesk_local_close() that returns -1 and left alone by calls that succeed;
 * vesk_local_clear_failure() resets it. Programs that reach the transport
 * only through another library clear it, make their call and read it
 * afterwards to learn why a bare -1 came back. */
typedef enum vesk_local_cause {
    VESK_LOCAL_CAUSE_NONE = 0,     /* nothing failed since the last clear */
    VESK_LOCAL_CAUSE_RUNTIME_DIR,  /* the runtime directory (path) is missing,
                                      cannot be created or is refused (reason) */
    VESK_LOCAL_CAUSE_NO_PEER,      /* nobody serves the destination (dest) in
                                      the runtime directory (path) */
    VESK_LOCAL_CAUSE_IN_USE,       /* a live session already serves the
                                      destination (dest) that a bind asked for */
    VESK_LOCAL_CAUSE_TOO_LARGE,    /* the payload (size) is over the limit
                                      (limit, VESK_LOCAL_MAX_PAYLOAD) */
    VESK_LOCAL_CAUSE_TIMEOUT,      /* a receive's time limit (limit, in ms) ran
                                      out */
    VESK_LOCAL_CAUSE_PEER_GONE,    /* the peer went away: the session an answer
                                      goes to, or the destination (dest) a
                                      receive awaited a reply from */
    VESK_LOCAL_CAUSE_MALFORMED,    /* a receive's time limit (limit, in ms) ran
                                      out while datagrams that failed the checks
                                      (count) arrived and were dropped */
    VESK_LOCAL_CAUSE_PEER_BUSY,    /* the receiver's queue (dest) stayed full for
                                      the session's send wait (limit): at most
                                      VESK_LOCAL_SEND_WAIT_MS */
    VESK_LOCAL_CAUSE_BAD_ARGUMENT, /* an unknown handle or record, or arguments
                                      this transport does not accept */
    VESK_LOCAL_CAUSE_SYSTEM        /* another system error (error) */
} vesk_local_cause;

typedef struct vesk_local_failure {
    vesk_local_cause cause;
    int error;          /* errno of the failed system call, 0 when none */
    char operation[16]; /* "bind", "send", "recv", "options_set", "drop", "close" */
    char path[4096];    /* the runtime directory (RUNTIME_DIR, NO_PEER, IN_USE,
                           PEER_GONE), else empty */
    char reason[128];   /* RUNTIME_DIR: why it was refused, else empty */
    vesk_addr dest;     /* the destination concerned, else all zero */
    uint64_t size;      /* TOO_LARGE: the payload's size in bytes */
    uint64_t limit;     /* TOO_LARGE: bytes; TIMEOUT, MALFORMED, PEER_BUSY: ms */
    uint64_t count;     /* MALFORMED: datagrams dropped during the receive */
} vesk_local_failure;

/* The calling thread's last failure; never NULL. */
const vesk_local_failure *vesk_local_last_failure(void);

/* Forgets the calling thread's last failure and last received size. */
void vesk_local_clear_failure(void);

/* A stable lower-case name of a cause ("runtime_dir", "no_peer", ...). */
const char *vesk_local_cause_name(vesk_local_cause cause);

/* One line of English describing `failure` (NULL: the calling thread's last
 * one), written as snprintf does; returns the length it needs. */
int32_t vesk_local_describe_failure(const vesk_local_failure *failure, char *buf, uint32_t size);

/* The payload size of the message that the calling thread last received
 * (-1 when none since the last clear), so that a program can tell a reply
 * too short for its format from a transport failure. */
int64_t vesk_local_last_received_size(void);

#ifdef __cplusplus
}
#endif

#endif /* VESK_LOCAL_H */
