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
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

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

} // namespace ZorvanTest
