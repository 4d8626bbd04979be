#pragma once
// Jerk-limited acceleration part of a velocity profile (PathBasicCurve):
// starts at rest and accelerates towards m_VelSetPoint within m_MaxLength.
// Phase 0 raises the acceleration at the jerk m_AccInc, phase 1 holds it,
// phase 2 lowers it to 0 at the same jerk (phases 0 and 2 last m_Duration0
// each, phase 1 m_Duration1). Played backwards (m_Reverse) it decelerates
// from m_VelocityReached to rest over the same distance.
//
// When the distance is too short, the planner keeps the ramps and lowers
// what is reached: first the acceleration (velocity limit), then the ramp
// times (ramp-length limit) or the hold time (length limit).
//
// With a base velocity the part runs on top of it: from m_VelBase up by
// m_VelSetPoint (or, reversed, from there back down to m_VelBase); the
// ramp itself is planned as from rest, and the base adds its distance.
//
// Threads. [path thread] PrepareAcceleration; [tick] GetValue (bounded,
// no allocation).

#include <string>

namespace Zorvan::Programs {

class PathBasicCurveAcc {
public:
    PathBasicCurveAcc() = default;
    virtual ~PathBasicCurveAcc() = default;
    PathBasicCurveAcc(const PathBasicCurveAcc&) = default;
    PathBasicCurveAcc& operator=(const PathBasicCurveAcc&) = default;

    // [path thread] Plans from m_VelSetPoint, m_Acc, m_AccInc and
    // m_MaxLength; returns m_Duration (ms). Throws std::invalid_argument,
    // before changing anything, for an acceleration not above 0 or a jerk
    // of 0.
    float PrepareAcceleration();
    float GetDurationInMs() const { return m_Duration; }
    // [tick] Distance after t ms of this part (mirrored when m_Reverse).
    float GetValue(float t) const;
    // Phase velocities and distances from m_Duration0, m_Duration1,
    // m_AccReached and m_AccInc.
    void ComputeAccValues();

    // "From 0 to <length> with <vel> units/s in <duration> ms".
    virtual std::string ToString() const;

    bool m_Debug = false;
    bool m_Reverse = false;
    float m_VelSetPoint = 0.5f; // units/s (input)
    float m_Acc = 100.0f; // units/s² (input)
    float m_AccInc = 300.0f; // units/s³ (input)
    float m_MaxLength = 0.0f; // units (input): limits the ramp's own distance
    float m_VelBase = 0.0f; // units/s (input): velocity the ramp starts from (reversed: ends at)
    float m_LengthReached = 0.0f; // units, the base's distance included
    float m_VelocityReached = 0.0f; // units/s gained over the base
    float m_AccReached = 0.0f; // units/s², held in phase 1
    float m_Duration = 0.0f; // ms
    float m_T0End = 0.0f; // ms from the part's start
    float m_T1End = 0.0f;
    float m_T2End = 0.0f;
    float m_Duration0 = 0.0f; // s, phases 0 and 2
    float m_Duration1 = 0.0f; // s, phase 1
    float m_Vel0 = 0.0f; // units/s at the end of phase 0, 1, 2
    float m_Vel1 = 0.0f;
    float m_Vel2 = 0.0f;
    float m_Pos0 = 0.0f; // units at the end of phase 0, 1, 2
    float m_Pos1 = 0.0f;
    float m_Pos2 = 0.0f;
};

} // namespace Zorvan::Programs
