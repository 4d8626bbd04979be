#pragma once
// The rig of the Path command's and the PointSequence's family tests
// (RobotPathFileFamilyTest, RobotPathFileStopFamilyTest,
// RobotPointSequenceFamilyTest): paths of points written as a CSV file
// from the home TCP, their timing against the least time, the set-points
// judged against the robot's own limits, a joint's range narrowed to where
// a way takes it, and turns of the tool in place.

#include "KinematicFamilyRig.h"

#include "programs/commands/CommandPathSupport.h"

#include "support/PathLeastTime.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZorvanTest {

class PathFileFamilyRig : public KinematicFamilyRig, public testing::WithParamInterface<KinematicFamily> {
protected:
    // The PointSequence's acc attributes its runs are judged at (percent of
    // the robot's linear acceleration).
    static constexpr double kSequenceAccelerations[] = {50, 100};
    // The Path command refuses a robot that cannot move along both x and y
    // (the two-rail delta): nothing to judge there.
    bool RefusesPaths() const
    {
        return !Published().cartesianAxisAvailable[0] || !Published().cartesianAxisAvailable[1];
    }
    static constexpr const char* kRefused = "the robot cannot move along x and y: the Path command refuses it";

    // A PointSequence's time (from its first step to its last) and the
    // least time its path allows within each joint's velocity and
    // acceleration and the TCP's speed vel and acceleration (acc percent
    // of AccLin; the profile keeps no jerk), from rest to rest at each
    // corner.
    struct SequenceTiming {
        double seconds = 0;
        double least = 0;
    };
    SequenceTiming TimeSequence(const ProgramRun& run, double vel, double acc) const
    {
        SequenceTiming timing;
        std::size_t first = 0, last = 0;
        for (std::size_t i = 1; i < run.points.size(); ++i)
            if (run.command[i] == 1 && run.points[i] != run.points[i - 1]) {
                first = first == 0 ? i : first;
                last = i;
            }
        if (last <= first)
            return timing;
        const SetPointLimits limits = Limits();
        timing.seconds = static_cast<double>(last - first + 1) * limits.cycleSeconds;
        LeastTimeLimits least;
        least.joints = limits.joints;
        least.vel = limits.vel;
        least.acc = limits.acc;
        least.tcpVel = vel;
        least.tcpAcc = limits.cartAcc * acc / 100.0;
        least.jerkOnStraights = false;
        const std::vector<SetPoint> path(run.points.begin() + static_cast<std::ptrdiff_t>(first - 1),
                                         run.points.begin() + static_cast<std::ptrdiff_t>(last + 1));
        timing.least = LeastPathSeconds(path, TcpOf(path), least);
        return timing;
    }
    // Timed against the whole path, whose reference passes the sharp
    // corners at some speed (its grid is coarser than the steps near a
    // corner): 1.17 to 1.35 times it on the legs of 20 and 30 mm of the
    // corner test, where the profile braked two cycles early, crept onto
    // each corner and stood a cycle at each point (1.26 to 1.55 times),
    // or kept half of each joint's acceleration (up to 1.9 times). The
    // path-time table times the same legs from rest to rest
    // (RobotPathTimeFamilyTest, sequence_*).
    static constexpr double kSequenceTimeBound = 1.45;

    // An oval from the home TCP: two half circles of radius mm joined by
    // straights, points spacing mm apart along it (the last one home).
    std::vector<std::array<double, 3>> Oval(double radius, double straight, double spacing) const
    {
        const double arc = M_PI * radius;
        const double length = 2 * (arc + straight);
        const auto at = [&](double s) -> std::array<double, 3> {
            if (s < straight)
                return {s, 0, 0};
            s -= straight;
            if (s < arc) {
                const double a = s / radius;
                return {straight + radius * std::sin(a), radius - radius * std::cos(a), 0};
            }
            s -= arc;
            if (s < straight)
                return {straight - s, 2 * radius, 0};
            const double a = (s - straight) / radius;
            return {-radius * std::sin(a), radius + radius * std::cos(a), 0};
        };
        std::vector<std::array<double, 3>> points;
        const int count = static_cast<int>(std::lround(length / spacing));
        for (int i = 0; i <= count; ++i)
            points.push_back(at(std::min(length, i * spacing)));
        return points;
    }

    // Points spacing mm apart from the home TCP along x, length mm.
    static std::vector<std::array<double, 3>> Straight(double length, double spacing)
    {
        std::vector<std::array<double, 3>> points;
        const int count = static_cast<int>(std::lround(length / spacing));
        for (int i = 0; i <= count; ++i)
            points.push_back({std::min(length, i * spacing), 0, 0});
        return points;
    }

    // The points moved by x mm along x.
    static std::vector<std::array<double, 3>> From(double x, std::vector<std::array<double, 3>> points)
    {
        for (std::array<double, 3>& p : points)
            p[0] += x;
        return points;
    }

    // Writes the points (offsets from the home TCP, taken InPlane) as the
    // CSV file oval.csv, with the orientation columns A, B, C (degrees) of
    // point i where orientation gives them.
    void WritePoints(const std::vector<std::array<double, 3>>& offsets,
                     const std::function<std::array<double, 3>(std::size_t)>& orientation = {})
    {
        const DataTypes::Vector3 home = HomeTcp();
        std::string csv;
        char line[160];
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const std::array<double, 3> o = InPlane(offsets[i]);
            std::snprintf(line, sizeof line, "%.4f;%.4f;%.4f", home.x + o[0], home.y + o[1], home.z + o[2]);
            csv += line;
            if (orientation) {
                const std::array<double, 3> abc = orientation(i);
                std::snprintf(line, sizeof line, ";%.4f;%.4f;%.4f", abc[0], abc[1], abc[2]);
                csv += line;
            }
            csv += "\n";
        }
        m_Root.WriteFile("Data/Programs/oval.csv", csv);
    }
    // The points written, the Path element over them (command 2 after the
    // joint move home) with the further attributes given.
    std::string PathOver(const std::vector<std::array<double, 3>>& offsets, double vel,
                         const std::function<std::array<double, 3>(std::size_t)>& orientation = {},
                         const std::string& attributes = "")
    {
        WritePoints(offsets, orientation);
        char element[256];
        std::snprintf(element, sizeof element, "<Path Nr=\"2\" File=\"oval.csv\" VelMMS=\"%g\" %s/>\n", vel,
                      attributes.c_str());
        return Joint(HomeJoints(), 1, 100, 100, 0) + element;
    }

    struct PathFigures {
        int moving = 0; // cycles from the first step of the path to its last
        int standing = 0; // cycles without a step among them
    };
    // The Path's cycles (command 1 from 0) of run.
    static PathFigures PathCycles(const ProgramRun& run)
    {
        PathFigures figures;
        int first = -1, last = -1;
        for (std::size_t i = 1; i < run.points.size(); ++i)
            if (run.command[i] == 1 && run.points[i] != run.points[i - 1]) {
                first = first < 0 ? static_cast<int>(i) : first;
                last = static_cast<int>(i);
            }
        for (int i = first; i >= 0 && i <= last; ++i) {
            ++figures.moving;
            if (run.points[static_cast<std::size_t>(i)] == run.points[static_cast<std::size_t>(i) - 1])
                ++figures.standing;
        }
        return figures;
    }

    // Every set-point within the joints' limits, the TCP within AccLin on
    // the Path's cycles.
    void ExpectWithinLimits(const ProgramRun& run)
    {
        const SetPointLimits limits = Limits();
        const SetPointVerdict joints = Judge(run.points, limits);
        EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
        const TcpVerdict tcp = JudgeTcp(TcpOf(run.points), limits, 1.0, 1.0, During(run, {1}));
        EXPECT_EQ(tcp.violations, std::vector<std::string>{}) << "TCP at " << tcp.worstAcc << " of its acceleration";
        EXPECT_EQ(run.monitorActions, 0u);
    }

    // A joint's range narrowed to end where a way from home (the poses of
    // its TCP, home first) takes the joint that moves fastest along it,
    // relative to the joint's velocity; the range as it was in before.
    struct NarrowedRange {
        std::size_t joint = 0;
        double from = 0, to = 0; // the joint at home and at the end
        std::string error; // the start of the kinematic's error text
        std::string name;
        Zorvan::Kinematic::JointLimits before{};
    };
    NarrowedRange NarrowRangeAlong(const std::vector<DataTypes::Matrix44>& poses)
    {
        NarrowedRange range;
        robot->CloneKinematic()->GetMinMaxValues(range.before);
        std::vector<Zorvan::Kinematic::JointArray> along;
        {
            const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
            Zorvan::Kinematic::JointArray joints = m_Home.targetJointPos;
            kinematic->SetJoints(joints, false);
            for (const DataTypes::Matrix44& pose : poses) {
                kinematic->SetPosition(pose, joints);
                kinematic->GetJoints(joints);
                along.push_back(joints);
            }
        }
        const SetPointLimits limits = Limits();
        double fastest = 0;
        for (std::size_t j = 0; j < limits.joints; ++j) {
            const double rate = std::fabs(along.back()[j] - along.front()[j]) / limits.vel[j];
            if (rate > fastest) {
                fastest = rate;
                range.joint = j;
            }
        }
        range.from = along.front()[range.joint];
        range.to = along.back()[range.joint];
        const bool up = range.to > range.from;
        Zorvan::Kinematic::JointLimits minMax = range.before;
        minMax[range.joint][up ? 1 : 0] = static_cast<float>(range.to);
        EXPECT_TRUE(robot->SetMinMaxValues(minMax));
        const std::string axis = "A" + std::to_string(range.joint + 1);
        range.error = std::string(up ? "Joint limit max reached in " : "Joint limit min reached in ") + axis + " (";
        range.name = axis + (up ? " up to " : " down to ") + std::to_string(range.to);
        return range;
    }
    // Along the straight along x from home, end mm out.
    NarrowedRange NarrowRangeAlongX(double end)
    {
        std::vector<DataTypes::Matrix44> poses;
        for (const std::array<double, 3>& offset : Straight(end, 1.0))
            poses.push_back(HomePose(offset, 0));
        return NarrowRangeAlong(poses);
    }
    // Along a turn of the tool in place at home, by degrees about TurnAxis.
    NarrowedRange NarrowRangeAlongTurn(double degrees)
    {
        std::vector<DataTypes::Matrix44> poses;
        for (int d = 0; d <= static_cast<int>(std::ceil(degrees)); ++d)
            poses.push_back(HomePose({0, 0, 0}, std::min<double>(d, degrees)));
        return NarrowRangeAlong(poses);
    }
    // The axis the tool turns about: the base's z, or its y on a robot that
    // moves in its x-z plane.
    DataTypes::Vector3 TurnAxis() const
    {
        return m_Family.planeXZ ? DataTypes::Vector3{0, 1, 0} : DataTypes::Vector3{0, 0, 1};
    }
    // The home pose moved by offset (taken InPlane) and its tool turned by
    // degrees about TurnAxis.
    DataTypes::Matrix44 HomePose(const std::array<double, 3>& offset, double degrees) const
    {
        DataTypes::Matrix44 pose = m_Home.tcp;
        if (degrees != 0)
            pose.RotateAxisAngle(TurnAxis(), static_cast<float>(degrees));
        const std::array<double, 3> o = InPlane(offset);
        const DataTypes::Vector3 p = HomeTcp();
        pose.SetTranslation(static_cast<float>(p.x + o[0]), static_cast<float>(p.y + o[1]),
                            static_cast<float>(p.z + o[2]));
        return pose;
    }
    // Paths whose tool turns in place by kInPlaceTurn degrees from home's
    // orientation: between two points at the same position, and to a first
    // point at the arm's position; each goes on 20 mm along x.
    static constexpr double kInPlaceTurn = 60;
    struct InPlaceTurn {
        const char* name;
        std::vector<std::array<double, 3>> points;
        std::size_t turnedFrom; // the first point turned, the rest keep home's
    };
    static std::vector<InPlaceTurn> InPlaceTurns()
    {
        return {{"turning in place between two points at the same position", {{0, 0, 0}, {0, 0, 0}, {20, 0, 0}}, 1},
                {"turning in place to a first point at the arm's position", {{0, 0, 0}, {20, 0, 0}}, 0}};
    }
    // The orientation columns (A, B, C) of the home tool turned by degrees.
    std::array<double, 3> TurnedABC(double degrees) const
    {
        DataTypes::RobotState turned = m_Home;
        turned.tcp.RotateAxisAngle(TurnAxis(), static_cast<float>(degrees));
        turned.UpdateABC();
        return {turned.a, turned.b, turned.c};
    }
    // The tool can turn about TurnAxis: a turn of 10 degrees moves a joint
    // (a robot without a tool axis keeps its joints and ignores the turn).
    bool TurnsItsTool() const
    {
        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
        Zorvan::Kinematic::JointArray joints = m_Home.targetJointPos;
        const Zorvan::Kinematic::JointArray home = joints;
        try {
            kinematic->SetJoints(joints, false);
            kinematic->SetPosition(HomePose({0, 0, 0}, 10), joints);
            kinematic->GetJoints(joints);
        } catch (const std::exception&) {
            return false;
        }
        for (std::size_t j = 0; j < joints.size(); ++j)
            if (std::fabs(joints[j] - home[j]) > 1.0f)
                return true;
        return false;
    }

    // The family of the test's parameter, skipped where no turn of the tool
    // can run (the Path command refuses the robot, or it has no tool axis).
    void BuildTurningFamily()
    {
        BuildFamily(GetParam());
        ASSERT_FALSE(HasFatalFailure());
        if (RefusesPaths())
            GTEST_SKIP() << kRefused;
        if (!TurnsItsTool())
            GTEST_SKIP() << "the robot cannot turn its tool: the turn is no motion";
    }

    // Continues the paused program and steps until its end event (and 25
    // cycles on): the set-points recorded since Record() and the monitor's
    // actions since actionsBefore.
    ProgramRun ContinueToTheEnd(std::uint64_t actionsBefore)
    {
        robot->StartProgram();
        ProgramRun run;
        for (int c = 0; c < 20000 && !run.ended; ++c) {
            Step();
            for (const RobotEvent& e : m_Events.Take())
                if (!run.ended && (e.event == Zorvan::EXECEND || e.event == Zorvan::EXECERROR)) {
                    run.ended = true;
                    run.end = e;
                }
        }
        Step(25);
        run.points = sim->setPoints;
        run.monitorActions = robot->GetSetPointMonitorActions() - actionsBefore;
        return run;
    }

    // The run ended with the joint-limit error, at rest just before the end
    // of the range (not short of it), every set-point within the limits
    // and the monitor quiet.
    void ExpectRestBeforeTheRangeEnd(const ProgramRun& run, const NarrowedRange& range, const SetPointLimits& limits)
    {
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.end.event, Zorvan::EXECERROR);
        EXPECT_THAT(run.end.text, testing::HasSubstr(range.error));
        const SetPointVerdict joints = Judge(run.points, limits);
        EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
        EXPECT_EQ(run.monitorActions, 0u);
        ASSERT_FALSE(run.points.empty());
        const double shortBy = std::fabs(range.to - run.points.back()[range.joint]);
        EXPECT_LT(shortBy, 0.03 * std::fabs(range.to - range.from))
            << "came to rest at " << run.points.back()[range.joint];
    }
};

} // namespace ZorvanTest
