#pragma once
// The six-axis arm's joint limits as Arm6.xml gives them, the check of
// recorded set-points against them, and the fixture that records every
// set-point handed to the simulated protocol (RobotMotionSafetyTest.cpp,
// RobotWholeProgramTest.cpp).

#include "RobotProgramTestSupport.h"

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

// The first violations among the recorded set-points: not finite, beyond
// a position limit, faster than the velocity limit times share (the
// override and the programmed velocity) from one set-point to the next,
// and, with accShare above 0, a change of velocity from one cycle to the
// next beyond the acceleration limit times accShare.
inline std::vector<std::string> Violations(const std::vector<std::array<float, 9>>& points, double share = 1.0,
                                    double accShare = 0.0)
{
    std::vector<std::string> found;
    const auto add = [&](std::size_t i, std::size_t j, const std::string& what) {
        if (found.size() < 5) {
            std::ostringstream text;
            text << "set-point " << i << " A" << j + 1 << ": " << what;
            found.push_back(text.str());
        }
    };
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = 0; j < 6; ++j) {
            const double p = points[i][j];
            if (!std::isfinite(p)) {
                add(i, j, "not finite");
                continue;
            }
            if (p < MinDeg[j] - 1e-3 || p > MaxDeg[j] + 1e-3)
                add(i, j, "position " + std::to_string(p));
            if (i == 0)
                continue;
            const double v = std::fabs(p - points[i - 1][j]) / CycleSeconds;
            if (v > VelDegPerS[j] * share * 1.001)
                add(i, j, "velocity " + std::to_string(v));
            if (i < 2 || accShare <= 0.0)
                continue;
            const double a = std::fabs(p - 2.0 * points[i - 1][j] + points[i - 2][j]) / (CycleSeconds * CycleSeconds);
            // Set-points are floats: a few thousandths of a degree of rounding.
            if (a > AccDegPerS2[j] * accShare * 1.02 + 2e-4 / (CycleSeconds * CycleSeconds))
                add(i, j, "acceleration " + std::to_string(a));
        }
    }
    return found;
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
