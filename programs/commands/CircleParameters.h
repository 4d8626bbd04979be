#pragma once
// The circle of a circular motion: computed by the circular command from
// the start, helper and end point (base coordinates, mm) and sampled by the
// circular path element, which writes back the angle reached so that an
// interrupted arc can be resumed where it stopped. Shared by the command and
// the element through a std::shared_ptr.
//
// The circle frame m_Transformation has its origin at the centre, y axis
// e1 = the unit vector from the centre to m_Point1, z axis the plane normal
// and x axis e1 × normal. The point at parameter t (radians) is
//   m_Transformation · (r·sin(t + m_StartAngle), r·cos(t + m_StartAngle), 0),
// so t = 0 is m_Point1 on a new circle and growing t moves towards the
// helper point. Travel runs from t = 0 to t = m_TargetAngle (signed).
//
// Threads. [path thread] construction and Resume; [tick] CalculatePosition,
// CalculateDirection and the element's writes of m_CurrentAngle (atomic, as
// a resume may read it from another thread); nothing allocates.

#include "core/Matrix44.h"
#include "core/Vector3.h"

#include <atomic>

namespace Zorvan::Programs {

class CircleParameters {
public:
    // Arc from p1 through p2 to p3 (at most one full turn). Throws
    // std::runtime_error for points in line or coincident (judged against
    // their distances: a circle more than 10000 times as wide as the
    // shortest distance between them), an unsolvable centre, or p1 or p3 at
    // the centre.
    CircleParameters(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2, const DataTypes::Vector3& p3);
    // The circle through the three points, travelled angleDeg from p1 (the
    // helper side for positive angles), without wrapping: beyond ±360 it
    // turns more than once. |angle| below 0.001 rad throws std::runtime_error
    // "CommandCircular: Invalid definition of circle, target angle is 0".
    CircleParameters(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2, const DataTypes::Vector3& p3,
                     double angleDeg);
    CircleParameters(const CircleParameters&) = delete;
    CircleParameters& operator=(const CircleParameters&) = delete;

    // Centre, normal, radius and frame of the circle through the points.
    void CalculateCircle(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2, const DataTypes::Vector3& p3);
    // [tick] Point at parameter t, base coordinates.
    DataTypes::Vector3 CalculatePosition(double t) const;
    // [tick] Unit tangent at parameter t in the direction of travel. Throws
    // std::runtime_error "CommandCircular: Could not calculate circle
    // direction, invalid translation matrix" when the frame gives none.
    DataTypes::Vector3 CalculateDirection(double t) const;
    // Folds the angle reached into the circle: the rest of the arc starts
    // where travel stopped and ends where it always did.
    void Resume();

    DataTypes::Vector3 m_Point1{}; // start
    DataTypes::Vector3 m_Point2{}; // helper
    DataTypes::Vector3 m_Point3{}; // end
    DataTypes::Vector3 m_Center{};
    double m_Radius = 0.0;
    DataTypes::Vector3 m_Normal{}; // unit normal of the circle plane
    DataTypes::Matrix44 m_Transformation;
    double m_TargetAngle = 0.0; // signed angle to travel, radians
    double m_StartAngle = 0.0; // where travel begins, radians
    std::atomic<double> m_CurrentAngle{0.0}; // reached, from m_StartAngle; written by the path element
};

} // namespace Zorvan::Programs
