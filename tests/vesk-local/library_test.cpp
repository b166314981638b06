// libcallhome.so itself, unchanged, running against the local transport
// because LD_LIBRARY_PATH names the local transport's folder ahead of the
// library's own search path. This program links no transport: every
// transport function it calls is looked up in the process, so what it
// reaches is exactly the libvesk.so that libcallhome.so loaded.
#include <dlfcn.h>

#include "callhome.h"
#include "local_fixture.h"

namespace vesk_local_test {
namespace {

template <typename F>
F lookup(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

struct Transport {
    decltype(&vesk_bind) bind = lookup<decltype(&vesk_bind)>("vesk_bind");
    decltype(&vesk_recv) recv = lookup<decltype(&vesk_recv)>("vesk_recv");
    decltype(&vesk_drop) drop = lookup<decltype(&vesk_drop)>("vesk_drop");
    decltype(&vesk_opc_get) opc = lookup<decltype(&vesk_opc_get)>("vesk_opc_get");
    decltype(&vesk_payload_get) payload = lookup<decltype(&vesk_payload_get)>("vesk_payload_get");
    decltype(&vesk_payload_size) size = lookup<decltype(&vesk_payload_size)>("vesk_payload_size");
    decltype(&vesk_local_dest) dest = lookup<decltype(&vesk_local_dest)>("vesk_local_dest");
    decltype(&vesk_local_sender) sender = lookup<decltype(&vesk_local_sender)>("vesk_local_sender");
    decltype(&vesk_send) send = lookup<decltype(&vesk_send)>("vesk_send");

    int32_t serve(vesk_addr d) const
    {
        const vesk_bind_addr a = node_addr(d.node);
        return bind(VESK_LOCAL_BIND_SERVE, static_cast<int32_t>(d.ap), &a, "service");
    }
};

class CallhomeOverLocalTransport : public LocalEnvTest {
protected:
    void SetUp() override
    {
        LocalEnvTest::SetUp();
        void *fd_fn = dlsym(RTLD_DEFAULT, "vesk_local_fd");
        Dl_info info{};
        void *bind_fn = dlsym(RTLD_DEFAULT, "vesk_bind");
        const char *where =
            (bind_fn != nullptr && dladdr(bind_fn, &info) != 0) ? info.dli_fname : "?";
        ASSERT_NE(fd_fn, nullptr) << "libvesk.so loaded from " << where
                                  << " is not the local transport";
        ASSERT_NE(t.dest, nullptr);
    }
    Transport t;
};

// callhome_clear_config(-1), in a child process, opens the library's own
// session and reaches the no-reply destination with opcode 0x86E and four
// zero bytes.
TEST_F(CallhomeOverLocalTransport, ClearConfigReachesTheNoReplyDestination)
{
    const int32_t service = t.serve(kNoReply);
    ASSERT_GE(service, 0);
    const pid_t child = spawn([] { return callhome_clear_config(-1) == -1 ? 1 : 0; });
    ASSERT_GT(child, 0);

    vesk_msg m{};
    const Options opts(kPatient, 0);
    ASSERT_EQ(t.recv(service, &m, opts.words), 0);
    EXPECT_EQ(t.opc(&m), 0x86Eu);
    ASSERT_EQ(t.size(&m), 4u);
    const auto *p = static_cast<const uint8_t *>(t.payload(&m));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(t.dest(&m).node, 0xFE000001u);
    EXPECT_EQ(t.dest(&m).ap, 0x42u);
    EXPECT_EQ(t.sender(&m) >> 32, static_cast<uint64_t>(child));
    EXPECT_EQ(t.drop(service, &m), 0);
    EXPECT_EQ(join(child), 0);
}

// Nobody serving the destination is a failed send, handed back as -1.
TEST_F(CallhomeOverLocalTransport, ClearConfigWithoutAServiceFails)
{
    EXPECT_EQ(callhome_clear_config(-1), -1);
}

// Answers every alert with status 0 and the alert's own name as the text,
// until killed.
int name_echo_service(const Transport &t, const Signal &ready)
{
    const int32_t service = t.serve(kService);
    if (service < 0) {
        return 10;
    }
    ready.notify();
    for (;;) {
        vesk_msg req{};
        const Options wait(kPatient, 0);
        if (t.recv(service, &req, wait.words) != 0) {
            continue;
        }
        const auto *p = static_cast<const char *>(t.payload(&req));
        std::string reply(4, '\0');
        if (p != nullptr && t.size(&req) >= 64) {
            reply += std::string(p, strnlen(p, 64));
        }
        reply.push_back('\0');
        t.send(service, &kService, t.opc(&req), reply.data(), static_cast<uint32_t>(reply.size()),
               nullptr, &req, 0);
        t.drop(service, &req);
    }
}

// Alerts with a reply on the library session; 0 when each reply named this
// process's own alert.
int own_replies(int n)
{
    for (int i = 0; i < n; ++i) {
        const std::string name =
            std::string("P").append(std::to_string(getpid())).append("-").append(std::to_string(i));
        callhome_reply reply{};
        call_home_alert(-1, name.c_str(), "proc", "desc", &reply);
        if (reply.text != name) {
            return 20;
        }
    }
    return 0;
}

// A process that used the library session forks: parent and child go on
// raising alerts with replies, and each gets exactly its own replies.
TEST_F(CallhomeOverLocalTransport, ForkedProcessesGetOnlyTheirOwnReplies)
{
    Signal ready;
    spawn([&] { return name_echo_service(t, ready); });
    ASSERT_TRUE(ready.wait());
    ASSERT_EQ(own_replies(1), 0) << "the library session is open before the fork";
    const pid_t child = spawn([] { return own_replies(200); });
    EXPECT_EQ(own_replies(200), 0);
    EXPECT_EQ(join(child), 0);
}

} // namespace
} // namespace vesk_local_test
