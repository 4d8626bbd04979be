#pragma once
// Intersection of three spheres, as the delta kinematics use it for their
// forward computation: each sphere is centred where the flange point would
// be if one arm's effector joint sat at that arm's carriage or elbow, and
// its radius is the arm length. Of the two intersection points the lower
// one (smaller z) is the effector hanging below the arms.
//
// Computed in double precision from the float inputs. Every failure throws
// TrilaterationException (code 28): spheres that do not meet, centres in a
// degenerate arrangement, or a result that is not a finite point. Fixed-size
// arithmetic, no allocation except the exception (fit for the control cycle).

#include "core/Vector3.h"

// A namespace of their own: Zorvan::Kinematic already has the result code
// Trilateration.
namespace Zorvan::Kinematic::DeltaMath {

// The lower point at distances r1, r2, r3 from c1, c2, c3. Centres within
// 0.001 of one height go to TrilaterationSameZHeight; otherwise the centres
// are ordered so that the third one handed to TrilaterationDifferentZHeight
// differs in height from the two others.
DataTypes::Vector3 Trilateration(DataTypes::Vector3 c1, DataTypes::Vector3 c2, DataTypes::Vector3 c3, float r1,
                                 float r2, float r3);

// Centres (nearly) level: the line of the two radical planes through c,
// its plan position by Cramer's rule for each height, then the lower point
// on sphere a. Exact for centres at any heights; for level ones it is the
// plan position of the two radical lines and the lower height on sphere a.
// Centres on one line in plan have no solution and throw.
DataTypes::Vector3 TrilaterationSameZHeight(const DataTypes::Vector3& a, const DataTypes::Vector3& b,
                                            const DataTypes::Vector3& c, float ra, float rb, float rc);

// c must differ in height from a and from b (else it throws): the line of
// the radical planes (c, a) and (c, b) parameterised by y, intersected with
// sphere a.
DataTypes::Vector3 TrilaterationDifferentZHeight(const DataTypes::Vector3& a, const DataTypes::Vector3& b,
                                                 const DataTypes::Vector3& c, float ra, float rb, float rc);

// v turned counter-clockwise (seen from +z) about the base z axis, in
// double precision: how the delta kinematics place their three arms.
DataTypes::Vector3 TurnZDeg(const DataTypes::Vector3& v, double degrees);

} // namespace Zorvan::Kinematic::DeltaMath
