// The drives' own standstill, judged on their reports: a report that moved
// more than the joint's (or wheel's) still step (or is not a number) starts
// the count again; StillCycles still exchanges in a row make the drives
// stand; joints and wheels not judged and simulated drives never count as
// moving; the arm and the wheels stand each on their own reports.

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

using WheelReports = std::array<float, DriveStandstill::Wheels>;

// Wheels 0 and 1 judged (a differential drive), 2 and 3 not.
DriveStandstill::WheelStillSteps WheelSteps() { return {0.02, 0.02, -1.0, -1.0}; }

void Observe(DriveStandstill& standstill, const Reports& joints, const WheelReports& wheels = {})
{
    standstill.Observe(joints, Steps(), wheels, WheelSteps());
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
        Observe(standstill, reports);
        for (std::size_t k = 0; k < c.a1.size(); ++k) {
            reports[0] = c.a1[k];
            reports[2] = static_cast<float>(k) * 5.0f; // not judged
            Observe(standstill, reports);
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
            Observe(standstill, reports);
        ASSERT_TRUE(standstill.Stand());
        if (forget)
            standstill.Forget();
        else
            standstill.Restart(true);
        EXPECT_FALSE(standstill.Stand());
        reports[0] = 50.0f;
        for (int k = 0; k <= DriveStandstill::StillCycles; ++k) {
            EXPECT_FALSE(standstill.Stand()) << k << " still reports";
            Observe(standstill, reports);
        }
        EXPECT_TRUE(standstill.Stand());
        reports[0] = 60.0f;
        Observe(standstill, reports);
        EXPECT_FALSE(standstill.Stand());
    }

    DriveStandstill standstill;
    standstill.Restart(false);
    EXPECT_TRUE(standstill.Stand());
    Reports reports{};
    reports[0] = 70.0f;
    Observe(standstill, reports);
    EXPECT_TRUE(standstill.Stand());
}

// A wheel that rolls on keeps the drives from standing, not the arm: a
// refusal says which one moves. Wheels not judged roll as they like.
TEST(DriveStandstillTest, AWheelRollingOnKeepsTheDrivesNotTheArmFromStanding)
{
    const struct {
        const char* name;
        std::vector<WheelReports> wheels; // after the first at 0
        bool stand;
    } cases[] = {
        {"still throughout", {{}, {}, {}}, true},
        {"within the still step", {{0.015f, 0, 0, 0}, {0.0f, 0.015f, 0, 0}, {}}, true},
        {"wheel 1 rolling on", {{0, 0.1f}, {0, 0.2f}, {0, 0.25f}}, false},
        {"wheel 0 rolled, then two still exchanges", {{0.5f}, {0.5f}, {0.5f}}, true},
        {"wheels 2 and 3 not judged", {{0, 0, 5, 5}, {0, 0, 10, -5}, {0, 0, 15, 0}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriveStandstill standstill;
        const Reports joints{};
        Observe(standstill, joints);
        for (const WheelReports& wheels : c.wheels)
            Observe(standstill, joints, wheels);
        EXPECT_TRUE(standstill.ArmStands());
        EXPECT_EQ(standstill.WheelsStand(), c.stand);
        EXPECT_EQ(standstill.Stand(), c.stand);
    }
}

} // namespace
} // namespace ZorvanTest
