// Sampling a Cartesian blend: the curve parameter at a time of its planned
// table, and the pose there (PathElementSpline.h).
#include "programs/PathElementSpline.h"
#include "programs/PathSplineTable.h"

#include <cmath>
#include <optional>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {

// Unit vector, or the vector itself when it is too short to normalise.
Vector3 UnitOrSelf(const Vector3& v)
{
    const std::optional<Vector3> unit = v.Normalized();
    return unit ? *unit : v;
}

} // namespace

void PathElementSpline::KeepFixedFrame()
{
    if (m_AxesFixed)
        m_FixedFrame = FrameOf(m_AxisX[0] + Vector3{0.0f, 0.0f, 0.0f}, m_AxisZ[0] + Vector3{0.0f, 0.0f, 0.0f});
}

// The tool frame's columns x, y, z from the axes the curves give: z kept,
// x made orthogonal to it.
PathElementSpline::Frame PathElementSpline::FrameOf(const Vector3& axisX, const Vector3& axisZ)
{
    Vector3 x = UnitOrSelf(axisX);
    const Vector3 z = UnitOrSelf(axisZ);
    const Vector3 y = UnitOrSelf(Vector3::Cross(z, x));
    x = UnitOrSelf(Vector3::Cross(y, z));
    return {x, y, z};
}

float PathElementSpline::ProfileParameter(float tMs) const
{
    const std::size_t k = FirstAfter(m_Table, tMs, m_TableHint);
    if (k == m_Table.size())
        return 1.0f;
    if (k == 0)
        return 0.0f;
    const TableElem& from = m_Table[k - 1];
    const TableElem& to = m_Table[k];
    const double ds = static_cast<double>(to.dist) - from.dist;
    if (!(ds > 0.0))
        return to.t;
    const double s =
        SplineTable::StretchDistance(from.vel, to.vel, ds, (static_cast<double>(to.dur) - from.dur) / 1000.0,
                                     (static_cast<double>(tMs) - from.dur) / 1000.0);
    return static_cast<float>(SplineTable::StretchParameter(from.t, to.t, from.perUnit, to.perUnit, ds, s));
}

bool PathElementSpline::PoseAt(float tMs, RobotState& out, bool angles)
{
    const bool inside = IsTimeInRange(tMs);
    const float u = !inside ? 1.0f : AccelerationLimited() ? ProfileParameter(tMs) : ParameterAt(m_Table, tMs, inside);

    float position[3];
    float ext[3];
    m_CurvePosition.Interpolate(u, position);
    // Axes that stay put give the same frame at every u that adds +0 to
    // them (worked out once); the sign of a zero that a step of the curve
    // adds otherwise is kept as the curves keep it.
    Frame worked;
    const Frame* frame = &m_FixedFrame;
    if (!m_AxesFixed || !std::isfinite(u) || std::signbit(u)) {
        float axisX[3];
        float axisZ[3];
        if (m_AxesFixed) {
            const Vector3& fixedX = m_AxisX[0];
            const Vector3& fixedZ = m_AxisZ[0];
            const float zero = u * 0.0f; // what a step of the curve adds, +0 or -0
            axisX[0] = zero + fixedX.x;
            axisX[1] = zero + fixedX.y;
            axisX[2] = zero + fixedX.z;
            axisZ[0] = zero + fixedZ.x;
            axisZ[1] = zero + fixedZ.y;
            axisZ[2] = zero + fixedZ.z;
        } else {
            m_CurveAxisX.Interpolate(u, axisX);
            m_CurveAxisZ.Interpolate(u, axisZ);
        }
        worked = FrameOf({axisX[0], axisX[1], axisX[2]}, {axisZ[0], axisZ[1], axisZ[2]});
        frame = &worked;
    }
    if (m_ExtAtZero && std::isfinite(u))
        ext[0] = ext[1] = ext[2] = 0.0f;
    else
        m_CurveExt.Interpolate(u, ext);

    const Vector3* columns[3] = {&frame->x, &frame->y, &frame->z};
    for (int c = 0; c < 3; ++c) {
        out.tcp(0, c) = columns[c]->x;
        out.tcp(1, c) = columns[c]->y;
        out.tcp(2, c) = columns[c]->z;
    }
    out.tcp.SetTranslation(Vector3{position[0], position[1], position[2]});
    if (angles)
        out.UpdateABC();
    for (int k = 0; k < 3; ++k)
        out.targetJointPos[6 + k] = ext[k];
    return !inside;
}

} // namespace Zorvan::Programs
