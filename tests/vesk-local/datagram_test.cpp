// Datagrams written raw to a session's socket: the layout a peer must
// speak, and malformed ones dropped and counted without harm.
#include <ios>
#include <ostream>

#include "local_fixture.h"

namespace vesk_local_test {
namespace {

// A datagram built byte by byte: header, then payload.
struct Datagram {
    std::vector<uint8_t> bytes;

    static Datagram valid(uint32_t opcode, uint32_t token, const std::string &payload)
    {
        Datagram d;
        auto &b = d.bytes;
        b = {'V', 'S', 'K', 'L', 1, 36, 0x00, 0x01}; // magic, version, header length, flags
        b.insert(b.end(), {static_cast<uint8_t>(opcode >> 24), static_cast<uint8_t>(opcode >> 16),
                           static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(opcode)});
        b.insert(b.end(), {static_cast<uint8_t>(token >> 24), static_cast<uint8_t>(token >> 16),
                           static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token)});
        b.insert(b.end(), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}); // sender
        b.insert(b.end(), {0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); // destination
        const auto n = static_cast<uint32_t>(payload.size());
        b.insert(b.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        b.insert(b.end(), payload.begin(), payload.end());
        return d;
    }
};

// Sends raw bytes to a socket path, from a socket bound at `from` (unbound
// when empty), which stays until `keep` is closed (when given).
bool send_raw(const std::string &path, const std::vector<uint8_t> &bytes,
              const std::string &from = "", int *keep = nullptr)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    int sndbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (!from.empty()) {
        sockaddr_un b{};
        b.sun_family = AF_UNIX;
        std::snprintf(b.sun_path, sizeof b.sun_path, "%s", from.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&b), sizeof b) != 0) {
            close(fd);
            return false;
        }
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const ssize_t n =
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (keep != nullptr) {
        *keep = fd;
    } else {
        close(fd);
    }
    return n == static_cast<ssize_t>(bytes.size());
}

using Datagrams = LocalTransportTest;

// A peer that writes the documented layout is understood field by field.
TEST_F(Datagrams, HandBuiltDatagramIsReadFieldByField)
{
    const int32_t service = serve(kService);
    ASSERT_GE(service, 0);
    // The peer is a socket of the runtime directory with a client's name.
    int peer = -1;
    ASSERT_TRUE(send_raw(socket_path(service),
                         Datagram::valid(0x0004C402u, 0xA1B2C3D4u, "hello").bytes,
                         dir_ + "/c1122334455667788", &peer));

    vesk_msg m{};
    const Options now(0, 0);
    ASSERT_EQ(vesk_recv(service, &m, now.words), 0);
    EXPECT_EQ(vesk_opc_get(&m), 0x0004C402u);
    EXPECT_EQ(vesk_local_token(&m), 0xA1B2C3D4u);
    EXPECT_EQ(vesk_local_sender(&m), 0x1122334455667788ull);
    EXPECT_EQ(vesk_local_dest(&m).node, 0xFE000000u);
    EXPECT_EQ(vesk_local_dest(&m).ap, 0u);
    EXPECT_EQ(payload_text(m), "hello");
    EXPECT_EQ(vesk_local_is_answer(&m), 0);
    // The answer goes back to the peer's socket.
    EXPECT_EQ(vesk_send(service, nullptr, 1, "x", 1, nullptr, &m, 0), 0);
    uint8_t buf[64];
    EXPECT_EQ(recv(peer, buf, sizeof buf, MSG_DONTWAIT), 37);
    close(peer);
    EXPECT_EQ(vesk_drop(service, &m), 0);
    EXPECT_EQ(vesk_local_dropped_datagrams(), 0u);
}

// A record is known by the handle the transport wrote into it: a copy whose
// handle names a slot that was never filled (one past the last, or far
// beyond) or an earlier use of its own slot is refused as a bad argument,
// and so is the record itself once released. In this fresh process the
// received message is the first record, so its slot is the last one; the
// sanitizer build shows a lookup that reads past the slots.
TEST_F(Datagrams, ForgedAndReleasedRecordsAreRefused)
{
    const int32_t service = serve(kService);
    ASSERT_GE(service, 0);
    int peer = -1;
    ASSERT_TRUE(send_raw(socket_path(service), Datagram::valid(0x867u, 7, "hi").bytes,
                         dir_ + "/c1122334455667788", &peer));
    close(peer);
    vesk_msg m{};
    ASSERT_EQ(vesk_recv(service, &m, Options(0, 0).words), 0);
    ASSERT_EQ(static_cast<uint32_t>(m.opaque[1]), 0u) << "not the first record of the process";

    const uint64_t generation = m.opaque[1] & 0xFFFFFFFF00000000ull;
    for (const uint64_t handle :
         {generation | 1u, generation | 0xFFFFFFFFu, m.opaque[1] + (uint64_t{1} << 32)}) {
        vesk_msg forged = m;
        forged.opaque[1] = handle;
        EXPECT_EQ(vesk_payload_get(&forged), nullptr) << std::hex << handle;
        EXPECT_EQ(vesk_drop(service, &forged), -1) << std::hex << handle;
        EXPECT_EQ(vesk_local_last_failure()->cause, VESK_LOCAL_CAUSE_BAD_ARGUMENT);
    }
    EXPECT_EQ(payload_text(m), "hi");
    EXPECT_EQ(vesk_drop(service, &m), 0);
    EXPECT_EQ(vesk_drop(service, &m), -1) << "released twice";
    EXPECT_EQ(vesk_payload_get(&m), nullptr);
}

// What the transport itself sends follows the same layout, byte for byte.
TEST_F(Datagrams, SentDatagramHasTheDocumentedLayout)
{
    const int32_t c = client();
    ASSERT_GE(c, 0);
    // A plain socket standing in for the service.
    const std::string path = dir_ + "/sfe000000.00000000";
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

    vesk_msg sent{};
    ASSERT_EQ(vesk_send(c, &kService, 0x867, "ab", 2, &sent, nullptr, 0), 0);
    const uint32_t t = vesk_rr_token_get(&sent);
    const uint64_t id = vesk_local_session_id(c);
    uint8_t buf[128];
    ASSERT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 38);
    close(fd);
    const std::vector<uint8_t> got(buf, buf + 38);
    std::vector<uint8_t> want = {'V', 'S', 'K', 'L', 1, 36, 0, 1, 0, 0, 0x08, 0x67};
    for (int i = 3; i >= 0; --i) {
        want.push_back(static_cast<uint8_t>(t >> (8 * i)));
    }
    for (int i = 7; i >= 0; --i) {
        want.push_back(static_cast<uint8_t>(id >> (8 * i)));
    }
    want.insert(want.end(), {0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b'});
    EXPECT_EQ(got, want);
    vesk_drop(c, &sent);
}

struct Malformed {
    const char *name;
    std::function<std::vector<uint8_t>()> make;
};
// Rows print as their names (never as raw bytes, padding included).
void PrintTo(const Malformed &row, std::ostream *os) { *os << row.name; }

std::vector<uint8_t> with(std::function<void(std::vector<uint8_t> &)> change,
                          const std::string &payload = "hello")
{
    auto b = Datagram::valid(7, 0, payload).bytes;
    change(b);
    return b;
}

class MalformedDatagram : public LocalTransportTest,
                          public ::testing::WithParamInterface<Malformed> {};

// The malformed datagram is dropped and counted; the good one behind it is
// delivered as usual. It comes from a sender that passes the sender's check
// (a socket of the runtime directory with a client's name), so that only
// its bytes can have it dropped.
TEST_P(MalformedDatagram, IsDroppedAndCountedAndTheSessionGoesOn)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    ASSERT_TRUE(send_raw(socket_path(service), GetParam().make(), dir_ + "/c1122334455667788"));
    ASSERT_EQ(vesk_send(c, &kService, 0x867, "good", 4, nullptr, nullptr, 0), 0);

    vesk_msg m{};
    const Options now(0, 0);
    ASSERT_EQ(vesk_recv(service, &m, now.words), 0);
    EXPECT_EQ(payload_text(m), "good");
    EXPECT_EQ(vesk_drop(service, &m), 0);
    EXPECT_EQ(vesk_local_dropped_datagrams(), 1u);
    EXPECT_EQ(vesk_recv(service, &m, now.words), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedDatagram,
    ::testing::Values(
        Malformed{"Empty", [] { return std::vector<uint8_t>{}; }},
        Malformed{"ShorterThanHeader",
                  [] { return std::vector<uint8_t>{'V', 'S', 'K', 'L', 1, 36}; }},
        Malformed{"BadMagic", [] { return with([](auto &b) { b[0] = 'X'; }); }},
        Malformed{"UnknownVersion", [] { return with([](auto &b) { b[4] = 2; }); }},
        Malformed{"WrongHeaderLength", [] { return with([](auto &b) { b[5] = 40; }); }},
        Malformed{"UnknownFlag", [] { return with([](auto &b) { b[7] |= 0x04; }); }},
        Malformed{"TruncatedPayload", [] { return with([](auto &b) { b.resize(b.size() - 2); }); }},
        Malformed{"DeclaresOneByteMoreThanCarried",
                  [] { return with([](auto &b) { b.pop_back(); }); }},
        Malformed{"BytesBeyondDeclaredLength",
                  [] { return with([](auto &b) { b.push_back(0); }); }},
        Malformed{"LengthWithoutPayloadFlag", [] { return with([](auto &b) { b[7] = 0; }); }},
        Malformed{"DeclaredLengthHuge", [] { return with([](auto &b) { b[32] = 0xFF; }); }},
        Malformed{
            "OverTheSizeLimit",
            [] {
                return Datagram::valid(7, 0, std::string(VESK_LOCAL_MAX_PAYLOAD + 1, 'x')).bytes;
            }},
        // The header declares the largest payload and one byte more follows:
        // a read with room for the largest datagram cuts it to what the
        // header declares, which must not pass for the whole datagram.
        Malformed{"CarriesOneByteMoreThanTheLargestItDeclares",
                  [] {
                      return with(
                          [](auto &b) { // 0x00010000: the largest payload
                              b[32] = 0;
                              b[33] = 1;
                              b[34] = 0;
                              b[35] = 0;
                          },
                          std::string(VESK_LOCAL_MAX_PAYLOAD + 1, 'x'));
                  }}),
    [](const ::testing::TestParamInfo<Malformed> &row) { return std::string(row.param.name); });

// Garbage arriving while a session waits for an answer does not disturb the
// wait.
TEST_F(Datagrams, GarbageDuringAWaitIsDroppedAndTheAnswerStillArrives)
{
    Signal serving;
    Signal got_request;
    const pid_t child = spawn([&] {
        // A session of the child's own: a served session stays its opener's.
        const int32_t service = serve(kService);
        if (service < 0) {
            return 9;
        }
        serving.notify();
        vesk_msg req{};
        const Options opts(kPatient, 0);
        if (vesk_recv(service, &req, opts.words) != 0) {
            return 10;
        }
        got_request.notify();
        usleep(20000);
        const int rc = vesk_send(service, nullptr, 2, "ok", 2, nullptr, &req, 0);
        vesk_drop(service, &req);
        return rc == 0 ? 0 : 11;
    });
    ASSERT_TRUE(serving.wait());
    const int32_t c = client();
    vesk_msg sent{};
    ASSERT_EQ(vesk_send(c, &kService, 1, "q", 1, &sent, nullptr, 0), 0);
    ASSERT_TRUE(got_request.wait());
    for (int i = 0; i < 5; ++i) { // fewer than a socket queue holds
        ASSERT_TRUE(send_raw(socket_path(c), {0xDE, 0xAD, 0xBE, 0xEF}));
    }
    vesk_msg reply{};
    const Options opts(kPatient, vesk_rr_token_get(&sent));
    ASSERT_EQ(vesk_recv(c, &reply, opts.words), 0);
    EXPECT_EQ(payload_text(reply), "ok");
    EXPECT_EQ(vesk_local_dropped_datagrams(), 5u);
    vesk_drop(c, &reply);
    vesk_drop(c, &sent);
    EXPECT_EQ(join(child), 0);
}

} // namespace
} // namespace vesk_local_test
