#!/usr/bin/env python3
"""A small HTTP(S) server standing in for a relay's destination.

Written on Python's standard library alone, independently of the project, so
that the simulator's relays meet a real HTTP implementation. It listens on
the loopback interface only, prints one JSON line per event on standard
output ({"event": "listening", "port": N, "scheme": ...} first, then one
{"event": "request", ...} per request received), and answers according to
the first path segment below that names a behaviour:

  echo              200, the request body unchanged
  status/N          HTTP status N, body "status N"
  slow/MS           waits MS milliseconds, then 200 "slow"
  big/N             200 with a body of N bytes "x"
  cut               announces 1000 body bytes, sends 10 and closes
  stall/MS          announces 1000 body bytes, sends 10, waits MS
                    milliseconds, then closes
  close             closes the connection without an answer
  redirect          302 to /echo on the same server
  hold/KEY          answers 200 "released KEY" once release/KEY was asked
                    or "release KEY" read (at most 60 s later)
  release/KEY       200 "release", letting hold/KEY answer
  anything else     200, a JSON object naming the path and the body's length

A line "release KEY" on standard input lets every hold/KEY answer too, for
a client that cannot ask the server itself.

Options: --port N (0: any free port, the default), --tls-cert PEM and
--tls-key PEM for HTTPS.
"""

import argparse
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_print_lock = threading.Lock()
_holds_lock = threading.Lock()
_holds = {}


def hold_event(key):
    with _holds_lock:
        return _holds.setdefault(key, threading.Event())


def emit(obj):
    with _print_lock:
        sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    server_version = "relay-backend/1"
    # Keep-alive connections, as a real destination would offer.
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def _body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
        except ValueError:
            return b""
        return self.rfile.read(n) if n > 0 else b""

    def _cut_body(self, stall_ms):
        """Announces 1000 bytes, sends 10, waits `stall_ms`, then closes."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", "1000")
        self.end_headers()
        self.wfile.write(b"0123456789")
        self.wfile.flush()
        if stall_ms:
            time.sleep(stall_ms / 1000.0)
        self.close_connection = True
        return None

    def _answer(self, status, body, content_type="application/octet-stream", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _serve(self):
        body = self._body()
        path = self.path
        emit({
            "event": "request",
            "method": self.command,
            "path": path,
            "content_type": self.headers.get("Content-Type"),
            "body_len": len(body),
            "body_hex": body.hex(),
        })
        segments = path.split("?", 1)[0].split("/")
        for i, seg in enumerate(segments):
            arg = segments[i + 1] if i + 1 < len(segments) else ""
            if seg == "echo":
                return self._answer(200, body)
            if seg == "status":
                code = int(arg) if arg.isdigit() else 500
                return self._answer(code, ("status %d" % code).encode(), "text/plain")
            if seg == "slow":
                time.sleep((int(arg) if arg.isdigit() else 1000) / 1000.0)
                return self._answer(200, b"slow", "text/plain")
            if seg == "big":
                return self._answer(200, b"x" * (int(arg) if arg.isdigit() else 0))
            if seg == "cut":
                return self._cut_body(0)
            if seg == "stall":
                return self._cut_body(int(arg) if arg.isdigit() else 1000)
            if seg == "close":
                self.close_connection = True
                return None
            if seg == "hold":
                hold_event(arg).wait(60)
                return self._answer(200, ("released " + arg).encode(), "text/plain")
            if seg == "release":
                hold_event(arg).set()
                return self._answer(200, b"release", "text/plain")
            if seg == "redirect":
                return self._answer(302, b"moved", "text/plain", {"Location": "/echo"})
        answer = json.dumps({"ok": True, "path": path, "received_bytes": len(body)})
        return self._answer(200, answer.encode(), "application/json")

    def do_POST(self):  # noqa: N802 - the base class's name
        self._serve()

    def do_GET(self):  # noqa: N802
        self._serve()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Many relays may connect at once; a short queue would have their
    # connections retried a second later.
    request_queue_size = 128
    tls = None

    def get_request(self):
        conn, addr = super().get_request()
        if self.tls is not None:
            # The handshake happens in the request's own thread, so a client
            # that never completes it holds up nobody else.
            conn = self.tls.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, addr

    def handle_error(self, request, client_address):
        # Refused handshakes and dropped connections are part of the tests.
        pass


def read_releases():
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "release":
            hold_event(words[1]).set()


def main():
    parser = argparse.ArgumentParser(description="HTTP(S) stand-in for a relay destination")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("give --tls-cert and --tls-key together")
    server = Server(("127.0.0.1", args.port), Handler)
    server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    scheme = "http"
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.tls = ctx
        scheme = "https"
    threading.Thread(target=read_releases, daemon=True).start()
    emit({"event": "listening", "port": server.server_address[1], "scheme": scheme})
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
