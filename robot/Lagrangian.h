#pragma once
// The joint dynamics models: each predicts the force or torque at the joints
// from the commanded motion through the Euler-Lagrange equation, evaluated
// by finite differences on L = T - V that the model supplies as closed-form
// energies. Positions are in degrees (or millimetres), velocities per
// second; a model's forces come out in N m (or N).
//
// Threads: built [setup] by DynamicControl::Initialize, evaluated [tick] by
// DynamicControl::Update under its lock. The evaluation is const, fixed-size
// and allocation-free.

#include "core/RobotState.h"
#include "robot/DynamicState.h"

#include <chrono>

namespace Zorvan::Dynamics {

class Lagrangian {
public:
    using TimePoint = DynamicsTimePoint;
    // Step of the finite differences, in the units of q and qdot.
    static constexpr double Epsilon = 1e-5;

    explicit Lagrangian(unsigned relevantAxes);

    // The energies (0 in the base); q in degrees or millimetres, qdot per second.
    virtual double KineticEnergy(const JointValues& q, const JointValues& qdot, const TimePoint& t) const;
    virtual double PotentialEnergy(const JointValues& q, const JointValues& qdot, const TimePoint& t) const;
    virtual ~Lagrangian();
    // Generalised friction forces (all 0 in the base).
    virtual void ComputeFriction(JointValues& out, const JointValues& q, const JointValues& qdot,
                                 const TimePoint& t) const;
    // The joint that the n-th relevant axis (n below CountRelevantAxes) is:
    // n itself, except for a model of one joint elsewhere.
    virtual unsigned RelevantJoint(unsigned n) const { return n; }

    // [tick] Advances the state by one control cycle: positions and
    // velocities from the robot state, model forces, energies.
    void UpdateDynamicState(DynamicState& s, const DataTypes::RobotState& state, const TimePoint& now,
                            const std::chrono::nanoseconds& cycle) const;
    // [tick] out[i] = d/dt (dL/dqdot_i) - dL/dq_i - friction_i, the time
    // derivative taken between (qPrev, qdotPrev, tPrev) and (q, qdot, t).
    void ExternalForces(JointValues& out, const JointValues& qPrev, const JointValues& qdotPrev, const TimePoint& tPrev,
                        const JointValues& q, const JointValues& qdot, const TimePoint& t) const;
    // How many joints DynamicControl evaluates.
    unsigned CountRelevantAxes() const { return m_RelevantAxes; }

protected:
    double L(const JointValues& q, const JointValues& qdot, const TimePoint& t) const
    {
        return KineticEnergy(q, qdot, t) - PotentialEnergy(q, qdot, t);
    }

    unsigned m_RelevantAxes;
};

// No model: no relevant joint, energies, friction and forces 0.
class NoLagrangian : public Lagrangian {
public:
    NoLagrangian();
};

} // namespace Zorvan::Dynamics
