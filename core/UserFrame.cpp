#include "core/UserFrame.h"

namespace DataTypes {

namespace {

void SplitPose(const Matrix44& pose, Vector3& position, Vector3& abc)
{
    position = pose.GetTranslation();
    pose.GetABCDeg(&abc.x, &abc.y, &abc.z);
}

} // namespace

UserFrame::UserFrame(const Vector3& a, const Vector3& b, const Vector3& c) : m_PointA(a), m_PointB(b), m_PointC(c)
{
    Vector3 x = (b - a).Normalized().value_or(Vector3{});
    Vector3 y = (c - a).Normalized().value_or(Vector3{});
    Vector3 z = Vector3::Cross(x, y);
    // x stays, z becomes perpendicular to x, y the remaining axis.
    Vector3::GramSchmidt(x, z, y);
    const Matrix44 userToBase(x, y, z, a);
    // A degenerate frame has a vanished axis, and the inverse throws.
    m_BaseToUser = userToBase.Inverse();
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

Vector3 UserFrame::TransformPointBaseToUser(const Vector3& p) const
{
    return m_BaseToUser * p;
}

Vector3 UserFrame::TransformPointUserToBase(const Vector3& p) const
{
    return m_UserToBase * p;
}

} // namespace DataTypes
