#pragma once
// Joint-space blend between two joint-set elements. Every joint runs from
// the velocity the incoming element ends with to the velocity the outgoing
// element starts with, each joint on its own cubic (Hermite) in time over
// one common duration, so the blend starts and ends with exactly the
// neighbours' velocity vectors. The path generator cuts both legs of a
// corner at the same time from it; then each joint's cubic is a parabola
// (constant acceleration, the velocity changing linearly between the
// legs' values), the path is the quadratic Bezier curve over the cut
// points with the corner as middle control point, and the duration is what
// that needs.
//
// The boundary velocities come from the neighbours (SetBoundaryVelocities);
// without them (an element prepared on its own) they follow the legs:
// m_ElementVelStart and m_ElementVelEnd are fractions of the joint maximum
// velocities, the joint with the largest travel in a leg runs at that
// fraction of its maximum, the others in proportion to their travel.
//
// Threads: as PathElementSplineBase.

#include "core/RobotState.h"
#include "core/VectorN.h"
#include "programs/PathElementSplineBase.h"

#include <array>
#include <string>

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
    float GetDuration() const override { return static_cast<float>(m_Duration); }
    // Against the duration as GetDuration reports it, so that the path
    // time at the element's end (a sum of those) lies outside.
    bool IsTimeInRange(float tMs) const override { return tMs >= 0.0f && tMs < GetDuration(); }
    // "PathElementSpline6 from (..) to (..)": control points 0 and 2 with
    // two decimals.
    std::string ToString() const override;

    void InitSpline(const DataTypes::RobotState& s0, const DataTypes::RobotState& s1, const DataTypes::RobotState& s2,
                    float vel, float velStart, float velEnd, float, float, float) override;

    double m_Length = 50.0; // joint units, the chord length of the blend
    double m_Duration = 1.0; // ms
    float m_JointVelStart[9] = {};
    float m_JointVelEnd[9] = {};
    double m_VelIn = 0.0; // length of m_JointVelStart
    double m_VelOut = 0.0; // length of m_JointVelEnd
    DataTypes::VectorN m_Points[3];
    bool m_BoundarySet = false;
};

} // namespace Zorvan::Programs
