#pragma once
// Constant-velocity part of a velocity profile (PathBasicCurve): covers
// m_Length at m_Vel. Units are those of the owner (mm, degrees, axis
// units); times at the interface in ms.
//
// Threads. [path thread] planning (PrepareAcceleration) runs where the path
// elements are prepared; [tick] GetValue is sampled by the control cycle:
// a few float operations, no allocation.

#include <string>

namespace Zorvan::Programs {

class PathBasicCurveConst {
public:
    PathBasicCurveConst() = default;
    virtual ~PathBasicCurveConst() = default;
    PathBasicCurveConst(const PathBasicCurveConst&) = default;
    PathBasicCurveConst& operator=(const PathBasicCurveConst&) = default;

    // [path thread] m_Duration = m_Length / m_Vel in ms; returns it.
    float PrepareAcceleration();
    float GetDurationInMs() const { return m_Duration; }
    // [tick] Distance after t ms: 0 before the start, m_Length from the end on.
    float GetValue(float t) const;

    // "From 0 to <length> with <vel> units/s in <duration> ms".
    virtual std::string ToString() const;

    bool m_Debug = false;
    float m_Vel = 0.5f; // units/s
    float m_Length = 0.0f; // units
    float m_Duration = 0.0f; // ms
};

} // namespace Zorvan::Programs
