// The occupancy grid's hot paths, each beside a plain peer written for the
// bench in the same run: integrating a 1000-point scan of the "loop" world
// into a 400 × 400 grid of 0.05 m cells beside a bare Bresenham walk over a
// byte array; one ray cast beside the same walk reading the array; one
// localisation update (300 particles, 8 beams) beside a bare particle
// filter with the same motion noise, the same beam model and multinomial
// resampling on the byte array. Both filters track the world's trajectory
// from the known start while they are timed; their mean and worst
// position errors are counters. "ratio" is ours over the peer.
//
// Each integration of ours also writes its INFO line through the process
// logger (console, flushed per line, and log file); the peer logs nothing.
// Where the console goes therefore shows in IntegrateScan: a slow reader
// of standard output costs ours, not the peer.

#include "navigation/LocalizationMonteCarlo.h"
#include "navigation/OccupancyGrid.h"

#include "GridBenchWorld.h"
#include "PairedTiming.h"
#include "support/FakeClock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Navigation::ControlPosition;
using Zorvan::Navigation::LocalizationMonteCarlo;
using Zorvan::Navigation::OccupancyGrid;
using ZorvanBench::Paired;
using namespace ZorvanTest::Navigation;
using namespace std::chrono_literals;

using namespace ZorvanBench::GridWorld;

// The peer: cells as bytes (0 unknown, 1 free, 2 occupied), the same cell
// mapping, a plain Bresenham walk.
class PlainGrid {
public:
    PlainGrid() : m_Cells(static_cast<std::size_t>(kSize) * kSize, 0) {}

    static int Col(double x) { return static_cast<int>(std::floor((x - kOriginX) / kCell + 0.5) + kSize / 2); }
    static int Row(double y) { return static_cast<int>(std::floor((y - kOriginY) / kCell + 0.5) + kSize / 2); }
    static bool Inside(int c, int r) { return c >= 0 && r >= 0 && c < kSize && r < kSize; }
    std::uint8_t& At(int c, int r)
    {
        return m_Cells[static_cast<std::size_t>(c) + static_cast<std::size_t>(r) * kSize];
    }

    void Integrate(const Pose& pose, const std::vector<Vector3>& scan)
    {
        const double cs = std::cos(pose.heading), sn = std::sin(pose.heading);
        const int c0 = Col(pose.position.x), r0 = Row(pose.position.y);
        for (const Vector3& p : scan) {
            const int c1 = Col(cs * p.x - sn * p.y + pose.position.x);
            const int r1 = Row(sn * p.x + cs * p.y + pose.position.y);
            Walk(c0, r0, c1, r1, [&](int c, int r) {
                if (c == c1 && r == r1)
                    return false;
                if (At(c, r) == 0)
                    At(c, r) = 1;
                return true;
            });
            if (Inside(c1, r1))
                At(c1, r1) = 2;
        }
    }

    double Cast(const Pose& pose)
    {
        const int c0 = Col(pose.position.x), r0 = Row(pose.position.y);
        const int c1 = Col(pose.position.x + 10.0 * std::cos(pose.heading));
        const int r1 = Row(pose.position.y + 10.0 * std::sin(pose.heading));
        int c = c0, r = r0;
        Walk(c0, r0, c1, r1, [&](int cc, int rr) {
            c = cc;
            r = rr;
            return At(cc, rr) != 2;
        });
        const double x = (c - kSize / 2) * kCell + kOriginX - pose.position.x;
        const double y = (r - kSize / 2) * kCell + kOriginY - pose.position.y;
        return std::sqrt(x * x + y * y);
    }

private:
    template <typename Visit>
    static void Walk(int c0, int r0, int c1, int r1, Visit visit)
    {
        const int dx = std::abs(c1 - c0), dy = std::abs(r1 - r0);
        const int sx = c1 > c0 ? 1 : -1, sy = r1 > r0 ? 1 : -1;
        int err = dx - dy;
        for (int c = c0, r = r0; Inside(c, r);) {
            if (!visit(c, r) || (c == c1 && r == r1))
                return;
            const int e2 = 2 * err;
            if (e2 > -dy) {
                err -= dy;
                c += sx;
            }
            if (e2 < dx) {
                err += dx;
                r += sy;
            }
        }
    }

    std::vector<std::uint8_t> m_Cells;
};

// The peer filter: the same motion noise and beam model, multinomial
// resampling with the standard library's distribution.
class PlainFilter {
public:
    PlainFilter(PlainGrid& grid, const Pose& start, int particles) : m_Grid(&grid), m_Particles(particles, start) {}

    void Update(const ControlPosition& u, const std::vector<Vector3>& beams)
    {
        std::vector<double> weights(m_Particles.size());
        double best = -1.0;
        for (std::size_t j = 0; j < m_Particles.size(); ++j) {
            Pose& p = m_Particles[j];
            p.position.x -= static_cast<float>(Gauss(u.delta.x) + m_Uniform(m_Random) * 0.2 - 0.1);
            p.position.y -= static_cast<float>(Gauss(u.delta.y) + m_Uniform(m_Random) * 0.2 - 0.1);
            p.heading -= static_cast<float>(Gauss(u.dHeading) + m_Uniform(m_Random) * 0.349066 - 0.174533);
            double sum = 0.0;
            for (const Vector3& b : beams) {
                const double range = std::hypot(b.x, b.y);
                const double d = m_Grid->Cast(Pose(p.position, p.heading + std::atan2(b.y, b.x)));
                const double q = std::exp(-(range - d) * (range - d) / 0.02);
                sum += q * q * q;
            }
            weights[j] = std::max(sum / 8.0, 1e-6);
            if (weights[j] > best) {
                best = weights[j];
                m_Best = p;
            }
        }
        std::discrete_distribution<std::size_t> draw(weights.begin(), weights.end());
        std::vector<Pose> next(m_Particles.size());
        for (Pose& p : next)
            p = m_Particles[draw(m_Random)];
        m_Particles.swap(next);
    }
    const Pose& Best() const { return m_Best; }

private:
    double Gauss(double mean)
    {
        return std::normal_distribution<double>(mean, std::fabs(0.1 * mean) + 1e-12)(m_Random);
    }

    PlainGrid* m_Grid;
    std::vector<Pose> m_Particles;
    Pose m_Best;
    std::mt19937 m_Random{73};
    std::uniform_real_distribution<double> m_Uniform{0.0, 1.0};
};

// Both grids with the twelve scans integrated.
struct Grids {
    ZorvanTest::FakeClock clock;
    std::shared_ptr<OccupancyGrid> ours = std::make_shared<OccupancyGrid>();
    PlainGrid peer;
    Grids()
    {
        ours->SetClock(clock.Function());
        ours->Initialize(kSize, kSize, kCell, kOriginX, kOriginY, 10.0);
        for (const Standstill& s : StandstillScans()) {
            std::vector<Vector3> points = s.scan.points;
            ours->IntegrateScan(s.pose, points);
            clock.Advance(3100ms);
            ours->IntegrateScan(s.pose, points);
            peer.Integrate(s.pose, points);
        }
    }
};

// Each side keeps its own index: the paired helper alternates which side
// runs first, and one shared index would hand the two different inputs.
void IntegrateScan(benchmark::State& state)
{
    Grids grids;
    std::size_t oursIndex = 0, peerIndex = 0;
    const auto input = [](std::size_t& i) {
        const Standstill& item = StandstillScans()[i % 12];
        std::pair<Pose, std::vector<Vector3>> input(item.pose, item.scan.points);
        input.first.position.x += (i % 2) * 0.01f;
        ++i;
        return input;
    };
    Paired(
        state,
        [&] {
            // A new standstill each time: the first offer records the pose,
            // the one 3 s later integrates.
            auto [pose, points] = input(oursIndex);
            grids.ours->IntegrateScan(pose, points);
            grids.clock.Advance(3100ms);
            grids.ours->IntegrateScan(pose, points);
        },
        [&] {
            auto [pose, points] = input(peerIndex);
            grids.peer.Integrate(pose, points);
        });
}

void RayCast(benchmark::State& state)
{
    Grids grids;
    std::mt19937 random(5);
    std::vector<Pose> poses;
    for (int k = 0; k < 256; ++k)
        poses.push_back(World().RandomFreePose(random, 0.3f));
    std::size_t oursIndex = 0, peerIndex = 0;
    double sink = 0.0;
    Paired(
        state, [&] { sink += grids.ours->GetClosestWallDistance(poses[oursIndex++ % poses.size()]); },
        [&] { sink += grids.peer.Cast(poses[peerIndex++ % poses.size()]); });
    benchmark::DoNotOptimize(sink);
}

void LocalizationUpdate(benchmark::State& state)
{
    Grids grids;
    static const std::vector<TrajectoryStep> steps = Drive(LoopCorridor(), 5);
    LocalizationMonteCarlo ours;
    ours.SeedRandom(17);
    ours.Init(grids.ours, 300, 8, nullptr);
    ours.SetPosition(steps.front().truth);
    PlainFilter peer(grids.peer, steps.front().truth, 300);
    // Odometry increments and beams of every step, made before timing.
    std::vector<ControlPosition> controls(steps.size());
    std::vector<std::vector<Vector3>> beams(steps.size());
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const Pose& previous = steps[k == 0 ? 0 : k - 1].odometry;
        controls[k].delta = previous.position - steps[k].odometry.position;
        controls[k].dHeading = static_cast<double>(previous.heading) - steps[k].odometry.heading;
        const std::vector<Vector3> points = World().ScanAt(steps[k].truth, static_cast<std::uint32_t>(k)).points;
        for (std::size_t b = 0; b < 8; ++b)
            beams[k].push_back(points[b * points.size() / 8]);
    }
    // Each filter's estimate per step, compared with the truth after timing.
    std::vector<Pose> oursEstimates(steps.size()), peerEstimates(steps.size());
    std::size_t oursIndex = 0, peerIndex = 0;
    Paired(
        state,
        [&] {
            if (oursIndex == steps.size()) {
                // Round again from the start.
                oursIndex = 0;
                ours.SetPosition(steps.front().truth);
            }
            ours.Update(controls[oursIndex], beams[oursIndex]);
            oursEstimates[oursIndex++] = ours.m_COG;
        },
        [&] {
            if (peerIndex == steps.size()) {
                peerIndex = 0;
                peer = PlainFilter(grids.peer, steps.front().truth, 300);
            }
            peer.Update(controls[peerIndex], beams[peerIndex]);
            peerEstimates[peerIndex++] = peer.Best();
        });
    // Step 0 is not counted: the set start pose replaces our particles only
    // after that step's update.
    double oursSum = 0, peerSum = 0, oursWorst = 0, peerWorst = 0;
    const std::size_t measured = std::min(oursIndex, peerIndex);
    for (std::size_t k = 1; k < measured; ++k) {
        const double o = ComparePoses(oursEstimates[k], steps[k].truth).distance;
        const double p = ComparePoses(peerEstimates[k], steps[k].truth).distance;
        oursSum += o;
        peerSum += p;
        oursWorst = std::max(oursWorst, o);
        peerWorst = std::max(peerWorst, p);
    }
    const double n = std::max<double>(1.0, static_cast<double>(measured) - 1.0);
    state.counters["ours_error_mean_m"] = oursSum / n;
    state.counters["peer_error_mean_m"] = peerSum / n;
    state.counters["ours_error_worst_m"] = oursWorst;
    state.counters["peer_error_worst_m"] = peerWorst;
}

BENCHMARK(IntegrateScan)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RayCast)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(LocalizationUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(621);

} // namespace
