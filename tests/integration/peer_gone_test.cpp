// A `callhome` command waiting with its full limit (180 units of the
// default second) for a service that is killed meanwhile fails as "peer
// gone" within seconds, not when its three minutes are over.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using itest::Json;
using itest::Sim;
using itest::TempDir;

TEST(ServiceKilledDuringAWait, IsNoticedLongBeforeTheLimit)
{
    TempDir dir;
    constexpr int kDefaultUnitMs = 1000;
    Sim sim(dir, kDefaultUnitMs, {"--mode", "silent"});
    itest::Process alert({itest::Paths::cli(), "alert", "A", "--wait"},
                         itest::transport_env(dir, kDefaultUnitMs));
    sim.received();
    sim.process().kill_now();
    ASSERT_EQ(alert.wait_exit(30s), 3) << "still waiting, or: " << alert.stderr_text();
    EXPECT_EQ(Json(alert.stdout_text()).str("cause"), "peer_gone") << alert.stdout_text();
}

} // namespace
