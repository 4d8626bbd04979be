// Line element: geometry and cuts, the governing dimension, sampling on the
// segment, the ends, planning errors.

#include "programs/PathElementLine.h"

#include "PathTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::PathElementLine;

// A line built as the path generator builds one: limits, Init, geometry.
struct Line {
    // Leaves the element with its geometry and nominal durations but without planned profiles.
    // PrepareAcceleration stays with each test, so that m_Durations and m_Longest can be checked
    // before and after planning, and so that a planning error is thrown where the test expects it.
    Line(const RobotState& from, const RobotState& to, float vel = 100, float distStart = 0, float distEnd = 0,
         const ElementLimits& limits = {}, float velStart = 0, float velEnd = 0, float accScale = 1)
        : start(from), end(to)
    {
        // Limits go in before PrepareGeometry, because that call already derives nominal durations
        // from them: 90° at 100 °/s gives 900 ms.
        limits.ApplyTo(element);
        element.SetDebugFlag(false);
        element.Init(to, vel, velStart, velEnd, accScale, 0, 0);
        // Overwrites start and end with the cut points. They are copies of from and to, so a test
        // can still compare against the uncut poses.
        element.PrepareGeometry(start, distStart, distEnd, end);
    }
    // The two numbers are the command index and the successor, which the identity test reads back.
    PathElementLine element{7, 8};
    RobotState start; // cut start as written back
    RobotState end; // cut end as written back
};

// Compares orientation twice: as the angle between the matrices, and as the A, B, C fields. The
// second check also catches a pose whose matrix is right but whose angles were not brought up to
// date. Joints 0 to 5 are left out, since a line does not set them.
void ExpectSamePose(const RobotState& actual, const RobotState& expected, float mm = 1e-3f)
{
    EXPECT_LT(Distance(actual.tcp.GetTranslation(), expected.tcp.GetTranslation()), mm);
    EXPECT_LT(RotationBetweenDeg(actual.tcp, expected.tcp), 1e-3);
    // Entries 6, 7 and 8 are the external axes E1, E2 and E3. As dimensions of the element they
    // have the indices 2, 3 and 4, after translation (0) and orientation (1).
    for (int k = 6; k < 9; ++k)
        EXPECT_NEAR(actual.targetJointPos[k], expected.targetJointPos[k], 1e-3f);
    EXPECT_NEAR(actual.a, expected.a, 1e-2f);
    EXPECT_NEAR(actual.b, expected.b, 1e-2f);
    EXPECT_NEAR(actual.c, expected.c, 1e-2f);
}

TEST(PathElementLine, Identity)
{
    Line line(PoseState(0, 0, 0), PoseState(10, 20, 30));
    EXPECT_EQ(line.element.GetType(), "Line");
    EXPECT_EQ(line.element.ToString(), "PathElementLine from (0.0, 0.0, 0.0) to (10.0, 20.0, 30.0)");
    EXPECT_EQ(line.element.m_CommandIndex, 7);
    EXPECT_EQ(line.element.m_Successor, 8);
}

// Every sample lies on the segment, and translation, orientation and
// external axes all move by the same fraction of their travel.
TEST(PathElementLine, SamplesLieOnTheSegmentAndMoveTogether)
{
    const RobotState from = PoseState(100, -50, 300, 10, 20, 30, 5, 0, -20);
    // E1 rises from 5 to 45, E2 stays at 0 and E3 falls from -20 to -60, so a rising, a resting
    // and a falling axis are covered together.
    const RobotState to = PoseState(400, 250, 100, 40, -10, 60, 45, 0, -60);
    Line line(from, to, 150);
    line.element.PrepareAcceleration();
    const Vector3 a = from.tcp.GetTranslation();
    const Vector3 b = to.tcp.GetTranslation();
    const float length = Distance(a, b);
    const double angle = RotationBetweenDeg(from.tcp, to.tcp);
    const float duration = line.element.GetDuration();
    ASSERT_GT(duration, 1000);
    float previous = 0;
    // The loop stops short of the duration because GetPosition returns true from there on, and the
    // assertion inside wants false.
    for (float t = 0; t < duration; t += 7.0f) {
        RobotState out;
        ASSERT_FALSE(line.element.GetPosition(t, out)) << t;
        const Vector3 p = out.tcp.GetTranslation();
        // The product of two vectors is their dot product, so this is the distance travelled along
        // the segment in mm. The next check rebuilds the point from it; what remains is the
        // sideways error.
        const float along = (p - a) * (b - a) / length;
        EXPECT_LT(Distance(p, a + (b - a) * (along / length)), 1e-3f) << t;
        EXPECT_GE(along, previous - 1e-3f) << t;
        EXPECT_LE(along, length + 1e-3f) << t;
        previous = along;
        const float s = along / length;
        // The angle from the start and the angle to the end must both match their share. Checking
        // one alone would accept a rotation about another axis that happens to have turned as far;
        // with both, the sample lies on the direct rotation between the two poses.
        EXPECT_NEAR(RotationBetweenDeg(from.tcp, out.tcp), angle * s, 0.02) << t;
        EXPECT_NEAR(RotationBetweenDeg(out.tcp, to.tcp), angle * (1 - s), 0.02) << t;
        EXPECT_NEAR(out.targetJointPos[6], 5 + 40 * s, 1e-3f) << t;
        // Compared exactly: an axis without travel must not pick up rounding from the
        // interpolation.
        EXPECT_EQ(out.targetJointPos[7], 0.0f) << t;
        EXPECT_NEAR(out.targetJointPos[8], -20 - 40 * s, 1e-3f) << t;
        // A, B, C follow the matrix.
        RobotState check = out;
        check.UpdateABC();
        EXPECT_EQ(check.a, out.a);
    }
}

TEST(PathElementLine, OutsideTheElementGivesTheEndPose)
{
    const RobotState from = PoseState(0, 0, 0, 0, 0, 0, 1, 2, 3);
    const RobotState to = PoseState(100, 50, -20, 30, 0, 0, 11, 2, -3);
    Line line(from, to);
    line.element.PrepareAcceleration();
    const float duration = line.element.GetDuration();
    EXPECT_TRUE(line.element.IsTimeInRange(0));
    EXPECT_TRUE(line.element.IsTimeInRange(duration - 0.5f));
    // The range is half open: 0 belongs to the element, the duration itself does not.
    EXPECT_FALSE(line.element.IsTimeInRange(duration));
    EXPECT_FALSE(line.element.IsTimeInRange(-0.01f));
    // Times before the start give the end pose too, not the start pose. Whoever samples ahead of
    // an element has to supply the start pose, as the limit tests below do for negative times.
    for (float t : {-1000.0f, -0.01f, duration, duration + 1, 1e7f}) {
        SCOPED_TRACE(t);
        RobotState out;
        EXPECT_TRUE(line.element.GetPosition(t, out));
        ExpectSamePose(out, to);
    }
    RobotState atStart;
    EXPECT_FALSE(line.element.GetPosition(0, atStart));
    ExpectSamePose(atStart, from);
}

TEST(PathElementLine, GetPositionWritesOnlyPoseAndExternalAxes)
{
    Line line(PoseState(0, 0, 0), PoseState(100, 0, 0, 0, 0, 0, 10));
    line.element.PrepareAcceleration();
    RobotState out;
    out.targetJointPos = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    out.programName = "kept";
    out.velocityOverride = 55;
    // 100 mm at 100 mm/s take at least 1000 ms, so 100 ms is well inside the motion and the axis
    // is on its way.
    line.element.GetPosition(100, out);
    for (int j = 0; j < 6; ++j)
        EXPECT_EQ(out.targetJointPos[j], j + 1.0f);
    EXPECT_EQ(out.programName, "kept");
    EXPECT_EQ(out.velocityOverride, 55);
    EXPECT_GT(out.targetJointPos[6], 0);
    EXPECT_LT(out.targetJointPos[6], 10);
}

TEST(PathElementLine, PureReorientationKeepsTheTcpInPlace)
{
    const RobotState from = PoseState(200, 100, 50, 0, 0, 0);
    const RobotState to = PoseState(200, 100, 50, 0, 90, 0);
    // Asks for cuts of 20 mm on a segment of length 0, which must neither move the TCP nor shorten
    // the rotation.
    Line line(from, to, 100, 20, 20);
    auto& e = line.element;
    EXPECT_EQ(e.m_Lengths[0], 0.0f);
    // Normalising a vector of length 0 would give NaN, so the direction has to stay the zero
    // vector.
    EXPECT_EQ(e.m_Direction, Vector3{});
    EXPECT_EQ(e.m_DirectionStart, Vector3{});
    EXPECT_EQ(e.m_Durations[0], 0.0f);
    EXPECT_EQ(e.m_Longest, 1);
    // No cut: the requested distances are limited to a third of nothing.
    EXPECT_NEAR(e.m_RotationAngle, 90, 1e-3f);
    ExpectSamePose(line.start, from);
    ExpectSamePose(line.end, to);
    e.PrepareAcceleration();
    EXPECT_EQ(e.m_Longest, 1);
    // 90° at 100 °/s take 900 ms at full speed; the ramps from and to standstill make the planned
    // profile longer.
    EXPECT_GT(e.GetDuration(), 900);
    // The reported velocity is that of the translation, so it is 0 although the tool is turning.
    EXPECT_EQ(e.GetVel(), 0.0f);
    for (float t = -5; t < e.GetDuration() + 5; t += 3) {
        RobotState out;
        e.GetPosition(t, out);
        EXPECT_LT(Distance(out.tcp.GetTranslation(), from.tcp.GetTranslation()), 1e-3f) << t;
    }
}

TEST(PathElementLine, NoMotionEndsAtOnce)
{
    const RobotState pose = PoseState(10, 20, 30, 40, 50, 60, 7, 8, 9);
    Line line(pose, pose, 100, 5, 5);
    auto& e = line.element;
    // With every duration 0 no dimension beats another, and the translation is kept as the
    // governing one. Planning must accept the zero lengths and leave this unchanged.
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(e.m_Durations[k], 0.0f) << k;
    EXPECT_EQ(e.m_Longest, 0);
    e.PrepareAcceleration();
    EXPECT_EQ(e.m_Longest, 0);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(e.m_Durations[k], 0.0f) << k;
    EXPECT_EQ(e.GetDuration(), 0.0f);
    EXPECT_EQ(e.GetVel(), 0.0f);
    for (float t : {0.0f, 1.0f, 1000.0f}) {
        // With a duration of 0 the half-open range is empty, so even time 0 lies outside and the
        // sample is the end pose.
        EXPECT_FALSE(e.IsTimeInRange(t));
        RobotState out;
        EXPECT_TRUE(e.GetPosition(t, out));
        ExpectSamePose(out, pose);
    }
}

// Blend cuts: at most a third off each end; orientation and external axes
// are cut by the translation's fractions; start and end are rewritten to
// the cut points and the element runs between them.
TEST(PathElementLine, CutsAreLimitedToAThird)
{
    struct Case {
        float distStart, distEnd, expectStart, expectEnd;
    };
    // The segment is 90 mm long, so each cut may take 30 mm. For 10 and 200 the first is kept and
    // the second becomes 30: the element runs from y 10 to y 60, A from 10° to 60° and E2 from 80
    // down to 30, each over 50.
    for (const Case& c : {Case{100, 100, 30, 30}, Case{10, 200, 10, 30}, Case{0, 15, 0, 15}, Case{30, 30, 30, 30}}) {
        SCOPED_TRACE(std::to_string(c.distStart) + " " + std::to_string(c.distEnd));
        const RobotState from = PoseState(0, 0, 0, 0, 0, 0, 0, 90, 0);
        const RobotState to = PoseState(0, 90, 0, 90, 0, 0, 0, 0, 0);
        Line line(from, to, 100, c.distStart, c.distEnd);
        auto& e = line.element;
        const float fS = c.expectStart / 90, fE = c.expectEnd / 90;
        EXPECT_NEAR(e.m_Lengths[0], 90 - c.expectStart - c.expectEnd, 1e-4f);
        // The translation's profile has its length before PrepareAcceleration runs, and it is the
        // cut length.
        EXPECT_NEAR(e.m_Profiles[0].m_Length, e.m_Lengths[0], 1e-4f);
        EXPECT_LT(Distance(line.start.tcp.GetTranslation(), Vector3{0, c.expectStart, 0}), 1e-4f);
        EXPECT_LT(Distance(line.end.tcp.GetTranslation(), Vector3{0, 90 - c.expectEnd, 0}), 1e-4f);
        EXPECT_NEAR(line.start.a, 90 * fS, 1e-3f);
        EXPECT_NEAR(line.end.a, 90 * (1 - fE), 1e-3f);
        EXPECT_NEAR(e.m_RotationAngle, 90 * (1 - fS - fE), 1e-3f);
        EXPECT_NEAR(line.start.targetJointPos[7], 90 * (1 - fS), 1e-3f);
        EXPECT_NEAR(line.end.targetJointPos[7], 90 * fE, 1e-3f);
        // E2 runs from 90 towards 0, yet its length is positive; lengths carry no sign.
        EXPECT_NEAR(e.m_Lengths[3], 90 * (1 - fS - fE), 1e-3f);
        EXPECT_EQ(e.m_DirectionStart, (Vector3{0, 1, 0}));
        EXPECT_EQ(e.m_DirectionEnd, (Vector3{0, 1, 0}));

        e.PrepareAcceleration();
        RobotState first, last;
        // Sampling at 0 and at the duration must give the poses written back by the cut, otherwise
        // an element joined on there would start with a jump.
        e.GetPosition(0, first);
        e.GetPosition(e.GetDuration(), last);
        ExpectSamePose(first, line.start);
        ExpectSamePose(last, line.end);
    }
}

// 90° of reorientation at 100 °/s over 10 mm at 100 mm/s: the orientation
// governs, the TCP moves in proportion to the angle turned, and the
// reported velocity is the translation's scaled by the duration ratio.
TEST(PathElementLine, OrientationGovernsAShortSegment)
{
    const RobotState from = PoseState(0, 0, 0, 0, 0, 0);
    const RobotState to = PoseState(10, 0, 0, 90, 0, 0);
    Line line(from, to, 100);
    auto& e = line.element;
    // 10 mm at 100 mm/s are 100 ms and 90° at 100 °/s are 900 ms, so the estimate already picks
    // the orientation.
    EXPECT_NEAR(e.m_Durations[0], 100, 1e-3f);
    EXPECT_NEAR(e.m_Durations[1], 900, 1e-2f);
    EXPECT_EQ(e.m_Longest, 1);
    e.PrepareAcceleration();
    EXPECT_EQ(e.m_Longest, 1);
    EXPECT_FLOAT_EQ(e.GetDuration(), e.m_Profiles[1].GetDurationInMs());
    EXPECT_FLOAT_EQ(e.GetVel(), e.m_Profiles[0].GetDurationInMs() / e.GetDuration() * e.m_Profiles[0].m_VelReached);
    EXPECT_LT(e.GetVel(), e.m_Profiles[0].m_VelReached / 2);
    for (float t = 0; t < e.GetDuration(); t += 25) {
        RobotState out;
        e.GetPosition(t, out);
        // Both sides are fractions of their travel: at 45° of 90° the TCP has to be at 5 mm of 10
        // mm.
        EXPECT_NEAR(out.tcp.GetTranslation().x / 10, RotationBetweenDeg(from.tcp, out.tcp) / 90, 1e-4) << t;
        EXPECT_NEAR(out.tcp.GetTranslation().y, 0, 1e-4);
    }
}

TEST(PathElementLine, EqualDurationsLetTheTranslationGovern)
{
    // 100 mm and 100° with the same limits plan the same profile.
    ElementLimits limits;
    Line line(PoseState(0, 0, 0), PoseState(0, 0, 100, 0, 0, 100), 100, 0, 0, limits);
    // Both come to 1000 ms. On a tie the lower index stays, so another dimension must be strictly
    // longer to govern.
    EXPECT_FLOAT_EQ(line.element.m_Durations[0], line.element.m_Durations[1]);
    EXPECT_EQ(line.element.m_Longest, 0);
    line.element.PrepareAcceleration();
    EXPECT_FLOAT_EQ(line.element.m_Durations[0], line.element.m_Durations[1]);
    EXPECT_EQ(line.element.m_Longest, 0);
}

// Sampled every millisecond, translation, orientation and external axis
// each stay within their own limits, also when the dimension with the
// shorter nominal duration needs the longer ramps: the nominal estimate
// picks the translation (1000 ms against 900 ms), but the orientation's
// ramps at 100 °/s² make its planned profile the longest, so it governs.
// Driven by the translation's shape it would turn at up to 490 °/s².
TEST(PathElementLine, EveryDimensionStaysWithinItsLimits)
{
    struct Case {
        const char* name;
        float oriAcc, oriJerk, velStart, velEnd;
        int nominal, governing;
    };
    const Case cases[] = {
        {"orientation needs the longer ramps", 100, 300, 0, 0, 0, 1},
        {"translation governs", 1000, 3000, 0, 0, 0, 0},
        {"first of a path", 100, 300, 0, 100, 0, 1},
        {"last of a path", 100, 300, 100, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElementLimits limits;
        limits.oriAcc = c.oriAcc;
        limits.oriAccInc = c.oriJerk;
        limits.jointAcc[6] = 200;
        limits.jointAccInc[6] = 600;
        const RobotState from = PoseState(0, 0, 0, 0, 0, 0, 0);
        const RobotState to = PoseState(100, 0, 0, 0, 0, 90, 30);
        Line line(from, to, 100, 0, 0, limits, c.velStart, c.velEnd);
        EXPECT_EQ(line.element.m_Longest, c.nominal);
        line.element.PrepareAcceleration();
        EXPECT_EQ(line.element.m_Longest, c.governing);
        std::vector<double> x, angle, e1;
        // At an end where the element stands still, 50 ms of standstill are sampled as well, so
        // that a jump in velocity or acceleration there shows up. At an end passed at 100 mm/s the
        // standing samples would themselves be such a jump.
        const int from_t = c.velStart == 0 ? -50 : 0;
        const int to_t = static_cast<int>(line.element.GetDuration()) + (c.velEnd == 0 ? 50 : 0);
        for (int t = from_t; t <= to_t; ++t) {
            RobotState out;
            line.element.GetPosition(static_cast<float>(t), out);
            // Before time 0 GetPosition answers with the end pose, so the standstill ahead of the
            // motion is taken from the start pose. Behind the end its answer already fits.
            if (t < 0)
                out = from;
            x.push_back(out.tcp.GetTranslation().x);
            // Turning from the start pose grows steadily from 0 to 90°, so the angle can be
            // checked like a distance.
            angle.push_back(RotationBetweenDeg(from.tcp, out.tcp));
            e1.push_back(out.targetJointPos[6]);
        }
        ExpectWithinLimits(x, {100, 1000, 3000, 2e-5}, "translation");
        ExpectWithinLimits(angle, {100, c.oriAcc, c.oriJerk, 2e-5}, "orientation");
        ExpectWithinLimits(e1, {100, 200, 600, 1e-5}, "E1");
    }
}

// Seeded random lines with random limits per dimension: sampled every
// millisecond, each dimension stays within its own limits whichever governs.
TEST(PathElementLine, RandomLinesStayWithinTheirLimits)
{
    // The fixed seed makes every run draw the same numbers, so a failure can be repeated.
    std::mt19937 rng(2211);
    const auto pick = [&](std::initializer_list<float> values) {
        // The upper bound of uniform_int_distribution is inclusive, hence size() - 1. The list
        // must not be empty.
        return *(values.begin() + std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng));
    };
    std::uniform_real_distribution<float> unit(-1, 1);
    for (int n = 0; n < 24; ++n) {
        ElementLimits limits;
        limits.cartAcc = pick({200, 1000, 5000});
        limits.cartAccInc = pick({600, 3000, 50000});
        limits.oriVel = pick({30, 100, 300});
        limits.oriAcc = pick({100, 1000});
        limits.oriAccInc = pick({300, 3000, 30000});
        limits.jointVel[6] = pick({20, 100, 500});
        limits.jointAcc[6] = pick({50, 1000});
        limits.jointAccInc[6] = pick({150, 3000, 20000});
        const float vel = pick({10, 100, 250});
        const RobotState from = PoseState(0, 0, 0, 0, 0, 0, 0);
        // x lies between 0 and 300, so the line does not run backwards in x; the other values take
        // both signs.
        const RobotState to = PoseState(150 * (unit(rng) + 1), 100 * unit(rng), 50 * unit(rng), 170 * unit(rng),
                                        80 * unit(rng), 170 * unit(rng), 80 * unit(rng));
        std::ostringstream input;
        input << "line " << n << " to (" << to.tcp.GetTranslation().ToString() << ", " << to.a << ", " << to.b << ", "
              << to.c << ", E1 " << to.targetJointPos[6] << ") at " << vel << " cart " << limits.cartAcc << "/"
              << limits.cartAccInc << " ori " << limits.oriVel << "/" << limits.oriAcc << "/" << limits.oriAccInc
              << " E1 " << limits.jointVel[6] << "/" << limits.jointAcc[6] << "/" << limits.jointAccInc[6];
        // The trace carries the drawn target and limits, enough to rebuild a failing line as a
        // test of its own.
        SCOPED_TRACE(input.str());
        Line line(from, to, vel, 0, 0, limits);
        line.element.PrepareAcceleration();
        const Vector3 a = from.tcp.GetTranslation();
        const Vector3 direction = line.element.m_Direction;
        std::vector<double> x, angle, e1;
        for (int t = -50; t <= static_cast<int>(line.element.GetDuration()) + 50; ++t) {
            RobotState out;
            line.element.GetPosition(static_cast<float>(t), out);
            if (t < 0)
                out = from;
            const Vector3 d = out.tcp.GetTranslation() - a;
            // Projecting onto the direction turns the path into one distance. The products are
            // formed in double so that they add no float rounding of their own to the samples.
            x.push_back(static_cast<double>(d.x) * direction.x + static_cast<double>(d.y) * direction.y +
                        static_cast<double>(d.z) * direction.z);
            angle.push_back(RotationBetweenDeg(from.tcp, out.tcp));
            // The sign makes the travel rise from 0 for a negative target too: on the way to -40,
            // a position of -10 counts as 10.
            e1.push_back(out.targetJointPos[6] * (to.targetJointPos[6] < 0 ? -1.0 : 1.0));
        }
        ExpectWithinLimits(x, {vel, limits.cartAcc, limits.cartAccInc, 1e-4}, "translation");
        ExpectWithinLimits(angle, {limits.oriVel, limits.oriAcc, limits.oriAccInc, 5e-5}, "orientation");
        ExpectWithinLimits(e1, {limits.jointVel[6], limits.jointAcc[6], limits.jointAccInc[6], 2e-5}, "E1");
    }
}

TEST(PathElementLine, ProfileErrorsNameTheDimension)
{
    struct Case {
        const char* name;
        int dimension;
        float vel, accScale;
        const char* thrown;
    };
    const Case cases[] = {
        {"acceleration 0 of E2", 3, 100, 1, "PathBasicCurveAcc: acceleration must be greater than 0"},
        {"acceleration scale 0", 0, 100, 0, "PathBasicCurveAcc: acceleration must be greater than 0"},
        {"velocity 0", 0, 0, 1, "PathBasicCurve: velocity must be greater than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElementLimits limits;
        // Applies to all three cases, and E2 moves in each of them. The last two still name
        // dimension 0, because the translation is planned first and its error ends the planning.
        limits.jointAcc[7] = 0;
        // Velocity 0 and acceleration scale 0 pass through Init and PrepareGeometry; the error
        // comes from PrepareAcceleration.
        Line line(PoseState(0, 0, 0), PoseState(50, 0, 0, 0, 0, 0, 0, 20), c.vel, 0, 0, limits, 0, 0, c.accScale);
        ErrorLines();
        ExpectThrowText([&] { line.element.PrepareAcceleration(); }, c.thrown);
        const std::vector<std::string> lines = ErrorLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(),
                  "PathElementLine: Exception while preparing acceleration element " + std::to_string(c.dimension) +
                      ": " + c.thrown);
    }
}

TEST(PathElementLine, ExternalAxisWithoutVelocityFailsInsteadOfMovingOnNaN)
{
    ElementLimits limits;
    limits.jointVel[8] = 0;
    Line line(PoseState(0, 0, 0), PoseState(50, 0, 0, 0, 0, 0, 0, 0, 5), 100, 0, 0, limits);
    // A travel of 5 at velocity 0 has no finite duration, so E3 is already picked by the estimate,
    // and planning then has to refuse it.
    EXPECT_EQ(line.element.m_Longest, 4);
    EXPECT_THROW(line.element.PrepareAcceleration(), std::invalid_argument);

    // Not moving, the same axis is no obstacle.
    Line still(PoseState(0, 0, 0), PoseState(50, 0, 0), 100, 0, 0, limits);
    // No travel at velocity 0 has to count as 0 ms; a plain division 0 / 0 would be NaN.
    EXPECT_EQ(still.element.m_Durations[4], 0.0f);
    still.element.PrepareAcceleration();
    EXPECT_EQ(still.element.m_Longest, 0);
}

TEST(PathElementLine, SamplingAllocatesNothing)
{
    Line line(PoseState(0, 0, 0, 0, 0, 0), PoseState(300, 200, 100, 45, 10, 20, 50, 60, 70));
    line.element.PrepareAcceleration();
    RobotState out;
    // Created after the line, the planning and the output state, so that just the sampling is
    // counted. The loop holds no assertions, since these could allocate themselves, and it runs
    // through the times before, within and behind the element.
    AllocationCounter counter;
    for (float t = -10; t < line.element.GetDuration() + 10; t += 1)
        line.element.GetPosition(t, out);
    EXPECT_EQ(counter.Count(), 0u);
}

} // namespace
