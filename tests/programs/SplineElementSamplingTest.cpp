// Sampling a blend: what it can leave out of the work and still give the
// pose its curves give, to the bit.

#include "programs/PathElementSpline.h"

#include "PathTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::PathElementSpline;

// A blend whose tool keeps its orientation is planned and sampled as its
// axes' curves give it (a -0 in an axis comes out +0, as the curves make
// it), to the bit, whether planned within the acceleration or not.
TEST(SplineElement, AToolThatKeepsItsOrientationIsSampledAsTheCurvesGiveIt)
{
    const struct {
        const char* name;
        Vector3 x, z;
    } orientations[] = {
        {"upright", {1, 0, 0}, {0, 0, 1}},
        {"negative zeros", {1, -0.0f, -0.0f}, {-0.0f, -0.0f, -1}},
        {"tilted", {0.6f, -0.0f, 0.8f}, {-0.8f, 0, 0.6f}},
    };
    for (const auto& o : orientations) {
        SCOPED_TRACE(o.name);
        const auto state = [&](float px, float py) {
            RobotState s = PoseState(px, py, 0);
            for (int r = 0; r < 3; ++r) {
                s.tcp(r, 0) = std::array<float, 3>{o.x.x, o.x.y, o.x.z}[static_cast<std::size_t>(r)];
                s.tcp(r, 2) = std::array<float, 3>{o.z.x, o.z.y, o.z.z}[static_cast<std::size_t>(r)];
            }
            return s;
        };
        for (const bool limited : {false, true}) {
            // The same blend twice, the second made to work its axes out.
            std::array<PathElementSpline, 2> blends{PathElementSpline{3, 4}, PathElementSpline{3, 4}};
            for (PathElementSpline& blend : blends) {
                ElementLimits{}.ApplyTo(blend);
                blend.InitSpline(state(-50, 0), state(0, 0), state(0, 50), 250, 0, 0, 1, 0, 0);
                if (&blend == &blends[1])
                    blend.m_AxesFixed = false;
                if (limited) {
                    blend.LimitAcceleration(800, 2400, 250, 250, 100);
                    blend.m_ElementVelStart = static_cast<float>(blend.MaxEntrySpeed(250));
                    blend.m_ElementVelEnd = static_cast<float>(blend.MaxExitSpeed(blend.m_ElementVelStart));
                }
                blend.PrepareAcceleration();
            }
            ASSERT_TRUE(blends[0].m_AxesFixed);
            // Planned alike: the axes that stay put turn at no rate.
            ASSERT_EQ(blends[0].m_Table.size(), blends[1].m_Table.size());
            for (std::size_t k = 0; k < blends[0].m_Table.size(); ++k) {
                const auto& a = blends[0].m_Table[k];
                const auto& b = blends[1].m_Table[k];
                EXPECT_TRUE(a.t == b.t && a.dist == b.dist && a.dur == b.dur && a.vel == b.vel &&
                            a.perUnit == b.perUnit)
                    << "entry " << k;
            }
            for (float t = -4.0f; t < blends[0].GetDuration() + 8.0f; t += 1.0f) {
                RobotState fast, worked;
                blends[0].GetPosition(t, fast);
                blends[1].GetPosition(t, worked);
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(fast.tcp(r, c)),
                                  std::bit_cast<std::uint32_t>(worked.tcp(r, c)))
                            << "t = " << t << ", row " << r << ", column " << c << (limited ? ", limited" : "");
            }
        }
    }
    // Axes that turn are worked out.
    PathElementSpline turning{3, 4};
    turning.InitSpline(PoseState(-50, 0, 0), PoseState(0, 0, 0, 0, 0, 10), PoseState(0, 50, 0, 0, 0, 20), 250, 0, 0, 1,
                       0, 0);
    EXPECT_FALSE(turning.m_AxesFixed);
}

} // namespace
