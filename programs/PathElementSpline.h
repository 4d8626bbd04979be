#pragma once
// Cartesian blend between two line or arc elements. Four Bezier curves of
// dimension 3 share one parameter: the TCP position, the x and the z axis
// of the tool orientation (first and third column of the TCP matrix) and
// the external axes E1..E3. Sampling follows the z axis (the tool axis)
// exactly and makes x orthogonal to it.
//
// The three-state InitSpline gives quadratic curves (the corner as middle
// control point), the four-state one cubic curves (inner control points on
// the tangents of an arc). m_Points and the other control-point arrays keep
// what InitSpline received: entries 0, 1 and 3 for three states (entry 2
// stays zero), all four for four.
//
// Threads: as PathElementSplineBase.

#include "core/BezierCasteljau.h"
#include "core/RobotState.h"
#include "core/Vector3.h"
#include "programs/PathElementSplineBase.h"

#include <string>

namespace Zorvan::Programs {

class PathElementSpline : public PathElementSplineBase {
public:
    PathElementSpline(int commandIndex, int successor);

    std::string GetType() const override { return "Spline"; }
    // [path thread] Builds the look-up table (1 ms resolution).
    void PrepareAcceleration() override;
    // [tick] TCP matrix, A/B/C and E1..E3 at tMs; true (and the end pose)
    // when tMs is not inside.
    bool GetPosition(float tMs, DataTypes::RobotState& out) override;
    // The larger of the start and end velocity (mm/s).
    float GetVel() const override;
    float GetDuration() const override { return static_cast<float>(m_Duration); }
    // Against the duration as GetDuration reports it, so that the path
    // time at the element's end (a sum of those) lies outside.
    bool IsTimeInRange(float tMs) const override { return tMs >= 0.0f && tMs < GetDuration(); }
    // "PathElementSpline from (x, y, z) to (x, y, z)": position control
    // points 0 and 3.
    std::string ToString() const override;

    void InitSpline(const DataTypes::RobotState& s0, const DataTypes::RobotState& s1, const DataTypes::RobotState& s2,
                    float vel, float velStart, float velEnd, float, float, float) override;
    // [path thread] Cubic curves with the control states s0..s3.
    void InitSpline(const DataTypes::RobotState& s0, const DataTypes::RobotState& s1, const DataTypes::RobotState& s2,
                    const DataTypes::RobotState& s3, float vel, float velStart, float velEnd, float, float, float);

    // [path thread] Walks the position curve in steps of the distance
    // covered in 1 ms at the speed of that parameter, from
    // m_ElementVelStart at 0 to m_ElementVelEnd at 1, and records
    // {parameter, distance, time} after each step. The first argument is
    // not used.
    void CreateLookUpTable(int, double* duration, double* length);
    // [path thread] The largest TCP acceleration (mm/s²) along the position
    // curve when the speed changes linearly with the curve parameter from
    // velStart to velEnd (mm/s), as the table plans it: the turn (speed² ×
    // curvature) and the change of speed together. 0 for a curve without
    // length.
    double PeakAcceleration(double velStart, double velEnd) const;

    DataTypes::BezierCasteljau m_CurvePosition{3};
    DataTypes::BezierCasteljau m_CurveAxisX{3};
    DataTypes::BezierCasteljau m_CurveAxisZ{3};
    DataTypes::BezierCasteljau m_CurveExt{3};
    double m_Length = 50.0; // mm, from the table
    double m_Duration = 1.0; // ms, from the table
    DataTypes::Vector3 m_Points[4] = {};
    DataTypes::Vector3 m_AxisX[4] = {};
    DataTypes::Vector3 m_AxisZ[4] = {};
    DataTypes::Vector3 m_Ext[4] = {};

private:
    // Appends one state's control points at slot of the arrays.
    void AddControlState(const DataTypes::RobotState& s, int slot);
};

} // namespace Zorvan::Programs
