#pragma once
// A user reference frame taught by three points: A the origin, B on the
// frame's +x axis, C in its x-y plane on the +y side. Immutable once built.

#include "core/Matrix44.h"
#include "core/Vector3.h"

namespace DataTypes {

class UserFrame {
public:
    // Builds both transforms. Throws std::runtime_error "Matrix inversion:
    // determinant is zero" when the points do not span a plane (B or C on A,
    // or C on the line through A and B), and std::runtime_error when a point
    // is not finite or the transforms would not be.
    UserFrame(const Vector3& a, const Vector3& b, const Vector3& c);

    const Vector3& PointA() const { return m_PointA; }
    const Vector3& PointB() const { return m_PointB; }
    const Vector3& PointC() const { return m_PointC; }

    // Maps base coordinates into frame coordinates.
    const Matrix44& GetMatrixBaseToUser() const { return m_BaseToUser; }
    // Maps frame coordinates into base coordinates.
    const Matrix44& GetMatrixUserToBase() const { return m_UserToBase; }

    // Position and A, B, C (degrees, in x, y, z) of a base pose seen in the frame.
    void GetPose(const Matrix44& basePose, Vector3& position, Vector3& abc) const;
    // Position and A, B, C in base coordinates of a pose given in the frame.
    void GetInversePose(const Matrix44& framePose, Vector3& position, Vector3& abc) const;

    Vector3 TransformPointBaseToUser(const Vector3& p) const;
    Vector3 TransformPointUserToBase(const Vector3& p) const;

private:
    Vector3 m_PointA;
    Vector3 m_PointB;
    Vector3 m_PointC;
    Matrix44 m_BaseToUser;
    Matrix44 m_UserToBase;
};

} // namespace DataTypes
