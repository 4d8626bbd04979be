// The coil and discrete-input map as tables: live status bits on every
// read (both tables alike), commands on rising edges and a few levels on
// writes. Status and command bits below 200 have a second address in the
// upper block.
#include "config/StateSingleton.h"
#include "core/Log.h"
#include "fieldbus/ModbusRobotMap.h"
#include "fieldbus/ModbusServer.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/KinematicState.h"

#include <algorithm>

namespace Zorvan::Modbus {

using Logging::LogLevel;

namespace {

std::uint8_t Bit(bool on) { return on ? 1 : 0; }

// ---- Reads ----------------------------------------------------------------------------

std::uint8_t ModuleClassPresent(MapScope& s, unsigned index)
{
    // The index picks robot, external, tool or platform axes or the digital IO modules, in that
    // order. The table row has a count of 5, which keeps the index inside the array below; a new
    // class needs both extended. Without a protocol all five bits read 0.
    const Hardware::HardwareProtocol* p = s.protocol.get();
    if (p == nullptr)
        return 0;
    const unsigned counts[] = {p->GetRobotAxisCount(), p->GetExternalAxisCount(), p->GetToolAxisCount(),
                               p->GetPlatformAxisCount(), p->GetDigitalIOModuleCount()};
    return Bit(counts[index] != 0);
}

std::uint8_t ErrorSummary(MapScope& s, unsigned index)
{
    // Index 0 is inverted: it reads 1 when no error bit is set. Index n then tests bit n - 1, so
    // address 20 means "no error", 21 is bit 0 of the word and 30 is bit 9.
    const std::uint32_t word = s.map.RequestErrorWord(s);
    return Bit(index == 0 ? word == 0 : (word & (1u << (index - 1))) != 0);
}

std::uint8_t ErrorBit(MapScope& s, unsigned index)
{
    // Here the index is the bit number itself for 0 to 9, without the shift by one of
    // ErrorSummary. Index 10 skips to bit 12 (0x1000), so address 2031 reads bit 0, 2040 bit 9 and
    // 2041 bit 12.
    const std::uint32_t mask = index == 10 ? 0x1000u : 1u << index;
    return Bit((s.map.RequestErrorWord(s) & mask) != 0);
}

std::uint8_t KinematicClass(MapScope& s, unsigned index)
{
    using namespace Kinematic;
    // At most one of the seven bits is on for a given state. Case 5 folds a whole range into one
    // bit and therefore relies on the box states being numbered without foreign values between
    // VBoxXPos and VBoxZNeg.
    const int kinematic = s.state.kinematicState;
    switch (index) {
    case 0: return Bit(kinematic == JointLimitMin);
    case 1: return Bit(kinematic == JointLimitMax);
    case 2: return Bit(kinematic == KinCenter);
    case 3: return Bit(kinematic == KinReach);
    case 4: return Bit(kinematic == KinWrist);
    case 5: return Bit(kinematic >= VBoxXPos && kinematic <= VBoxZNeg);
    default: return Bit(kinematic == MotionNotAllowed);
    }
}

// Robot axes 1..6, external axes 1..3, then (with tools) tool axes 1..3.
std::uint8_t AxisReferenced(MapScope& s, unsigned index)
{
    const std::shared_ptr<Hardware::HardwareProtocol>& p = s.protocol;
    if (!p)
        return 0;
    // Each branch checks the index against the axes really present before it calls the getter.
    // With two external axes, index 8 gives 8 - 6 = 2, which is not below 2, so the pointer stays
    // null and the bit reads 0. The row at 61 has a count of 12 and reaches the tool axes; the one
    // at 2008 stops after nine.
    std::shared_ptr<Hardware::AxisModule> axis;
    if (index < 6 && index < std::min(6u, p->GetRobotAxisCount()))
        axis = p->GetRobotAxis(index);
    else if (index >= 6 && index < 9 && index - 6 < std::min(3u, p->GetExternalAxisCount()))
        axis = p->GetExternalAxis(index - 6);
    else if (index >= 9 && index - 9 < std::min(3u, p->GetToolAxisCount()))
        axis = p->GetToolAxis(index - 9);
    return Bit(axis && axis->m_Referenced.load());
}

std::uint8_t ZeroTorqueAndMotion(MapScope& s, unsigned index)
{
    switch (index) {
    case 0: return Bit(s.robot.IsZeroTorqueAllowed());
    case 1: return Bit(s.robot.IsZeroTorqueActive());
    // Whatever moves the arm (a jog, the stream, a stop still braking), not
    // only a running program.
    default: return Bit(s.robot.IsMoving());
    }
}

std::uint8_t ProgramState(MapScope& s, unsigned index)
{
    // The run state is that of the motion program alone; the logic program contributes just its
    // loaded bit. Addresses 122 to 124 read running, paused and stopped, while writes to the same
    // addresses start, pause and stop the program.
    switch (index) {
    case 0: return Bit(s.robot.GetIPO().IsProgramLoaded());
    case 1: return Bit(s.robot.GetLogicIPO().IsProgramLoaded());
    case 2: return Bit(s.robot.GetIPO().GetRunState() == Programs::IPO::RUNNING);
    case 3: return Bit(s.robot.GetIPO().GetRunState() == Programs::IPO::PAUSED);
    default: return Bit(s.robot.GetIPO().GetRunState() == Programs::IPO::STOPPED);
    }
}

// Wraps an expression in a lambda without captures, which converts to the plain function pointer a
// constexpr row can hold. The expression may use s and i; the casts to void quiet the
// unused-parameter warnings in rows that use neither.
#define READ(fn)                                                                                                       \
    [](MapScope& s, unsigned i) -> std::uint8_t {                                                                      \
        (void)s, (void)i;                                                                                              \
        return fn;                                                                                                     \
    }

// clang-format off
constexpr BitRow BitReads[] = {
    // first, second, count, block, read
    {10, Once, 5, false, &ModuleClassPresent},
    {20, Once, 11, true, &ErrorSummary},
    {37, 2001, 1, false, READ(Bit(s.state.kinematicState == Kinematic::KinOK))},
    {38, Once, 7, true, &KinematicClass},
    {50, 2002, 1, false, READ(static_cast<std::uint8_t>(s.protocol ? s.protocol->GetConnectionStatus() : 0))},
    {53, 2005, 1, false, READ(Bit(s.protocol && s.protocol->IsMotorsEnabled()))},
    {54, 2006, 1, false, READ(Bit(StateSingleton::Instance().m_OperationMode.load() == operationMode::Normal))},
    {60, 2007, 1, false, READ(Bit(s.protocol && s.protocol->IsReferenced()))},
    {61, Once, 12, true, &AxisReferenced},
    {110, 2023, 3, false, &ZeroTorqueAndMotion},
    {120, 2026, 5, false, &ProgramState},
    {132, Once, 1, false, READ(Bit(s.robot.GetIPO().IsSelectedEntryAFile()))},
    {200, Once, 100, true, READ(Bit(s.state.gSigs[i]))},
    {300, Once, 64, true, READ(Bit(s.state.dOuts[i]))},
    {364, Once, 64, true, READ(Bit(s.state.dIns[i]))},
    {2000, Once, 1, false, READ(Bit(s.map.RequestErrorWord(s) == 0))},
    // Without the tool axes.
    {2008, Once, 9, true, &AxisReferenced},
    {2031, Once, 11, true, &ErrorBit},
};
// clang-format on

#undef READ

// Checks the last row only, so the row with the highest address has to stay last. At present it
// ends at 2031 + 11 - 1 = 2041.
static_assert(BitReads[std::size(BitReads) - 1].first + BitReads[std::size(BitReads) - 1].count - 1 <
              ModbusServer::FirstErrorBit);

// ---- Writes -------------------------------------------------------------------------------

void LogNumbered(const char* format, unsigned n) { Log::instance()->addInternal(LogLevel::INFO, format, n); }

// The move-to targets and velocity of holding registers 130..159 and 180.
void CartesianMoveTo(MapScope& s, unsigned index, bool)
{
    // Reads up to h[180], so the holding table needs at least 181 registers.
    const std::uint16_t* h = s.tables.holdingRegisters;
    // Each target takes two registers, which is why the addresses go up in twos, and counts
    // hundredths: a stored 12345 becomes 123.45, and negative values are possible.
    auto value = [&](unsigned address) { return static_cast<float>(RobotMap::GetInt32(h + address) * 0.01); };
    const DataTypes::Vector3 position{value(130), value(132), value(134)};
    const DataTypes::Vector3 orientation{value(136), value(138), value(140)};
    const std::array<float, 3> external{value(154), value(156), value(158)};
    // The velocity is a single unsigned register in tenths, so 250 becomes 25.0.
    const float velocity = static_cast<float>(h[180] * 0.1);
    // The upper-block row at 2018 has a count of 2, so the tool-relative move is reached through
    // coil 102 alone.
    if (index == 0)
        s.robot.MoveLinear(position, orientation, external, velocity);
    else if (index == 1)
        s.robot.MoveRelativeBase(position, orientation, external, velocity);
    else
        s.robot.MoveRelativeTool(position, orientation, external, velocity);
    // Comes after the branch so that every kind of move is set up before it is started.
    s.robot.StartMoveTo();
}

void JointMoveTo(MapScope& s, unsigned index, bool)
{
    const std::uint16_t* h = s.tables.holdingRegisters;
    std::array<float, 9> joints{};
    // Nine pairs fill registers 142 to 159. Joints 6 to 8 come from 154, 156 and 158, the same
    // registers CartesianMoveTo reads as its external values, so a client switching between the
    // two kinds of move has to rewrite them.
    for (unsigned j = 0; j < joints.size(); ++j)
        joints[j] = static_cast<float>(RobotMap::GetInt32(h + 142 + 2 * j) * 0.01);
    const float velocity = static_cast<float>(h[180] * 0.1);
    if (index == 0)
        s.robot.MoveJoint(joints, velocity);
    else
        s.robot.MoveRelativeJoint(joints, velocity);
    s.robot.StartMoveTo();
}

void ZeroTorque(MapScope& s, unsigned, bool on)
{
    // The mode is passed on at every call, but a log line appears only when the request differs
    // from the current state. This keeps repeated writes of the same level out of the log.
    if (on != s.robot.IsZeroTorqueActive())
        Log::instance()->addInternal(LogLevel::INFO,
                                     on ? "Modbus: Zero torque mode requested"
                                        : "Modbus: Disabling zero torque mode requested");
    s.robot.SetZeroTorqueMode(on);
}

void Motors(MapScope& s, unsigned, bool)
{
    // The coil is a toggle, not a level: an edge disables motors that are enabled, and in every
    // other case, a missing protocol included, asks for reset and enable. The local shared_ptr
    // keeps the protocol alive across the check.
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = s.robot.GetHardwareProtocol();
    if (protocol && protocol->IsMotorsEnabled()) {
        Log::instance()->addInternal(LogLevel::INFO, "%s", "Modbus: Disable motors requested");
        s.robot.EnableMotors(false);
    } else {
        Log::instance()->addInternal(LogLevel::INFO, "%s", "Modbus: Reset+Enable motors requested");
        s.robot.ResetEnableMotors();
    }
}

void ReferenceToolAxis(MapScope& s, unsigned n, bool)
{
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = s.robot.GetHardwareProtocol();
    // An index beyond the fitted tool axes is dropped without a log line. n counts from 0 and the
    // log from 1, so coil 70 is T1.
    if (!protocol || n >= protocol->GetToolAxisCount())
        return;
    LogNumbered("Modbus: Reference joint T%u requested", n + 1);
    // The tool axis module itself, with an empty name, as the PLC map has
    // always referenced it.
    std::shared_ptr<Hardware::AxisModule> axis;
    try {
        axis = protocol->GetToolAxis(n);
    } catch (const std::exception& e) {
        // The module list changed since the count.
        Log::instance()->addInternal(LogLevel::WARN, "Modbus: Tool axis T%u not found: %s", n + 1, e.what());
        return;
    }
    s.robot.ReferenceJoint(axis, "");
}

// The browser moves within the entries of its last listing: list the
// folder as it is now first.
void BrowserStep(MapScope& s, bool up)
{
    // The returned name is not needed; the call is made for the fresh listing and has to precede
    // the step.
    s.robot.GetIPO().GetCurrentProgShowName();
    if (up)
        s.robot.GetIPO().ProgShowCntIncrease();
    else
        s.robot.GetIPO().ProgShowCntDecrease();
}

void Unload(MapScope& s, bool logic)
{
    // The motion program ends with the controlled stop first; the logic
    // program moves nothing.
    if (logic)
        s.robot.DeleteLogicProgram(Programs::IPO::MODBUS);
    else
        s.robot.DeleteProgram(Programs::IPO::MODBUS);
    // Runs after either deletion, so the project is saved with the program already unloaded. It
    // needs the server pointer of the scope to be set.
    s.server->SaveProject();
}

// Like READ, but for writes. The argument may be several statements separated by semicolons, as in
// the joint reference rows, yet a comma outside parentheses would split it into two macro
// arguments. The on/off value is unnamed here, so a row that needs it brings its own function or
// lambda, as the signal and output rows do.
#define WRITE(fn)                                                                                                      \
    [](MapScope& s, unsigned i, bool) {                                                                                \
        (void)s, (void)i;                                                                                              \
        fn;                                                                                                            \
    }
using A = CoilAction;

// clang-format off
constexpr CoilRow CoilWrites[] = {
    // first, second, count, action, log line, write
    {200, Once, 100, A::Levels, nullptr, [](MapScope& s, unsigned i, bool on) { s.robot.SetGlobalSignal(static_cast<int>(i), on); }},
    {300, Once, 64, A::Levels, nullptr, [](MapScope& s, unsigned i, bool on) { s.robot.SetManualDOut(static_cast<int>(i), on); }},
    // Linear, relative to the base, relative to the tool; joint, relative.
    {100, Once, 3, A::Group, nullptr, &CartesianMoveTo},
    {103, Once, 2, A::Group, nullptr, &JointMoveTo},
    {2018, Once, 2, A::Group, nullptr, &CartesianMoveTo},
    {2020, Once, 2, A::Group, nullptr, &JointMoveTo},
    {111, 2024, 1, A::Level, nullptr, &ZeroTorque},
    {52, 2004, 1, A::Edge, "Modbus: Reset requested", WRITE(s.robot.Reset())},
    {53, 2005, 1, A::Edge, nullptr, &Motors},
    {60, 2007, 1, A::Edge, "Modbus: Reference all joints requested", WRITE(s.robot.ReferenceAllJoints(true))},
    {61, 2008, 6, A::Edge, nullptr, WRITE(LogNumbered("Modbus: Reference joint %u requested", i + 1); s.robot.ReferenceJoint(Kinematic::AxisType::Robot, i))},
    {67, 2014, 3, A::Edge, nullptr, WRITE(LogNumbered("Modbus: Reference joint E%u requested", i + 1); s.robot.ReferenceJoint(Kinematic::AxisType::External, i))},
    {70, Once, 3, A::Edge, nullptr, &ReferenceToolAxis},
    {73, Once, 1, A::Edge, "Modbus: Set-to-zero requested", WRITE(s.robot.ResetAllJointsToZero())},
    {74, 2017, 1, A::Edge, "Modbus: Reference all joints with referencing programm requested", WRITE(s.robot.ReferenceAllWithProgram())},
    {107, 2022, 1, A::Edge, nullptr, WRITE(s.robot.StopMoveTo())},
    {122, 2028, 1, A::Edge, "Modbus: Start program requested", WRITE(s.robot.StartProgram())},
    {123, 2029, 1, A::Edge, "Modbus: Pause program", WRITE(s.robot.PauseProgram(Programs::IPO::MODBUS))},
    {124, 2030, 1, A::Edge, "Modbus: Stop program requested", WRITE(s.robot.StopProgram(Programs::IPO::MODBUS))},
    {130, Once, 1, A::Edge, nullptr, WRITE(BrowserStep(s, true))},
    {131, Once, 1, A::Edge, nullptr, WRITE(BrowserStep(s, false))},
    {133, Once, 1, A::Edge, nullptr, WRITE(s.robot.GetIPO().LoadCurrentDirectoryOrProgram())},
    {134, Once, 1, A::Edge, nullptr, WRITE(s.robot.GetIPO().GotoBasedir())},
    {135, Once, 1, A::Edge, "Modbus: Unload robot program requested", WRITE(Unload(s, false))},
    {136, Once, 1, A::Edge, "Modbus: Unload logic program requested", WRITE(Unload(s, true))},
};
// clang-format on

#undef WRITE

} // namespace

// Both spans view arrays with static storage, so callers may keep them for the life of the
// program.
std::span<const BitRow> BitReadRows() { return BitReads; }
std::span<const CoilRow> CoilWriteRows() { return CoilWrites; }

} // namespace Zorvan::Modbus
