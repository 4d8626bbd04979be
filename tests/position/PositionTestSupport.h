#pragma once
// Helpers of the position-interface tests: a kinematic whose joints are the
// TCP pose itself, a free loopback port, the python3 client
// (position_client.py beside this file) and reading the log relay.

#include "SourcePaths.h"
#include "position/Interpolator.h"
#include "position/PositionInterface.h"

#include "core/Log.h"
#include "core/Matrix44.h"
#include "core/Process.h"
#include "core/RobotState.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematic.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanTest {

using JointArray = Zorvan::Kinematic::JointArray;
using Zorvan::Network::PositionInterface::Interpolator;
using Zorvan::Network::PositionInterface::PositionInterface;
using Zorvan::Network::PositionInterface::TargetPosition;

// Joints A1..A6 are X, Y, Z (mm) and A, B, C (degrees) of the TCP, so a
// test reads the pose the interpolator solved straight from the joints.
// A TCP farther than 10 m from the base is out of reach (22). Every joint
// may move velocity units per second; a 4 ms cycle.
class PoseKinematic : public Zorvan::Kinematic::RobotKinematic {
public:
    explicit PoseKinematic(float velocity = 1e6f, double cycleMs = 4.0)
    {
        m_NumRobotJoints = 6;
        m_CycleTimeMs = cycleMs;
        m_Limits.jointVel.fill(velocity);
    }
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> clone() const override
    {
        return std::make_unique<PoseKinematic>(*this);
    }
    void SetJoints(const JointArray& joints, bool) override
    {
        m_Joints = joints;
        m_Tcp.SetRotationABCDeg(joints[3], joints[4], joints[5]);
        m_Tcp.SetTranslation(joints[0], joints[1], joints[2]);
    }
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override
    {
        const DataTypes::Vector3 p = target.GetTranslation();
        if (p.Length() > 10000.0f)
            throw Zorvan::Kinematic::OutOfReachException();
        JointArray solved = joints;
        solved[0] = p.x;
        solved[1] = p.y;
        solved[2] = p.z;
        target.GetABCDeg(&solved[3], &solved[4], &solved[5]);
        m_Joints = solved;
        m_Tcp = target;
    }
};

// A loopback port nobody listens on at this moment.
inline unsigned FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Waits up to timeout for condition; true when it came.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The python3 scenario: the client module is imported, PORT holds the port.
inline std::vector<std::string> PythonArguments(const std::string& scenario, unsigned port)
{
    const std::string prelude = "import os, sys, time, socket\n"
                                "sys.path.insert(0, '" ZORVAN_SOURCE_DIR "/tests/position')\n"
                                "from position_client import *\n"
                                "PORT = " +
        std::to_string(port) + "\n";
    return {"python3", "-c", prelude + scenario};
}

// A scenario running beside the test.
class PythonClient {
public:
    PythonClient(const std::string& scenario, unsigned port)
    {
        System::ProcessOptions options;
        options.pipeStderr = true;
        m_Process.Start("/usr/bin/python3", PythonArguments(scenario, port), options);
    }
    // Its output lines once it has ended; a failure of the scenario fails
    // the test with python's error text.
    std::vector<std::string> Finish(std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        std::string out, err;
        const bool ended = m_Process.Wait(timeout, &out, &err);
        if (!ended)
            m_Process.Terminate();
        EXPECT_TRUE(ended) << "python client did not end; stderr:\n" << err;
        EXPECT_EQ(m_Process.ExitCode(), 0) << "python client failed:\n" << err;
        std::vector<std::string> lines;
        std::size_t begin = 0;
        for (std::size_t end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1)
            lines.push_back(out.substr(begin, end - begin));
        return lines;
    }

private:
    System::Process m_Process;
};

inline std::vector<std::string> RunPython(const std::string& scenario, unsigned port)
{
    return PythonClient(scenario, port).Finish();
}

// A started interface on a free port, stopped again at the end.
struct RunningInterface {
    explicit RunningInterface(std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = nullptr)
        : pi(std::move(kinematic))
    {
    }
    void Start()
    {
        port = FreePort();
        pi.SetPort(port);
        EXPECT_TRUE(pi.Start());
        EXPECT_TRUE(pi.IsRunning());
    }
    ~RunningInterface() { pi.Stop(); }

    PositionInterface pi;
    unsigned port = 0;
};

// Texts of one level relayed since the last drain.
inline std::vector<std::string> Logged(Zorvan::Logging::LogLevel level) { return TextsOf(DrainRelay(), level); }

inline bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

inline bool HasPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

} // namespace ZorvanTest
