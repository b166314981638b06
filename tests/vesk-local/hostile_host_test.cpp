// The transport against a hostile or unlucky host rather than peers:
// sockets created under a careless umask, a runtime directory swapped after
// the check, forks of a process that uses a session, and the files killed
// processes leave behind.
#include <chrono>
#include <ostream>

#include "local_fixture.h"

namespace vesk_local_test {
namespace {

using Clock = std::chrono::steady_clock;

using Hostile = LocalTransportTest;

// Sockets and the other files are made without any access for group or
// others, whatever the umask.
TEST_F(Hostile, FilesGetNoGroupOrOtherAccessUnderAnyUmask)
{
    const mode_t old = umask(0);
    const int32_t c = client();
    const int32_t s = serve(kService);
    const int32_t sub = vesk_options_set(c, 7, VESK_LOCAL_OPTION_SUBSCRIBE);
    umask(old);
    ASSERT_GE(c, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(sub, 0);
    const auto f = files();
    ASSERT_FALSE(f.empty());
    for (const std::string &name : f) {
        struct stat st {};
        ASSERT_EQ(lstat((dir_ + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << name << " has mode " << std::oct << (st.st_mode & 07777);
    }
}

// Who could swap the runtime directory after a session checked it: a
// directory on the way to it that someone else may write (the test, being
// that someone, swaps the directory below it).
struct Swap {
    const char *name;
    mode_t root_mode; // of the test's root, the directory above
    bool deeper;      // the runtime directory is root/mid/run, and mid is swapped
    bool others_own;  // the root belongs to another user (needs root)
};
void PrintTo(const Swap &row, std::ostream *os) { *os << row.name; }

class SwappedRuntimeDir : public Hostile, public ::testing::WithParamInterface<Swap> {};

// The session goes on using the directory it checked, never the one now at
// its path, and a send it reports done reached its peer there.
TEST_P(SwappedRuntimeDir, IsNeverFollowed)
{
    const Swap &row = GetParam();
    if (row.others_own && geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the directory to another user";
    }
    std::string swapped = dir_; // the directory renamed away, and made again
    if (row.deeper) {
        swapped = root_ + "/mid";
        dir_ = swapped + "/run";
        ASSERT_EQ(mkdir(swapped.c_str(), 0700), 0);
        ASSERT_EQ(setenv("VESK_LOCAL_DIR", dir_.c_str(), 1), 0);
    }
    ASSERT_EQ(chmod(root_.c_str(), row.root_mode), 0);
    if (row.others_own) {
        ASSERT_EQ(chown(root_.c_str(), 65534, 65534), 0);
    }
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    ASSERT_GE(c, 0);
    ASSERT_EQ(rename(swapped.c_str(), (root_ + "/moved").c_str()), 0);
    ASSERT_EQ(mkdir(swapped.c_str(), 0700), 0);
    if (row.deeper) {
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    }
    // Someone else's socket, at the service's name in the new directory.
    const int trap = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/sfe000000.00000000", dir_.c_str());
    ASSERT_EQ(bind(trap, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

    const int sent = vesk_send(c, &kService, 0x87E, "secret", 6, nullptr, nullptr, 0);
    char buf[128];
    EXPECT_LT(recv(trap, buf, sizeof buf, MSG_DONTWAIT), 0)
        << "the message reached the new directory";
    close(trap);
    if (sent == 0) {
        vesk_msg m{};
        const Options now(0, 0);
        ASSERT_EQ(vesk_recv(service, &m, now.words), 0) << "reported sent but not delivered";
        EXPECT_EQ(payload_text(m), "secret");
        vesk_drop(service, &m);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SwappedRuntimeDir,
                         ::testing::Values(Swap{"ParentWritableByGroup", 0770, false, false},
                                           Swap{"ParentWritableByOthers", 0777, false, false},
                                           Swap{"GrandparentWritableByOthers", 0707, true, false},
                                           Swap{"ParentOfAnotherUser", 0755, false, true}));

// Echoes every request back to its sender until killed.
int echo_server(int32_t service, const Signal &ready)
{
    ready.notify();
    for (;;) {
        vesk_msg req{};
        const Options wait(kPatient, 0);
        if (vesk_recv(service, &req, wait.words) != 0) {
            continue;
        }
        vesk_send(service, nullptr, vesk_opc_get(&req), vesk_payload_get(&req),
                  vesk_payload_size(&req), nullptr, &req, 0);
        vesk_drop(service, &req);
    }
}

// Exchanges `n` requests carrying this process's id; 0 when each reply was
// this process's own.
int exchanges(int32_t c, int n)
{
    const std::string me = std::to_string(getpid());
    for (int i = 0; i < n; ++i) {
        const std::string body = me + "/" + std::to_string(i);
        vesk_msg sent{};
        if (vesk_send(c, &kService, 1, body.data(), static_cast<uint32_t>(body.size()), &sent,
                      nullptr, 0) != 0) {
            return 20;
        }
        vesk_msg reply{};
        const Options wait(kPatient, vesk_rr_token_get(&sent));
        const int rc = vesk_recv(c, &reply, wait.words);
        vesk_drop(c, &sent);
        if (rc != 0) {
            return 21;
        }
        const bool mine = payload_text(reply) == body;
        vesk_drop(c, &reply);
        if (!mine) {
            return 22;
        }
    }
    return 0;
}

// A process forks after using a session: parent and child each get their own
// replies, every time.
TEST_F(Hostile, ForkedParentAndChildNeverGetEachOthersReplies)
{
    Signal ready;
    spawn([&] {
        const int32_t s = serve(kService);
        return s < 0 ? 10 : echo_server(s, ready);
    });
    ASSERT_TRUE(ready.wait());
    const int32_t c = client();
    ASSERT_GE(c, 0);
    ASSERT_EQ(exchanges(c, 1), 0);
    const pid_t child = spawn([&] { return exchanges(c, 200); });
    EXPECT_EQ(exchanges(c, 200), 0);
    EXPECT_EQ(join(child), 0);
}

// A served destination cannot be shared with a child: its use there fails at
// once, and the parent keeps serving.
TEST_F(Hostile, ForkedChildCannotUseItsParentsServedDestination)
{
    const int32_t service = serve(kService);
    ASSERT_GE(service, 0);
    const pid_t child = spawn([&] {
        vesk_msg m{};
        const Options wait(kPatient, 0);
        const auto t0 = Clock::now();
        const int rc = vesk_recv(service, &m, wait.words);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        return rc == -1 && waited.count() < kPatient * kUnitMs / 2 ? 0 : 10;
    });
    EXPECT_EQ(join(child), 0);
    const int32_t c = client();
    ASSERT_EQ(vesk_send(c, &kService, 1, "x", 1, nullptr, nullptr, 0), 0);
    vesk_msg got{};
    const Options now(0, 0);
    ASSERT_EQ(vesk_recv(service, &got, now.words), 0);
    vesk_drop(service, &got);
}

// The socket and subscription marker of a killed client are removed when the
// next session opens in that directory; a closed server leaves no lock file.
TEST_F(Hostile, FilesOfKilledClientsAndClosedServersAreRemoved)
{
    Signal subscribed;
    const pid_t child = spawn([&] {
        const int32_t c = client();
        if (c < 0 || vesk_options_set(c, 0x4C403, VESK_LOCAL_OPTION_SUBSCRIBE) != 0) {
            return 10;
        }
        subscribed.notify();
        pause();
        return 0;
    });
    ASSERT_TRUE(subscribed.wait());
    stop(child);
    ASSERT_EQ(files().size(), 2u) << "the killed client's socket and marker stay behind";
    const int32_t c = client();
    ASSERT_GE(c, 0);
    EXPECT_EQ(files(), std::vector<std::string>{socket_path(c).substr(dir_.size() + 1)});

    const int32_t s = serve(kService);
    ASSERT_GE(s, 0);
    EXPECT_EQ(serve(kService), -1);
    const auto with_server = files();
    EXPECT_NE(std::find(with_server.begin(), with_server.end(), "sfe000000.00000000.lock"),
              with_server.end())
        << "a refused claim leaves the server's lock file alone";
    ASSERT_EQ(vesk_local_close(s), 0);
    EXPECT_EQ(files(), std::vector<std::string>{socket_path(c).substr(dir_.size() + 1)});
    EXPECT_GE(serve(kService), 0) << "served again after the lock file went";
}

} // namespace
} // namespace vesk_local_test
