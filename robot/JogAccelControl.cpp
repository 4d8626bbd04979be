/*
 * Limits how fast jog velocities may change from one control cycle to the next, for Cartesian and
 * for joint jogging. Init sets the rates and the cycle time, each SetTargetVel call moves the
 * stored velocities one step towards the targets, and Reset returns them to 0. SetTargetVel
 * therefore has to be called once per cycle.
 */
#include "robot/JogAccelControl.h"

#include <cmath>

namespace Zorvan::Kinematic {

// Never passes the target: from 10 towards 12 with step 5 the result is 12.
double SlewTowards(double current, double target, double step)
{
    if (current < target) {
        current += step;
        if (current > target)
            current = target;
    }
    if (current > target) {
        current -= step;
        if (current < target)
            current = target;
    }
    return current;
}

void JogAccelControlCart::Init(bool active, int cycleMs, double accelTrans, double fastDecelTrans, double accelRot,
                               double fastDecelRot)
{
    m_Active = active;
    m_CycleTime = cycleMs / 1000.0;
    m_AccelTrans = accelTrans;
    m_FastDecelTrans = fastDecelTrans;
    m_AccelRot = accelRot;
    m_FastDecelRot = fastDecelRot;
}

void JogAccelControlCart::Reset()
{
    m_VelTrans = 0;
    m_VelRot = 0;
}

void JogAccelControlCart::SetTargetVel(double targetTrans, double targetRot, double* outTrans, double* outRot)
{
    if (!m_Active) {
        *outTrans = targetTrans;
        *outRot = targetRot;
        return;
    }
    // The fast rate applies only when both targets are practically zero; if just one is released,
    // it slows at the normal rate.
    const bool stopping = std::fabs(targetTrans) + std::fabs(targetRot) < 0.0001;
    m_VelTrans = SlewTowards(m_VelTrans, targetTrans, (stopping ? m_FastDecelTrans : m_AccelTrans) * m_CycleTime);
    m_VelRot = SlewTowards(m_VelRot, targetRot, (stopping ? m_FastDecelRot : m_AccelRot) * m_CycleTime);
    *outTrans = m_VelTrans;
    *outRot = m_VelRot;
}

JogAccelControlJoint::JogAccelControlJoint()
{
    m_Accel.fill(45);
    m_FastDecel.fill(180);
}

// Both arrays must hold nine values.
void JogAccelControlJoint::Init(bool active, int cycleMs, const float* accel, const float* fastDecel)
{
    m_Active = active;
    m_CycleTime = cycleMs / 1000.0;
    for (std::size_t j = 0; j < 9; ++j) {
        m_Accel[j] = accel[j];
        m_FastDecel[j] = fastDecel[j];
    }
}

void JogAccelControlJoint::Reset() { m_Vel.fill(0); }

void JogAccelControlJoint::SetTargetVel(const double* target, double* out)
{
    if (!m_Active) {
        for (std::size_t j = 0; j < 9; ++j)
            out[j] = target[j];
        return;
    }
    double sum = 0;
    for (std::size_t j = 0; j < 9; ++j)
        sum += std::fabs(target[j]);
    const bool stopping = sum < 0.0001;
    for (std::size_t j = 0; j < 9; ++j) {
        // At 10 ms, a rate of 45 allows a change of 0.45 per cycle and 180 allows 1.8.
        m_Vel[j] = SlewTowards(m_Vel[j], target[j], (stopping ? m_FastDecel[j] : m_Accel[j]) * m_CycleTime);
        out[j] = m_Vel[j];
    }
}

} // namespace Zorvan::Kinematic
