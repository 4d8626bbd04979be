#pragma once
// The fixture of the tests at the edges between motion sources
// (RobotMotionEdgeTest.cpp on the six-axis arm, RobotMotionFamiliesTest.cpp
// on the rig's SCARA and rotary delta): cycles run with every set-point
// recorded, the worst kinematic state and the TCP path kept, jogs, a
// streaming client, squares of blended lines and the distance of a path
// from another.

#include "KinematicFamilyRig.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace ZorvanTest {

using Points = std::vector<std::array<float, 9>>;

// How the runs of file among events ended: each EXECEND's text, each
// EXECERROR's as "EXECERROR " and its text.
inline std::vector<std::string> EndsOf(const std::vector<RobotEvent>& events, const std::string& file)
{
    std::vector<std::string> ends;
    for (const RobotEvent& e : events) {
        if (e.file == file && e.event == Zorvan::EXECEND)
            ends.push_back(e.text);
        else if (e.file == file && e.event == Zorvan::EXECERROR)
            ends.push_back("EXECERROR " + e.text);
    }
    return ends;
}

class RobotMotionEdgeFixture : public KinematicFamilyRig {
protected:
    void TearDown() override
    {
        if (robot)
            robot->StopPositionInterface();
        KinematicFamilyRig::TearDown();
    }
    // Cycles with these jog values sent before each.
    void Jog(const std::array<float, 9>& values, int cycles)
    {
        for (int c = 0; c < cycles; ++c) {
            robot->SetJogValues(values);
            Run();
        }
    }
    void Run(int count = 1)
    {
        for (int c = 0; c < count; ++c) {
            Step();
            const DataTypes::RobotState state = Published();
            worst = std::max(worst, state.kinematicState);
            tcp.push_back(state.tcp.GetTranslation());
        }
    }
    // The home joints with A1 moved by a1.
    std::array<float, 9> HomeWithA1(double a1) const
    {
        std::array<float, 9> joints{};
        for (std::size_t j = 0; j < joints.size(); ++j)
            joints[j] = static_cast<float>(m_Family.home[j]);
        joints[0] = static_cast<float>(m_Family.home[0] + a1);
        return joints;
    }
    // A1 moved in the last cycle, faster than a twentieth of its velocity.
    bool A1AtSpeed() const
    {
        const Points points = SetPoints();
        return points.size() >= 2 &&
            std::fabs(points.back()[0] - points[points.size() - 2][0]) > 0.05 * Limits().vel[0] * Limits().cycleSeconds;
    }
    // Cycles until nothing runs and the set-point has stood for twenty
    // cycles (at most 5000).
    void RunToRest()
    {
        for (int c = 0; c < 5000; ++c) {
            Run();
            const Points points = SetPoints();
            if (!robot->GetIPO().IsReplayRunning() && !robot->GetMoveToIPO().IsReplayRunning() && robot->IsStanding() &&
                points.size() > 20 && points.back() == points[points.size() - 20])
                return;
        }
        ADD_FAILURE() << "the arm did not come to rest";
    }
    // The position interface on a free port with the test's clock, and a
    // client connected to it.
    std::unique_ptr<StreamClient> StartStream()
    {
        Zorvan::Network::PositionInterface::PositionInterface& pi = robot->GetPositionInterface();
        pi.SetClock(clock.Function());
        if (!robot->IsPositionInterfaceStarted()) {
            robot->SetPositionInterfacePort(FreeLoopbackPort());
            robot->StartPositionInterface();
            EXPECT_TRUE(WaitUntil([&] { return robot->IsPositionInterfaceStarted(); }));
        }
        auto client = std::make_unique<StreamClient>(robot->GetPositionInterfacePort());
        EXPECT_TRUE(client->Connected());
        EXPECT_TRUE(WaitUntil([&] { return pi.IsAvailable(); }));
        return client;
    }
    // Frames every two cycles (8 ms) from where the arm stands, the joints
    // moving by perFrame from the eleventh frame on (the first ten give the
    // stream its pace), each answered "OK"; the last target.
    std::array<double, 6> StreamJoints(StreamClient& client, const std::array<double, 6>& perFrame, int frames)
    {
        std::array<double, 6> target = Joints();
        for (int k = 0; k < frames; ++k) {
            for (std::size_t j = 0; k >= 10 && j < target.size(); ++j)
                target[j] += perFrame[j];
            const std::string answer = client.SendJoints(target);
            if (answer != "OK") {
                ADD_FAILURE() << "frame " << k << " answered " << answer;
                break;
            }
            Run(2);
        }
        return target;
    }
    // The same with one joint moving.
    std::array<double, 6> StreamJoint(StreamClient& client, std::size_t joint, double perFrame, int frames)
    {
        std::array<double, 6> perFrames{};
        perFrames.at(joint) = perFrame;
        return StreamJoints(client, perFrames, frames);
    }
    // A client streams every 2 ms while the arm stands and leaves; then a
    // new client streams joint on by perFrame for frames frames at 100
    // frames a second (6 and 14 ms apart in turn), a pace the joint's
    // limit allows but the old client's 2 ms would not. The new client is
    // judged by its own pace: every frame answered "OK" and followed to
    // the end, no refusal in the state. A jump as far as the joint goes in
    // a second is refused, its answer says so, and it is not followed. The set-points are recorded
    // from the new client's first frame.
    void StreamAfterAFastClient(std::size_t joint, double perFrame, int frames)
    {
        using namespace std::chrono_literals;
        m_Now = {}; // the test's time from here
        m_NextCycle = Cycle;
        robot->UsePositionInterface(true);
        {
            std::unique_ptr<StreamClient> fast = StartStream();
            const std::array<double, 6> here = Joints();
            for (int k = 0; k < 60; ++k) {
                RunUntil(m_Now + 2ms);
                ASSERT_EQ(fast->SendJoints(here), "OK");
            }
            fast->Close();
            ASSERT_TRUE(WaitUntil([&] { return !robot->GetPositionInterface().IsAvailable(); }));
        }
        RunUntil(m_Now + 20ms);
        std::unique_ptr<StreamClient> client = StartStream();
        robot->UsePositionInterface(true);
        Record();
        worst = 0;
        std::array<double, 6> target = Joints();
        const double start = target[joint];
        const std::chrono::nanoseconds begin = m_NextCycle; // frames right after a cycle
        for (int k = 0; k <= frames + 10; ++k) {
            RunUntil(begin + 10ms * k - (k % 2 == 1 ? 4ms : 0ms));
            target[joint] = start + std::min(k, frames) * perFrame;
            EXPECT_EQ(client->SendJoints(target), "OK") << "frame " << k;
        }
        Run(100);
        EXPECT_EQ(worst, 0) << "no frame refused";
        EXPECT_NEAR(Published().targetJointPos[joint], start + frames * perFrame, 1e-3);

        target[joint] += Limits().vel[joint];
        EXPECT_EQ(client->SendJoints(target), "ERROR VELOCITY A" + std::to_string(joint + 1));
        Run(50);
        EXPECT_NEAR(Published().targetJointPos[joint], start + frames * perFrame, 1e-3)
            << "the refused frame is not followed";
    }
    std::array<double, 6> Joints() const
    {
        const auto p = Published().targetJointPos;
        return {p[0], p[1], p[2], p[3], p[4], p[5]};
    }
    // A square of blended lines at vel (mm/s) from the home TCP to the home
    // TCP plus u, plus u and v, plus v and back to the start.
    std::string Square(const DataTypes::Vector3& u, const DataTypes::Vector3& v, float vel) const
    {
        return Linear(u.x, u.y, u.z, vel, 50, 1) + Linear(u.x + v.x, u.y + v.y, u.z + v.z, vel, 50, 2) +
            Linear(v.x, v.y, v.z, vel, 50, 3) + Linear(0, 0, 0, vel, 0, 4);
    }
    // The TCP path of the program run undisturbed, at a quarter of its
    // speed: the polyline of its points then follows the blends' curves to
    // a few micrometres (at full speed its chords cut them by tenths of
    // a millimetre where a fast robot turns).
    std::vector<DataTypes::Vector3> ReferenceSquare(const std::string& program)
    {
        Load(robot->GetIPO(), "square.xml", program);
        robot->SetOverride(25);
        robot->StartProgram();
        tcp.clear();
        while (robot->GetIPO().IsReplayRunning())
            Run();
        Run(5);
        robot->SetOverride(100);
        std::vector<DataTypes::Vector3> path = tcp;
        tcp.clear();
        return path;
    }
    // How far the farthest of points lies from the polyline path (mm).
    static double FarthestFrom(const std::vector<DataTypes::Vector3>& points,
                               const std::vector<DataTypes::Vector3>& path)
    {
        double farthest = 0.0;
        for (const DataTypes::Vector3& p : points) {
            double nearest = std::numeric_limits<double>::infinity();
            for (std::size_t i = 1; i < path.size(); ++i) {
                const DataTypes::Vector3 ab = path[i] - path[i - 1];
                const DataTypes::Vector3 ap = p - path[i - 1];
                const double length2 = static_cast<double>(ab.x) * ab.x + ab.y * ab.y + ab.z * ab.z;
                double t = length2 > 0.0 ? (ap.x * ab.x + ap.y * ab.y + ap.z * ab.z) / length2 : 0.0;
                t = std::clamp(t, 0.0, 1.0);
                const DataTypes::Vector3 q = path[i - 1] + ab * static_cast<float>(t);
                nearest = std::min(nearest, static_cast<double>((p - q).Length()));
            }
            farthest = std::max(farthest, nearest);
        }
        return farthest;
    }

    // Runs the cycles due (every 4 ms of the test's time) up to the time
    // t and moves the clock on to t, so that frames sent then carry it.
    void RunUntil(std::chrono::nanoseconds t)
    {
        while (m_NextCycle <= t) {
            clock.Advance(m_NextCycle - m_Now - Cycle);
            m_Now = m_NextCycle;
            Run();
            m_NextCycle += Cycle;
        }
        clock.Advance(t - m_Now);
        m_Now = t;
    }

    int worst = 0;
    std::vector<DataTypes::Vector3> tcp;
    std::chrono::nanoseconds m_Now{0};
    std::chrono::nanoseconds m_NextCycle{Cycle};
};

} // namespace ZorvanTest
