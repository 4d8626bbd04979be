// The drives' own standstill, judged on their reports: a report that moved
// more than the joint's still step (or is not a number) starts the count
// again; StillCycles still exchanges in a row make the drives stand; joints
// not judged and simulated drives never count as moving.

#include "robot/DriveStandstill.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace ZorvanTest {
namespace {

using Zorvan::DriveStandstill;
using Reports = std::array<float, DriveStandstill::Joints>;

DriveStandstill::StillSteps Steps()
{
    DriveStandstill::StillSteps still{};
    still.fill(-1.0); // not judged
    still[0] = 0.01;
    still[1] = 0.01;
    return still;
}

struct StandstillCase {
    const char* name;
    // A1's report in each exchange after the first at 10 (A2 stands at 0,
    // A3 moves but is not judged).
    std::vector<float> a1;
    bool stands;
};

TEST(DriveStandstillTest, StandsOnlyAfterStillReportsInARow)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const StandstillCase cases[] = {
        {"still throughout", {10.0f, 10.0f, 10.0f}, true},
        {"within the still step", {10.009f, 10.0f, 10.009f}, true},
        {"a step beyond it, then one still exchange", {10.0f, 10.02f, 10.02f}, false},
        {"a step beyond it, then two still exchanges", {10.02f, 10.02f, 10.02f}, true},
        {"rolling on slowly beyond the step", {10.02f, 10.04f, 10.06f}, false},
        {"a one-cycle glitch", {10.0f, 12.0f, 10.0f}, false},
        {"a glitch, then two still exchanges", {12.0f, 10.0f, 10.0f, 10.0f}, true},
        {"a report that is not a number", {10.0f, 10.0f, nan}, false},
    };
    for (const StandstillCase& c : cases) {
        SCOPED_TRACE(c.name);
        DriveStandstill standstill;
        Reports reports{};
        reports[0] = 10.0f;
        standstill.Observe(reports, Steps());
        for (std::size_t k = 0; k < c.a1.size(); ++k) {
            reports[0] = c.a1[k];
            reports[2] = static_cast<float>(k) * 5.0f; // not judged
            standstill.Observe(reports, Steps());
        }
        EXPECT_EQ(standstill.Stand(), c.stands);
    }
}

// Other drives (a new protocol) or the same after the bus was away: their
// first report is the basis, no step from the reports before; where they
// stand is unknown (no standstill) until StillCycles reports after it have
// stood still. Simulated ones are never judged.
TEST(DriveStandstillTest, ANewSetOfDrivesStandsOnlyAfterStillReportsOfItsOwn)
{
    for (const bool forget : {false, true}) {
        SCOPED_TRACE(forget ? "forgotten" : "restarted");
        DriveStandstill standstill;
        EXPECT_FALSE(standstill.Stand()) << "nothing reported yet";
        Reports reports{};
        for (int k = 0; k <= DriveStandstill::StillCycles; ++k)
            standstill.Observe(reports, Steps());
        ASSERT_TRUE(standstill.Stand());
        if (forget)
            standstill.Forget();
        else
            standstill.Restart(true);
        EXPECT_FALSE(standstill.Stand());
        reports[0] = 50.0f;
        for (int k = 0; k <= DriveStandstill::StillCycles; ++k) {
            EXPECT_FALSE(standstill.Stand()) << k << " still reports";
            standstill.Observe(reports, Steps());
        }
        EXPECT_TRUE(standstill.Stand());
        reports[0] = 60.0f;
        standstill.Observe(reports, Steps());
        EXPECT_FALSE(standstill.Stand());
    }

    DriveStandstill standstill;
    standstill.Restart(false);
    EXPECT_TRUE(standstill.Stand());
    Reports reports{};
    reports[0] = 70.0f;
    standstill.Observe(reports, Steps());
    EXPECT_TRUE(standstill.Stand());
}

} // namespace
} // namespace ZorvanTest
