#pragma once
// The time scale of a planned Cartesian path: a map from the path time the
// interpreter advances to the planned time of the elements, slower wherever
// the planned path would take a joint beyond its velocity or acceleration
// limit or the TCP beyond its acceleration (the change of speed and the
// turn together). The elements keep their geometry and their own timing;
// the scale only says how fast the path runs through them.
//
// Planning. The planned path is sampled on an even grid of its own time
// (the TCP position and the joints the kinematic gives there). At each
// grid point the joints' and the TCP's first and second derivatives by
// planned time give the limits as bounds on the rate r (planned time per
// path time, 0 < r <= 1) and its change: with x = r² and u = dx/dt / 2 (t
// the planned time), a joint moves at q'·r and accelerates at q''·x + q'·u,
// the TCP at p''·x + p'·u. The largest x the limits allow at every point,
// a backward pass (where the rate must already be lower to slow down in
// time) and a forward pass (how fast it may rise) give the fastest
// scaling along the fixed path. A path that keeps every limit at rate 1
// gets no scale at all: its path time is its planned time.
//
// Sampling. Between two grid points the rate changes linearly with path
// time, so the path's speed has no steps; the planned time at a path time
// is a binary search and a quadratic.
//
// Threads: [path thread] Plan and Clear (allocate); [tick] the const
// operations (bounded, no allocation).

#include <array>
#include <cstddef>
#include <vector>

namespace Zorvan::Programs {

class PathTimeScale {
public:
    // One grid point of the planned path.
    struct Sample {
        std::array<double, 3> tcp{}; // mm
        std::array<double, 9> joints{}; // axis units
        double tcpAcc = 0.0; // the TCP's acceleration limit here, mm/s²
    };
    // Per joint, in axis units per second (squared); a joint without a
    // velocity or acceleration limit (0) is not held by it.
    struct JointLimits {
        std::array<double, 9> vel{};
        std::array<double, 9> acc{};
    };

    // [path thread] Plans the scale from samples taken stepMs of planned
    // time apart, the first at 0. Returns true when the path has to run
    // slower than planned somewhere; otherwise the scale stays empty.
    bool Plan(const std::vector<Sample>& samples, double stepMs, const JointLimits& limits);
    // [path thread] No scale: path time is planned time.
    void Clear();

    bool Empty() const { return m_Knots.empty(); }
    // [tick] The planned time (ms) at path time pathMs. Before 0 and past
    // the grid the rate at the nearest end holds.
    double PlannedMs(double pathMs) const;
    // The path time (ms) the whole grid takes; 0 without a scale.
    double PathDurationMs() const { return m_Knots.empty() ? 0.0 : m_Knots.back().pathMs; }
    // The rate at the grid point k (1 without a scale).
    double RateAt(std::size_t k) const { return k < m_Knots.size() ? m_Knots[k].rate : 1.0; }

private:
    struct Knot {
        double pathMs; // path time at this grid point
        double rate; // planned time per path time here
        double slope; // change of the rate per ms of path time up to the next point
    };

    double m_StepMs = 0.0;
    std::vector<Knot> m_Knots;
};

} // namespace Zorvan::Programs
