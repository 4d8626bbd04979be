/*
 * Checks the RobotState record: its defaults, its equality, the cost of copying it, and the
 * conversion between its angles and its tcp matrix. Equality is tested through a table of small
 * changes, each applied to a fresh default record, so a member that the comparison leaves out is
 * reported by name. The comparison is exact and follows float rules, not bit patterns. The other
 * tests build their own records and share no state.
 */
#include "core/RobotState.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

using DataTypes::RobotState;
using Zorvan::Hardware::JointErrorCode;

namespace {

// Every member of the record, each changed in one place.
const std::pair<const char*, std::function<void(RobotState&)>> kChanges[] = {
    {"tcp", [](RobotState& s) { s.tcp(2, 3) = 0.5f; }},
    {"targetJointPos", [](RobotState& s) { s.targetJointPos[8] = 1; }},
    {"actualJointPos", [](RobotState& s) { s.actualJointPos[0] = 1; }},
    {"setpointJointPos", [](RobotState& s) { s.setpointJointPos[4] = 1; }},
    {"setpointJointVel", [](RobotState& s) { s.setpointJointVel[6] = 1; }},
    {"savedJointVel", [](RobotState& s) { s.savedJointVel[7] = 1; }},
    {"setpointJointAcc", [](RobotState& s) { s.setpointJointAcc[1] = 1; }},
    {"targetToolAxes", [](RobotState& s) { s.targetToolAxes[2] = 1; }},
    {"actualToolAxes", [](RobotState& s) { s.actualToolAxes[0] = 1; }},
    {"targetPlatformAxes", [](RobotState& s) { s.targetPlatformAxes[3] = 1; }},
    {"actualPlatformAxes", [](RobotState& s) { s.actualPlatformAxes[1] = 1; }},
    {"reservedAxisValues", [](RobotState& s) { s.reservedAxisValues[2] = 1; }},
    {"platformPoseMap", [](RobotState& s) { s.platformPoseMap.heading = 1; }},
    {"platformPose", [](RobotState& s) { s.platformPose.position.y = 1; }},
    {"platformPoseOdometry", [](RobotState& s) { s.platformPoseOdometry.position.z = 1; }},
    {"platformVelocity", [](RobotState& s) { s.platformVelocity[2] = 1; }},
    {"jointErrorCodes", [](RobotState& s) { s.jointErrorCodes[15] = JointErrorCode::ModuleDead; }},
    {"temperatureBoard", [](RobotState& s) { s.temperatureBoard[5] = 40; }},
    {"temperatureMotor", [](RobotState& s) { s.temperatureMotor[9] = 40; }},
    {"dIns", [](RobotState& s) { s.dIns[63] = true; }},
    {"dOuts", [](RobotState& s) { s.dOuts[0] = true; }},
    {"gSigs", [](RobotState& s) { s.gSigs[99] = true; }},
    {"reservedValues", [](RobotState& s) { s.reservedValues[3] = 1e-300; }},
    {"cartesianVelocity", [](RobotState& s) { s.cartesianVelocity = 1; }},
    {"velocityOverride", [](RobotState& s) { s.velocityOverride = 100; }},
    {"hardwareStateString", [](RobotState& s) { s.hardwareStateString = "n/b"; }},
    {"previousHardwareStateString", [](RobotState& s) { s.previousHardwareStateString = "x"; }},
    {"kinematicState", [](RobotState& s) { s.kinematicState = 22; }},
    {"supplyVoltage", [](RobotState& s) { s.supplyVoltage = 24; }},
    {"currentAll", [](RobotState& s) { s.currentAll = 1; }},
    {"jointCurrents", [](RobotState& s) { s.jointCurrents[11] = -1; }},
    {"eStop", [](RobotState& s) { s.eStop = 1; }},
    {"temperatureCPU", [](RobotState& s) { s.temperatureCPU = 50; }},
    {"allReferenced", [](RobotState& s) { s.allReferenced = true; }},
    {"moduleReferenced", [](RobotState& s) { s.moduleReferenced[15] = true; }},
    {"cartesianAxisAvailable", [](RobotState& s) { s.cartesianAxisAvailable[2] = true; }},
    {"programCommandIndex", [](RobotState& s) { s.programCommandIndex = -1; }},
    {"programIndex", [](RobotState& s) { s.programIndex = 2; }},
    {"programState", [](RobotState& s) { s.programState = 1; }},
    {"reservedProgramValue", [](RobotState& s) { s.reservedProgramValue = 1; }},
    {"programName", [](RobotState& s) { s.programName = "a"; }},
    {"a", [](RobotState& s) { s.a = 1; }},
    {"b", [](RobotState& s) { s.b = 1; }},
    {"c", [](RobotState& s) { s.c = 1; }},
};

} // namespace

TEST(RobotState, Defaults)
{
    const RobotState s;
    EXPECT_EQ(s.hardwareStateString, "n/a");
    EXPECT_TRUE(s.previousHardwareStateString.empty());
    EXPECT_TRUE(s.programName.empty());
    EXPECT_EQ(s.tcp, DataTypes::Matrix44());
    EXPECT_EQ(s.jointErrorCodes[0], JointErrorCode::NoError);
    EXPECT_FALSE(s.gSigs[50]);
    EXPECT_EQ(s, RobotState());
}

TEST(RobotState, EveryMemberTakesPartInEquality)
{
    // If the comparison skipped the changed member, the record would still equal a default one. A
    // member added to RobotState needs its own row in kChanges, since nothing here notices a
    // missing one.
    for (const auto& [name, change] : kChanges) {
        RobotState changed;
        change(changed);
        // EXPECT_NE uses operator!= and the next check operator==, so the two cannot disagree
        // unnoticed.
        EXPECT_NE(changed, RobotState()) << name;
        EXPECT_FALSE(changed == RobotState()) << name;
        // The copy must carry the changed member too, or it would differ from its source.
        RobotState copy = changed;
        EXPECT_EQ(copy, changed) << name;
    }
}

TEST(RobotState, ExactFloatComparison)
{
    RobotState x, y;
    // NaN is unequal to everything, itself included, so two records with the same NaN differ. A
    // bytewise comparison would call them equal.
    x.actualJointPos[3] = std::numeric_limits<float>::quiet_NaN();
    y.actualJointPos[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(x, y);
    RobotState self = x;
    EXPECT_NE(self, x); // even with itself copied

    // The same rule for a single float member, where the case above used an array element.
    RobotState p, q;
    p.c = std::nanf("");
    q.c = std::nanf("");
    EXPECT_NE(p, q);

    RobotState zero, negativeZero;
    // The opposite case: -0.0 and 0.0 have different bits but compare equal.
    negativeZero.a = -0.0f;
    EXPECT_EQ(zero, negativeZero);

    RobotState tiny;
    tiny.cartesianVelocity = 1e-30f; // no tolerance anywhere
    EXPECT_NE(tiny, RobotState());
}

TEST(RobotState, CopyingAllocatesNothingWithShortTexts)
{
    RobotState source;
    // The texts must stay short enough for the string's inline buffer, which holds 15 characters
    // in libstdc++; this one, the longest, has 14. A longer text would allocate and fail the count
    // below.
    source.hardwareStateString = "_MNE _LAG _COM";
    source.previousHardwareStateString = "NoError";
    source.programName = "PickPlace.xml";
    source.actualJointPos[2] = 12.5f;
    // Built before the counter starts, so that only the copies and moves are counted.
    RobotState target;
    {
        // The block runs copy construction, copy assignment, move construction and move assignment
        // once each.
        ZorvanTest::AllocationCounter counter;
        RobotState copy(source);
        target = copy;
        RobotState moved(std::move(copy));
        target = std::move(moved);
        EXPECT_EQ(counter.Count(), 0u);
    }
    // source was only copied from, so it still holds the values that must have come through all
    // four steps.
    EXPECT_EQ(target, source);
}

TEST(RobotState, AnglesAndMatrix)
{
    struct Row {
        float a, b, c;
        float ea, eb, ec;
    };
    // At B = 90 or -90, A and C turn about the same axis, so only their combination can be
    // recovered. A is then given as 0 and C takes the whole turn: 10 - 30 = -20 at B = 90, and 10
    // + 30 = 40 at B = -90. The last row is away from this case and comes back unchanged.
    const Row rows[] = {
        {0, 90, 0, 0, 90, 0},
        {30, 90, 10, 0, 90, -20}, // gimbal: only C - A is defined
        {30, -90, 10, 0, -90, 40},
        {10, 20, 30, 10, 20, 30},
    };
    for (const Row& row : rows) {
        RobotState s;
        s.SetABC(row.a, row.b, row.c);
        // Works the angles out again rather than keeping those passed in: 30, 90, 10 comes back as
        // 0, 90, -20.
        s.UpdateABC();
        EXPECT_NEAR(s.a, row.ea, 1e-3f) << row.a << " " << row.b << " " << row.c;
        EXPECT_NEAR(s.b, row.eb, 1e-3f) << row.a << " " << row.b << " " << row.c;
        EXPECT_NEAR(s.c, row.ec, 1e-3f) << row.a << " " << row.b << " " << row.c;
    }

    RobotState s;
    // Set before the matrix update, which must replace the rotation and leave the translation
    // exactly as it was.
    s.tcp.SetTranslation(100, -200, 300);
    s.a = 45;
    s.UpdateMatrixFromABC();
    EXPECT_EQ(s.tcp.GetTranslation(), (DataTypes::Vector3{100, -200, 300}));
    // The angle is in degrees: with A = 45 and the other two at their defaults, this element is
    // sin 45° = 0.7071, the square root of 0.5.
    EXPECT_NEAR(s.tcp(1, 0), std::sqrt(0.5f), 1e-6f);
}
