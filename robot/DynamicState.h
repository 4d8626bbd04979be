#pragma once
// What the joint dynamics check keeps between control cycles: the model's
// inputs and outputs, the moving averages and the per-joint parameters of
// the robot file. A plain value owned by DynamicControl and changed only
// under its lock. Nine entries per array: A1..A6, E1..E3.

#include "core/Clock.h"
#include "core/FilterAverage.h"

#include <array>
#include <chrono>

namespace Zorvan::Dynamics {

// The model works on durations only: steady-clock time (core/Clock.h).
using DynamicsClock = SteadyClock;
using DynamicsTimePoint = SteadyTime;
using JointValues = std::array<double, 9>;
using JointFilters = std::array<DataTypes::FilterAverage, 9>;

struct DynamicState {
    static constexpr int DefaultFilterSize = 5;

    // Stamped with the current time; arrays, switches and filters cleared.
    DynamicState();

    // The velocities of the last update rest on two consecutive samples.
    bool get_IsDataValid() const { return m_SampleCount > 1; }

    DynamicsTimePoint m_Time; // time of the last model update
    JointValues m_Position{}; // commanded joints (deg or mm)
    JointValues m_Velocity{}; // their change per second
    JointValues m_ActualPosition{}; // measured joints
    JointValues m_ActualVelocity{}; // their change per second
    JointValues m_ModelForce{}; // force or torque the model predicts
    JointValues m_MeasuredForce{}; // m_ScaleCurrToForce x m_Current
    JointValues m_Current{}; // motor current (mA)
    JointValues m_ScaleCurrToForce{};
    JointFilters m_ModelForceFilter;
    JointFilters m_MeasuredForceFilter;
    JointFilters m_CurrentFilter;
    JointFilters m_JogOutputFilter;
    JointValues m_MinJogForce{}; // dead band of the jog output
    JointValues m_JogScale{}; // jog value per unit of force beyond the dead band
    JointValues m_MaxJog{}; // limit of the jog output
    JointValues m_StopForce{}; // stop threshold of the deviation
    std::array<bool, 9> m_JogEnabled{};
    std::array<bool, 9> m_StopEnabled{};
    double m_KineticEnergy = 0;
    double m_PotentialEnergy = 0;
    int m_SampleCount = 0; // consecutive model updates, counted up to 2
};

} // namespace Zorvan::Dynamics
