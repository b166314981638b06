#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into tests/fuzz/corpus/<target>/.

Each seed is one documented case of its target's input layout (see the
comment at the top of each target). Files already in a corpus folder are
left alone, so inputs added by hand (regressions found by fuzzing) stay.
Run from anywhere: python3 tests/fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def cstr(s):
    return s.encode() + b"\0"


def text(s):
    """A text as the round-trip target reads it: length byte(s), then bytes."""
    b = s.encode() if isinstance(s, str) else s
    n = len(b)
    if n < 240:
        return bytes([n]) + b
    extra = (n - 240 + 3) // 4
    assert extra < 256
    b = b + b"z" * (240 + extra * 4 - n)
    return bytes([240, extra]) + b


# Flags of the reply targets (reply_harness.h).
CALLER = 0x01
NO_PAYLOAD = 0x02
SENT_RELEASE_FAILS = 0x04
REPLY_RELEASE_FAILS = 0x08


def variant(v):
    return v << 4


LONG_TEXT = b"L" * 2100
STATUS_REPLY = be32(5) + cstr("done")

SEEDS = {
    "parse_serv_info_reply": {
        "empty": b"",
        "three-bytes": b"\0\0\x01",
        "status-only": be32(0x403B0022),
        "status-and-text": be32(5) + cstr("ok"),
        "text-without-terminator": be32(1) + b"abc",
        "text-then-more-bytes": be32(2) + cstr("first") + b"second",
        "text-longer-than-2047": be32(3) + LONG_TEXT + b"\0",
    },
    "parse_alert_group_reply": {
        "empty": b"",
        "three-bytes": b"\0\0\x2A",
        "result-42": be32(42),
        "result-then-more-bytes": be32(0) + b"ignored",
    },
    "process_msg": {
        "value-258": bytes([0]) + bytes.fromhex("00000102"),
        "bytes-0-1-ignored": bytes([0]) + bytes.fromhex("FFFF0007"),
        "other-opcode": bytes([0x01]) + be32(0x4C402) + bytes.fromhex("00000102"),
        "no-payload": bytes([NO_PAYLOAD]),
        "no-callback": bytes([0x04]) + bytes.fromhex("00000102"),
        "failed-registration-keeps-callback": bytes([0x08]) + bytes.fromhex("00000009"),
        "short-payload": bytes([0]) + bytes.fromhex("000001"),
    },
    "alert_reply": {
        "status-and-text": bytes([0]) + STATUS_REPLY,
        "caller-handle": bytes([CALLER]) + be32(0x80000001) + cstr("on the caller's session"),
        "no-payload": bytes([NO_PAYLOAD]),
        "short-payload": bytes([0]) + b"\0\0\0",
        "text-without-terminator": bytes([0]) + be32(7) + b"cut",
        "text-longer-than-2047": bytes([0]) + be32(8) + LONG_TEXT,
        "reply-release-fails": bytes([REPLY_RELEASE_FAILS]) + STATUS_REPLY,
        # Once released the sent request fails, the exchange itself releases
        # the reply it holds: through the caller's handle, -1 included.
        "regress-sent-release-fails-on-library-session": bytes([SENT_RELEASE_FAILS]) + STATUS_REPLY,
        "record-with-fru": bytes([variant(1)]) + STATUS_REPLY,
    },
    "serv_info_reply": {
        "send-update": bytes([variant(0)]) + STATUS_REPLY,
        "send-delete-caller-handle": bytes([variant(1) | CALLER]) + STATUS_REPLY,
        "update-record": bytes([variant(2)]) + STATUS_REPLY,
        "delete-by-name": bytes([variant(3)]) + STATUS_REPLY,
        "reply-release-fails": bytes([REPLY_RELEASE_FAILS]) + STATUS_REPLY,
        "sent-release-fails": bytes([SENT_RELEASE_FAILS]) + STATUS_REPLY,
        "short-payload": bytes([0]) + b"\0\0",
        "no-payload": bytes([NO_PAYLOAD]),
        "text-longer-than-2047": bytes([variant(2)]) + be32(9) + LONG_TEXT + b"\0",
    },
    "alert_group_reply": {
        "add-result-42": bytes([0]) + be32(42),
        "delete-caller-handle": bytes([variant(1) | CALLER]) + be32(0) + b"more",
        "no-result-word": bytes([variant(2)]) + be32(1),
        "short-payload": bytes([0]) + b"\0\0\0",
        "no-payload": bytes([NO_PAYLOAD]),
        "sent-release-fails": bytes([SENT_RELEASE_FAILS]) + be32(42),
        "reply-release-fails": bytes([REPLY_RELEASE_FAILS]) + be32(42),
    },
    "client_msg_reply": {
        "status-7-three-bytes": bytes([CALLER]) + be32(7) + be32(3) + b"abc",
        "no-answer-data": bytes([0]) + be32(0) + be32(0),
        "allocator-fails": bytes([variant(1)]) + be32(0) + be32(2) + b"ok",
        "length-beyond-payload": bytes([0]) + be32(0) + be32(5) + b"abc",
        "short-payload": bytes([0]) + be32(0) + b"\0\0\0",
        "no-payload": bytes([NO_PAYLOAD]),
        "sent-release-ignored": bytes([SENT_RELEASE_FAILS]) + be32(20) + be32(1) + b"x",
        "reply-release-fails": bytes([REPLY_RELEASE_FAILS]) + be32(3) + be32(1) + b"y",
    },
    "service_turn_on_reply": {
        "status-9": bytes([CALLER]) + be32(9),
        "status-then-more": bytes([0]) + be32(0) + b"ignored",
        "short-payload": bytes([0]) + b"\0\0\0",
        "no-payload": bytes([NO_PAYLOAD]),
        "reply-release-fails": bytes([REPLY_RELEASE_FAILS]) + be32(0xFFFFFFFF),
    },
}


def fixed_args(process="proc", desc="desc", level=3, facility="kern", group_type=7,
               no_group_name=False, group_name="grp", text1="ab", text2="c", body="xyz"):
    return (text(process) + text(desc) + be32(level) + text(facility) + be32(group_type) +
            bytes([1 if no_group_name else 0]) + text(group_name) + text(text1) + text(text2) +
            text(body))


# Operations of the round-trip target.
ADD, ADD_MISSING, NEW_HOLDER, HOLDER_ADD, ATTACH, ENCODE, SERV_ADD, SERV_ADD_MISSING = range(8)


def op_pair(op, name, value):
    return bytes([op]) + text(name) + text(value)


SEEDS["encode_roundtrip"] = {
    # A 4-character name, details N1=V1 then N2=V2, holder F1 with P=Q
    # attached first, holder F2 without pairs attached second.
    "alert-worked-example": (
        text("ALRT") + text("x") + fixed_args() +
        op_pair(ADD, "N", "V") + op_pair(ADD, "M", "WW") +
        bytes([NEW_HOLDER]) + bytes([HOLDER_ADD, 0]) + text("P") + text("Q") +
        bytes([ATTACH, 0]) + bytes([NEW_HOLDER]) + bytes([ATTACH, 1]) + bytes([ENCODE]) +
        op_pair(SERV_ADD, "a", "1") + op_pair(SERV_ADD, "b", "")),
    "empty-records": text("") + text("") + fixed_args(process="", desc="", facility="",
                                                      no_group_name=True, text1=""),
    "pairs-after-attaching": (
        text("late") + text("svc") + fixed_args(level=-2147483648, group_type=0x80000000) +
        bytes([NEW_HOLDER, ATTACH, 0, ENCODE]) + bytes([HOLDER_ADD, 0]) + text("k") + text("v") +
        bytes([NEW_HOLDER]) + bytes([HOLDER_ADD, 1]) + text("unattached") + text("until the end") +
        op_pair(ADD, "dup", "1") + op_pair(ADD, "dup", "2") + bytes([ENCODE])),
    "missing-texts-store-nothing": (
        text("miss") + text("svc") + fixed_args(level=8) +
        op_pair(ADD_MISSING, "n", "v") + op_pair(ADD_MISSING | 0x08, "n", "v") +
        op_pair(SERV_ADD_MISSING, "n", "v") + op_pair(SERV_ADD_MISSING | 0x08, "n", "v") +
        op_pair(ADD, "kept", "yes") + op_pair(SERV_ADD, "kept", "yes")),
    "names-past-their-fields": (
        text("A" * 80) + text("S" * 300) +
        fixed_args(group_name="G" * 300, text2="", body="") + op_pair(SERV_ADD, "k", "v")),
    "client-message-argument-check": (
        text("c") + text("c") + fixed_args(text1="", text2="t", body="b")),
}


# The tools' decoder: a selector byte (bit 7 reply, bits 0-3 the opcode's
# place in the target's table), then the payload; texts with control
# characters and bytes that are not UTF-8.
def selector(index, reply=False):
    return bytes([index | (0x80 if reply else 0)])


SEEDS["tools_decode"] = {
    "alert-control-bytes-in-texts": (
        selector(1) + b"LINK\x1fDOWN".ljust(64, b"\0") + be32(1) + be32(1) + b"slot\x1f\0\x01\x7f\0" +
        be32(1) + b"k\xff\xfe\0v\xc3\x28\0"),
    "status-reply-invalid-utf8": selector(1, reply=True) + be32(5) + b"ok\xff\x1f\0",
    "client-message": selector(9) + be32(3) + be32(2) + be32(1) + be32(4) + b"ab\0c\0\0\x01\x1f\xff\0",
    "client-reply-text": selector(9, reply=True) + be32(0) + be32(3) + b"a\x1fb",
    "ag-type-name": selector(3) + be32(7) + b"type\x1f\xe2\x82".ljust(256, b"\0"),
    "serv-info": selector(5) + b"info".ljust(255, b"\0") + be32(1) + cstr("n") + cstr("v"),
    "privacy": selector(10) + b"\0\0\0\7",
    "unknown-opcode": selector(11) + b"\x1f\0",
    "empty": selector(8),
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
