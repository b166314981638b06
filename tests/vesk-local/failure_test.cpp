// The cause of the last failure, per thread: each failure point of the
// transport leaves the cause a program can explain, with its particulars
// (path and reason, destination, size and limit, time limit, count).
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "local_fixture.h"

namespace vesk_local_test {
namespace {

using LastFailure = LocalTransportTest;

// The null first argument stands for the calling thread's last failure. The text is copied out of
// the local buffer into the returned string.
std::string described()
{
    char buf[512];
    vesk_local_describe_failure(nullptr, buf, sizeof buf);
    return buf;
}

// Gives the record of the calling thread, so it must run on the thread whose call failed. It
// relies on the pointer being valid even before any failure, which NothingFailedYet exercises.
const vesk_local_failure &last() { return *vesk_local_last_failure(); }

TEST_F(LastFailure, NothingFailedYet)
{
    EXPECT_EQ(last().cause, VESK_LOCAL_CAUSE_NONE);
    // -1 sets "nothing received yet" apart from a received payload of 0 bytes.
    EXPECT_EQ(vesk_local_last_received_size(), -1);
}

// One way a runtime directory is refused. `prepare` builds it below the test's root, and `reason`
// is a part of the expected text, not the whole of it.
struct DirCase {
    const char *name;
    std::function<std::string(const std::string &root)> prepare; // returns VESK_LOCAL_DIR
    const char *reason;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// object's bytes.
void PrintTo(const DirCase &row, std::ostream *os) { *os << row.name; }

class RefusedDir : public LocalTransportTest, public ::testing::WithParamInterface<DirCase> {};

TEST_P(RefusedDir, PathAndReason)
{
    const std::string dir = GetParam().prepare(root_);
    // Must come before client(), which opens its session in the directory the variable names at
    // that moment.
    ASSERT_EQ(setenv("VESK_LOCAL_DIR", dir.c_str(), 1), 0);
    EXPECT_EQ(client(), -1);
    EXPECT_EQ(last().cause, VESK_LOCAL_CAUSE_RUNTIME_DIR);
    EXPECT_STREQ(last().operation, "bind");
    EXPECT_EQ(std::string(last().path), dir);
    EXPECT_NE(std::string(last().reason).find(GetParam().reason), std::string::npos)
        << last().reason;
    EXPECT_NE(described().find(dir), std::string::npos) << described();
    EXPECT_STREQ(vesk_local_cause_name(last().cause), "runtime_dir");
}

// Each directory has a single defect, so the reason reported can be traced to it. In the last row
// the 120 letters alone outgrow the 108 bytes Linux gives sun_path, whatever the length of the
// root.
const DirCase kDirs[] = {
    {"missing_parent", [](const std::string &root) { return root + "/no/such"; },
     "No such file or directory"},
    {"writable_by_others",
     [](const std::string &root) {
         const std::string d = root + "/open";
         mkdir(d.c_str(), 0700);
         // chmod ignores the umask and mkdir does not: under 022, mkdir with 0777 would give 0755,
         // and nobody else could write there.
         chmod(d.c_str(), 0777);
         return d;
     },
     "writable by group or others"},
    {"symbolic_link",
     [](const std::string &root) {
         const std::string real = root + "/real";
         // The target would be acceptable by itself, which leaves the link as the cause of the
         // refusal.
         mkdir(real.c_str(), 0700);
         const std::string link = root + "/link";
         (void)!symlink(real.c_str(), link.c_str());
         return link;
     },
     "symbolic link"},
    {"not_a_directory",
     [](const std::string &root) {
         const std::string f = root + "/file";
         close(open(f.c_str(), O_CREAT | O_WRONLY, 0600));
         return f;
     },
     "not a directory"},
    {"too_long", [](const std::string &root) { return root + "/" + std::string(120, 'd'); },
     "too long"},
};

// The names become the last part of the test names, as in
// Causes/RefusedDir.PathAndReason/too_long, so they must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Causes, RefusedDir, ::testing::ValuesIn(kDirs),
                         [](const auto &row) { return std::string(row.param.name); });

// Runs `body` on a thread of its own whose directory reads (getdents64, and
// getdents where it exists) fail with `error`, as the kernel's own
// EOVERFLOW does for a 32-bit program whose off_t cannot hold an entry's
// offset. The filter binds that thread only; the test's other threads, and
// its clean-up, read directories as usual. False when the system refuses
// the filter (an emulator, which runs no seccomp filter of the target's),
// with the system's reason in `refused`.
bool with_failing_directory_reads(int error, const std::function<void()> &body, int &refused)
{
#if defined(__x86_64__)
    // System call numbers differ between architectures, so the filter compares this value with the
    // one the kernel reports before it looks at any number.
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
    constexpr uint32_t kArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__s390x__)
    constexpr uint32_t kArch = AUDIT_ARCH_S390X;
#elif defined(__powerpc__) && !defined(__powerpc64__)
    constexpr uint32_t kArch = AUDIT_ARCH_PPC;
#else
    constexpr uint32_t kArch = 0; // unknown here: no filter
#endif
    // The low 16 bits of the filter's return value carry the errno: EOVERFLOW, 75 or 0x4b, gives
    // 0x0005004b.
    const auto fail = static_cast<uint32_t>(SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA));
    // The last two numbers of a jump say how many instructions to skip when the comparison holds
    // and when it does not. A matching architecture skips 1, past the first ALLOW; any other falls
    // into it. A matching call number skips 0 and reaches `fail`; another skips 1, on to the next
    // test. The number stays loaded, so a further call needs just its own jump and return, placed
    // before the final ALLOW.
    sock_filter insns[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getdents64, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, fail),
#ifdef __NR_getdents
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getdents, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, fail),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog prog{static_cast<unsigned short>(sizeof insns / sizeof insns[0]), insns};
    bool installed = false;
    // Stays as the reason when kArch is 0 and no prctl is tried.
    refused = ENOSYS;
    // An installed filter cannot be taken off again; it ends with its thread. The join also keeps
    // `insns` and the captured references alive for as long as they are used, and makes the
    // results ready to read.
    std::thread([&] {
        // The order matters: without no_new_privs, the kernel refuses a filter from a thread that
        // lacks CAP_SYS_ADMIN.
        installed = kArch != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
        if (installed) {
            body();
        } else if (kArch != 0) {
            // errno belongs to the thread, so it has to be read here, before the thread ends.
            refused = errno;
        }
    }).join();
    return installed;
}

// A runtime directory that cannot be listed is a failure with its cause,
// both where a bind cleans up after dead sessions and where a delivery
// looks for subscribers: never an empty directory, nor 0 subscribers
// reached.
TEST_F(LastFailure, DirectoryThatCannotBeListed)
{
    // Both sessions open before the filter is in place, since opening one reads the directory too
    // and would fail under it.
    const int32_t sender = client();
    const int32_t subscriber = client();
    ASSERT_GE(sender, 0);
    ASSERT_EQ(vesk_options_set(subscriber, 0x4C403, VESK_LOCAL_OPTION_SUBSCRIBE), 0);
    const vesk_addr subscribers{VESK_LOCAL_NODE_SUBSCRIBERS, 0};

    // Holds copies, because the record belongs to the filtered thread and is gone by the time the
    // checks run.
    struct Seen {
        int32_t result = 0;
        vesk_local_cause cause = VESK_LOCAL_CAUSE_NONE;
        std::string operation, path, reason;
    };
    Seen bind_seen, send_seen;
    // The call passed as `result` has finished before the body runs, so last() already shows its
    // failure.
    auto take = [](int32_t result, Seen &seen) {
        seen = Seen{result, last().cause, last().operation, last().path, last().reason};
    };
    int refused = 0;
    const bool filtered = with_failing_directory_reads(
        EOVERFLOW,
        [&] {
            // Taken before the send, whose own failure would overwrite the record.
            take(client(), bind_seen);
            take(vesk_send(sender, &subscribers, 0x4C403, "x", 1, nullptr, nullptr, 0), send_seen);
        },
        refused);
    if (!filtered) {
        GTEST_SKIP() << "no seccomp filter here: " << std::strerror(refused);
    }
    const std::string overflow = std::strerror(EOVERFLOW);
    for (const auto &[what, seen] : {std::pair{"bind", bind_seen}, std::pair{"send", send_seen}}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(seen.result, -1);
        EXPECT_EQ(seen.cause, VESK_LOCAL_CAUSE_RUNTIME_DIR);
        EXPECT_EQ(seen.operation, what);
        EXPECT_EQ(seen.path, dir_);
        EXPECT_NE(seen.reason.find("cannot be read"), std::string::npos) << seen.reason;
        EXPECT_NE(seen.reason.find(overflow), std::string::npos) << seen.reason;
    }
    // Listed again, the directory delivers as before.
    EXPECT_EQ(vesk_send(sender, &subscribers, 0x4C403, "x", 1, nullptr, nullptr, 0), 1);
}

TEST_F(LastFailure, NobodyServesTheDestination)
{
    const int32_t c = client();
    ASSERT_GE(c, 0);
    EXPECT_EQ(vesk_send(c, &kService, 1, "x", 1, nullptr, nullptr, 0), -1);
    EXPECT_EQ(last().cause, VESK_LOCAL_CAUSE_NO_PEER);
    EXPECT_STREQ(last().operation, "send");
    EXPECT_EQ(last().dest.node, kService.node);
    EXPECT_EQ(last().dest.ap, kService.ap);
    EXPECT_EQ(std::string(last().path), dir_);
    // The text gives the destination's node in hexadecimal.
    EXPECT_NE(described().find("0xfe000000"), std::string::npos) << described();
}

TEST_F(LastFailure, DestinationServedAlready)
{
    ASSERT_GE(serve(kService), 0);
    // The first claim still stands, as its handle was never closed.
    EXPECT_EQ(serve(kService), -1);
    EXPECT_EQ(last().cause, VESK_LOCAL_CAUSE_IN_USE);
    EXPECT_EQ(last().dest.node, kService.node);
}

TEST_F(LastFailure, PayloadOverTheLimit)
{
    const int32_t c = client();
    ASSERT_GE(c, 0);
    // With the destination served, a missing peer cannot be the cause.
    ASSERT_GE(serve(kService), 0);
    // One byte over the limit, the smallest size refused: 65536 + 1 gives the 65537 looked for
    // below, a literal that has to follow any change of the limit.
    std::vector<char> big(VESK_LOCAL_MAX_PAYLOAD + 1, 'p');
    EXPECT_EQ(vesk_send(c, &kService, 1, big.data(), static_cast<uint32_t>(big.size()), nullptr,
                        nullptr, 0),
              -1);
    EXPECT_EQ(last().cause, VESK_LOCAL_CAUSE_TOO_LARGE);
    EXPECT_EQ(last().size, big.size());
    EXPECT_EQ(last().limit, VESK_LOCAL_MAX_PAYLOAD);
    EXPECT_NE(described().find("65537"), std::string::npos) << described();
}

TEST_F(LastFailure, ReceiveTimeLimitInMilliseconds)
{
    const int32_t c = client();
    ASSERT_GE(c, 0);
    vesk_msg m{};
    EXPECT_EQ(vesk_recv(c, &m, Options(3, 0).words), -1);
    EXPECT_EQ(last().cause, VESK_LOCAL_CAUSE_TIMEOUT);
    EXPECT_STREQ(last().operation, "recv");
    // The option counts in units of kUnitMs, while the record holds milliseconds.
    EXPECT_EQ(last().limit, 3u * kUnitMs);
}

TEST_F(LastFailure, ServiceGoneWhileItsAnswerWasAwaited)
{
    const int32_t c = client();
    Signal ready;
    Signal received;
    const pid_t service = spawn([&] {
        const int32_t s = serve(kService);
        // Sent before `s` is checked, so a failed serve shows up in the parent as a failed send
        // and not as a signal that never comes.
        ready.notify();
        vesk_msg m{};
        if (s < 0 || vesk_recv(s, &m, Options(kPatient, 0).words) != 0) {
            return 1;
        }
        // Tells the parent that the request has been taken, so that what the kill loses is the
        // answer and not the request.
        received.notify();
        pause(); // killed without answering
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    vesk_msg sent{};
    ASSERT_EQ(vesk_send(c, &kService, 1, "q", 1, &sent, nullptr, 0), 0);
    ASSERT_TRUE(received.wait());
    stop(service);
    vesk_msg reply{};
    // The token ties the wait to the request sent above, so the cause is the vanished service and
    // its destination, not the timeout a receive without a token ends with.
    EXPECT_EQ(vesk_recv(c, &reply, Options(5, vesk_rr_token_get(&sent)).words), -1);
    EXPECT_EQ(last().cause, VESK_LOCAL_CAUSE_PEER_GONE);
    EXPECT_EQ(last().dest.node, kService.node);
}

TEST_F(LastFailure, AnsweredSessionGone)
{
    const int32_t s = serve(kService);
    ASSERT_GE(s, 0);
    Signal sent;
    const pid_t asker = spawn([&] {
        const int32_t c = client();
        vesk_msg m{};
        if (c < 0 || vesk_send(c, &kService, 1, "q", 1, &m, nullptr, 0) != 0) {
            return 1;
        }
        sent.notify();
        pause();
        return 0;
    });
    ASSERT_TRUE(sent.wait());
    vesk_msg request{};
    ASSERT_EQ(vesk_recv(s, &request, Options(kPatient, 0).words), 0);
    stop(asker); // its socket file stays, nobody listens on it
    // With no destination given, the answer goes to the sender of `request`. The cause is a peer
    // that has gone, unlike the NO_PEER of a destination nobody serves.
    EXPECT_EQ(vesk_send(s, nullptr, 0, "a", 1, nullptr, &request, 0), -1);
    EXPECT_EQ(last().cause, VESK_LOCAL_CAUSE_PEER_GONE);
}

TEST_F(LastFailure, OnlyMalformedDatagramsArrived)
{
    const int32_t c = client();
    ASSERT_GE(c, 0);
    // A plain socket goes round the library, which would send well-formed messages.
    const int raw = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", socket_path(c).c_str());
    const char junk[3] = {1, 2, 3};
    ASSERT_EQ(sendto(raw, junk, sizeof junk, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 3);
    close(raw);
    vesk_msg m{};
    // The junk is already queued when the receive starts. No message follows, and the one
    // discarded datagram makes the cause MALFORMED where an empty queue would give TIMEOUT.
    EXPECT_EQ(vesk_recv(c, &m, Options(3, 0).words), -1);
    EXPECT_EQ(last().cause, VESK_LOCAL_CAUSE_MALFORMED);
    EXPECT_EQ(last().count, 1u);
    EXPECT_EQ(last().limit, 3u * kUnitMs);
}

TEST_F(LastFailure, UnknownHandleOrRecord)
{
    vesk_msg m{};
    // -1 is what a failed client() or serve() returns, and `m` was never filled by a receive.
    EXPECT_EQ(vesk_drop(-1, &m), -1);
    EXPECT_EQ(last().cause, VESK_LOCAL_CAUSE_BAD_ARGUMENT);
    EXPECT_STREQ(last().operation, "drop");
}

TEST_F(LastFailure, KeptPerThreadAndClearedOnRequest)
{
    const int32_t c = client();
    ASSERT_GE(c, 0);
    EXPECT_EQ(vesk_send(c, &kService, 1, "x", 1, nullptr, nullptr, 0), -1);
    // Starts as a cause that is not expected, so NONE can come only from the new thread's own
    // record.
    vesk_local_cause other = VESK_LOCAL_CAUSE_SYSTEM;
    std::thread([&] { other = vesk_local_last_failure()->cause; }).join();
    EXPECT_EQ(other, VESK_LOCAL_CAUSE_NONE);
    // A call that succeeds leaves the record alone.
    ASSERT_GE(serve(kService), 0);
    EXPECT_EQ(last().cause, VESK_LOCAL_CAUSE_NO_PEER);
    vesk_local_clear_failure();
    EXPECT_EQ(last().cause, VESK_LOCAL_CAUSE_NONE);
}

TEST_F(LastFailure, LastReceivedSize)
{
    const int32_t s = serve(kService);
    const int32_t c = client();
    ASSERT_GE(s, 0);
    ASSERT_GE(c, 0);
    // The send returns once the message is queued, so a single thread can play both sides.
    ASSERT_EQ(vesk_send(c, &kService, 1, "abc", 3, nullptr, nullptr, 0), 0);
    vesk_msg m{};
    ASSERT_EQ(vesk_recv(s, &m, Options(kPatient, 0).words), 0);
    EXPECT_EQ(vesk_local_last_received_size(), 3);
    vesk_drop(s, &m);
}

} // namespace
} // namespace vesk_local_test
