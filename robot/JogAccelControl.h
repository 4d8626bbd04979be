#pragma once
// The two slew limiters of jogging: they ramp the jog velocities so that a
// pressed or released key does not step the drives. While a jog is
// requested each value moves towards its target by at most rate x cycle
// time; once every target is (near) zero the fast-deceleration rate brings
// it to rest. Inactive, the targets pass through.
//
// Threads: [tick] SetTargetVel; Init and Reset [setup] or on the cycle
// thread (the robot master applies a reset between two ticks). Bounded, no
// allocation.

#include <array>

namespace Zorvan::Kinematic {

class JogAccelControlCart {
public:
    // cycleMs / 1000 becomes the cycle time in seconds.
    void Init(bool active, int cycleMs, double accelTrans, double fastDecelTrans, double accelRot, double fastDecelRot);
    // Both current speeds := 0.
    void Reset();
    // [tick] new translational (mm/s) and rotational (deg/s) speeds.
    void SetTargetVel(double targetTrans, double targetRot, double* outTrans, double* outRot);

    bool m_Active = false;
    double m_AccelTrans = 100; // mm/s^2
    double m_FastDecelTrans = 500; // mm/s^2
    double m_AccelRot = 30; // deg/s^2
    double m_FastDecelRot = 180; // deg/s^2
    double m_VelTrans = 0; // mm/s
    double m_VelRot = 0; // deg/s
    double m_CycleTime = 0.001; // s
};

class JogAccelControlJoint {
public:
    JogAccelControlJoint();
    // Nine rates each, stored as double; cycleMs / 1000 becomes the cycle
    // time in seconds.
    void Init(bool active, int cycleMs, const float* accel, const float* fastDecel);
    // Current velocities := 0.
    void Reset();
    // [tick] nine targets in, nine new velocities out.
    void SetTargetVel(const double* target, double* out);

    bool m_Active = false;
    std::array<double, 9> m_Accel;
    std::array<double, 9> m_FastDecel;
    std::array<double, 9> m_Vel{};
    double m_CycleTime = 0.001; // s
};

// One step of current towards target by at most rate x cycle time.
double SlewTowards(double current, double target, double step);

} // namespace Zorvan::Kinematic
