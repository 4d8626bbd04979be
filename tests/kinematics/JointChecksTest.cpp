// The joint and workspace checks of the kinematic base: which joint vectors
// and TCP moves pass, which code a refusal carries, in which order the checks
// run and how often they log.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematic.h"

#include "KinematicsTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace ZorvanTest;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct CheckRow {
    const char* name;
    std::function<void(BareKinematic&)> setup;
    JointArray joints;
    int code; // 0: passes
    char axis = 0; // checked when not 0
    int joint = -9; // checked when not -9
};

struct Outcome {
    int code = 0; // 0: passed
    char axis = 0;
    int joint = -9;
};

// Code, axis and joint of the exception a check throws.
Outcome Check(const std::function<void()>& check)
{
    try {
        check();
    } catch (const JointLocatedException& e) {
        return {e.GetErrorCode(), e.GetAxis(), e.GetJoint()};
    } catch (const JointLimitException& e) {
        return {e.GetErrorCode(), e.GetAxis(), e.GetJoint()};
    }
    return {};
}

void Committed(BareKinematic& k, std::size_t slot, float value) { k.m_Joints[slot] = value; }

// A2 with an offset of 90 and a reversed direction, user limits -180..100;
// the other slots' user limits as given.
void ReversedA2(BareKinematic& k, JointLimits user)
{
    k.brandTrafoJointOffsets = {0, 90, 0, 0, 0, 0, 0, 0, 0};
    k.brandTrafoJointDirections = {1, -1, 1, 1, 1, 1, 1, 1, 1};
    user[1] = {-180.0f, 100.0f};
    k.SetMinMaxValues(user);
}

TEST(JointChecks, TableOfJointVectors)
{
    const std::vector<CheckRow> rows = {
        {"exactly at the maximum passes", [](auto& k) { Committed(k, 0, 99.0f); }, {100}, 0},
        {"beyond the maximum moving out fails", [](auto& k) { Committed(k, 0, 99.0f); }, {100.01f}, 14, 'A', 0},
        {"beyond the minimum moving out fails", [](auto& k) { Committed(k, 0, -99.0f); }, {-100.01f}, 13, 'A', 0},
        // Inverse solutions of a joint exactly at its limit come back a
        // rounding beyond it: 1e-6 of the range (here 2e-4) is no motion out.
        {"a rounding beyond the maximum moving out passes", [](auto& k) { Committed(k, 0, 99.0f); }, {100.00015f}, 0},
        {"a rounding beyond the minimum moving out passes", [](auto& k) { Committed(k, 0, -99.0f); }, {-100.00015f}, 0},
        {"more than the rounding beyond the maximum fails",
         [](auto& k) { Committed(k, 0, 99.0f); },
         {100.0003f},
         14,
         'A',
         0},
        {"more than the rounding beyond an external minimum fails",
         [](auto& k) { Committed(k, 8, -499.0f); },
         {0, 0, 0, 0, 0, 0, 0, 0, -500.002f},
         13,
         'E',
         2},
        {"beyond the maximum standing still passes", [](auto& k) { Committed(k, 0, 105.0f); }, {105}, 0},
        {"beyond the maximum moving back passes", [](auto& k) { Committed(k, 0, 110.0f); }, {105}, 0},
        {"beyond the minimum moving back passes", [](auto& k) { Committed(k, 0, -110.0f); }, {-105}, 0},
        {"unreferenced joint with the ignore flag passes",
         [](auto& k) {
             k.m_Referenced[1] = false;
             k.m_UnrefMinMaxIgnore[1] = true;
             Committed(k, 1, 140.0f);
         },
         {0, 150},
         0},
        {"referenced joint with the ignore flag is checked",
         [](auto& k) {
             k.m_UnrefMinMaxIgnore[1] = true;
             Committed(k, 1, 140.0f);
         },
         {0, 150},
         14,
         'A',
         1},
        {"unreferenced joint without the ignore flag is checked",
         [](auto& k) {
             k.m_Referenced[1] = false;
             Committed(k, 1, 140.0f);
         },
         {0, 150},
         14,
         'A',
         1},
        {"limits (0, 0) disable the check",
         [](auto& k) {
             k.m_MinMax[2] = {0.0f, 0.0f};
         },
         {0, 0, 50},
         0},
        {"limits (0, 0.002) enable it",
         [](auto& k) {
             k.m_MinMax[2] = {0.0f, 0.002f};
         },
         {0, 0, 50},
         14,
         'A',
         2},
        {"two joints beyond: the lower index", [](auto&) {}, {0, 101, 0, 101}, 14, 'A', 1},
        {"joints past the robot's count are not checked",
         [](auto& k) { k.m_NumRobotJoints = 3; },
         {0, 0, 0, 0, 150},
         0},
        {"robot limit before a rollover",
         [](auto& k) {
             k.m_MinMax[5] = {-200.0f, 200.0f};
             Committed(k, 5, 179.0f);
         },
         {0, 0, -101, 0, 0, -179},
         13,
         'A',
         2},
        {"rollover before an external limit",
         [](auto& k) {
             k.m_MinMax[5] = {-200.0f, 200.0f};
             Committed(k, 5, 179.0f);
         },
         {0, 0, 0, 0, 0, -179, 501},
         19,
         'a',
         -1},
        {"limits -170..170 never roll over",
         [](auto& k) {
             k.m_MinMax[0] = {-170.0f, 170.0f};
             Committed(k, 0, 169.0f);
         },
         {-169},
         0},
        {"limits -200..200 roll over from 179 to -179",
         [](auto& k) {
             k.m_MinMax[0] = {-200.0f, 200.0f};
             Committed(k, 0, 179.0f);
         },
         {-179},
         19},
        {"no limits roll over from 179 to -179",
         [](auto& k) {
             k.m_MinMax[0] = {0.0f, 0.0f};
             Committed(k, 0, 179.0f);
         },
         {-179},
         19},
        {"a jump of exactly 90 is no rollover",
         [](auto& k) {
             k.m_MinMax[0] = {0.0f, 0.0f};
             Committed(k, 0, 45.0f);
         },
         {-45},
         0},
        {"a linear joint never rolls over",
         [](auto& k) {
             k.m_JointType[0] = 2;
             k.m_MinMax[0] = {0.0f, 0.0f};
             Committed(k, 0, 179.0f);
         },
         {-179},
         0},
        {"external beyond its maximum moving out",
         [](auto& k) { Committed(k, 6, 499.0f); },
         {0, 0, 0, 0, 0, 0, 501},
         14,
         'E',
         0},
        {"external beyond its minimum moving out",
         [](auto& k) { Committed(k, 8, -499.0f); },
         {0, 0, 0, 0, 0, 0, 0, 0, -501},
         13,
         'E',
         2},
        {"external in velocity mode never fails",
         [](auto& k) {
             const float inf = std::numeric_limits<float>::infinity();
             k.m_MinMax[7] = {-inf, inf};
         },
         {0, 0, 0, 0, 0, 0, 0, 1e6f},
         0},
        {"NaN in E2", [](auto&) {}, {0, 0, 0, 0, 0, 0, 0, kNaN}, 50, 'E', 1},
        {"NaN before any limit", [](auto&) {}, {150, 0, kNaN}, 50, 'A', 2},
        {"skipping limit checks passes limits and rollover",
         [](auto& k) {
             k.skipLimitChecks = true;
             k.m_MinMax[5] = {0.0f, 0.0f};
             Committed(k, 5, 179.0f);
         },
         {150, 0, 0, 0, 0, -179, 900},
         0},
        {"skipping limit checks still refuses NaN", [](auto& k) { k.skipLimitChecks = true; }, {kNaN}, 50, 'A', 0},
    };

    for (const CheckRow& row : rows) {
        SCOPED_TRACE(row.name);
        BareKinematic k;
        row.setup(k);
        const JointArray before = k.m_Joints;
        const Outcome outcome = Check([&] { k.CheckJoints(row.joints); });
        EXPECT_EQ(outcome.code, row.code);
        if (row.axis != 0) {
            EXPECT_EQ(outcome.axis, row.axis);
        }
        if (row.joint != -9) {
            EXPECT_EQ(outcome.joint, row.joint);
        }
        EXPECT_EQ(k.m_Joints, before) << "the checks commit nothing";
    }
}

TEST(JointChecks, NaNLogsAndNamesTheAxis)
{
    BareKinematic k;
    DrainRelay();
    try {
        k.CheckJoints({0, 0, 0, 0, 0, 0, 0, kNaN});
        FAIL() << "no exception";
    } catch (const KinematicException& e) {
        EXPECT_EQ(e.GetErrorCode(), 50);
        EXPECT_STREQ(e.what(), "NAN value in joint position in E2");
    }
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR), std::vector<std::string>{"Error in computation, NAN in E2: nan"});
}

TEST(JointChecks, LimitExceptionNamesValueAndLimit)
{
    BareKinematic k;
    k.m_Joints[1] = -99.0f;
    DrainRelay();
    try {
        k.CheckJoints({0, -100.26f});
        FAIL() << "no exception";
    } catch (const KinematicException& e) {
        EXPECT_STREQ(e.what(), "Joint limit min reached in A2 (-100.3 < -100.0)");
    }
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              std::vector<std::string>{
                  "Joint limit min exceeded: A2 requested -100.3° allowed -100.0°, joint vel -315.00"});
    // The velocities of the refused vector are kept.
    EXPECT_NEAR(k.m_LastJointVel[1], -315.0f, 0.01f);
}

// Each check logs once per run of violations and is re-armed by a pass of
// the same check; the exception comes every time.
TEST(JointChecks, EachCheckLogsOncePerRunOfViolations)
{
    struct Kind {
        const char* name;
        std::function<void(BareKinematic&)> setup;
        JointArray violating;
        std::string line;
    };
    const std::vector<Kind> kinds = {
        {"robot limit",
         [](auto&) {},
         {101},
         "Joint limit max exceeded: A1 requested 101.0° allowed 100.0°, joint vel 25250.00"},
        {"rollover",
         [](auto& k) {
             k.m_MinMax[0] = {0.0f, 0.0f};
         },
         {95},
         "Joint rollover: A1 tried to move from 0.0 to 95.0 (>90) within 1 cycle (4 ms)"},
        {"external limit",
         [](auto&) {},
         {0, 0, 0, 0, 0, 0, 0, 0, 501},
         "External joint limit Max exceeded: E3 requested 501.0 allowed 500.0, joint vel 125250.00"},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        BareKinematic k;
        kind.setup(k);
        DrainRelay();
        for (int i = 0; i < 3; ++i)
            EXPECT_THROW(k.CheckJoints(kind.violating), KinematicException);
        EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR), std::vector<std::string>{kind.line});

        k.CheckJoints(JointArray{});
        EXPECT_THROW(k.CheckJoints(kind.violating), KinematicException);
        EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR), std::vector<std::string>{kind.line});
    }
}

// A look-ahead's probe (a QuietProbe) gets the same answer from every check
// and logs nothing; it leaves the one-line-per-run state as it was: a probe
// that fails does not use up the line of the next real violation, and one
// that passes does not re-arm a run of real violations.
TEST(JointChecks, AProbeGetsTheSameAnswerAndLogsNothing)
{
    struct Kind {
        const char* name;
        std::function<void(BareKinematic&)> setup;
        JointArray violating;
        int code;
        const char* line; // what a real violation logs
    };
    const std::vector<Kind> kinds = {
        {"robot limit", [](auto&) {}, {101}, 14, "Joint limit max exceeded"},
        {"rollover",
         [](auto& k) {
             k.m_MinMax[0] = {0.0f, 0.0f};
         },
         {95},
         19,
         "Joint rollover"},
        {"external limit", [](auto&) {}, {0, 0, 0, 0, 0, 0, 0, 0, 501}, 14, "External joint limit Max exceeded"},
        {"not a number", [](auto&) {}, {kNaN}, 50, "Error in computation, NAN in A1"},
    };
    const auto errors = [] { return TextsOf(DrainRelay(), LogLevel::ERROR); };
    const auto logged = [&](const char* line) {
        const std::vector<std::string> texts = errors();
        return texts.size() == 1 && texts[0].rfind(line, 0) == 0;
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        BareKinematic k;
        kind.setup(k);
        DrainRelay();
        // Probes first: the answer, no line.
        for (int i = 0; i < 2; ++i) {
            const RobotKinematic::QuietProbe quiet(k);
            EXPECT_EQ(Check([&] { k.CheckJoints(kind.violating); }).code, kind.code);
        }
        EXPECT_EQ(errors(), std::vector<std::string>{});
        // The arm's own violation still logs its line.
        EXPECT_EQ(Check([&] { k.CheckJoints(kind.violating); }).code, kind.code);
        EXPECT_TRUE(logged(kind.line));
        // A probe that passes does not re-arm the run of violations.
        {
            const RobotKinematic::QuietProbe quiet(k);
            EXPECT_EQ(Check([&] { k.CheckJoints(JointArray{}); }).code, 0);
        }
        EXPECT_EQ(Check([&] { k.CheckJoints(kind.violating); }).code, kind.code);
        if (std::string(kind.name) != "not a number") { // logged at every violation
            EXPECT_EQ(errors(), std::vector<std::string>{});
        }
    }
}

TEST(JointChecks, VirtualBoxLetsTheTcpOnlyStayOrMoveBack)
{
    struct BoxRow {
        const char* name;
        DataTypes::Vector3 newPos;
        DataTypes::Vector3 refPos;
        int code;
    };
    const std::vector<BoxRow> rows = {
        {"inside", {0, 0, 0}, {0, 0, 0}, 0},
        {"z above, moving up", {0, 0, 510}, {0, 0, 505}, 34},
        {"z above, moving down", {0, 0, 510}, {0, 0, 520}, 0},
        {"z above, standing", {0, 0, 510}, {0, 0, 510}, 0},
        {"x above", {301, 0, 0}, {300, 0, 0}, 30},
        {"x below", {-301, 0, 0}, {-300, 0, 0}, 31},
        {"y above", {0, 201, 0}, {0, 200, 0}, 32},
        {"y below", {0, -201, 0}, {0, -200, 0}, 33},
        {"z below", {0, 0, -1}, {0, 0, 0}, 35},
        {"x before z", {301, 0, 510}, {300, 0, 505}, 30},
        {"y before z", {0, -201, 510}, {0, -200, 505}, 33},
    };
    for (const BoxRow& row : rows) {
        SCOPED_TRACE(row.name);
        BareKinematic k;
        k.m_VirtualBoxActive = true;
        k.m_VirtualBoxMin = {-300, -200, 0};
        k.m_VirtualBoxMax = {300, 200, 500};
        int code = 0;
        try {
            k.CheckVirtualBox(row.newPos, row.refPos);
        } catch (const VirtualBoxException& e) {
            code = e.GetErrorCode();
        }
        EXPECT_EQ(code, row.code);
        k.m_VirtualBoxActive = false;
        EXPECT_NO_THROW(k.CheckVirtualBox(row.newPos, row.refPos));
    }
}

TEST(JointChecks, JointVelocityAgainstTheLimit)
{
    BareKinematic k;
    k.m_Limits.jointVel.fill(1000.0f);
    k.m_Limits.jointVel[0] = 45.0f;
    try {
        k.CheckJointsVelocity(JointArray{}, JointArray{0.2f}, 4.0);
        FAIL() << "no exception";
    } catch (const KinematicException& e) {
        EXPECT_EQ(e.GetErrorCode(), 51);
        EXPECT_STREQ(e.what(), "Axis A1 exceeded velocity limit 45.0, requested 50.0");
    }
    k.m_Limits.jointVel[0] = 55.0f;
    EXPECT_NO_THROW(k.CheckJointsVelocity(JointArray{}, JointArray{0.2f}, 4.0));

    k.m_Limits.jointVel[6] = 50.0f;
    try {
        k.CheckJointsVelocity(JointArray{}, JointArray{0, 0, 0, 0, 0, 0, -0.25f}, 4.0);
        FAIL() << "no exception";
    } catch (const KinematicException& e) {
        EXPECT_STREQ(e.what(), "Axis E1 exceeded velocity limit 50.0, requested 62.5");
    }
}

// The step limits of a joint come in the user's units: a joint with an
// offset and a reversed direction brakes for the limits the user gave, not
// for their internal images; an unreferenced joint whose limits are ignored
// and an axis that is not there have no range.
TEST(JointChecks, StepLimitSpeaksTheUserFormat)
{
    BareKinematic k;
    JointLimits user{};
    user[6] = {-500.0f, 500.0f};
    ReversedA2(k, user);
    k.m_Limits.jointVel.fill(45.0);
    k.m_Limits.jointAcc.fill(300.0);

    const Zorvan::Motion::JointStepLimit a2 = k.StepLimit(1, 0.004);
    EXPECT_TRUE(a2.hasRange);
    EXPECT_NEAR(a2.min, -180.0, 1e-4);
    EXPECT_NEAR(a2.max, 100.0, 1e-4);
    EXPECT_NEAR(a2.most, 45.0 * 0.004, 0.01 * 45.0 * 0.004);
    EXPECT_NEAR(a2.change, 300.0 * 0.004 * 0.004, 0.01 * 300.0 * 0.004 * 0.004);

    k.m_UnrefMinMaxIgnore[1] = true;
    k.m_Referenced[1] = false;
    EXPECT_FALSE(k.StepLimit(1, 0.004).hasRange);
    EXPECT_FALSE(k.StepLimit(6, 0.004).hasRange) << "E1 is not there";
    k.m_NumExtAxes = 1;
    EXPECT_TRUE(k.StepLimit(6, 0.004).hasRange);
}

} // namespace

// User joints against the user's limits, converted once for many checks or
// at each: both judge alike at the limits, within the rounding beyond them
// and past it, for a joint with an offset and a reversed direction; a slot
// without limits holds any finite value.
TEST(JointChecks, UserJointsWithinLimitsConvertedOnce)
{
    BareKinematic k;
    JointLimits user{};
    user[0] = {-100.0f, 100.0f};
    ReversedA2(k, user); // A2's slack 2.8e-4
    JointLimits converted{};
    k.GetMinMaxValues(converted);
    struct Row {
        const char* name;
        int slot;
        double value;
        int code; // 0: passes
    };
    const std::vector<Row> rows = {
        {"inside", 1, 0.0, 0},
        {"at the maximum", 1, 100.0, 0},
        {"at the minimum", 1, -180.0, 0},
        {"a rounding beyond the maximum", 1, 100.0002, 0},
        {"a rounding beyond the minimum", 1, -180.0002, 0},
        {"past the rounding beyond the maximum", 1, 100.0004, 14},
        {"past the rounding beyond the minimum", 1, -180.0004, 13},
        {"far beyond the maximum", 0, 250.0, 14},
        {"a slot without limits", 2, 1e6, 0},
        {"not a number", 2, std::nan(""), -1},
    };
    for (const Row& row : rows) {
        std::array<double, 9> joints{};
        joints[static_cast<std::size_t>(row.slot)] = row.value;
        const Outcome each = Check([&] { k.CheckUserJointsWithinLimits(joints); });
        const Outcome once = Check([&] { k.CheckUserJointsWithinLimits(joints, converted); });
        if (row.code >= 0)
            EXPECT_EQ(each.code, row.code) << row.name;
        else
            EXPECT_NE(each.code, 0) << row.name;
        EXPECT_EQ(once.code, each.code) << row.name;
        EXPECT_EQ(once.axis, each.axis) << row.name;
        EXPECT_EQ(once.joint, each.joint) << row.name;
        // The internal image of the value against the internal limits.
        const double internal = row.value * -1.0 + 90.0;
        if (row.slot == 1)
            EXPECT_EQ(k.WithinLimits(1, internal), row.code == 0) << row.name;
    }
}

// The branch of a turning joint's solution: of angle + k·360 the one inside
// the limits nearest the committed joint, else the nearest of all; the
// solutions' usual case (the committed joint within half a turn, inside the
// limits) and every way out of it.
TEST(JointChecks, NearestBranchInLimitsTakesTheTurnNearestTheCommittedJoint)
{
    struct Row {
        const char* name;
        float committed;
        double angle;
        float low, high; // limits of A1
        double expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Row> rows = {
        {"just ahead", 10.0f, 20.0f, -180.0f, 180.0f, 20.0},
        {"just behind", 10.0f, -5.0f, -180.0f, 180.0f, -5.0},
        {"179 degrees behind", 0.0f, 179.0, -180.0f, 180.0f, 179.0},
        {"179.5 degrees ahead", 0.0f, -179.5, -270.0f, 270.0f, -179.5},
        {"over half a turn ahead: the turn before", 0.0f, -180.5, -270.0f, 270.0f, 179.5},
        {"over half a turn behind: the turn after", 0.0f, 180.5, -270.0f, 270.0f, -179.5},
        {"half a turn either way: the angle", 0.0f, 180.0, -270.0f, 270.0f, 180.0},
        {"across +-180 inside wide limits", 170.0f, -175.0, -270.0f, 270.0f, 185.0},
        {"across +-180 beyond the limits", 170.0f, -175.0, -180.0f, 180.0f, -175.0},
        {"across -+180 inside wide limits", -170.0f, 175.0, -270.0f, 270.0f, -185.0},
        {"near but beyond the limits: the turn inside", 0.0f, 150.0, -250.0f, 100.0f, -210.0},
        {"two turns up", 720.0f, 10.0, -1000.0f, 1000.0f, 730.0},
        {"far off: reduced into the limits", 0.0f, 1e7, -180.0f, 180.0f, -80.0},
        {"no turn inside: the nearest", 0.0f, 100.0, -10.0f, 10.0f, 100.0},
        {"not a number", 0.0f, nan, -180.0f, 180.0f, nan},
    };
    for (const Row& row : rows) {
        BareKinematic k;
        k.m_MinMax[0] = {row.low, row.high};
        Committed(k, 0, row.committed);
        const double branch = k.NearestBranchInLimits(0, row.angle);
        if (std::isnan(row.expected))
            EXPECT_TRUE(std::isnan(branch)) << row.name;
        else
            EXPECT_NEAR(branch, row.expected, 1e-6) << row.name;
    }
}
