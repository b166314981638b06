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
        const char *where = (bind_fn != nullptr && dladdr(bind_fn, &info) != 0) ? info.dli_fname : "?";
        ASSERT_NE(fd_fn, nullptr) << "libvesk.so loaded from " << where << " is not the local transport";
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

} // namespace
} // namespace vesk_local_test
