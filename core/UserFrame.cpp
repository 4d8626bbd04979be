#include "core/UserFrame.h"

#include <cmath>
#include <stdexcept>

namespace DataTypes {

namespace {

bool IsFinite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool IsFinite(const Matrix44& m)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(m(r, c)))
                return false;
    return true;
}

void SplitPose(const Matrix44& pose, Vector3& position, Vector3& abc)
{
    position = pose.GetTranslation();
    pose.GetABCDeg(&abc.x, &abc.y, &abc.z);
}

} // namespace

UserFrame::UserFrame(const Vector3& a, const Vector3& b, const Vector3& c) : m_PointA(a), m_PointB(b), m_PointC(c)
{
    // A point beyond the numbers would make every transform of the frame
    // NaN; it is refused like a frame without a plane.
    if (!IsFinite(a) || !IsFinite(b) || !IsFinite(c))
        throw std::runtime_error("User frame: a point is not a finite number");
    Vector3 x = (b - a).Normalized().value_or(Vector3{});
    Vector3 y = (c - a).Normalized().value_or(Vector3{});
    Vector3 z = Vector3::Cross(x, y);
    // x stays, z becomes perpendicular to x, y the remaining axis.
    Vector3::GramSchmidt(x, z, y);
    const Matrix44 userToBase(x, y, z, a);
    // A degenerate frame has a vanished axis, and the inverse throws.
    const Matrix44 baseToUser = userToBase.Inverse();
    // Points so far apart that the arithmetic overflows.
    if (!IsFinite(userToBase) || !IsFinite(baseToUser))
        throw std::runtime_error("User frame: the frame's transform is not finite");
    m_BaseToUser = baseToUser;
    m_UserToBase = userToBase;
}

void UserFrame::GetPose(const Matrix44& basePose, Vector3& position, Vector3& abc) const
{
    SplitPose(basePose * m_BaseToUser, position, abc);
}

void UserFrame::GetInversePose(const Matrix44& framePose, Vector3& position, Vector3& abc) const
{
    SplitPose(framePose * m_UserToBase, position, abc);
}

Vector3 UserFrame::TransformPointBaseToUser(const Vector3& p) const { return m_BaseToUser * p; }

Vector3 UserFrame::TransformPointUserToBase(const Vector3& p) const { return m_UserToBase * p; }

} // namespace DataTypes
