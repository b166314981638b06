// A program linked against the build tree with the local transport reaches
// the simulator: libcallhome.so in the build tree carries no run path to a
// stand-in transport, and the program needs the transport it linked even
// though it calls only libcallhome functions (the linker's --as-needed would
// otherwise drop it). Run without any library search path.
#include <gtest/gtest.h>

#include "callhome.h"
#include "harness.h"

namespace {

using itest::Sim;
using itest::TempDir;

constexpr int kUnitMs = 50;

TEST(BuildTree, ProgramLinkedWithTheLocalTransportReachesTheSimulator)
{
    TempDir dir;
    Sim sim(dir, kUnitMs);
    itest::Env env = itest::transport_env(dir, kUnitMs);
    env.erase("LD_LIBRARY_PATH");
    itest::RunResult r = itest::run({CALLHOME_BUILD_TREE_CLIENT_PATH, "BUILD_TREE"}, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "clear_config 0 status 0\n") << r.err;

    itest::Json cleared = sim.received();
    EXPECT_EQ(cleared.num("opcode"), CALLHOME_OPC_CLEAR_CONFIG) << cleared.text();
    itest::Json alert = sim.received();
    EXPECT_EQ(alert.num("opcode"), CALLHOME_OPC_ALERT) << alert.text();
    EXPECT_EQ(alert.str("payload.name"), "BUILD_TREE") << alert.text();
}

} // namespace
