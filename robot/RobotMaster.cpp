// Construction and destruction, FinishInit, the publication of the robot
// state and the accessors.

#include "robot/RobotMaster.h"

#include "robot/ReferencingWithProgram.h"

#include "config/StateSingleton.h"
#include "config/UserFramesSingleton.h"
#include "core/Log.h"
#include "core/TickLog.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/can/CanInterface.h"
#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "kinematics/RobotKinematicCartesian.h"
#include "platform/PlatformKinematic.h"
#include "sound/SpeechText.h"

#include <cstdlib>

namespace Zorvan {

using Logging::LogLevel;

namespace {

// Builds the robot master in a state where it can already be used, starts its control cycle, takes
// it down again and hands its state to other threads. The constructor installs a simulated
// protocol and a one-axis kinematic as placeholders, wires up the three interpreters and creates a
// stopped timer; FinishInit later copies the operation-mode settings, hands out the kinematic
// clones and starts the log writers and the timer. From then on the cycle and other threads share
// the working state, kinematic and protocol under m_CycleMutex, so the accessors here take that
// lock and return copies. Published states go out through m_Published instead, which its readers
// use without that lock.
std::mutex g_FactoryMutex;
RobotMaster::MissionInterpreterFactory g_MissionFactory; // g_FactoryMutex

// Returns a copy taken under the lock, so the caller runs the factory with the lock free and a
// factory that installs another one does not block itself.
RobotMaster::MissionInterpreterFactory MissionFactory()
{
    std::lock_guard lock(g_FactoryMutex);
    return g_MissionFactory;
}

// The 41 column titles of the position log, in the order a row must be written. The list is static
// because an initializer_list only refers to its array: the returned copy stays valid only as long
// as that array lives.
std::initializer_list<std::string> PositionLogTitles()
{
    static const std::initializer_list<std::string> titles =
        {"time (s)",        "X (mm)",          "Y (mm)",          "Z (mm)",          "VX (mm/s)",
         "VY (mm/s)",       "VZ (mm/s)",       "Vonpath (mm/s)",  "A (degrees)",     "B (degrees)",
         "C (degrees)",     "A1 target",       "A1 actual",       "A2 target",       "A2 actual",
         "A3 target",       "A3 actual",       "A4 target",       "A4 actual",       "A5 target",
         "A5 actual",       "A6 target",       "A6 actual",       "A1 Vel-Setpoint", "A2 Vel-Setpoint",
         "A3 Vel-Setpoint", "A4 Vel-Setpoint", "A5 Vel-Setpoint", "A6 Vel-Setpoint", "A1 Acc-Setpoint",
         "A2 Acc-Setpoint", "A3 Acc-Setpoint", "A4 Acc-Setpoint", "A5 Acc-Setpoint", "A6 Acc-Setpoint",
         "A1 Pos-Setpoint", "A2 Pos-Setpoint", "A3 Pos-Setpoint", "A4 Pos-Setpoint", "A5 Pos-Setpoint",
         "A6 Pos-Setpoint"};
    return titles;
}

// One format per title, matched by position: 41 here and 41 in PositionLogTitles. A column added
// to one list must be added to the other at the same place.
std::initializer_list<std::string> PositionLogFormats()
{
    static const std::initializer_list<std::string> formats = {"%f", "%f", "%f", "%f", "%f", "%f", "%f", "%f", "%f",
                                                               "%f", "%f", "%f", "%f", "%f", "%f", "%f", "%f", "%f",
                                                               "%f", "%f", "%f", "%f", "%f", "%f", "%f", "%f", "%f",
                                                               "%f", "%f", "%f", "%f", "%f", "%f", "%f", "%f", "%f",
                                                               "%f", "%f", "%f", "%f", "%f"};
    return formats;
}

} // namespace

// Two speech texts kept beside the robot master ("Enable", "Reset"; 1330,
// 10, 0.5, waveform 2); nothing speaks them yet.
PkgSound::SpeechText m_SoundEnable("Enable", 1330, 10.0f, 0.5f, 2);
PkgSound::SpeechText m_SoundReset("Reset", 1330, 10.0f, 0.5f, 2);

// Reduces any setting to 2 or 0: 2 stays 2, while -1, 0 and 5 all become 0.
int ValidateVelocitySetting(int setting) { return setting == 2 ? 2 : 0; }

// Only an error that stopped the interpreter changes outputs; one that did not returns before the
// lock is taken. The targets go into the working state, not straight to the hardware.
void IPOErrorFunc(void* context, Programs::IPO*, bool stopped)
{
    auto* robot = static_cast<RobotMaster*>(context);
    if (robot == nullptr || !stopped)
        return;
    Log::addInfo("RobotMaster: Resetting DOuts on error (IPOError)");
    std::lock_guard cycle(robot->m_CycleMutex);
    ApplyDOutTargets(robot->m_DOutOnError, robot->m_RobotState.dOuts);
}

MissionInterpreter::~MissionInterpreter() = default;

// Affects only robot masters built afterwards, because the constructor asks for the factory once.
// An empty function is accepted and leaves them without a mission interpreter.
void RobotMaster::SetMissionInterpreterFactory(MissionInterpreterFactory factory)
{
    std::lock_guard lock(g_FactoryMutex);
    g_MissionFactory = std::move(factory);
}

// ReferencingWithProgram is built first and gets a reference to a robot master whose other members
// do not exist yet, so its constructor must do no more than keep that reference.
RobotMaster::RobotMaster(int velocitySetting, bool simulation)
    : m_ReferencingWithProgram(std::make_unique<ReferencingWithProgram>(*this)),
      m_EngineSound("idle", 56.6f, "low", 71.42f, "medium", 90.0f, "high", 146.66f, "stopengine"),
      m_Simulation(simulation), m_VelocitySetting(ValidateVelocitySetting(velocitySetting)),
      // Both logs are written by threads of their own: the cycle only queues.
      m_PositionLogger(PositionLogFormats(), PositionLogTitles(), ';', true, Logging::CSVLogger::Writing::Queued),
      m_SerialMessageLogger({"%f", "%s"}, {"time(s)", "SerialMessage"}, ';', false,
                            Logging::CSVLogger::Writing::Queued),
      m_HardwareProtocol(std::make_shared<Hardware::HardwareProtocolSimulation>(7, 7)),
      m_Kinematic(std::make_shared<Kinematic::RobotKinematicCartesian1Axis>())
{
    m_HardwareProtocol->SetOperationModeSource(&TellOperationMode);
    // Simulated drives are their set-points: they never roll on.
    m_DriveStandstill.Restart(false);
    // Tests the raw argument rather than m_VelocitySetting, which has already been reduced: a
    // setting of 5 is stored as 0 but logged as unknown with its own number.
    if (velocitySetting == 2)
        Log::instance()->addInternal(LogLevel::INFO, "            Configured for 48V (VelocitySetting %d)",
                                     velocitySetting);
    else if (velocitySetting == 0 || velocitySetting == -1)
        Log::instance()->addInternal(LogLevel::INFO, "            Configured for 24V (VelocitySetting %d)",
                                     velocitySetting);
    else
        Log::instance()->addInternal(LogLevel::WARN, "            Configured for 24V (unknown VelocitySetting %d)",
                                     velocitySetting);

    // The "#tool" user frame follows the published TCP: a consistent copy,
    // bounded and allocation-free on the cycle.
    UserFramesSingleton::Instance()->SetToolTcpSource([this] {
        DataTypes::Matrix44 tcp;
        m_Published.Read([&tcp](const DataTypes::RobotState& state) { tcp = state.tcp; });
        return tcp;
    });

    // Until targets are configured, neither a reset nor an interpreter error changes an output.
    m_DOutOnReset.fill(DOutTargetState::NoChange);
    m_DOutOnError.fill(DOutTargetState::NoChange);

    // The three interpreters get the same error hook and share one program memory. The hook
    // captures this object, so they must not outlive it; as its own members they do not.
    for (Programs::IPO* ipo : {&m_IPO, &m_LogicIPO, &m_MoveToIPO}) {
        ipo->SetErrorHook([this](Programs::IPO* source, bool stopped) { IPOErrorFunc(this, source, stopped); });
        ipo->m_VelocitySetting.store(m_VelocitySetting);
        ipo->SetMemory(&m_ProgramMemory);
    }
    m_LogicIPO.m_Self = &m_IPO;
    m_MoveToIPO.m_ReplayMode.store(Programs::IPO::SINGLE);

    // Called only once the interpreters are wired, because the factory receives this object and
    // may use them. The timer does not exist yet at this point.
    if (MissionInterpreterFactory factory = MissionFactory())
        m_IPOPltf = factory(*this);

    // The cycle's scratch texts: sized once, reused every cycle.
    m_ErrorTextScratch.reserve(256);
    m_LastHardwareStateString.reserve(256);
    m_PositionLogRow.reserve(1024);

    // The latest possible time stands for never enabled: the current time minus it is negative, so
    // it cannot pass for a time that has elapsed since enabling.
    m_EnableTime.store(SteadyTime::max().time_since_epoch().count());
    m_Timer = Timer::Create([this] { tick(); });
}

// The order matters: first the loads that use this object end, then hardware operations, then the
// cycle, and only then is the connection closed.
RobotMaster::~RobotMaster()
{
    // The asynchronous loads use this object to the end.
    m_Workers.Wait();
    {
        // Taking the lock waits for a blocking hardware operation to end, and the busy flag is
        // raised before another can begin. The block releases the lock before the timer is
        // stopped, so a cycle that needs it is not held up.
        std::lock_guard hardware(m_HardwareMutex);
        m_HardwareBusy.store(true);
    }
    if (m_Timer)
        m_Timer->Stop();
    // Comes after the timer's stop, so no new tick uses a disconnected protocol. The pointer can
    // be null because SetHardwareProtocol accepts null.
    if (m_HardwareProtocol)
        m_HardwareProtocol->Disconnect();
    // The source installed by the constructor captures this object; left in place it would read a
    // destroyed one.
    UserFramesSingleton::Instance()->SetToolTcpSource({});
}

// Simulation is tested before precise timing: with startup Default and both flags true the result
// is Simulation, not BusyWaitTimeSlot.
Timer::TimerPrecision RobotMaster::ChooseTimerPrecision(Timer::TimerPrecision startup, bool simulation, bool precise)
{
    if (startup != Timer::TimerPrecision::Default)
        return startup;
    if (simulation)
        return Timer::TimerPrecision::Simulation;
    if (precise)
        return Timer::TimerPrecision::BusyWaitTimeSlot;
    return Timer::TimerPrecision::Normal;
}

void RobotMaster::FinishInit(bool startTimer)
{
    Sleep(std::chrono::milliseconds(1));
    // Everything below works on the kinematic, so the process ends here instead of starting a
    // cycle without one.
    if (!GetKinematic()) {
        Log::addFatal("RobotMaster: Kinematic not initialized!");
        std::exit(-1);
    }
    // These are copies taken now, so the state object must already hold its configured values when
    // FinishInit is called.
    StateSingleton& state = StateSingleton::Instance();
    m_OperationModesActive = state.m_OpModesActive;
    m_ManualModeMaxVelocity = state.m_ManualMaxVelMMPerSec;
    m_DInEnableManualMotion = state.m_DInEnableMotionInManualMode;
    m_DInOperationModeAuto = state.m_DInOpModeAuto;
    if (m_OperationModesActive)
        Log::instance()->addInternal(LogLevel::INFO,
                                     "RobotMaster: OperationModes: Active=%d ManualModeMaxVel=%.2f [mm/s]   "
                                     "DInCh-Auto: %d  DInCh-EnableManualMotion: %d",
                                     m_OperationModesActive ? 1 : 0, m_ManualModeMaxVelocity, m_DInOperationModeAuto,
                                     m_DInEnableManualMotion);

    SyncJointVelData();
    // Done before the timer starts, so that the first cycle finds every user with its clone; the
    // callback follows so that it sees the finished hand-out.
    HandOutClones(true);
    if (m_KinematicsChangedCallback)
        m_KinematicsChangedCallback();

    // The cycle only queues log rows, so the writers run before the first tick can queue one.
    m_PositionLogger.StartWriter();
    m_SerialMessageLogger.StartWriter();
    TickLog::Instance().Start();
    m_Timer->precision.store(ChooseTimerPrecision(m_TimerPrecision, m_Simulation.load(), m_PreciseTiming));
    if (startTimer)
        m_Timer->Start();
    // Last step: until here the flag tells front ends that the hardware is busy, even though the
    // timer may already tick.
    std::lock_guard hardware(m_HardwareMutex);
    m_HardwareBusy.store(false);
}

// Publishes the working state and measures how long that took. I/O requests are cleared only after
// a publication that succeeded: if one is skipped, m_IORequestsApplied stays true and the next
// successful one clears them, so a reader never finds a request gone while the published state
// still lacks its value.
void RobotMaster::PublishRobotState()
{
    const auto before = SteadyClock::now();
    const bool published = m_Published.Publish(m_RobotState);
    const auto after = SteadyClock::now();
    // Relaxed order is enough, since this is a lone statistic that no other data depends on.
    m_LastPublishWaitNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count(),
                              std::memory_order_relaxed);
    // Skipped (every spare slot held): the requests wait for the next one.
    if (published && m_IORequestsApplied) {
        m_IORequestsApplied = false;
        ClearPublishedIORequests();
    }
}

void RobotMaster::RepublishRobotState() { m_Published.Republish(); }

// The lock covers only the copying of the pointer. The caller keeps the object alive even if it is
// replaced, but the cycle goes on working with the same object.
std::shared_ptr<Kinematic::RobotKinematic> RobotMaster::GetKinematic() const
{
    std::lock_guard cycle(m_CycleMutex);
    return m_Kinematic;
}

std::shared_ptr<Hardware::HardwareProtocol> RobotMaster::GetHardwareProtocol() const
{
    std::lock_guard cycle(m_CycleMutex);
    return m_HardwareProtocol;
}

// Static, so it can be installed as a plain function and stays callable whatever the lifetime of
// the robot master.
operationMode RobotMaster::TellOperationMode()
{
    return StateSingleton::Instance().m_OperationMode.load(std::memory_order_acquire);
}

// The new protocol gets its mode source before the lock is taken and the pointer swapped, so the
// cycle never meets a protocol without one.
void RobotMaster::SetHardwareProtocol(std::shared_ptr<Hardware::HardwareProtocol> protocol)
{
    if (protocol) {
        protocol->SetOperationModeSource(&TellOperationMode);
        // Its bus interface too: the CAN bridge's hook waits for the mode.
        if (const auto can = std::dynamic_pointer_cast<Hardware::CANInterface>(protocol->GetInterface()))
            can->SetOperationModeSource(&TellOperationMode);
    }
    std::lock_guard cycle(m_CycleMutex);
    // The swap and the restarts below share one lock, so no cycle runs new drives against the
    // monitors' old basis. The standstill monitor gets false only for the simulated protocol; a
    // null pointer fails the cast too and counts as real drives.
    m_HardwareProtocol = std::move(protocol);
    m_GripperCommandStale.store(true);
    // Other drives: the first set-point they get is the monitor's basis.
    m_SetPointMonitor.Restart();
    // Simulated drives are their set-points: they never roll on.
    m_DriveStandstill.Restart(dynamic_cast<const Hardware::HardwareProtocolSimulation*>(m_HardwareProtocol.get()) ==
                              nullptr);
}

void RobotMaster::SetPlatformKinematic(std::shared_ptr<MobilePlatform::PlatformKinematic> platform)
{
    std::lock_guard cycle(m_CycleMutex);
    m_PlatformKinematic = std::move(platform);
}

// Copies the working state, then lays the waiting I/O requests over the copy; the working state
// itself is not changed.
DataTypes::RobotState RobotMaster::GetWorkingState() const
{
    std::lock_guard cycle(m_CycleMutex);
    DataTypes::RobotState state = m_RobotState;
    // I/O requests the next cycle applies count as written.
    const auto overlay = [](const auto& requests, auto& bytes) {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            // A negative value means no request, 1 means on and 0 off. With output 3 on and a
            // request of 0 for it, the copy shows it off; with -1 it stays on.
            const signed char request = requests[i].value.load();
            if (request >= 0)
                bytes[i] = request == 1;
        }
    };
    overlay(m_DOutRequests, state.dOuts);
    overlay(m_GSigRequests, state.gSigs);
    overlay(m_DInRequests, state.dIns);
    return state;
}

// Cloning under the lock keeps the cycle from changing the kinematic halfway through. The caller
// owns the clone, which later changes to the live one do not reach; without a kinematic the result
// is null.
std::unique_ptr<Kinematic::RobotKinematic> RobotMaster::CloneKinematic() const
{
    std::lock_guard cycle(m_CycleMutex);
    return m_Kinematic ? m_Kinematic->clone() : nullptr;
}

// LimitsLocked returns a reference into live data. Returning by value makes the copy before the
// lock is released, so the limits all belong to the same moment.
DataTypes::MotionLimits RobotMaster::GetMotionLimits() const
{
    std::lock_guard cycle(m_CycleMutex);
    return LimitsLocked();
}

// All three lengths are copied under one lock, so a caller cannot get a mix of old and new values.
std::array<double, 3> RobotMaster::GetVariableJoints() const
{
    std::lock_guard cycle(m_CycleMutex);
    return m_VariableJointLengths;
}

Kinematic::JogAccelControlJoint RobotMaster::GetJogAccelJoint() const
{
    std::lock_guard cycle(m_CycleMutex);
    return m_JogAccelJoint;
}

Kinematic::JogAccelControlCart RobotMaster::GetJogAccelCart() const
{
    std::lock_guard cycle(m_CycleMutex);
    return m_JogAccelCart;
}

} // namespace Zorvan
