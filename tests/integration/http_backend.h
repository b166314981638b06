// The relay's destinations in the tests: tests/support/http_backend.py, a
// Python standard-library HTTP(S) server on the loopback interface, as a
// child process; a private certificate authority made with the openssl
// command for its HTTPS form; a loopback port that nobody listens on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace itest {

class HttpBackend {
public:
    // HTTPS when `cert` and `key` are given.
    explicit HttpBackend(const std::string &cert = "", const std::string &key = "");
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" (https for the HTTPS form), no trailing "/".
    std::string url() const;
    // The next request the server received: method, path, content_type,
    // body_len, body_hex. Fails the test when none comes within `timeout`.
    Json next_request(Millis timeout = 20s);
    // Requests received so far that were not yet taken, without waiting.
    std::vector<Json> requests_now();
    Process &process() { return *proc_; }

private:
    std::unique_ptr<Process> proc_;
    int port_ = 0;
    bool tls_ = false;
};

// A private certificate authority, made at test time as PEM files in `dir`.
struct PrivateCa {
    std::string ca;  // its certificate, for --ca-file
    std::string key; // its private key
};
PrivateCa make_private_ca(const TempDir &dir);

// A server certificate and key that `ca` issued for the subject alternative
// names `names` (e.g. "DNS:localhost,IP:127.0.0.1"); files named from
// `prefix` in `dir`.
struct ServerCert {
    std::string cert;
    std::string key;
};
ServerCert issue_server_cert(const TempDir &dir, const PrivateCa &ca, const std::string &names,
                             const std::string &prefix);

// Lower-case hex of the bytes of `s`, as the backend reports bodies; and
// back (hex digits of either case, two a byte).
std::string hex_of(const std::string &s);
std::string from_hex(const std::string &hex);

// A loopback TCP port that was free a moment ago and that nobody listens on.
int unused_port();

} // namespace itest
