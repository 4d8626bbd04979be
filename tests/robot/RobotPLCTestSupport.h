#pragma once
// Harness of the I/O, PLC, reference-all and referencing-program tests: the
// program harness with the project's PLC, operation-mode and reference
// settings of the state object saved and given back, every PLC channel
// absent to begin with, server messages recorded, and a protocol whose
// enabling and referencing the test can hold back.

#include "RobotProgramTestSupport.h"

#include "support/PLCSettingsGuard.h"

#include "hardware/HardwareModule.h"
#include "robot/MissionInterpreter.h"

#include <optional>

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
    bool ReferenceSingleJoint(std::shared_ptr<Zorvan::Hardware::AxisModule> axis) override
    {
        const bool started = RecordingProtocol::ReferenceSingleJoint(axis);
        if (deferReferencing.load() && axis) {
            axis->m_Referenced = false;
            axis->m_Referencing = true;
        }
        return started;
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
    void SetUp() override
    {
        RobotProgramTest::SetUp();
        m_Settings.emplace();
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = [this](const std::string& text) {
            std::lock_guard lock(m_MessageMutex);
            m_Messages.push_back(text);
        };
    }
    void TearDown() override
    {
        RobotProgramTest::TearDown();
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = nullptr;
        m_Settings.reset();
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
    std::optional<PLCSettingsGuard> m_Settings;
    std::mutex m_MessageMutex;
    std::vector<std::string> m_Messages;
};

} // namespace ZorvanTest
