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
    // Frames every two cycles (8 ms) from where the arm stands, one joint
    // moving by perFrame from the eleventh frame on (the first ten give the
    // stream its pace), each answered "OK"; the last target.
    std::array<double, 6> StreamJoint(StreamClient& client, std::size_t joint, double perFrame, int frames)
    {
        std::array<double, 6> target = Joints();
        for (int k = 0; k < frames; ++k) {
            if (k >= 10)
                target[joint] += perFrame;
            const std::string answer = client.SendJoints(target);
            if (answer != "OK") {
                ADD_FAILURE() << "frame " << k << " answered " << answer;
                break;
            }
            Run(2);
        }
        return target;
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
    // The TCP path of the program run undisturbed.
    std::vector<DataTypes::Vector3> ReferenceSquare(const std::string& program)
    {
        Load(robot->GetIPO(), "square.xml", program);
        robot->StartProgram();
        tcp.clear();
        while (robot->GetIPO().IsReplayRunning())
            Run();
        Run(5);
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
