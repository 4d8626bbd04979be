#pragma once
// The rig for whole programs and motion sources on every kinematic family:
// a robot master built by the real Init from a robot file of the test data
// (a SCARA with and one without tool axis, a rotary delta, a five- and a
// four-axis arm, a Cartesian gantry, the six-axis arm, a three-axis arm that
// moves in its x-z plane only, a linear delta and a two-rail delta that
// moves in its x-z plane only, a six-axis arm with a numeric inverse), on
// the recording simulated protocol
// with the fake clock and hand-driven ticks, enabled; every set-point handed
// to SetJoints recorded; the limits read from the loaded kinematic; programs
// written as offsets from the home TCP and run to their end event within a
// ceiling of cycles; the set-points judged by SetPointJudge.h.
//
// The set-point monitor of the robot master (robot/SetPointMonitor.h) judges
// the same set-points as they leave for the drives: every run records how
// often it acted (ProgramRun::monitorActions, from
// RobotMaster::GetSetPointMonitorActions), and every test of the fixture
// fails in its TearDown when it acted at all (RobotTest::ExpectMonitorQuiet,
// reading SetPointMonitor::ProcessActions). A test reads the count with
// MonitorActions().

#include "KinematicFamilies.h"
#include "RobotMotionSafetyTestSupport.h"
#include "SetPointJudge.h"

#include "programs/InterpreterEvent.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ZorvanTest {

inline void PrintTo(const KinematicFamily& family, std::ostream* out) { *out << family.name; }

inline std::string FamilyName(const testing::TestParamInfo<KinematicFamily>& info) { return info.param.name; }

// One program run: every set-point handed to the drives from the start to
// the end event (and, after it, until the set-point stands), and the
// program command each belongs to.
struct ProgramRun {
    std::vector<SetPoint> points;
    // The command index the robot published on the cycle that handed
    // points[i] over (-1 where none).
    std::vector<int> command;
    std::vector<RobotEvent> events; // every interpreter event of the run
    bool ended = false; // EXECEND or EXECERROR came within the ceiling
    RobotEvent end{}; // that event
    int cycles = 0;
    // How often the set-point monitor kept a step from the drives during
    // the run: 0 unless a motion source broke a limit.
    std::uint64_t monitorActions = 0;
};

class KinematicFamilyRig : public RobotMotionSafetyTest {
protected:
    // The robot of family's file (extra appended), built and enabled as
    // BuildArm builds the six-axis arm, standing at its home joints. A
    // look-ahead above 0 replaces the robot file's (a program of many
    // blended moves is planned as one path).
    void BuildFamily(const KinematicFamily& family, const std::string& extra = "", int lookAhead = 0)
    {
        m_Family = family;
        const auto withLookAhead = [lookAhead](std::string& text) {
            if (lookAhead > 0)
                text = std::regex_replace(text, std::regex("LookAhead=\"[0-9]+\""),
                                          "LookAhead=\"" + std::to_string(lookAhead) + "\"");
        };
        std::string more = std::string(family.extra) + extra;
        withLookAhead(more);
        BuildRobot(family.file, family.home, more, true, withLookAhead);
    }

    // The limits that hold now, from the live kinematic: each robot joint's
    // range (none where the robot file gives none), velocity and
    // acceleration, the TCP's velocity and acceleration, the cycle.
    SetPointLimits Limits() const
    {
        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
        Zorvan::Kinematic::JointLimits range{};
        kinematic->GetMinMaxValues(range);
        const DataTypes::MotionLimits motion = robot->GetMotionLimits();
        SetPointLimits limits;
        limits.joints = static_cast<std::size_t>(std::clamp(kinematic->m_NumRobotJoints, 0, 6));
        for (std::size_t j = 0; j < 9; ++j) {
            // A pair of zeros is no limit (as the kinematic's checks read it).
            const bool none = std::fabs(range[j][0]) <= 0.001f && std::fabs(range[j][1]) <= 0.001f;
            limits.min[j] = none ? -std::numeric_limits<double>::infinity() : range[j][0];
            limits.max[j] = none ? std::numeric_limits<double>::infinity() : range[j][1];
            limits.vel[j] = motion.jointVel[j];
            limits.acc[j] = motion.jointAcc[j];
        }
        limits.cartVel = motion.cartVel;
        limits.cartAcc = motion.cartAcc;
        limits.oriAcc = motion.oriAcc;
        limits.cycleSeconds = kinematic->m_CycleTimeMs / 1000.0;
        return limits;
    }

    // ---- Poses and program text ------------------------------------------

    // The TCP where the robot stood when it was built (base frame, mm).
    DataTypes::Vector3 HomeTcp() const { return m_Home.tcp.GetTranslation(); }
    // The family's home joints as a joint move takes them.
    std::array<double, 6> HomeJoints() const
    {
        std::array<double, 6> joints{};
        std::copy_n(m_Family.home.begin(), 6, joints.begin());
        return joints;
    }
    // An offset from the home TCP (mm) as the family can move: on a robot
    // that moves in its x-z plane only, y is added to z.
    std::array<double, 3> InPlane(const std::array<double, 3>& offset) const
    {
        if (!m_Family.planeXZ)
            return offset;
        return {offset[0], 0.0, offset[2] + offset[1]};
    }
    // A linear element at an offset from the home TCP (taken InPlane), home
    // orientation.
    std::string Linear(float dx, float dy, float dz, float vel = 100, float smooth = 50, int nr = 1,
                       float acc = 100) const
    {
        const std::array<double, 3> o = InPlane({dx, dy, dz});
        return RobotProgramTest::Linear(static_cast<float>(o[0]), static_cast<float>(o[1]), static_cast<float>(o[2]),
                                        vel, smooth, nr, acc);
    }
    // A circular element through the helper point to the end point, both
    // offsets (mm) from the home TCP (taken InPlane), home orientation;
    // angle 0 ends at the end point, another angle (degrees) runs that far
    // round the circle.
    std::string Circular(std::array<double, 3> helper, std::array<double, 3> to, float vel = 100, float smooth = 0,
                         int nr = 1, float angle = 0, float acc = 100) const
    {
        helper = InPlane(helper);
        to = InPlane(to);
        const DataTypes::Vector3 p = HomeTcp();
        char text[768];
        std::snprintf(text, sizeof text,
                      "<Circular Nr=\"%d\" p1x=\"%.4f\" p1y=\"%.4f\" p1z=\"%.4f\" p2x=\"%.4f\" p2y=\"%.4f\" "
                      "p2z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" e2=\"0\" e3=\"0\" vel=\"%g\" "
                      "acc=\"%g\" smooth=\"%g\" useAngle=\"%s\" angle=\"%g\" AbortCondition=\"false\" "
                      "UserFrame=\"#base\" Source=\"numerical\"/>\n",
                      nr, p.x + helper[0], p.y + helper[1], p.z + helper[2], p.x + to[0], p.y + to[1], p.z + to[2],
                      double(m_Home.a), double(m_Home.b), double(m_Home.c), double(vel), double(acc), double(smooth),
                      angle != 0 ? "true" : "false", double(angle));
        return text;
    }

    // ---- Running a program -------------------------------------------------

    // Loads elements (program text as Linear, Circular and Joint give it)
    // as name into the motion interpreter, sets the override and runs the
    // program from its start to its end event, one cycle after the other,
    // at most maxCycles; after the end it runs on until the set-point has
    // stood still for a tenth of a second, so that a stop after the end is
    // judged too. With startAt (a command index, from 0) the program is
    // positioned there first, as CMD StartAt does, and started from there.
    ProgramRun RunProgram(const std::string& name, const std::string& elements, float override = 100,
                          int maxCycles = 20000, int startAt = -1)
    {
        ProgramRun run;
        Load(robot->GetIPO(), name, elements);
        if (HasFatalFailure())
            return run;
        robot->SetOverride(override);
        if (startAt >= 0 && robot->GetIPO().StartAtInternal(0, startAt) != 1) {
            ADD_FAILURE() << "the program cannot be positioned at command " << startAt;
            return run;
        }
        m_Events.Take();
        Record();
        const std::uint64_t actionsBefore = robot->GetSetPointMonitorActions();
        robot->StartProgram();
        int still = 0;
        while (run.cycles < maxCycles && still < 25) {
            Step();
            ++run.cycles;
            const int command = Published().programCommandIndex;
            run.command.resize(sim->setPoints.size(), command);
            for (const RobotEvent& e : m_Events.Take()) {
                run.events.push_back(e);
                if (!run.ended && (e.event == Zorvan::EXECEND || e.event == Zorvan::EXECERROR)) {
                    run.ended = true;
                    run.end = e;
                }
            }
            const std::vector<SetPoint>& points = sim->setPoints;
            const bool stands = points.size() >= 2 && points.back() == points[points.size() - 2];
            still = run.ended && stands ? still + 1 : 0;
        }
        run.points = sim->setPoints;
        run.monitorActions = robot->GetSetPointMonitorActions() - actionsBefore;
        return run;
    }

    // ---- Judging -------------------------------------------------------------

    // The TCP of each set-point by the kinematic's forward kinematics (the
    // tool of now); not a number where the kinematic refuses the joints.
    std::vector<TcpPoint> TcpOf(const std::vector<SetPoint>& points) const
    {
        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
        std::vector<TcpPoint> tcp;
        tcp.reserve(points.size());
        for (const SetPoint& joints : points) {
            try {
                kinematic->SetJoints(joints, false);
                DataTypes::RobotState state;
                kinematic->GetPosition(state);
                const DataTypes::Vector3 t = state.tcp.GetTranslation();
                tcp.push_back({t.x, t.y, t.z});
            } catch (const std::exception&) {
                const double nan = std::numeric_limits<double>::quiet_NaN();
                tcp.push_back({nan, nan, nan});
            }
        }
        return tcp;
    }
    // The tool's orientation of each set-point the same way; not a number
    // where the kinematic refuses the joints.
    std::vector<Rotation> RotationsOf(const std::vector<SetPoint>& points) const
    {
        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
        std::vector<Rotation> rotations;
        rotations.reserve(points.size());
        for (const SetPoint& joints : points) {
            Rotation r;
            try {
                kinematic->SetJoints(joints, false);
                DataTypes::RobotState state;
                kinematic->GetPosition(state);
                for (int row = 0; row < 3; ++row)
                    for (int col = 0; col < 3; ++col)
                        r[static_cast<std::size_t>(3 * row + col)] = state.tcp(row, col);
            } catch (const std::exception&) {
                r.fill(std::numeric_limits<double>::quiet_NaN());
            }
            rotations.push_back(r);
        }
        return rotations;
    }
    // Which set-points of run belong to one of commands (program command
    // indices, from 0): the mask JudgeTcp takes to judge only the
    // Cartesian commands.
    static std::vector<bool> During(const ProgramRun& run, const std::vector<int>& commands)
    {
        std::vector<bool> in(run.command.size(), false);
        for (std::size_t i = 0; i < run.command.size(); ++i)
            in[i] = std::find(commands.begin(), commands.end(), run.command[i]) != commands.end();
        return in;
    }
    // The judge's figures as text, for a failure message or a report:
    // each joint's worst velocity and acceleration as a share of its limit.
    std::string Figures(const SetPointVerdict& verdict) const
    {
        std::string text;
        char item[96];
        for (std::size_t j = 0; j < Limits().joints; ++j) {
            std::snprintf(item, sizeof item, "A%zu %.2f/%.2f ", j + 1, verdict.worstVel[j], verdict.worstAcc[j]);
            text += item;
        }
        return text + "(velocity/acceleration shares)";
    }

    KinematicFamily m_Family{};
};

} // namespace ZorvanTest
