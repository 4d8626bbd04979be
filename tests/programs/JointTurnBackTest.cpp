// Joint corners that turn joints back: a joint blend whose joints all
// reverse still takes the time its accelerations need (it used to take
// none, and the joints turned round in one cycle); the path generator stops
// at a joint corner that turns back within a degree, as at a Cartesian one,
// and blends one that turns back less, or where only some joints reverse,
// with every joint within its acceleration on every cycle.

#include "PathGenTestSupport.h"

#include "programs/PathElementJointSet.h"
#include "programs/PathElementSpline6.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;

RobotState AtJoints(std::array<float, 9> joints)
{
    RobotState state;
    state.targetJointPos = joints;
    return state;
}

// A joint blend out along (10, 5) and straight back, both legs at half the
// joints' 45 units/s (A1 leading): each leg is its velocity times half the
// duration, so the duration is 2 × 10 / 22.5 s; A1 turns round at 5, half
// way to the corner, at a constant -45 / duration.
TEST(JointTurnBack, ABlendWhoseJointsAllReverseTakesTheTimeItsAccelerationsNeed)
{
    PathElementSpline6 blend{5, 6};
    ElementLimits{}.ApplyTo(blend);
    blend.InitSpline(AtJoints({0, 0}), AtJoints({10, 5}), AtJoints({0, 0}), 0.5f, 0.5f, 0.5f, 1, 0, 0);
    blend.PrepareAcceleration();
    EXPECT_FLOAT_EQ(blend.m_JointVelStart[0], 22.5f);
    EXPECT_FLOAT_EQ(blend.m_JointVelEnd[0], -22.5f);
    const double seconds = 2.0 * 10.0 / 22.5;
    ASSERT_NEAR(blend.m_Duration, seconds * 1000.0, 1e-3);

    const auto at = [&](double ms) {
        RobotState out;
        blend.GetPosition(static_cast<float>(ms), out);
        return std::array<double, 2>{out.targetJointPos[0], out.targetJointPos[1]};
    };
    EXPECT_NEAR(at(seconds * 500.0)[0], 5.0, 1e-4);
    EXPECT_NEAR(at(seconds * 500.0)[1], 2.5, 1e-4);
    const double h = 10.0; // ms
    for (double t = h; t + h < seconds * 1000.0; t += 37.0) {
        const std::array<double, 2> before = at(t - h), here = at(t), after = at(t + h);
        EXPECT_NEAR((after[0] - 2 * here[0] + before[0]) / (h * h) * 1e6, -45.0 / seconds, 0.5) << t;
        EXPECT_NEAR((after[1] - 2 * here[1] + before[1]) / (h * h) * 1e6, -22.5 / seconds, 0.5) << t;
    }
}

// Joint programs from (195, 250, 130) out by (50, 50, -30), smoothing 80 %
// of 10 units, then on to an end point, at half the joints' velocity (45
// units/s, 450 units/s²); the corner's blend stops or turns, and the path,
// sampled every 4 ms, keeps every joint within its acceleration and ends at
// the end point.
TEST(JointTurnBack, CornersThatTurnBackStopAndOthersTurnWithinTheAccelerations)
{
    const std::array<float, 9> start{195, 250, 130};
    const std::array<float, 9> corner{245, 300, 100};
    // Aside from straight back by `degrees`, across A1 and A2.
    const auto back = [&](double degrees) {
        const double aside = std::tan(degrees * M_PI / 180.0) * std::sqrt(50.0 * 50 + 50 * 50 + 30 * 30) / std::sqrt(2);
        return std::array<float, 9>{195 + static_cast<float>(aside), 250 - static_cast<float>(aside), 130};
    };
    struct Case {
        std::string name;
        std::array<float, 9> end;
        bool stops;
    };
    const Case cases[] = {
        {"out and straight back", start, true},
        {"back at 179.5 degrees", back(0.5), true},
        {"back at 178 degrees", back(2.0), false},
        {"back at 170 degrees", back(10.0), false},
        {"A1 back, A2 on, A3 still", {195, 350, 100}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto generator = MakeGenerator(2, 20, 10);
        Queue(*generator, {Joint(corner, 50, 80), Joint(c.end, 50, 0)}, AtJoints(start));
        generator->ComputePath();
        ASSERT_TRUE(generator->m_PathAvailable.load());
        ASSERT_EQ(generator->m_Elements.size(), 3u);
        const auto* in = dynamic_cast<const PathElementJointSet*>(generator->m_Elements[0].get());
        const auto* blend = dynamic_cast<const PathElementSpline6*>(generator->m_Elements[1].get());
        ASSERT_NE(in, nullptr);
        ASSERT_NE(blend, nullptr);
        if (c.stops) {
            EXPECT_EQ(blend->GetDuration(), 0.0f);
            EXPECT_EQ(in->BoundaryVelocity(true), (std::array<float, 9>{}));
        } else {
            EXPECT_GT(blend->GetDuration(), 0.0f);
        }

        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> model = GantryAt();
        const std::vector<Sample> samples = RunPath(*generator, *model, AtJoints(start), 4, -1, 5000);
        ASSERT_NE(samples.back().result, -1) << "the path has not ended within 5000 cycles";
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(samples.back().state.targetJointPos[k], c.end[k], 1e-3) << k;
        bool reached = false;
        double peak = 0.0;
        std::array<float, 9> previous = start;
        std::array<float, 9> beforePrevious = start;
        for (const Sample& s : samples) {
            const std::array<float, 9>& joints = s.state.targetJointPos;
            reached =
                reached || std::hypot(joints[0] - corner[0], joints[1] - corner[1], joints[2] - corner[2]) < 1e-3f;
            for (std::size_t k = 0; k < 3; ++k)
                peak = std::max(peak,
                                std::fabs(double(joints[k]) - 2.0 * previous[k] + beforePrevious[k]) / (0.004 * 0.004));
            beforePrevious = previous;
            previous = joints;
        }
        // Float joints near 250: a few millionths of a unit of rounding.
        EXPECT_LE(peak, 450.0 * 1.01 + 1e-4 / (0.004 * 0.004));
        EXPECT_EQ(reached, c.stops) << "a corner that stops is reached, one that turns is not";
    }
}

} // namespace
