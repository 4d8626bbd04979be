#pragma once
// The six-axis arm's joint limits as Arm6.xml gives them, the judge of
// recorded set-points against them (SetPointJudge.h), and the fixture that
// records every set-point handed to the simulated protocol
// (RobotMotionSafetyTest.cpp, RobotWholeProgramTest.cpp, and the
// KinematicFamilyRig for the other robots).

#include "RobotProgramTestSupport.h"
#include "SetPointJudge.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>

namespace ZorvanTest {

constexpr double CycleSeconds = 0.004;
constexpr std::array<double, 6> MinDeg{-120, -180, -180, -180, -180, -180};
constexpr std::array<double, 6> MaxDeg{120, 100, 180, 180, 180, 180};
constexpr std::array<double, 6> VelDegPerS{45, 45, 45, 60, 60, 60};
constexpr std::array<double, 6> AccDegPerS2{300, 300, 300, 400, 400, 400};
constexpr double JerkDegPerS3 = 2000;

// Arm6.xml's limits as the judge takes them (robot joints A1..A6).
inline SetPointLimits Arm6Limits()
{
    SetPointLimits limits;
    limits.joints = 6;
    for (std::size_t j = 0; j < 6; ++j) {
        limits.min[j] = MinDeg[j];
        limits.max[j] = MaxDeg[j];
        limits.vel[j] = VelDegPerS[j];
        limits.acc[j] = AccDegPerS2[j];
    }
    limits.cycleSeconds = CycleSeconds;
    return limits;
}

// The first violations among the recorded set-points of the six-axis arm
// (see Judge): the velocity limit times share; the acceleration only with
// accShare above 0.
inline std::vector<std::string> Violations(const std::vector<std::array<float, 9>>& points, double share = 1.0,
                                           double accShare = 0.0)
{
    return Violations(points, Arm6Limits(), share, accShare);
}

class RobotMotionSafetyTest : public RobotProgramTest {
protected:
    void Record()
    {
        sim->setPoints.clear();
        sim->setPointsEnabled.clear();
        sim->setPoints.reserve(20000);
        sim->recordSetPoints = true;
    }
    std::vector<std::array<float, 9>> SetPoints() const { return sim->setPoints; }
    static bool AllEqual(const std::vector<std::array<float, 9>>& points, const std::array<float, 9>& value)
    {
        return std::all_of(points.begin(), points.end(), [&](const auto& p) { return p == value; });
    }
};

// A joint move of a program text.
inline std::string Joint(const std::array<double, 6>& a, int nr, double velPercent, double accPercent, double smooth)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "<Joint Nr=\"%d\" velPercent=\"%g\" acc=\"%g\" smooth=\"%g\" AbortCondition=\"false\" a1=\"%g\" "
                  "a2=\"%g\" a3=\"%g\" a4=\"%g\" a5=\"%g\" a6=\"%g\"/>\n",
                  nr, velPercent, accPercent, smooth, a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// A position-interface client on loopback that sends one frame at a time
// and reads the interface's answer to it; the position the interface
// publishes every cycle is skipped.
class StreamClient {
public:
    explicit StreamClient(unsigned port) : m_Client(port) {}
    bool Connected() const { return m_Client.Connected(); }
    void Close() { m_Client.Close(); }
    // The answer's body; "<no answer>" when none came within 30 s (a bound
    // for a loaded machine, not a pace), "<closed>" when the interface
    // closed the connection instead.
    std::string Send(const std::string& body)
    {
        const std::string frame = "MSGSTART " + body + " MSGEND";
        if (::send(m_Client.Fd(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            return "<not sent>";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::string answer;
            while (NextBody(answer))
                if (answer.rfind("Pos ", 0) != 0)
                    return answer;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd in{m_Client.Fd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0)
                return "<no answer>";
            char chunk[4096];
            const ssize_t n = ::recv(m_Client.Fd(), chunk, sizeof chunk, 0);
            if (n <= 0)
                return "<closed>";
            m_Buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // A joint target: A1..A6.
    std::string SendJoints(const std::array<double, 6>& a)
    {
        char body[256];
        std::snprintf(body, sizeof body, "Pos J %.5f %.5f %.5f %.5f %.5f %.5f", a[0], a[1], a[2], a[3], a[4], a[5]);
        return Send(body);
    }

private:
    bool NextBody(std::string& body)
    {
        const std::size_t start = m_Buffer.find("MSGSTART ");
        const std::size_t end = m_Buffer.find(" MSGEND", start == std::string::npos ? 0 : start);
        if (start == std::string::npos || end == std::string::npos)
            return false;
        body = m_Buffer.substr(start + 9, end - start - 9);
        m_Buffer.erase(0, end + 7);
        return true;
    }

    PositionClient m_Client;
    std::string m_Buffer;
};

} // namespace ZorvanTest
