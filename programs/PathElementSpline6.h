#pragma once
// Joint-space blend between two joint-set elements: one nine-dimensional
// quadratic Bezier curve over A1..A6, E1..E3 with the corner joints as
// middle control point. The speed along the curve (joint units/s, the
// Euclidean length of the nine joint velocities) changes linearly with the
// curve parameter from the incoming leg's joint velocities to the outgoing
// one's; the look-up table has 2 ms resolution.
//
// m_ElementVelStart and m_ElementVelEnd are fractions of the joint maximum
// velocities (what the joint-set elements report with GetVel): in each leg
// the joint with the largest travel runs at that fraction of its maximum,
// the others in proportion to their travel.
//
// Threads: as PathElementSplineBase.

#include "core/BezierCasteljau.h"
#include "core/RobotState.h"
#include "core/VectorN.h"
#include "programs/PathElementSplineBase.h"

#include <string>

namespace Zorvan::Programs {

class PathElementSpline6 : public PathElementSplineBase {
public:
    PathElementSpline6(int commandIndex, int successor);

    std::string GetType() const override { return "Spline"; }
    // [path thread] Joint velocity vectors of both legs, then the table.
    // Throws std::out_of_range "vector component out of range" when a
    // control point holds fewer than nine values (InitSpline not called).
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

    // [path thread] As PathElementSpline's table over m_Curve, at the speed
    // m_VelIn .. m_VelOut, in steps of 2 ms; the entry is recorded before
    // each step and once after the last. The first argument is not used.
    void CreateLookUpTable(int, double* duration, double* length);

    DataTypes::BezierCasteljau m_Curve{9};
    double m_Length = 50.0; // joint units, from the table
    double m_Duration = 1.0; // ms, from the table
    float m_JointVelStart[9] = {};
    float m_JointVelEnd[9] = {};
    double m_VelIn = 0.0; // length of m_JointVelStart
    double m_VelOut = 0.0; // length of m_JointVelEnd
    DataTypes::VectorN m_Points[3];
};

} // namespace Zorvan::Programs
