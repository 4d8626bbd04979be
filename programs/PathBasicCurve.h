#pragma once
// Velocity profile of one scalar coordinate of a path element (a joint, the
// distance along a line or arc, an orientation angle, an external axis):
// travels from 0 to m_Length, starting and ending either at rest or at the
// cruise velocity m_Vel, with jerk-limited ramps (PathBasicCurveAcc) around
// a constant-velocity part (PathBasicCurveConst). The profile knows no
// unit; times at the interface are ms.
//
// The owner writes m_Vel, m_VelStart, m_VelEnd, m_Acc, m_AccInc and
// m_Length, then calls PrepareAcceleration; everything else is a result.
// m_VelStart and m_VelEnd lie between 0 and m_Vel. At exactly 0 or m_Vel
// the profile starts (ends) at rest or at cruise; in between, as at a
// blend that a corner slows, it ramps from m_VelStart up to the highest
// velocity (at most m_Vel) from which m_VelEnd is still reached within
// m_Length, and the owner makes sure that m_VelEnd can be reached at all
// (RampLength).
//
// A plain value without heap memory: path elements embed five or nine.
// Threads. [path thread] PrepareAcceleration; [tick] GetValue and
// GetDurationInMs (a handful of float operations, no allocation).

#include "programs/PathBasicCurveAcc.h"
#include "programs/PathBasicCurveConst.h"

#include <string>

namespace Zorvan::Programs {

class PathBasicCurve {
public:
    PathBasicCurve() = default;
    virtual ~PathBasicCurve() = default;
    PathBasicCurve(const PathBasicCurve&) = default;
    PathBasicCurve& operator=(const PathBasicCurve&) = default;

    // [path thread] Plans the profile; returns 0. A length below 0.01 (either
    // sign) plans nothing. Throws std::invalid_argument for a cruise velocity
    // not above 0 or a negative length, std::runtime_error for start and
    // end velocities that are neither 0 nor m_Vel, and passes on (after an
    // ERROR line naming the case and part) what a part throws.
    float PrepareAcceleration();
    // Distance a jerk-limited ramp between the velocities from and to needs
    // at acc and jerk (|jerk| is used); the same both ways.
    static float RampLength(float from, float to, float acc, float jerk);
    // The highest velocity, at most cap, that a ramp starting (or ending)
    // at from reaches within length.
    static float ReachableVelocity(float from, float length, float cap, float acc, float jerk);
    // Where followers cover their length in proportion to the leader's
    // (follower k moves L_k / L_leader times as far at every instant, and so
    // with that share of its velocity, acceleration and jerk), lowers the
    // leader's velocity, acceleration and jerk to what every follower's
    // limits allow. Followers shorter than 0.01 are ignored. Ends at rest or
    // at cruise stay so, others keep their share. Returns whether anything
    // was lowered; the caller then plans the leader again.
    static bool LimitLeader(PathBasicCurve* profiles, int count, int leader);
    // The velocity, acceleration and jerk at which profile leader may drive
    // the others in proportion, as LimitLeader lowers them (the leader's
    // own requested limits at most).
    static void LeaderLimits(const PathBasicCurve* profiles, int count, int leader, float& vel, float& acc,
                             float& jerk);
    // The velocity the planned profile starts (ends) with: 0 at rest, the
    // reached cruise when it starts (ends) at cruise, else m_VelStart
    // (m_VelEnd); 0 for a profile that plans nothing.
    float StartVelocity() const;
    float EndVelocity() const;
    // Sum of the three parts' durations, ms.
    float GetDurationInMs() const;
    // [tick] Distance covered after t ms, 0 before the start and m_Length
    // from the end on.
    float GetValue(float t) const;
    void SetDebugFlag(bool debug);

    // "PathBasicCurve from 0 to <length> with <vel> units/s in <duration> ms".
    virtual std::string ToString() const;

    bool m_Debug = false;
    float m_Vel = 0.5f; // cruise velocity requested, units/s
    float m_VelStart = 0.0f; // 0 or m_Vel
    float m_VelEnd = 0.0f; // 0 or m_Vel
    float m_VelReached = 0.0f; // cruise velocity reached
    float m_Acc = 100.0f; // units/s²
    float m_AccInc = 300.0f; // units/s³
    float m_Length = 0.0f; // units
    PathBasicCurveAcc m_CurveFront;
    PathBasicCurveConst m_CurveMiddle;
    PathBasicCurveAcc m_CurveBack;

private:
    // Plans one part; logs "PathBasicCurve: Exception in <motion>, <part>: %s"
    // at ERROR and rethrows when it fails.
    template <typename Part>
    static void PreparePart(Part& part, const char* motion, const char* partName);
    // Start and end between rest and cruise: a ramp up from m_VelStart, a
    // cruise and a ramp down to m_VelEnd, each ramp planned whole.
    void PrepareBetween();
};

} // namespace Zorvan::Programs
