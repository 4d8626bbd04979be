#pragma once
// Joint-space blend between two joint-set elements.
//
// In a blended run (the path generator's way) the blend follows the
// quadratic Bezier curve over the cut end of the incoming leg, the corner
// and the cut start of the outgoing leg, by its exact length in joint
// space, timed by the run's velocity profile (RunStretches, SetRunTiming).
//
// On its own, every joint runs from the velocity the incoming element ends
// with to the velocity the outgoing element starts with, each joint on its
// own cubic (Hermite) in time over one common duration, so the blend
// starts and ends with exactly the neighbours' velocity vectors. Cut at
// the same time from the corner on both legs, each joint's cubic is a
// parabola (constant acceleration) along the same Bezier curve. The
// boundary velocities come from the neighbours (SetBoundaryVelocities;
// zero at a corner that stops, which makes the blend take no time);
// without them they follow the legs: m_ElementVelStart and m_ElementVelEnd
// are fractions of the joint maximum velocities, the joint with the
// largest travel in a leg runs at that fraction of its maximum, the others
// in proportion to their travel.
//
// Threads: as PathElementSplineBase.

#include "core/RobotState.h"
#include "core/VectorN.h"
#include "programs/PathElementSplineBase.h"
#include "programs/PathRunProfile.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace Zorvan::Programs {

class PathElementSpline6 : public PathElementSplineBase {
public:
    PathElementSpline6(int commandIndex, int successor);

    std::string GetType() const override { return "Spline"; }
    // [path thread] The joint velocities (units/s) the incoming element
    // ends with and the outgoing one starts with.
    void SetBoundaryVelocities(const std::array<float, 9>& in, const std::array<float, 9>& out);
    // [path thread] The boundary velocities (from the legs when none were
    // set), then the duration. Throws std::out_of_range "vector component
    // out of range" when a control point holds fewer than nine values
    // (InitSpline not called).
    void PrepareAcceleration() override;
    // [tick] All nine target joints at tMs; true (and the end joints)
    // when tMs is not inside.
    bool GetPosition(float tMs, DataTypes::RobotState& out) override;
    float GetVel() const override { return m_ElementVel; }
    float GetDuration() const override { return m_Run ? m_RunDurationMs : static_cast<float>(m_Duration); }
    // Against the duration as GetDuration reports it, so that the path
    // time at the element's end (a sum of those) lies outside.
    bool IsTimeInRange(float tMs) const override { return tMs >= 0.0f && tMs < GetDuration(); }
    // "PathElementSpline6 from (..) to (..)": control points 0 and 2 with
    // two decimals.
    std::string ToString() const override;

    void InitSpline(const DataTypes::RobotState& s0, const DataTypes::RobotState& s1, const DataTypes::RobotState& s2,
                    float vel, float velStart, float velEnd, float, float, float) override;

    // [path thread, after InitSpline] The blend as stretches of a run
    // (PathRunProfile) along the quadratic Bezier curve over its three
    // control points, by its length in joint space, appended to out, each
    // with what its turn takes of every joint's acceleration appended to
    // axes: along each every joint within its velocity vel[j],
    // acceleration acc[j] (the turn taking at most TurnShare of it at the
    // highest speed) and jerk jerk[j]. Keeps the curve's table of
    // parameter by distance.
    // How many stretches (each with its AxesTurn) RunStretches appends.
    static constexpr std::size_t kRunStretches = 32;
    void RunStretches(const std::array<double, 9>& vel, const std::array<double, 9>& acc,
                      const std::array<double, 9>& jerk, std::vector<PathRunProfile::Stretch>& out,
                      PathRunProfile::AxesTurns& axes);
    // [path thread] After RunStretches: the blend follows its curve timed
    // by run from its distance startUnits on, starting at the run's time
    // startMs and lasting durationMs.
    void SetRunTiming(std::shared_ptr<const PathRunProfile> run, double startUnits, double startMs, float durationMs);
    // The share of a joint's acceleration the blend's turn may take in a run.
    static constexpr double TurnShare = 0.9;

    double m_Length = 50.0; // joint units, the chord length of the blend
    double m_Duration = 1.0; // ms
    float m_JointVelStart[9] = {};
    float m_JointVelEnd[9] = {};
    double m_VelIn = 0.0; // length of m_JointVelStart
    double m_VelOut = 0.0; // length of m_JointVelEnd
    DataTypes::VectorN m_Points[3];
    bool m_BoundarySet = false;

private:
    // [tick] The joints on the curve at parameter u.
    void CurveAt(double u, DataTypes::RobotState& out) const;

    std::shared_ptr<const PathRunProfile> m_Run;
    // The curve's derivative has the squared length a u² + b u + c.
    double m_ArcA = 0.0;
    double m_ArcB = 0.0;
    double m_ArcC = 0.0;
    double m_RunStart = 0.0;
    double m_RunStartMs = 0.0;
    float m_RunDurationMs = 0.0f;
};

} // namespace Zorvan::Programs
