// The PointSequence (a CSV file of points, each approached from DeltaZ
// above and left again) on every kinematic family of the rig
// (PathFileFamilyRig.h): into the end of a joint's range it brakes to rest
// before it, it comes to rest at each corner within every joint's limits
// and within a factor of the least time, and a pause on a leg goes on from
// rest to its end.
#include "PathFileFamilyRig.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

class RobotPointSequenceFamilyTest : public PathFileFamilyRig {};

// The same for a PointSequence, which moves by a profile of its own: a
// joint's range end on the way to a point, between two points, and on the
// way to the approach DeltaZ above a point. The sequence used to run into
// the end at speed: the stop took the joint up to 0.65 degrees (0.76 mm on
// the gantry) beyond it, on every family. At half and at all of the
// robot's linear acceleration.
TEST_P(RobotPointSequenceFamilyTest, APointSequenceIntoAJointsRangeEndBrakesToRestBeforeItAndStopsWithTheLimitError)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(400.0, Limits().cartVel);
    const NarrowedRange range = NarrowRangeAlongX(40);
    ASSERT_FALSE(HasFatalFailure());
    const SetPointLimits limits = Limits();

    const struct {
        const char* name;
        std::vector<double> points; // mm along x from home
        double deltaZ;
    } cases[] = {{"on the way to the point", {80}, 0},
                 {"between two points", {20, 80}, 0},
                 {"on the way to above the point", {80}, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + range.name);
        std::vector<std::array<double, 3>> points;
        for (const double x : c.points)
            points.push_back({x, 0, 0});
        WritePoints(points);
        char element[256];
        for (const double acc : kSequenceAccelerations) {
            SCOPED_TRACE("acc " + std::to_string(acc));
            std::snprintf(element, sizeof element,
                          "<PointSequence Nr=\"2\" File=\"oval.csv\" VelMMS=\"%g\" acc=\"%g\" OffsetX=\"0\" "
                          "OffsetY=\"0\" OffsetZ=\"0\" Frame=\"base\" DeltaZ=\"%g\"/>\n",
                          vel, acc, c.deltaZ);
            ExpectRestBeforeTheRangeEnd(RunProgram("sequence.xml", Joint(HomeJoints(), 1, 100, 100, 0) + element, 100,
                                                   20000),
                                        range, limits);
        }
    }
}

// A PointSequence over a few points of a square, down from the approach
// DeltaZ above each and up again, at the robot's full linear acceleration
// and at half of it: every set-point within the joints' limits, the monitor
// quiet, the program at its end. The profile used to count the way on past
// the corner above a point, so the tool turned there at full speed (at half
// the acceleration 15.5 times a joint's acceleration on the six-axis arm,
// 56 on the SCARA, 23 on the gantry). Its profile kept the TCP's
// acceleration only: on the straights between the corners the SCARAs' A1
// went to 1.25 to 1.34 times its acceleration at half the linear
// acceleration, the gantry's A3 and the linear delta's A1 to 1.33 and 1.2
// times at all of it. The time is held against the least time the path
// allows.
TEST_P(RobotPointSequenceFamilyTest, APointSequenceComesToRestAtEachCornerAboveAPointWithinEveryJointsLimits)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(400.0, Limits().cartVel);
    WritePoints({{0, 0, 0}, {30, 0, 0}, {30, 30, 0}, {0, 30, 0}});
    for (const double acc : kSequenceAccelerations) {
        SCOPED_TRACE("acc " + std::to_string(acc));
        char element[256];
        std::snprintf(element, sizeof element,
                      "<PointSequence Nr=\"2\" File=\"oval.csv\" VelMMS=\"%g\" acc=\"%g\" OffsetX=\"0\" "
                      "OffsetY=\"0\" OffsetZ=\"0\" Frame=\"base\" DeltaZ=\"20\"/>\n",
                      vel, acc);
        const ProgramRun run = RunProgram("corners.xml", Joint(HomeJoints(), 1, 100, 100, 0) + element, 100, 20000);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
        const SetPointVerdict joints = Judge(run.points, Limits());
        EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
        EXPECT_EQ(run.monitorActions, 0u);
        const SequenceTiming timing = TimeSequence(run, vel, acc);
        EXPECT_LE(timing.seconds, kSequenceTimeBound * timing.least)
            << "least " << timing.least << " s; " << Figures(joints);
    }
}

// A PointSequence paused on a leg at speed, a tenth of a second after it
// began moving, and continued while the arm still brakes (0, 1 or 3 cycles
// later) or once it stands: the arm brakes within the limits, and the
// sequence goes on from where the brake left the tool, from rest, to its
// end; the same for a stop and a fresh start. It used to
// go on from rest at the speed it had before the pause (1.7 to 9 times a
// joint's acceleration on every family), and then with the joints'
// response of the leg it had left (the linear delta's A1 1.2 times).
TEST_P(RobotPointSequenceFamilyTest, APointSequencePausedOnALegGoesOnFromRestToItsEnd)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(400.0, Limits().cartVel);
    WritePoints({{0, 0, 0}, {40, 0, 0}, {40, 30, 0}});
    char element[256];
    std::snprintf(element, sizeof element,
                  "<PointSequence Nr=\"2\" File=\"oval.csv\" VelMMS=\"%g\" acc=\"100\" OffsetX=\"0\" "
                  "OffsetY=\"0\" OffsetZ=\"0\" Frame=\"base\" DeltaZ=\"10\"/>\n",
                  vel);
    constexpr int untilStanding = -1;
    for (const int wait : {0, 1, 3, untilStanding})
        for (const bool pause : {true, false}) {
            SCOPED_TRACE(
                std::string(pause ? "pause" : "stop") + ", continued " +
                (wait == untilStanding ? std::string("once the arm stands") : std::to_string(wait) + " cycles later"));
            Load(robot->GetIPO(), "paused.xml", Joint(HomeJoints(), 1, 100, 100, 0) + element);
            ASSERT_FALSE(HasFatalFailure());
            robot->SetOverride(100);
            m_Events.Take();
            Record();
            const std::uint64_t actionsBefore = robot->GetSetPointMonitorActions();
            robot->StartProgram();
            for (int c = 0; c < 5000 && Published().programCommandIndex != 1; ++c)
                Step();
            // Into the leg from above the first point to above the second.
            for (int c = 0; c < 5000 && !(Published().programCommandIndex == 1 && Published().cartesianVelocity > 50);
                 ++c)
                Step();
            Step(25);
            ASSERT_GT(Published().cartesianVelocity, 20) << "the tool does not move";
            if (pause)
                robot->PauseProgram(IPO::USER);
            else
                robot->StopProgram(IPO::USER);
            if (wait == untilStanding) {
                for (int c = 0; c < 2000 && !robot->IsStanding(); ++c)
                    Step();
                ASSERT_TRUE(robot->IsStanding());
            } else {
                Step(wait);
            }
            robot->StartProgram();
            bool ended = false;
            for (int c = 0; c < 20000 && !ended; ++c) {
                Step();
                for (const RobotEvent& e : m_Events.Take())
                    ended = ended || e.event == Zorvan::EXECEND || e.event == Zorvan::EXECERROR;
            }
            EXPECT_TRUE(ended) << "the sequence did not end";
            Step(25);
            const SetPointVerdict joints = Judge(sim->setPoints, Limits());
            EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
            EXPECT_EQ(robot->GetSetPointMonitorActions() - actionsBefore, 0u);
        }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotPointSequenceFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
