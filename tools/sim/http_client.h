// The simulator's HTTP side of the client relay: where a relay goes (the
// profile's destination joined with the client's path) and the POST itself,
// asynchronous on the GLib main context, through libsoup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

typedef struct _SoupSession SoupSession;

namespace callhome_sim {

// A destination joined with a client's path, or why that is refused.
struct RelayTarget {
    enum class Refusal {
        None,
        // The profile's destination is not an absolute http or https URL
        // with a host.
        BadDestination,
        // The client's path cannot become part of a request to that
        // destination.
        BadPath,
    };
    Refusal refusal = Refusal::None;
    std::string url;     // what is posted to (password hidden in `shown`)
    std::string shown;   // the URL as printed, its password hidden (hide_password)
    std::string problem; // the cause when refused
};

// Joins `destination` (the profile's URL) with `path` (the relay's second
// text). The path must begin with "/", may carry a query after "?", and
// consists of URL characters only (letters, digits, -._~!$&'()*+,;=:@/ and
// %XX escapes); a segment that is, or decodes to, "." or ".." and a "#" are
// refused, so the client can neither leave the destination's path nor change
// its scheme, host or port. The path is appended to the destination's path
// without its trailing "/"; the client's query follows the destination's,
// joined with "&". A destination's fragment is never sent.
RelayTarget join_destination(const std::string &destination, const std::string &path);

// How one POST ended.
struct HttpOutcome {
    enum class Kind {
        Answered, // a complete response within the limits; see `status`
        NotSent,  // no response: connection, name, TLS or protocol failure
        TimedOut, // no complete response within the time limit
        TooLarge, // the response body exceeds the largest body passed on
        CutOff,   // the response ended before its body was complete
    };
    Kind kind = Kind::NotSent;
    unsigned status = 0;       // the HTTP status; 0 without a response
    std::vector<uint8_t> body; // the whole body when answered
    std::string problem;       // the cause, empty when answered
    int64_t elapsed_ms = 0;
};

struct HttpSettings {
    int64_t timeout_ms = 30000;  // from the start of the request to its last byte
    std::string ca_file;         // empty: the system's certificate authorities
    size_t max_body = 64 * 1024; // larger response bodies are not read on
    unsigned max_in_flight = 64; // more at once are refused at once (NotSent)
};

// POSTs on the thread-default GLib main context; the completion runs from
// that context's dispatch. HTTPS is always verified: against the system's
// certificate authorities, or only against the ones of `ca_file`. Redirects
// are not followed, and no proxy is used.
class HttpClient {
public:
    using Done = std::function<void(HttpOutcome)>;

    // nullptr, with the cause in `error`, when `ca_file` cannot be used.
    static std::unique_ptr<HttpClient> create(const HttpSettings &settings, std::string *error);
    // Cancels what is still in flight; their completions are not called.
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Starts a POST of `body` (application/octet-stream) to `url`, a URL
    // made by join_destination. `done` runs exactly once, never from
    // within this call.
    void post(const std::string &url, std::vector<uint8_t> body, Done done);

    size_t in_flight() const { return exchanges_.size(); }

private:
    struct Exchange;
    HttpClient(const HttpSettings &settings, SoupSession *session);
    static void on_sent(GObject *source, GAsyncResult *result, gpointer data);
    static void on_read(GObject *source, GAsyncResult *result, gpointer data);
    static gboolean on_timeout(gpointer data);
    static gboolean on_refused(gpointer data);
    void read_more(Exchange *ex);
    void finish(Exchange *ex, HttpOutcome outcome);

    HttpSettings settings_;
    SoupSession *session_;
    bool closing_ = false;
    uint64_t next_id_ = 1;
    std::map<uint64_t, Exchange *> exchanges_;
};

} // namespace callhome_sim
