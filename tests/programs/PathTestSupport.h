#pragma once
// Helpers of the path element tests: poses, motion limits, log lines and a
// finite-difference check of sampled motion against its limits.

#include "core/Log.h"
#include "core/Matrix44.h"
#include "core/RobotState.h"
#include "core/Vector3.h"
#include "programs/PathRunProfile.h"

#include "support/LogCapture.h"
#include "support/MotionLimitsSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>
#include <vector>

namespace ZorvanTest {

using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;

// Whether two stretches of a run are the same to the bit; a failure names
// the stretch k and the value that differs.
inline ::testing::AssertionResult SameStretch(const Zorvan::Programs::PathRunProfile::Stretch& a,
                                              const Zorvan::Programs::PathRunProfile::Stretch& b, std::size_t k)
{
    const auto differs = [k](const char* what, double x, double y) {
        return ::testing::AssertionFailure() << "stretch " << k << ": " << what << " " << x << " != " << y;
    };
    if (!(a.length == b.length))
        return differs("length", a.length, b.length);
    if (!(a.cap == b.cap))
        return differs("cap", a.cap, b.cap);
    if (!(a.acc == b.acc))
        return differs("acc", a.acc, b.acc);
    if (!(a.jerk == b.jerk))
        return differs("jerk", a.jerk, b.jerk);
    if (!(a.turn == b.turn))
        return differs("turn", a.turn, b.turn);
    return ::testing::AssertionSuccess();
}

// A state with the TCP at (x, y, z) turned by A, B, C (degrees) and the
// external axes E1..E3.
inline RobotState PoseState(float x, float y, float z, float a = 0, float b = 0, float c = 0, float e1 = 0,
                            float e2 = 0, float e3 = 0)
{
    RobotState state;
    state.SetABC(a, b, c);
    state.tcp.SetTranslation(x, y, z);
    state.targetJointPos[6] = e1;
    state.targetJointPos[7] = e2;
    state.targetJointPos[8] = e3;
    return state;
}

inline float Distance(const Vector3& a, const Vector3& b) { return (a - b).Length(); }

// Angle in degrees of the rotation between the rotation blocks of a and b,
// from R = Ra^T·Rb in double (atan2 of its antisymmetric part and trace,
// accurate near 0).
inline double RotationBetweenDeg(const Matrix44& a, const Matrix44& b)
{
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            r[i][j] = 0.0;
            for (int m = 0; m < 3; ++m)
                r[i][j] += static_cast<double>(a(m, i)) * b(m, j);
        }
    const double ax = r[2][1] - r[1][2], ay = r[0][2] - r[2][0], az = r[1][0] - r[0][1];
    const double s = 0.5 * std::sqrt(ax * ax + ay * ay + az * az);
    return std::atan2(s, 0.5 * (r[0][0] + r[1][1] + r[2][2] - 1.0)) * 180.0 / std::numbers::pi;
}

// ERROR lines logged since the last call.
inline std::vector<std::string> ErrorLines() { return TextsOf(DrainRelay(), LogLevel::ERROR); }

// Motion limits of a dimension and the rounding noise of the samples.
struct MotionLimits {
    double vel;
    double acc;
    double jerk;
    double noise; // largest rounding error of one sample
};

// Samples x taken every 1 ms. Divided differences of order k over a step h
// are weighted means of the k-th derivative, so each stays within its
// limit; the check allows 1 % plus what the rounding of the samples can
// contribute (2^k · noise / h^k). Velocity over 1 ms (also the continuity
// check), acceleration over 10 ms, jerk over 40 ms: steps long enough for
// float samples, short enough to see every phase of a ramp. Reports the
// first violation of each kind with its sample index.
inline void ExpectWithinLimits(const std::vector<double>& x, const MotionLimits& limits, const std::string& what)
{
    const auto check = [&](int order, int step, double limit, const char* name) {
        static const int binomial[4][4] = {{1}, {1, -1}, {1, -2, 1}, {1, -3, 3, -1}};
        const double h = step * 1e-3;
        const double allowed = limit * 1.01 + std::pow(2.0, order) * limits.noise / std::pow(h, order);
        for (std::size_t i = 0; i + order * step < x.size(); ++i) {
            double diff = 0.0;
            for (int k = 0; k <= order; ++k)
                diff += binomial[order][k] * x[i + (order - k) * step];
            const double value = diff / std::pow(h, order);
            if (std::fabs(value) > allowed) {
                ADD_FAILURE() << what << ": " << name << " " << value << " beyond " << allowed << " at sample " << i;
                return;
            }
        }
    };
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        if (x[i + 1] < x[i] - limits.noise) {
            ADD_FAILURE() << what << ": distance falls from " << x[i] << " to " << x[i + 1] << " at sample " << i;
            break;
        }
    }
    check(1, 1, limits.vel, "velocity");
    check(2, 10, limits.acc, "acceleration");
    check(3, 40, limits.jerk, "jerk");
}

} // namespace ZorvanTest

namespace ZorvanTest {

// Motion limits handed to every element of these tests: joints 45 units/s,
// 450 units/s², 1350 units/s³; external axes E1..E3 100 units/s,
// 1000 units/s², 3000 units/s³; Cartesian 100 mm/s, 1000 mm/s²,
// 3000 mm/s³; orientation 100 °/s, 1000 °/s², 3000 °/s³.
struct ElementLimits {
    float jointVel[9] = {45, 45, 45, 45, 45, 45, 100, 100, 100};
    float jointAcc[9] = {450, 450, 450, 450, 450, 450, 1000, 1000, 1000};
    float jointAccInc[9] = {1350, 1350, 1350, 1350, 1350, 1350, 3000, 3000, 3000};
    float cartVel = 100, cartAcc = 1000, cartAccInc = 3000;
    float oriVel = 100, oriAcc = 1000, oriAccInc = 3000;

    DataTypes::MotionLimits Get() const
    {
        return MakeLimits(jointVel, jointAcc, jointAccInc, cartVel, cartAcc, cartAccInc, oriVel, oriAcc, oriAccInc);
    }
    template <typename Element>
    void ApplyTo(Element& element) const
    {
        element.SetMotionParameter(Get());
    }
};

} // namespace ZorvanTest
