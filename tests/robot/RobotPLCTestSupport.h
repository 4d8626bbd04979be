#pragma once
// Harness of the I/O, PLC, reference-all and referencing-program tests: the
// program harness with the project's PLC, operation-mode and reference
// settings of the state object saved and given back, every PLC channel
// absent to begin with, server messages recorded, and a protocol whose
// enabling and referencing the test can hold back.

#include "RobotProgramTestSupport.h"

#include "hardware/HardwareModule.h"
#include "robot/MissionInterpreter.h"

namespace ZorvanTest {

// The recording protocol, with enabling that may be refused, referencing
// that may stay in progress until the test completes it, and motors that
// may read as off whatever the axes say.
class ScriptedProtocol : public RecordingProtocol {
public:
    std::atomic<bool> refuseEnable{false};
    std::atomic<bool> deferReferencing{false};
    std::atomic<bool> reportMotorsOff{false};

    void EnableMotors(bool enable) override
    {
        if (enable && refuseEnable.load())
            return;
        RecordingProtocol::EnableMotors(enable);
    }
    bool IsMotorsEnabled() override { return !reportMotorsOff.load() && RecordingProtocol::IsMotorsEnabled(); }
    void ReferenceSingleJoint(std::shared_ptr<Zorvan::Hardware::AxisModule> axis) override
    {
        RecordingProtocol::ReferenceSingleJoint(axis);
        if (deferReferencing.load() && axis) {
            axis->m_Referenced = false;
            axis->m_Referencing = true;
        }
    }
    // Ends a deferred referencing of flat axis n.
    void CompleteReferencing(unsigned n)
    {
        const auto axis = GetAxis(n);
        axis->m_Referencing = false;
        axis->m_Referenced = true;
    }
    void SetAllErrorCodes(Zorvan::Hardware::JointErrorCode code)
    {
        for (unsigned n = 0; n < GetAllAxisCount(); ++n)
            GetAxis(n)->m_ErrorCode = code;
    }
    void SetAllReferenced(bool referenced)
    {
        for (unsigned n = 0; n < GetAllAxisCount(); ++n) {
            GetAxis(n)->m_Referenced = referenced;
            GetAxis(n)->m_Referencing = false;
        }
    }
};

// A mission interpreter that records what it is asked.
class PLCTestMission : public Zorvan::MissionInterpreter {
public:
    void SetControlParams(std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic>) override {}
    int LoadProgramSynchronous(const std::string& name, bool) override
    {
        std::lock_guard lock(mutex);
        loaded = name;
        return 0;
    }
    void SetRepeat(bool) override {}
    bool GetRepeat() const override { return false; }
    void GetNextPosition(int, float, DataTypes::RobotState*) override { ++steps; }
    bool Start() override
    {
        ++starts;
        running = true;
        return true;
    }
    void Pause(StopReasonPltf) override { running = false; }
    void Stop(StopReasonPltf, const std::string&) override
    {
        ++stops;
        running = false;
    }
    void DeleteAll() override {}
    bool IsProgramLoaded() const override { return true; }
    bool IsRunning() const override { return running.load(); }
    std::string GetLoadedMission() const override
    {
        std::lock_guard lock(mutex);
        return loaded;
    }
    mutable std::mutex mutex;
    std::string loaded; // mutex
    std::atomic<bool> running{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> steps{0};
};

class PLCTest : public RobotProgramTest {
protected:
    struct Settings {
        bool plcActive, opModesActive, useEvents;
        std::array<int, 20> numbers;
        std::array<int, 9> jointToRef, refDelay, condition;
        float manualMax;
        int enableManual, opModeAuto;
    };

    void SetUp() override
    {
        RobotProgramTest::SetUp();
        Zorvan::StateSingleton& s = Zorvan::StateSingleton::Instance();
        m_Saved = {s.m_PLCActive,
                   s.m_OpModesActive,
                   s.m_PLCRefUseEvents,
                   Numbers(),
                   s.m_PLCJointToRef,
                   s.m_PLCRefDelay,
                   s.m_PLCRefJointCondition,
                   s.m_ManualMaxVelMMPerSec,
                   s.m_DInEnableMotionInManualMode,
                   s.m_DInOpModeAuto};
        for (int* n : NumberFields())
            *n = -1;
        s.m_PLCActive = false;
        s.m_OpModesActive = false;
        s.m_PLCRefUseEvents = false;
        s.m_PLCJointToRef = {0, 1, 2, 3, 4, 5, -1, -1, -1};
        s.m_PLCRefDelay = {};
        s.m_PLCRefJointCondition = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
        s.m_ServerMessageCallback = [this](const std::string& text) {
            std::lock_guard lock(m_MessageMutex);
            m_Messages.push_back(text);
        };
    }
    void TearDown() override
    {
        RobotProgramTest::TearDown();
        Zorvan::StateSingleton& s = Zorvan::StateSingleton::Instance();
        s.m_ServerMessageCallback = nullptr;
        s.m_PLCActive = m_Saved.plcActive;
        s.m_OpModesActive = m_Saved.opModesActive;
        s.m_PLCRefUseEvents = m_Saved.useEvents;
        const std::vector<int*> fields = NumberFields();
        for (std::size_t i = 0; i < fields.size(); ++i)
            *fields[i] = m_Saved.numbers[i];
        s.m_PLCJointToRef = m_Saved.jointToRef;
        s.m_PLCRefDelay = m_Saved.refDelay;
        s.m_PLCRefJointCondition = m_Saved.condition;
        s.m_ManualMaxVelMMPerSec = m_Saved.manualMax;
        s.m_DInEnableMotionInManualMode = m_Saved.enableManual;
        s.m_DInOpModeAuto = m_Saved.opModeAuto;
    }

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
    static std::array<int, 20> Numbers()
    {
        std::array<int, 20> out{};
        const std::vector<int*> fields = NumberFields();
        for (std::size_t i = 0; i < fields.size(); ++i)
            out[i] = *fields[i];
        return out;
    }
    static Zorvan::StateSingleton& State() { return Zorvan::StateSingleton::Instance(); }

    // The arm on the scripted protocol, enabled, the PLC inputs past their
    // start-up cycles.
    // With real the robot file names a bus protocol, so that the robot is
    // not in simulation (the emergency stop counts).
    void BuildScripted(bool real = false)
    {
        BuildArm("", !real);
        auto scripted = std::make_shared<ScriptedProtocol>();
        scripted->Init("TestRobot", "Arm6", RobotFile("Arm6Program.xml").string());
        scripted->Connect();
        scripted->m_ReferencingMandatory = false;
        robot->SetHardwareProtocol(scripted);
        sim = scripted;
        m_Protocol = scripted.get();
        robot->EnableMotors(true);
        Step(3);
        DrainRelay();
        TakeMessages();
    }

    // The input goes low for a cycle, then high for a cycle.
    void Press(int channel)
    {
        sim->inputs[static_cast<std::size_t>(channel)] = false;
        Step();
        sim->inputs[static_cast<std::size_t>(channel)] = true;
        Step();
        sim->inputs[static_cast<std::size_t>(channel)] = false;
    }

    std::vector<std::string> TakeMessages()
    {
        std::lock_guard lock(m_MessageMutex);
        return std::exchange(m_Messages, {});
    }

    ScriptedProtocol* m_Protocol = nullptr;
    Settings m_Saved{};
    std::mutex m_MessageMutex;
    std::vector<std::string> m_Messages;
};

} // namespace ZorvanTest
