#pragma once
// The control-cycle tests' rig: the simulated six-axis arm of Arm6.xml on a
// recording simulated protocol, a fake clock for every time the cycle reads,
// recorded sleeps of the blocking operations, and ticks driven by hand.

#include "RobotTestSupport.h"

#include "core/CsvLogger.h"
#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "support/FakeClock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ZorvanTest {

using namespace std::chrono_literals;

// The simulated protocol with a script for the tests (an error text, input
// levels, offsets of the measured joints, the log flag, where to throw) and
// a record of the calls that matter to them. Script members are set between
// ticks; the record is locked, so that threads may add to it.
class RecordingProtocol : public Zorvan::Hardware::HardwareProtocolSimulation {
public:
    RecordingProtocol() : HardwareProtocolSimulation(7, 7) {}

    // ---- Script ----
    std::string shortError; // replaces the simulation's short text when not empty
    std::array<bool, 64> inputs{}; // the digital inputs the cycle reads
    std::array<float, 9> actualOffset{}; // added to the measured joints
    std::atomic<bool> logActive{false};
    bool resetsReferences = false; // ReferenceReset as the simulation's, not only recorded
    std::string throwIn; // "SetJoints", "SendSync", "GetDigitalInputs", "GetCurrents"
    bool record = true;
    // Sees every recorded call on the caller's thread.
    std::function<void(const std::string& call)> onCall;

    // ---- Record ----
    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Calls;
    }
    void ClearCalls()
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.clear();
    }
    int Count(const std::string& call) const
    {
        std::lock_guard lock(m_Mutex);
        return static_cast<int>(std::count(m_Calls.begin(), m_Calls.end(), call));
    }
    std::atomic<int> disconnects{0};
    // Every set-point handed over (the targets of each SetJoints) while
    // recordSetPoints is set, and whether the motors were enabled as it was
    // (a drive that is off takes none); the platform's wheels' beside them.
    bool recordSetPoints = false;
    std::vector<std::array<float, 9>> setPoints;
    std::vector<bool> setPointsEnabled;
    std::vector<std::array<float, 4>> wheelSetPoints;
    std::vector<const Zorvan::Hardware::AxisModule*> referenced;

    void Disconnect() override
    {
        ++disconnects;
        HardwareProtocolSimulation::Disconnect();
    }
    void SetJoints(const DataTypes::RobotState& state) override
    {
        if (recordSetPoints) {
            std::lock_guard lock(m_Mutex);
            setPoints.push_back(state.targetJointPos);
            setPointsEnabled.push_back(HardwareProtocolSimulation::IsMotorsEnabled());
            wheelSetPoints.push_back(state.targetPlatformAxes);
        }
        Record("SetJoints");
        Throw("SetJoints");
        HardwareProtocolSimulation::SetJoints(state);
    }
    void GetJoints(DataTypes::RobotState* state) override
    {
        HardwareProtocolSimulation::GetJoints(state);
        for (std::size_t j = 0; j < 9; ++j)
            state->actualJointPos[j] += actualOffset[j];
    }
    void ResetError() override
    {
        Record("ResetError");
        HardwareProtocolSimulation::ResetError();
    }
    void EnableMotors(bool enable) override
    {
        Record(enable ? "EnableMotors(true)" : "EnableMotors(false)");
        HardwareProtocolSimulation::EnableMotors(enable);
    }
    void ReferenceReset() override
    {
        Record("ReferenceReset");
        if (resetsReferences)
            HardwareProtocolSimulation::ReferenceReset();
    }
    bool ReferenceSingleJoint(std::shared_ptr<Zorvan::Hardware::AxisModule> axis) override
    {
        Record("ReferenceSingleJoint");
        referenced.push_back(axis.get());
        return HardwareProtocolSimulation::ReferenceSingleJoint(axis);
    }
    void AlignMotors() override { Record("AlignMotors"); }
    void SendSync() override { Throw("SendSync"); }
    void GetDigitalInputs(DigitalValues& values) const override
    {
        Throw("GetDigitalInputs");
        values = inputs;
    }
    void GetCurrents(ModuleCurrents& currents) override
    {
        Throw("GetCurrents");
        HardwareProtocolSimulation::GetCurrents(currents);
    }
    void GetError(std::string& text, std::string& shortText) override
    {
        if (shortError.empty()) {
            HardwareProtocolSimulation::GetError(text, shortText);
        } else {
            text = shortError;
            shortText = shortError;
        }
    }
    bool IsLogActive() override { return logActive.load(); }
    void LogLastCmds(Zorvan::Logging::CSVLogger& logger) override { logger.AddLine("0.5;ping"); }

private:
    void Record(const std::string& call)
    {
        if (!record)
            return;
        if (onCall)
            onCall(call);
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back(call);
    }
    // Takes the name as it is: the check itself must not allocate.
    void Throw(const char* where) const
    {
        if (throwIn == where)
            throw std::runtime_error(std::string("scripted failure in ") + where);
    }

    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
};

// A pose of the arm away from its singularities (user degrees).
constexpr std::array<double, 9> ArmHome{0, -20, 30, 0, 45, 0, 0, 0, 0};

// External axis 0 of the arm, driven by its velocity set-point.
inline Zorvan::Hardware::ExternalAxis VelocityExternalAxis()
{
    Zorvan::Hardware::ExternalAxis axis;
    axis.m_Number = 0;
    axis.m_MotionMode = Zorvan::Hardware::ExternalAxis::Velocity;
    axis.m_CanId = 112;
    axis.m_GearScale = 100;
    axis.m_VelMax = 80;
    axis.m_Acc = 200;
    return axis;
}

class ArmTest : public RobotTest {
protected:
    static constexpr std::chrono::milliseconds Cycle{4};

    // The arm of Arm6.xml (or of that file with another protocol keyword,
    // so that it is not in simulation), the recording protocol connected
    // and without mandatory referencing, FinishInit without the timer.
    void Build(const std::array<double, 9>& home = ArmHome, const std::string& protocol = "Simulation",
               const std::string& extra = "", bool drainLog = true)
    {
        std::string text = ReadWholeFile(RobotFile("Arm6.xml"));
        if (protocol != "Simulation")
            text.replace(text.find("Protocol=\"Simulation\""), 21, "Protocol=\"" + protocol + "\" GapMS=\"0\"");
        text.replace(text.rfind("</Robot>"), 8, extra + "\n</Robot>");
        const std::string file = WriteRobotFile("Arm6Test.xml", text);
        robot = std::make_unique<Zorvan::RobotMaster>(0, false);
        robot->SetClock(clock.Function());
        robot->SetSleepFunction([this](std::chrono::nanoseconds d) { OnSleep(d); });
        robot->SetHomePos(home);
        robot->Init("TestRobot", "Arm6", file);
        ASSERT_FALSE(SeriousFail()) << Reason();
        sim = std::make_shared<RecordingProtocol>();
        sim->Init("TestRobot", "Arm6", RobotFile(file).string());
        sim->Connect();
        sim->m_ReferencingMandatory = false;
        robot->SetHardwareProtocol(sim);
        robot->FinishInit(false);
        // A robot master starts with the position interface as its motion
        // source; without a client its first cycle would hand the motion
        // back to jogging and move nothing.
        robot->UsePositionInterface(false);
        if (drainLog)
            DrainRelay();
    }

    void Tick(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            clock.Advance(Cycle);
            robot->tick();
        }
    }
    // Enabled and one cycle run, so that the state text says "NoError".
    void Enable()
    {
        robot->EnableMotors(true);
        Tick();
        ASSERT_EQ(Published().hardwareStateString, "NoError");
    }
    DataTypes::RobotState Published() const
    {
        DataTypes::RobotState state;
        robot->UpdateRobotState(state);
        return state;
    }
    // The TCP position of the published state.
    DataTypes::Vector3 Tcp() const { return Published().tcp.GetTranslation(); }
    std::vector<std::chrono::nanoseconds> Sleeps()
    {
        std::lock_guard lock(sleepMutex);
        return sleeps;
    }
    void ClearSleeps()
    {
        std::lock_guard lock(sleepMutex);
        sleeps.clear();
    }

    // Records the sleep and checks the busy flag that must be up meanwhile;
    // a test may add its own action.
    void OnSleep(std::chrono::nanoseconds duration)
    {
        {
            std::lock_guard lock(sleepMutex);
            sleeps.push_back(duration);
            if (!robot->IsHardwareBusy())
                ++sleepsWhileNotBusy;
        }
        if (onSleep)
            onSleep(duration);
    }

    FakeClock clock{FakeClock::TimePoint(std::chrono::seconds(1000))};
    std::unique_ptr<Zorvan::RobotMaster> robot;
    std::shared_ptr<RecordingProtocol> sim;
    std::mutex sleepMutex;
    std::vector<std::chrono::nanoseconds> sleeps;
    int sleepsWhileNotBusy = 0;
    std::function<void(std::chrono::nanoseconds)> onSleep;
};

} // namespace ZorvanTest
