#pragma once
// The project's PLC interface and operation-mode settings, which the state
// object keeps for the whole process: saved when a guard is made, the
// interface off, every PLC channel absent (-1), referencing by PLC without
// events or delays and operation modes off while it lives, given back when
// it goes. Tests set the channels they use.

#include "config/StateSingleton.h"

#include <array>
#include <cstddef>
#include <vector>

namespace ZorvanTest {

class PLCSettingsGuard {
public:
    PLCSettingsGuard()
    {
        Zorvan::StateSingleton& s = Zorvan::StateSingleton::Instance();
        const std::vector<int*> fields = NumberFields();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            m_Numbers[i] = *fields[i];
            *fields[i] = -1;
        }
        m_PLCActive = s.m_PLCActive;
        m_OpModesActive = s.m_OpModesActive;
        m_UseEvents = s.m_PLCRefUseEvents;
        m_JointToRef = s.m_PLCJointToRef;
        m_RefDelay = s.m_PLCRefDelay;
        m_Condition = s.m_PLCRefJointCondition;
        m_ManualMax = s.m_ManualMaxVelMMPerSec;
        m_EnableManual = s.m_DInEnableMotionInManualMode;
        m_OpModeAuto = s.m_DInOpModeAuto;
        s.m_PLCActive = false;
        s.m_OpModesActive = false;
        s.m_PLCRefUseEvents = false;
        s.m_PLCJointToRef = {0, 1, 2, 3, 4, 5, -1, -1, -1};
        s.m_PLCRefDelay = {};
        s.m_PLCRefJointCondition = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    }
    ~PLCSettingsGuard()
    {
        Zorvan::StateSingleton& s = Zorvan::StateSingleton::Instance();
        const std::vector<int*> fields = NumberFields();
        for (std::size_t i = 0; i < fields.size(); ++i)
            *fields[i] = m_Numbers[i];
        s.m_PLCActive = m_PLCActive;
        s.m_OpModesActive = m_OpModesActive;
        s.m_PLCRefUseEvents = m_UseEvents;
        s.m_PLCJointToRef = m_JointToRef;
        s.m_PLCRefDelay = m_RefDelay;
        s.m_PLCRefJointCondition = m_Condition;
        s.m_ManualMaxVelMMPerSec = m_ManualMax;
        s.m_DInEnableMotionInManualMode = m_EnableManual;
        s.m_DInOpModeAuto = m_OpModeAuto;
    }
    PLCSettingsGuard(const PLCSettingsGuard&) = delete;
    PLCSettingsGuard& operator=(const PLCSettingsGuard&) = delete;

    // Every PLC channel number of the state object.
    static std::vector<int*> NumberFields()
    {
        Zorvan::StateSingleton& s = Zorvan::StateSingleton::Instance();
        return {&s.m_PLCRequestReferenceNumber,
                &s.m_PLCEnableNumber,
                &s.m_PLCPlayNumber,
                &s.m_PLCPauseNumber,
                &s.m_PLCStartMissionNumber,
                &s.m_PLCShutdownNumber,
                &s.m_PLCConveyorEndSwitchFront,
                &s.m_PLCConveyorEndSwitchBack,
                &s.m_PLCAltStartNumber,
                &s.m_PLCAltStopNumber,
                &s.m_PLCAddJointNumber,
                &s.m_PLCAddLinearNumber,
                &s.m_PLCNoFaultNumber,
                &s.m_PLCRobotIsReferenced,
                &s.m_PLCMissionRunningNumber,
                &s.m_PLCFaultNumber,
                &s.m_PLCProgramNotRunningNumber,
                &s.m_PLCProgramRunningNumber};
    }

private:
    std::array<int, 20> m_Numbers{};
    bool m_PLCActive = false;
    bool m_OpModesActive = false;
    bool m_UseEvents = false;
    std::array<int, 9> m_JointToRef{};
    std::array<int, 9> m_RefDelay{};
    std::array<int, 9> m_Condition{};
    float m_ManualMax = 0.0f;
    int m_EnableManual = -1;
    int m_OpModeAuto = -1;
};

} // namespace ZorvanTest
