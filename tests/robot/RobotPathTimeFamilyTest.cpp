// Programs on every kinematic family of the rig (KinematicFamilyRig.h) timed
// against the least time their limits allow (support/PathLeastTime.h: the
// fastest timing along the path the drives received within each joint's
// velocity and acceleration and the TCP's speed and acceleration, and the
// TCP's length as one S-curve move), with a look-ahead that plans each
// program as one path.

#include "KinematicFamilyRig.h"

#include "programs/PathElementJointSet.h"
#include "programs/PathGenerator_02Linear.h"
#include "support/PathLeastTime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

// A whole program's time: from the first set-point that moves to the last,
// and the least time of that path.
struct Timing {
    double seconds = 0.0;
    double least = 0.0;
    int standing = 0; // cycles inside the path where the set-point stood
    double Factor() const { return least > 0.0 ? seconds / least : 0.0; }
};

class RobotPathTimeFamilyTest : public KinematicFamilyRig, public testing::WithParamInterface<KinematicFamily> {
protected:
    static constexpr int LookAhead = 120;

    // Times the set-points of run that belong to commands; a Cartesian
    // program at vel (mm/s) and acc (%), a joint program at velPercent and
    // accPercent of the joints' limits. The path stops (comes to rest)
    // where each command of stops begins.
    Timing Measure(const ProgramRun& run, const std::vector<int>& commands, double vel, double acc, double velPercent,
                   double accPercent, const std::vector<int>& stops = {}) const
    {
        Timing timing;
        const std::vector<bool> in = During(run, commands);
        std::size_t first = 0, last = 0;
        for (std::size_t i = 1; i < run.points.size() && i < in.size(); ++i)
            if (in[i] && run.points[i] != run.points[i - 1]) {
                first = first == 0 ? i : first;
                last = i;
            }
        if (last <= first)
            return timing;
        const SetPointLimits limits = Limits();
        timing.seconds = static_cast<double>(last - first + 1) * limits.cycleSeconds;
        for (std::size_t i = first; i <= last; ++i)
            timing.standing += run.points[i] == run.points[i - 1] ? 1 : 0;
        LeastTimeLimits least;
        least.joints = limits.joints;
        for (std::size_t j = 0; j < 9; ++j) {
            least.vel[j] = limits.vel[j] * velPercent / 100.0;
            least.acc[j] = limits.acc[j] * accPercent / 100.0;
        }
        if (vel > 0.0) {
            least.tcpVel = vel;
            least.tcpAcc = limits.cartAcc * acc / 100.0;
            least.tcpJerk = robot->GetMotionLimits().cartAccInc * acc / 100.0;
        }
        // A joint program's profiles keep each joint's jerk too.
        LeastTimeJerk jerk;
        if (!(vel > 0.0))
            jerk.jerk = robot->GetMotionLimits().jointAccInc;
        // Piece by piece, from stop to stop.
        std::size_t from = first - 1;
        for (std::size_t i = first; i <= last + 1; ++i) {
            const bool stop = i > last ||
                (std::find(stops.begin(), stops.end(), run.command[i]) != stops.end() &&
                 run.command[i] != run.command[i - 1]);
            if (!stop)
                continue;
            const std::vector<SetPoint> piece(run.points.begin() + static_cast<std::ptrdiff_t>(from),
                                              run.points.begin() + static_cast<std::ptrdiff_t>(i));
            timing.least += LeastPathSeconds(piece, TcpOf(piece), least, jerk);
            from = i - 1;
        }
        return timing;
    }

    ProgramRun Run(const std::string& text)
    {
        return RunProgram("time.xml", Joint(HomeJoints(), 1, 100, 100, 0) + text, 100, 30000);
    }

    void Report(const std::string& what, const ProgramRun& run, const Timing& timing)
    {
        std::printf("TIME %-10s %-40s %7.3f s least %7.3f s factor %5.2f standing %d monitor %llu end %d\n",
                    m_Family.name, what.c_str(), timing.seconds, timing.least, timing.Factor(), timing.standing,
                    static_cast<unsigned long long>(run.monitorActions), run.end.event);
    }
};

TEST_P(RobotPathTimeFamilyTest, Measure)
{
    BuildFamily(GetParam(), "", LookAhead);
    ASSERT_FALSE(HasFatalFailure());
    const SetPointLimits limits = Limits();
    const float vel = static_cast<float>(std::min(200.0, limits.cartVel));
    const float full = static_cast<float>(limits.cartVel);
    std::vector<int> moves;

    {
        const ProgramRun run = Run(Linear(100, 0, 0, vel, 0, 2));
        Report("one line of 100 mm", run, Measure(run, {1}, vel, 100, 100, 100));
    }
    {
        std::string text;
        moves.clear();
        for (int i = 1; i <= 50; ++i) {
            text += Linear(2.0f * i, 0, 0, vel, i < 50 ? 100 : 0, i + 1);
            moves.push_back(i);
        }
        const ProgramRun run = Run(text);
        Report("the line as 50 blended moves", run, Measure(run, moves, vel, 100, 100, 100));
    }
    {
        std::string text;
        moves.clear();
        const double radius = 100.0;
        for (int i = 1; i <= 50; ++i) {
            const double angle = 2.0 * i / radius;
            text += Linear(static_cast<float>(radius * std::sin(angle)),
                           static_cast<float>(radius * (1 - std::cos(angle))), 0, vel, i < 50 ? 100 : 0, i + 1);
            moves.push_back(i);
        }
        const ProgramRun run = Run(text);
        Report("50 blended moves on a curve", run, Measure(run, moves, vel, 100, 100, 100));
    }
    {
        std::string text;
        moves.clear();
        const int n = 50;
        for (int i = 1; i <= n; ++i) {
            const double x = static_cast<double>(i) / n;
            std::array<double, 6> joints = HomeJoints();
            const double f[3] = {0.2 * x, 0.1 * std::sin(3.0 * M_PI * x), 0.1 * (1.0 - std::cos(2.0 * M_PI * x))};
            for (std::size_t j = 0; j < std::min<std::size_t>(limits.joints, 3); ++j) {
                const double range = std::isfinite(limits.max[j] - limits.min[j]) ? limits.max[j] - limits.min[j] : 200;
                const double side = joints[j] + 0.3 * range <= limits.max[j] ? 1.0 : -1.0;
                joints[j] += side * f[j] * range * 0.5;
            }
            text += Joint(joints, i + 1, 80, 100, i < n ? 100 : 0);
            moves.push_back(i);
        }
        const ProgramRun run = Run(text);
        Report("50 blended joint moves at 80 %", run, Measure(run, moves, 0, 0, 80, 100));
    }
    {
        const ProgramRun run =
            Run(Linear(100, 0, 0, full, 0, 2) + Linear(100, 0, 80, full, 0, 3) + Linear(0, 0, 0, full, 0, 4));
        Report("lines at full speed", run, Measure(run, {1, 2, 3}, full, 100, 100, 100, {2, 3}));
    }
    {
        const ProgramRun run = Run(Linear(80, 0, 0, full, 50, 2) + Linear(80, 80, 0, full, 50, 3) +
                                   Linear(0, 80, 0, full, 50, 4) + Linear(0, 0, 0, full, 0, 5));
        Report("a blended square at full speed", run, Measure(run, {1, 2, 3, 4}, full, 100, 100, 100));
    }
    {
        const ProgramRun run =
            Run(Linear(60, 0, 0, full, 50, 2) + Linear(60, 0, 0, full, 50, 3) + Linear(0, 0, 0, full, 0, 4));
        Report("a repeated point and straight back", run, Measure(run, {1, 2, 3}, full, 100, 100, 100, {3}));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotPathTimeFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
