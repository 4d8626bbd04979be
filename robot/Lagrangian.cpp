/*
 * Turns commanded joint motion into predicted joint forces by differencing L = T - V numerically.
 * UpdateDynamicState moves the stored positions and velocities on by one cycle and hands the old
 * and new motion to ExternalForces, which calls the model's virtual energies and friction. An
 * update builds on the state left by the one before, so calls must come in cycle order on the same
 * state object.
 */
#include "robot/Lagrangian.h"

namespace Zorvan::Dynamics {

Lagrangian::Lagrangian(unsigned relevantAxes) : m_RelevantAxes(relevantAxes) {}

Lagrangian::~Lagrangian() = default;

double Lagrangian::KineticEnergy(const JointValues&, const JointValues&, const TimePoint&) const { return 0.0; }

double Lagrangian::PotentialEnergy(const JointValues&, const JointValues&, const TimePoint&) const { return 0.0; }

void Lagrangian::ComputeFriction(JointValues& out, const JointValues&, const JointValues&, const TimePoint&) const
{
    out.fill(0.0);
}

void Lagrangian::UpdateDynamicState(DynamicState& s, const DataTypes::RobotState& state, const TimePoint& now,
                                    const std::chrono::nanoseconds& cycle) const
{
    s.m_Time = now;
    const TimePoint tPrev = now - cycle;
    // Per second: the kinetic and friction terms are meant in SI units.
    const double seconds = std::chrono::duration<double>(cycle).count();

    // Copied before the loop overwrites them: the time derivative needs the motion at the start of
    // the cycle.
    const JointValues qPrev = s.m_Position;
    const JointValues qdotPrev = s.m_Velocity;
    for (std::size_t i = 0; i < 9; ++i) {
        const double target = state.targetJointPos[i];
        const double actual = state.actualJointPos[i];
        // Must run before the stored position is replaced. Moving from 10 to 10.02 degrees in 10
        // ms gives 2 degrees per second; cycle must not be zero.
        s.m_Velocity[i] = (target - s.m_Position[i]) / seconds;
        s.m_Position[i] = target;
        s.m_ActualVelocity[i] = (actual - s.m_ActualPosition[i]) / seconds;
        s.m_ActualPosition[i] = actual;
    }

    ExternalForces(s.m_ModelForce, qPrev, qdotPrev, tPrev, s.m_Position, s.m_Velocity, now);

    s.m_KineticEnergy = KineticEnergy(s.m_Position, s.m_Velocity, s.m_Time);
    s.m_PotentialEnergy = PotentialEnergy(s.m_Position, s.m_Velocity, s.m_Time);
    // Stops at 2: the first update differences against the initial position, and the second still
    // uses the resulting velocity as qdotPrev.
    if (s.m_SampleCount < 2)
        ++s.m_SampleCount;
}

void Lagrangian::ExternalForces(JointValues& out, const JointValues& qPrev, const JointValues& qdotPrev,
                                const TimePoint& tPrev, const JointValues& q, const JointValues& qdot,
                                const TimePoint& t) const
{
    const double h = std::chrono::duration<double>(t - tPrev).count();
    JointValues friction;
    ComputeFriction(friction, q, qdot, t);

    for (std::size_t i = 0; i < 9; ++i) {
        JointValues perturbed = qdotPrev;
        perturbed[i] += Epsilon;
        const double pPrev = (L(qPrev, perturbed, tPrev) - L(qPrev, qdotPrev, tPrev)) / Epsilon;

        perturbed = qdot;
        perturbed[i] += Epsilon;
        const double p = (L(q, perturbed, t) - L(q, qdot, t)) / Epsilon;

        perturbed = q;
        perturbed[i] += Epsilon;
        const double g = (L(perturbed, qdot, t) - L(q, qdot, t)) / Epsilon;

        // With p = 3.0, pPrev = 2.9, h = 0.01, g = 4 and friction -0.5 the result is 10 - 4 + 0.5
        // = 6.5.
        out[i] = (p - pPrev) / h - g - friction[i];
    }
}

NoLagrangian::NoLagrangian() : Lagrangian(0) {}

} // namespace Zorvan::Dynamics
