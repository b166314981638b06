// libcallhome.so loaded with dlopen into a program that is already running,
// with each stand-in transport, makes an exchange: neither the library nor
// a transport may need the static TLS block, which a library loaded after
// start cannot count on.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using itest::Sim;
using itest::TempDir;

constexpr int kUnitMs = 50;

TEST(Dlopen, LibraryWithTheLocalTransportReachesTheSimulator)
{
    TempDir dir;
    Sim sim(dir, kUnitMs);
    itest::Env env = itest::transport_env(dir, kUnitMs);
    env.erase("LD_LIBRARY_PATH");
    itest::RunResult r = itest::run(
        {CALLHOME_DLOPEN_CLIENT_PATH, CALLHOME_VESK_LOCAL_PATH, CALLHOME_LIBRARY_PATH, "local"},
        env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "exchange ok\n") << r.err;
    itest::Json alert = sim.received();
    EXPECT_EQ(alert.str("payload.name"), "DLOPEN") << alert.text();
}

TEST(Dlopen, LibraryWithTheRecordingTransportSends)
{
    TempDir dir;
    itest::Env env = itest::transport_env(dir, kUnitMs);
    env.erase("LD_LIBRARY_PATH");
    itest::RunResult r = itest::run(
        {CALLHOME_DLOPEN_CLIENT_PATH, CALLHOME_VESK_TEST_PATH, CALLHOME_LIBRARY_PATH, "test"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "exchange ok\n") << r.err;
}

} // namespace
