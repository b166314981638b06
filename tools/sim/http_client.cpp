// The relay's HTTP side: joining a destination with a client's path, and
// POSTs through libsoup on the GLib main context.
#include "http_client.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "events.h"

namespace callhome_sim {

namespace {

// Longest client path accepted, query included.
constexpr size_t kMaxPath = 8192;

// Only differences between two readings mean anything, as in elapsed_ms and the destructor's
// deadline. The clock is monotonic, so setting the system time does not disturb them.
int64_t monotonic_ms() { return g_get_monotonic_time() / 1000; }

bool is_hex(char c) { return g_ascii_isxdigit(c) != 0; }

// A character that may stand as it is in a path segment (RFC 3986 pchar
// without its %XX escapes).
bool is_pchar(char c)
{
    // The g_ascii_ tests ignore the locale, so a byte of 0x80 or more, such as a piece of a UTF-8
    // letter, is not alphanumeric here and has to come as %XX.
    if (g_ascii_isalnum(c)) {
        return true;
    }
    return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// Why the path part or the query part of a client's path is unusable;
// empty when it is usable. `query` also allows "/" and "?", as a query does.
std::string check_chars(std::string_view s, bool query)
{
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // For "%41" at the very end, i is 0 and the size 3, so the last digit is in range;
            // "%4" has size 2 and is refused before s[i + 2] is read.
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
                return "a \"%\" in the path is not followed by two hex digits";
            }
            i += 2;
        } else if (c == '#') {
            return "the path carries a fragment (\"#\")";
        } else if (!(is_pchar(c) || c == '/' || (query && c == '?'))) {
            // The byte is printed unsigned: where char is signed, 0xC3 would otherwise read as -61
            // instead of 195.
            return "the path holds a character that a URL cannot carry unescaped "
                   "(byte " +
                   std::to_string(static_cast<unsigned char>(c)) + "); escape it as %XX";
        }
    }
    return {};
}

// A segment that, once its escapes are decoded, is "." or "..".
bool is_dot_segment(std::string_view seg)
{
    // join_destination runs check_chars first, so a "%" met here has two hex digits behind it and
    // g_ascii_xdigit_value does not yield -1. "%2e." gives 2 * 16 + 14 = 46, a ".", and then the
    // plain ".", so it counts as "..".
    std::string decoded;
    for (size_t i = 0; i < seg.size(); ++i) {
        if (seg[i] == '%' && i + 2 < seg.size()) {
            decoded.push_back(static_cast<char>(g_ascii_xdigit_value(seg[i + 1]) * 16 +
                                                g_ascii_xdigit_value(seg[i + 2])));
            i += 2;
        } else {
            decoded.push_back(seg[i]);
        }
    }
    return decoded == "." || decoded == "..";
}

// What the TLS backend found wrong with a peer's certificate.
std::string certificate_problems(GTlsCertificateFlags flags)
{
    static const struct {
        GTlsCertificateFlags flag;
        const char *text;
    } kNames[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA,
         "issued by an unknown certificate authority; --ca-file names a private one"},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "not issued for the destination's host"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not valid yet"},
        {G_TLS_CERTIFICATE_EXPIRED, "expired"},
        {G_TLS_CERTIFICATE_REVOKED, "revoked"},
        {G_TLS_CERTIFICATE_INSECURE, "of an insecure algorithm"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "unusable"},
    };
    std::string out = "the certificate is ";
    bool first = true;
    // Several flags can be set at once; their texts are joined in table order. NOT_ACTIVATED with
    // BAD_IDENTITY gives "the certificate is not issued for the destination's host, not valid
    // yet".
    for (const auto &n : kNames) {
        if ((flags & n.flag) != 0) {
            out += first ? "" : ", ";
            out += n.text;
            first = false;
        }
    }
    // `first` is still true when no entry of the table matched, and the sentence must still end in
    // a reason.
    return first ? "the certificate is unusable" : out;
}

RelayTarget refused(RelayTarget::Refusal why, std::string problem)
{
    RelayTarget t;
    t.refusal = why;
    t.problem = std::move(problem);
    return t;
}

// Takes ownership of a string allocated by GLib and frees it; null becomes the empty string.
std::string take_string(gchar *s)
{
    std::string out = s != nullptr ? s : "";
    g_free(s);
    return out;
}

} // namespace

RelayTarget join_destination(const std::string &destination, const std::string &path)
{
    using Refusal = RelayTarget::Refusal;
    // ENCODED keeps the %XX escapes of path and query as written, in parsing and in building, so
    // an escaped "%2F" does not turn into a separator. HAS_PASSWORD splits the password from the
    // user, so both can be handed on separately.
    const GUriFlags flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD);
    GError *err = nullptr;
    GUri *base = g_uri_parse(destination.c_str(), flags, &err);
    if (base == nullptr) {
        // The parser's message may quote a part of the password (as a
        // port, for example): it is given only where there is none.
        std::string why = "the profile's destination is not a URL";
        if (hide_password(destination) == destination) {
            why += " (" + std::string(err->message) + ")";
        }
        g_error_free(err);
        return refused(Refusal::BadDestination, why);
    }
    // Both pointers belong to base, which therefore has to live until g_uri_build_with_user has
    // used them.
    const char *scheme = g_uri_get_scheme(base);
    const char *host = g_uri_get_host(base);
    if (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0) {
        std::string why = "the profile's destination is not an http or https URL (scheme \"" +
                          std::string(scheme) + "\")";
        g_uri_unref(base);
        return refused(Refusal::BadDestination, why);
    }
    if (host == nullptr || *host == '\0') {
        g_uri_unref(base);
        return refused(Refusal::BadDestination, "the profile's destination names no host");
    }
    // A second "@" would make a part of the password the host, printed in
    // the causes of failed requests.
    if (std::strchr(host, '@') != nullptr) {
        g_uri_unref(base);
        return refused(Refusal::BadDestination,
                       "the profile's destination holds more than one \"@\" before its host; "
                       "write an \"@\" of the user or password as %40");
    }

    if (path.empty() || path[0] != '/') {
        g_uri_unref(base);
        return refused(Refusal::BadPath, "the path does not begin with \"/\"");
    }
    if (path.size() > kMaxPath) {
        g_uri_unref(base);
        return refused(Refusal::BadPath,
                       "the path is longer than " + std::to_string(kMaxPath) + " bytes");
    }
    // The first "?" splits path from query; further ones belong to the query. Without one,
    // substr(0, npos) takes the whole string.
    const size_t qmark = path.find('?');
    const std::string_view whole(path);
    const std::string_view client_path = whole.substr(0, qmark);
    const std::string_view client_query =
        qmark == std::string::npos ? std::string_view() : whole.substr(qmark + 1);
    std::string problem = check_chars(client_path, false);
    if (problem.empty()) {
        problem = check_chars(client_query, true);
    }
    if (problem.empty()) {
        // Walks the segments behind the leading "/". For "/a/../b" it takes "a" at 1, then ".." at
        // 3, and stops. The <= admits the empty segment after a trailing "/", where start equals
        // the size.
        size_t start = 1;
        while (start <= client_path.size()) {
            size_t end = client_path.find('/', start);
            if (end == std::string_view::npos) {
                end = client_path.size();
            }
            if (is_dot_segment(client_path.substr(start, end - start))) {
                problem = "the path holds a \".\" or \"..\" segment";
                break;
            }
            start = end + 1;
        }
    }
    if (!problem.empty()) {
        g_uri_unref(base);
        return refused(Refusal::BadPath, problem);
    }

    // client_path begins with "/", so one trailing "/" of the destination is dropped to keep the
    // join from doubling it.
    std::string joined = g_uri_get_path(base);
    if (!joined.empty() && joined.back() == '/') {
        joined.pop_back();
    }
    joined.append(client_path);
    std::string query;
    const char *base_query = g_uri_get_query(base);
    if (base_query != nullptr && *base_query != '\0') {
        query = base_query;
    }
    // A bare "?" at the end of the client's path adds nothing, so no dangling "&" follows the
    // destination's query.
    if (qmark != std::string::npos && !client_query.empty()) {
        if (!query.empty()) {
            query.push_back('&');
        }
        query.append(client_query);
    }
    // The port is -1 when the destination names none, and the URL then shows none. A null query
    // leaves out the "?" as well.
    GUri *uri = g_uri_build_with_user(flags, scheme, g_uri_get_user(base), g_uri_get_password(base),
                                      nullptr, host, g_uri_get_port(base), joined.c_str(),
                                      query.empty() ? nullptr : query.c_str(), nullptr);
    g_uri_unref(base);
    RelayTarget t;
    t.url = take_string(g_uri_to_string(uri));
    t.shown = hide_password(t.url);
    g_uri_unref(uri);
    return t;
}

// One POST, from post() until finish() deletes it. The callbacks get it as a raw pointer, so it
// has to outlive its pending operation and its timer. A pointer still null or a timer of 0 means
// there is nothing to release.
struct HttpClient::Exchange {
    HttpClient *owner = nullptr;
    uint64_t id = 0;
    Done done;
    int64_t started_ms = 0;
    SoupMessage *msg = nullptr;
    GCancellable *cancel = nullptr;
    GInputStream *stream = nullptr;
    guint timer = 0;
    // Tells a cancellation by the time limit from other failures, since both reach the callbacks
    // as an error.
    bool timed_out = false;
    std::string refusal; // set when refused before sending
    unsigned status = 0;
    std::vector<uint8_t> body;
    // The asynchronous read writes here after read_more has returned, so the buffer cannot live on
    // the stack.
    uint8_t buf[16384];
};

std::unique_ptr<HttpClient> HttpClient::create(const HttpSettings &settings, std::string *error)
{
    GTlsDatabase *db = nullptr;
    if (!settings.ca_file.empty()) {
        // The TLS backend takes absolute names only.
        gchar *path = g_canonicalize_filename(settings.ca_file.c_str(), nullptr);
        GError *err = nullptr;
        // Read only to check the file: one without any PEM certificate gives an empty list, which
        // is null, and no error, hence the test of err below. The database then loads the same
        // file itself.
        GList *certs = g_tls_certificate_list_new_from_file(path, &err);
        if (certs == nullptr) {
            *error = "cannot use --ca-file " + settings.ca_file + ": " +
                     (err != nullptr ? err->message : "it holds no PEM certificate");
            if (err != nullptr) {
                g_error_free(err);
            }
            g_free(path);
            return nullptr;
        }
        g_list_free_full(certs, g_object_unref);
        db = g_tls_file_database_new(path, &err);
        g_free(path);
        if (db == nullptr) {
            *error = "cannot use --ca-file " + settings.ca_file + ": " + err->message;
            g_error_free(err);
            return nullptr;
        }
    }
    // Many relays may go to one destination at once.
    SoupSession *session = soup_session_new_with_options(
        "max-conns", static_cast<int>(settings.max_in_flight) + 8, "max-conns-per-host",
        static_cast<int>(settings.max_in_flight), "user-agent", "callhome-sim", nullptr);
    // Straight to the destination: a proxy from the environment would turn
    // loopback destinations into requests elsewhere.
    soup_session_set_proxy_resolver(session, nullptr);
    if (db != nullptr) {
        soup_session_set_tls_database(session, db);
        g_object_unref(db);
    }
    return std::unique_ptr<HttpClient>(new HttpClient(settings, session));
}

HttpClient::HttpClient(const HttpSettings &settings, SoupSession *session)
    : settings_(settings), session_(session)
{}

HttpClient::~HttpClient()
{
    // Set before the cancellations, so that finish releases the exchanges without running their
    // completions.
    closing_ = true;
    for (auto &[id, ex] : exchanges_) {
        if (ex->cancel != nullptr) {
            g_cancellable_cancel(ex->cancel);
        }
    }
    // The cancelled operations call back from the main context; give them
    // the chance to, so that everything they hold is released.
    const int64_t deadline = monotonic_ms() + 2000;
    while (!exchanges_.empty() && monotonic_ms() < deadline) {
        // This call does not block, so the 1 ms sleep keeps the wait from spinning. Each finish
        // takes its exchange out of the map, which ends the loop early; the deadline ends it after
        // about 2 seconds otherwise.
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(1000);
        }
    }
    soup_session_abort(session_);
    g_object_unref(session_);
}

void HttpClient::post(const std::string &url, std::vector<uint8_t> body, Done done)
{
    auto *ex = new Exchange;
    ex->owner = this;
    ex->id = next_id_++;
    ex->done = std::move(done);
    ex->started_ms = monotonic_ms();
    exchanges_[ex->id] = ex;

    GUri *uri = nullptr;
    // This exchange is already in the map: with a limit of 64, the 64th makes the size 64 and is
    // sent, the 65th makes it 65 and is refused. A refused one also counts until its idle callback
    // has run.
    if (exchanges_.size() > settings_.max_in_flight) {
        ex->refusal =
            "more than " + std::to_string(settings_.max_in_flight) + " relays in flight at once";
    } else {
        GError *err = nullptr;
        uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &err);
        if (uri == nullptr) {
            ex->refusal = std::string("the URL cannot be used: ") + err->message;
            g_error_free(err);
        }
    }
    if (uri == nullptr) {
        // The completion never runs from within post().
        g_idle_add(on_refused, ex);
        return;
    }
    ex->msg = soup_message_new_from_uri(SOUP_METHOD_POST, uri);
    g_uri_unref(uri);
    // The relay goes to the profile's destination only.
    soup_message_set_flags(ex->msg, SOUP_MESSAGE_NO_REDIRECT);
    // g_bytes_new copies the data, which it must, as body is gone when post returns while the send
    // is still running.
    GBytes *bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(ex->msg, "application/octet-stream", bytes);
    g_bytes_unref(bytes);
    ex->cancel = g_cancellable_new();
    // g_timeout_add takes a guint; uncapped, a limit of 4294967296 ms would wrap to 0. The timer
    // is not restarted when the headers arrive, so it bounds the whole exchange.
    const int64_t limit = std::min<int64_t>(settings_.timeout_ms, G_MAXUINT);
    ex->timer = g_timeout_add(static_cast<guint>(limit), on_timeout, ex);
    soup_session_send_async(session_, ex->msg, G_PRIORITY_DEFAULT, ex->cancel, on_sent, ex);
}

gboolean HttpClient::on_refused(gpointer data)
{
    auto *ex = static_cast<Exchange *>(data);
    HttpOutcome out;
    out.kind = HttpOutcome::Kind::NotSent;
    out.problem = ex->refusal;
    ex->owner->finish(ex, std::move(out));
    return G_SOURCE_REMOVE;
}

gboolean HttpClient::on_timeout(gpointer data)
{
    auto *ex = static_cast<Exchange *>(data);
    // Returning G_SOURCE_REMOVE ends the source, so its id is cleared to keep finish from removing
    // it again. The exchange is not finished here: the cancelled send or read still calls back,
    // finds timed_out set and finishes it.
    ex->timer = 0;
    ex->timed_out = true;
    g_cancellable_cancel(ex->cancel);
    return G_SOURCE_REMOVE;
}

void HttpClient::on_sent(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *ex = static_cast<Exchange *>(data);
    GError *err = nullptr;
    // The send completes once the headers are in; the body is still to be read from the stream.
    GInputStream *in = soup_session_send_finish(SOUP_SESSION(source), result, &err);
    HttpClient *self = ex->owner;
    if (in == nullptr) {
        HttpOutcome out;
        if (ex->timed_out) {
            out.kind = HttpOutcome::Kind::TimedOut;
            out.problem = "no answer within " + std::to_string(self->settings_.timeout_ms) + " ms";
        } else {
            out.kind = HttpOutcome::Kind::NotSent;
            out.problem = err->message;
            const GTlsCertificateFlags tls = soup_message_get_tls_peer_certificate_errors(ex->msg);
            if (tls != 0) {
                out.problem += " (" + certificate_problems(tls) + ")";
            }
        }
        g_error_free(err);
        self->finish(ex, std::move(out));
        return;
    }
    ex->stream = in;
    ex->status = soup_message_get_status(ex->msg);
    self->read_more(ex);
}

void HttpClient::read_more(Exchange *ex)
{
    g_input_stream_read_async(ex->stream, ex->buf, sizeof ex->buf, G_PRIORITY_DEFAULT, ex->cancel,
                              on_read, ex);
}

void HttpClient::on_read(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *ex = static_cast<Exchange *>(data);
    HttpClient *self = ex->owner;
    GError *err = nullptr;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &err);
    HttpOutcome out;
    // Set for failures too, so a body that was cut off, too large or too late still comes with the
    // status from its headers.
    out.status = ex->status;
    if (n < 0) {
        if (ex->timed_out) {
            out.kind = HttpOutcome::Kind::TimedOut;
            out.problem = "the response did not end within " +
                          std::to_string(self->settings_.timeout_ms) + " ms";
        } else {
            out.kind = HttpOutcome::Kind::CutOff;
            out.problem = std::string("the response was cut off: ") + err->message;
        }
        g_error_free(err);
        self->finish(ex, std::move(out));
        return;
    }
    // Zero bytes mean the end of the stream. The status is not judged, so a 404 is Answered as
    // well.
    if (n == 0) {
        out.kind = HttpOutcome::Kind::Answered;
        out.body = std::move(ex->body);
        self->finish(ex, std::move(out));
        return;
    }
    ex->body.insert(ex->body.end(), ex->buf, ex->buf + n);
    // Tested after appending, so the body can exceed the limit by up to one buffer, 16384 bytes,
    // before it is given up. Exactly max_body bytes still pass.
    if (ex->body.size() > self->settings_.max_body) {
        out.kind = HttpOutcome::Kind::TooLarge;
        out.problem = "the response body is larger than " +
                      std::to_string(self->settings_.max_body) + " bytes";
        self->finish(ex, std::move(out));
        return;
    }
    self->read_more(ex);
}

void HttpClient::finish(Exchange *ex, HttpOutcome outcome)
{
    // A timer left running would hand on_timeout a deleted exchange.
    if (ex->timer != 0) {
        g_source_remove(ex->timer);
    }
    if (ex->stream != nullptr) {
        g_object_unref(ex->stream);
    }
    if (ex->msg != nullptr) {
        g_object_unref(ex->msg);
    }
    if (ex->cancel != nullptr) {
        g_object_unref(ex->cancel);
    }
    // Out of the map before `done` runs, so a completion that posts again finds the place free.
    // What is still needed of ex is taken before the delete, and nothing of the client is touched
    // after the call.
    exchanges_.erase(ex->id);
    outcome.elapsed_ms = monotonic_ms() - ex->started_ms;
    Done done = std::move(ex->done);
    delete ex;
    if (!closing_ && done) {
        done(std::move(outcome));
    }
}

} // namespace callhome_sim
