/*
 * Runs the QTX protocol against an in-process bus with emulated modules and records what it does.
 * The constructor wires the fake clock, the operation mode and the hooks; a start method then
 * loads a fixture and connects, and each cycle sends targets from a robot state and reads the
 * results into the rig's own state. Modules are emulated after Init, which their list depends on,
 * and before Connect.
 */
#include "QtxTestRig.h"

#include "config/StateSingleton.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ZorvanTest {

using Zorvan::Hardware::HardwareProtocolQTXCANV2;

Bytes BytesOf(const Zorvan::Hardware::CanMessage& frame)
{
    Bytes bytes;
    for (unsigned j = 0; j < frame.GetLength(); ++j)
        bytes.push_back(frame[j]);
    return bytes;
}

std::vector<Bytes> FramesTo(const std::vector<Zorvan::Hardware::CanMessage>& sent, int id)
{
    std::vector<Bytes> frames;
    for (const Zorvan::Hardware::CanMessage& frame : sent)
        if (frame.GetId().GetValue() == id)
            frames.push_back(BytesOf(frame));
    return frames;
}

namespace {

Zorvan::operationMode StateOperationMode() { return Zorvan::StateSingleton::Instance().m_OperationMode.load(); }

} // namespace

QtxRig::QtxRig(Zorvan::Hardware::QTXCANVersion version)
    : bus(std::make_shared<TestCanBus>()), emulator(*bus), qtx(std::make_unique<TestQtx>(bus, version))
{
    bus->SetClock(clock.Function());
    // The operation mode as the robot master tells it: the state object's.
    bus->SetOperationModeSource(&StateOperationMode);
    qtx->SetOperationModeSource(&StateOperationMode);
    // A pause is recorded and added to the fake clock at once: a 25 ms wait takes no real time,
    // yet the protocol finds 25 ms gone by.
    qtx->SetWaitFunction([this](std::chrono::nanoseconds duration, WaitKind kind) {
        waits.emplace_back(duration, kind);
        clock.Advance(duration);
    });
    state.velocityOverride = 100;
    qtx->SetShutdownHook([this](bool writeConfiguration) { shutdowns.push_back(writeConfiguration); });
}

// The protocol goes first, while the vectors its hooks write to still exist. In plain member order
// waits and shutdowns, declared after qtx, would be destroyed before it.
QtxRig::~QtxRig() { qtx.reset(); }

void QtxRig::InitFixture(const std::string& name)
{
    qtx->Init("Robot", "QTX", TestDataPath("hardware/qtx/" + name).string());
}

void QtxRig::StartEmulated(const std::string& name)
{
    InitFixture(name);
    EmulateConfiguredModules();
    Connect();
}

void QtxRig::StartOnBus(const std::string& name)
{
    InitFixture(name);
    bus->Connect();
    DrainRelay();
}

void QtxRig::EmulateConfiguredModules()
{
    const auto lists = qtx->GetModuleLists();
    lists->ForEachModule(
        [this](const Zorvan::Hardware::AxisModuleCanV2& axis) {
            emulator.AddAxis(static_cast<unsigned>(axis.m_CanId.GetValue()), static_cast<int>(axis.m_ProtocolVersion));
        },
        [this](const Zorvan::Hardware::DigitalIOModuleCanV2& module) {
            emulator.AddDigitalIO(static_cast<unsigned>(module.m_CanId.GetValue()));
        });
    if (lists->m_BaseModule)
        emulator.AddBase(static_cast<unsigned>(lists->m_BaseModule->m_CanId.GetValue()));
}

void QtxRig::Connect()
{
    qtx->Connect();
    bus->ClearSent();
    waits.clear();
    DrainRelay();
}

void QtxRig::Cycle(const DataTypes::RobotState& robotState)
{
    // Cycle() passes the rig's own state, so what GetJoints reads here is in place for the next
    // call's SetJoints.
    qtx->SetJoints(robotState);
    qtx->GetJoints(&state);
}

void QtxRig::EnableWhereTheyStand()
{
    Cycle();
    qtx->EnableMotors(true);
    for (int i = 0; i < 2; ++i) {
        // Copied afresh in each pass, because the Cycle before it has just read the positions; the
        // target then equals the actual position and asks for no motion.
        state.targetJointPos = state.actualJointPos;
        Cycle();
    }
    TakeSent();
}

QtxRig::AxisPtr QtxRig::Axis(unsigned n) const
{
    // The cast gives null for an axis of another class.
    return std::dynamic_pointer_cast<Zorvan::Hardware::AxisModuleCanV2>(qtx->GetAxis(n));
}

QtxRig::DIOPtr QtxRig::Dio(unsigned n) const
{
    return std::dynamic_pointer_cast<Zorvan::Hardware::DigitalIOModuleCanV2>(qtx->GetDigitalIOModule(n));
}

} // namespace ZorvanTest
