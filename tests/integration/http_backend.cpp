/*
 * Starts a Python HTTP(S) server as a child process and reads its standard output as JSON lines:
 * the first line gives the port, later ones are requests. Both request readers take from that one
 * line queue, so a request returned by one is never seen by the other. The certificate helpers run
 * the openssl command and return file paths; the CA has to be made before a server certificate can
 * be issued from it.
 */
#include "http_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace itest {

HttpBackend::HttpBackend(const std::string &cert, const std::string &key)
{
    std::vector<std::string> argv{CALLHOME_PYTHON3, CALLHOME_HTTP_BACKEND_PATH};
    // The certificate alone selects HTTPS; a key given without one is ignored.
    if (!cert.empty()) {
        argv.insert(argv.end(), {"--tls-cert", cert, "--tls-key", key});
        tls_ = true;
    }
    // Python block-buffers standard output to a pipe by default, which could hold back the lines
    // awaited here.
    proc_ = std::make_unique<Process>(argv, Env{{"PYTHONUNBUFFERED", "1"}});
    std::optional<std::string> line = proc_->next_line(30s);
    if (!line) {
        ADD_FAILURE() << "the HTTP backend did not start: " << proc_->stderr_text();
        // The failure is non-fatal and the object still exists, with port_ left at 0.
        return;
    }
    Json listening(*line);
    EXPECT_EQ(listening.str("event"), "listening") << *line;
    port_ = static_cast<int>(listening.num("port"));
}

std::string HttpBackend::url() const
{
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

Json HttpBackend::next_request(Millis timeout)
{
    std::optional<std::string> line = proc_->next_line(timeout);
    if (!line) {
        ADD_FAILURE() << "no request reached the HTTP backend within " << timeout.count()
                      << " ms; stderr: " << proc_->stderr_text();
        return Json();
    }
    return Json(*line);
}

std::vector<Json> HttpBackend::requests_now()
{
    std::vector<Json> out;
    // A zero timeout takes only lines already queued; the first empty result ends the loop.
    while (std::optional<std::string> line = proc_->next_line(0ms)) {
        out.emplace_back(*line);
    }
    return out;
}

namespace {

void openssl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{CALLHOME_OPENSSL};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv, {});
    EXPECT_EQ(r.status, 0) << "openssl " << args[0] << ": " << r.err;
}

} // namespace

PrivateCa make_private_ca(const TempDir &dir)
{
    PrivateCa ca{dir.path() + "/ca.pem", dir.path() + "/ca.key"};
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", ca.key, "-out", ca.ca, "-days", "2", "-subj", "/CN=callhome test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    return ca;
}

ServerCert issue_server_cert(const TempDir &dir, const PrivateCa &ca, const std::string &names,
                             const std::string &prefix)
{
    const std::string d = dir.path() + "/" + prefix;
    ServerCert sc{d + "-server.pem", d + "-server.key"};
    const std::string ext = d + "-server.ext";
    // The temporary stream closes at the end of this statement, so the extensions are on disk
    // before openssl reads them.
    std::ofstream(ext) << "subjectAltName=" << names << "\n"
                       << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", sc.key, "-out", d + "-server.csr", "-subj", "/CN=callhome test server"});
    // Signs the request just made. The serial file is named from the prefix too, so certificates
    // with different prefixes share no output files.
    openssl({"x509", "-req", "-in", d + "-server.csr", "-CA", ca.ca, "-CAkey", ca.key,
             "-CAcreateserial", "-CAserial", d + ".srl", "-out", sc.cert, "-days", "2", "-extfile",
             ext});
    return sc;
}

std::string hex_of(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up don't give a negative index: 0xE9 yields 14 and 9,
    // "e9".
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string from_hex(const std::string &hex)
{
    std::string out;
    // Writing the bound as i + 1 keeps empty input from underflowing and drops an odd last digit:
    // "abc" gives the single byte 0xAB.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

int unused_port()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel to pick a free one, which getsockname then writes back into
    // the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ADD_FAILURE() << "no loopback port for a down server";
    }
    close(s);
    return ntohs(a.sin_port);
}

} // namespace itest
