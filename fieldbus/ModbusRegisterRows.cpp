// The input and holding register maps as tables: robot state, program and
// browser state, texts and program variables on reads; commands, settings,
// program loads and variables on writes.
#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "core/Timer.h"
#include "fieldbus/ModbusRobotMap.h"
#include "fieldbus/ModbusServer.h"
#include "hardware/HardwareProtocol.h"
#include "programs/ProgramMemory.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>

namespace Zorvan::Modbus {

using Logging::LogLevel;

namespace {

// Length of every text area in the tables. The two program names lie back to back: 267 to 298 and
// 299 to 330.
constexpr std::uint16_t TextRegisters = 32;

// Keeps the two's complement bits, so -1 becomes 65535 and a reader that takes the register as
// signed gets -1 back. Larger values wrap: 70000 gives 4464.
std::uint16_t LowWord(std::int32_t value)
{
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu);
}

// Module classes in module order: robot, external, tool, platform axes,
// digital I/O modules.
std::array<unsigned, 5> ModuleCounts(Hardware::HardwareProtocol* protocol)
{
    // Without a protocol all counts are 0, so registers 20 to 24 read 0.
    if (protocol == nullptr)
        return {};
    return {protocol->GetRobotAxisCount(), protocol->GetExternalAxisCount(), protocol->GetToolAxisCount(),
            protocol->GetPlatformAxisCount(), protocol->GetDigitalIOModuleCount()};
}

// The register of module j in an area of groups of the given sizes, one
// group a class; false beyond all modules or the area.
template <std::size_t Classes>
bool SlotOf(const std::array<unsigned, 5>& counts, const std::array<unsigned, Classes>& groups, unsigned j,
            bool& beyond, unsigned& slot)
{
    // Walks the classes, taking each one's module count off j and adding its register count to
    // offset. With counts {6, 1, 0, 0, 2} and groups {6, 3, 3, 4, 3}, module 6 is the first
    // external axis in slot 6, and module 7 the first I/O module in slot 16, behind the unused
    // registers of the classes between.
    unsigned offset = 0;
    for (unsigned cls = 0; cls < Classes; ++cls) {
        if (j < counts[cls]) {
            slot = offset + j;
            // A class may have more modules than registers. With 8 robot axes and 6 registers,
            // modules 6 and 7 give false while beyond stays false, so the caller skips them and
            // goes on to the next class.
            return j < groups[cls];
        }
        j -= counts[cls];
        offset += groups[cls];
    }
    // Reached when j lies past all classes of the area. With four groups the I/O modules end up
    // here too, which tells the caller that no later module can have a register.
    beyond = true;
    return false;
}

// prefix followed by n: the names a PLC reads are formatted on every
// status read, so no printf.
void FormatName(char (&buffer)[16], const char* prefix, int n)
{
    // One byte is kept back for the terminator. The names used here fit well: "mb_num_r" and 16
    // take 10 characters.
    const std::size_t length = std::min(std::strlen(prefix), sizeof buffer - 1);
    std::memcpy(buffer, prefix, length);
    // The end passed is one short of the buffer, so the terminator has room behind the digits. If
    // the number does not fit, the prefix alone is kept.
    const std::to_chars_result number = std::to_chars(buffer + length, buffer + sizeof buffer - 1, n);
    *(number.ec == std::errc{} ? number.ptr : buffer + length) = '\0';
}

// ---- Reads ----------------------------------------------------------------------------

template <std::size_t Classes>
void ModuleErrors(MapScope& s, std::uint16_t* registers, unsigned areaSize, const std::array<unsigned, Classes>& groups)
{
    // Cleared before the protocol is checked, so without one, and for modules that are missing,
    // the registers read 0 instead of an old error code. areaSize has to equal the sum of groups,
    // since slots run up to that sum.
    std::fill(registers, registers + areaSize, std::uint16_t{0});
    if (!s.protocol)
        return;
    const std::array<unsigned, 5> counts = ModuleCounts(s.protocol.get());
    Hardware::HardwareProtocol::ErrorCodes codes{};
    s.protocol->GetErrorCodes(codes);
    // Codes arrive in module order, while the registers are grouped by class, so each index goes
    // through SlotOf. The loop ends at the first module beyond the area.
    for (unsigned j = 0; j < codes.size(); ++j) {
        bool beyond = false;
        unsigned slot = 0;
        if (SlotOf(counts, groups, j, beyond, slot))
            registers[slot] = static_cast<std::uint16_t>(codes[j]);
        if (beyond)
            break;
    }
}

// The modules' temperatures or currents (x the row's scale); the registers
// of missing modules read 0, never the last value of a module that is gone.
template <typename Source>
void ModuleValues(MapScope& s, const RegisterRow& row, std::uint16_t* registers, Source source)
{
    std::fill(registers, registers + row.count, std::uint16_t{0});
    if (!s.protocol)
        return;
    const std::array<unsigned, 5> counts = ModuleCounts(s.protocol.get());
    for (unsigned j = 0; j < Hardware::HardwareProtocol::MaxReportedModules; ++j) {
        bool beyond = false;
        unsigned slot = 0;
        // The groups add up to 16, the register count of the three rows that use this function. A
        // temperature of 45.5 with the row's scale of 10 is stored as 455 in its module's slot.
        if (SlotOf(counts, std::array<unsigned, 4>{6, 3, 3, 4}, j, beyond, slot))
            registers[slot] = LowWord(RobotMap::ToInt32(static_cast<double>(source(s.state, j)) * row.scale));
        if (beyond)
            break;
    }
}

void Text(MapScope& s, std::uint16_t* registers, const std::string& text)
{
    ModbusServer::StringToRegisters(text, registers, TextRegisters, s.swapped);
}

// Names count from 1 while index counts from 0: register 440 reads mb_num_r1 and register 455
// reads mb_num_r16.
double NumberVariable(MapScope& s, const char* prefix, unsigned index)
{
    char name[16];
    FormatName(name, prefix, static_cast<int>(index + 1));
    Programs::MemoryPosition variable;
    if (!s.robot.GetProgramMemory().TryGetVariable(name, variable)) {
        // A variable no program made reads 0; the rest of the request goes on.
        s.map.MissingVariable(name);
        return 0.0;
    }
    return variable.m_Value;
}

// Fills 15 of the slot's 16 registers: nine joints, three translation values, then a, b and c. The
// sixteenth is left alone, because in the mb_pos_w slots it holds the content type that
// WritePositionSlot reads.
void PositionVariable(MapScope& s, std::uint16_t* slot, const char* prefix, unsigned index)
{
    char name[16];
    FormatName(name, prefix, static_cast<int>(index + 1));
    Programs::MemoryPosition variable;
    if (!s.robot.GetProgramMemory().TryGetVariable(name, variable)) {
        s.map.MissingVariable(name);
        // Clears the same 15 registers that a found variable would fill, so the PLC does not read
        // the position of a variable that is gone.
        std::fill(slot, slot + 15, std::uint16_t{0});
        return;
    }
    const DataTypes::RobotState& state = variable.m_State;
    // Tenths in one signed register: 123.4 is stored as 1234 and -12.5 as 65411, which is -125.
    // Only the low word is kept, so values beyond about ±3276.7 wrap around.
    auto put = [](double value) { return LowWord(RobotMap::ToInt32(value * 10.0)); };
    for (unsigned k = 0; k < 9; ++k)
        slot[k] = put(state.targetJointPos[k]);
    for (unsigned k = 0; k < 3; ++k)
        slot[9 + k] = put(state.tcp(static_cast<int>(k), 3));
    slot[12] = put(state.a);
    slot[13] = put(state.b);
    slot[14] = put(state.c);
}

double UpTimeWord(MapScope&, unsigned index)
{
    // Up-time counters 0..3, low word then high word.
    const int value = StateSingleton::Instance().GetSystemVar(static_cast<SystemVar>(index / 2));
    // A negative counter reads as 0. A value of 70000 gives 4464 at the even index and 1 at the
    // odd one, since 65536 + 4464 = 70000.
    const auto bits = static_cast<std::uint32_t>(std::max(value, 0));
    return index % 2 == 1 ? bits >> 16 : bits & 0xFFFFu;
}

double Pose(MapScope& s, unsigned index)
{
    const DataTypes::RobotState& state = s.state;
    switch (index) {
    case 0:
    case 1:
    case 2: return state.tcp(static_cast<int>(index), 3);
    case 3: return state.a;
    case 4: return state.b;
    default: return state.c;
    }
}

// The 24 registers of the row are 12 values of two registers: index 0 to 8 are joint targets, 9 to
// 11 tool axes. Registers 160 and 161 are therefore index 9, the first tool axis.
double Joint(MapScope& s, unsigned index)
{
    return index < 9 ? s.state.targetJointPos[index] : s.state.targetToolAxes[index - 9];
}

double ActiveProgramCommands(MapScope& s, unsigned)
{
    // The list and the index are read as a pair; a load between two reads
    // could otherwise count the commands of another program.
    return static_cast<double>(s.robot.GetIPO().GetActiveProgramCommandCount());
}

double BrowserEntries(MapScope& s, unsigned)
{
    // Called for its effect, with the name thrown away: the count below would otherwise be that of
    // an older listing. The call must stay in front of GetEntryCount.
    s.robot.GetIPO().GetCurrentProgShowName(); // lists the folder afresh
    return s.robot.GetIPO().Browser().GetEntryCount();
}

void DisplayMessage(MapScope& s, const RegisterRow&, std::uint16_t* registers, unsigned)
{
    // Uses a string owned by the map instead of a new one for each read. It is emptied before the
    // call and again if there is no message, so neither an earlier text nor a partly written one
    // reaches the PLC.
    std::string& text = s.map.Text();
    text.clear();
    if (!StateSingleton::Instance().DisplayGetMessage(&text))
        text.clear();
    Text(s, registers, text);
}

// Gives the velocity the robot holds, not the register the PLC last wrote, so a change made
// elsewhere shows up on the next read. The row has six registers of width 2, hence three indices.
double ExternalVelocity(MapScope& s, unsigned index)
{
    switch (index) {
    case 0: return s.robot.GetVelocityE1();
    case 1: return s.robot.GetVelocityE2();
    case 2: return s.robot.GetVelocityE3();
    default: return 0.0;
    }
}

// ---- Writes --------------------------------------------------------------------------------

void SetExternalVelocity(MapScope& s, unsigned index, double value)
{
    // The value arrives scaled by the row's 0.1, the inverse of the factor 10 used for reading:
    // 125 on the wire sets 12.5.
    const auto velocity = static_cast<float>(value);
    switch (index) {
    case 0: s.robot.SetVelocityE1(velocity); return;
    case 1: s.robot.SetVelocityE2(velocity); return;
    case 2: s.robot.SetVelocityE3(velocity); return;
    default: return;
    }
}

void WriteOverride(MapScope& s, unsigned, double value)
{
    float percent = static_cast<float>(value);
    // Written as a negated comparison so that NaN also becomes 0; a plain percent <= 0 would let
    // it through. The wire holds hundredths, so 5000 is 50 percent and anything from 10000 up is
    // held at 100.
    if (!(percent > 0.0f))
        percent = 0.0f;
    else if (percent >= 100.0f)
        percent = 100.0f;
    // The tolerance keeps a PLC that repeats its value from saving the project on each write. From
    // 50.0, a write of 5005 (50.05) is ignored, while 5020 (50.2) is set and saved.
    if (std::abs(percent - s.robot.GetOverride()) > 0.1f) {
        s.robot.SetOverride(percent);
        s.server->SaveProject();
    }
}

void WriteMotionMode(MapScope& s, unsigned, double value)
{
    // The wire code is translated first, so the comparison below is between two robot modes and
    // not between a mode and a register value.
    const auto mode = static_cast<MotionType>(ModbusServer::ToMotionType(static_cast<std::uint16_t>(value)));
    // Only a change goes to the robot master, which resets the jog limiter
    // of the new mode and logs it; a PLC repeating its mode does neither.
    if (s.robot.GetMotionMode() != mode)
        s.robot.SetMotionMode(mode);
}

void WriteProgramControl(MapScope& s, unsigned, double value)
{
    // 1 starts and 2 pauses; every other value stops, 0 included. A PLC that clears this register
    // therefore stops the program.
    if (value == 1) {
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Start program requested");
        s.robot.StartProgram();
    } else if (value == 2) {
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Pause program requested");
        s.robot.PauseProgram(Programs::IPO::MODBUS);
    } else {
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Stop program requested");
        s.robot.StopProgram(Programs::IPO::MODBUS);
    }
}

void WriteReplayMode(MapScope& s, unsigned, double value)
{
    int mode = ModbusServer::ToReplayMode(static_cast<std::uint16_t>(value));
    // The interpreter knows no FAST mode: it maps like an unknown value.
    if (mode > Programs::IPO::STEP)
        mode = Programs::IPO::SINGLE;
    const auto replay = static_cast<Programs::IPO::ReplayMode>(mode);
    // A repeated mode ends here, without a log line and without saving the project.
    if (replay == s.robot.GetIPO().m_ReplayMode.load())
        return;
    Log::instance()->addInternal(LogLevel::INFO, "Modbus: Replaymode '%s' requested",
                                 ModbusServer::ReplayModeToString(mode).c_str());
    s.robot.GetIPO().m_ReplayMode.store(replay);
    s.server->SaveProject();
}

void WriteProgramName(MapScope& s, bool logic)
{
    // The name is taken from the table, where the whole area is already stored, because the row is
    // Raw and gives no usable value. The offsets are the first addresses of the two text rows,
    // which must change together with them.
    const std::uint16_t* area = s.tables.holdingRegisters + (logic ? 299 : 267);
    const std::string name = ModbusServer::StringFromRegisters(area, TextRegisters, s.swapped);
    // An empty name is no request to unload: the loaded program stays and only the project is
    // saved.
    if (name.empty()) {
        s.server->SaveProject();
        return;
    }
    Programs::IPO& ipo = logic ? s.robot.GetLogicIPO() : s.robot.GetIPO();
    std::filesystem::path path;
    try {
        // Where the interpreter's own loader will look, and only below it.
        path = Filesystem::JoinInsideResolved(ipo.GetProgramFolder(), name);
    } catch (const std::exception& e) {
        // A refused name changes nothing: the loaded program stays and the project is not saved.
        Log::instance()->addInternal(LogLevel::WARN, "Modbus: Program name '%s' refused: %s", name.c_str(), e.what());
        return;
    }
    // With an error code the check does not throw. A path that cannot be examined counts as no
    // file, so the loaded program is cleared just as for a missing one.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        Log::instance()->addInternal(LogLevel::INFO,
                                     logic ? "Modbus: Logic program file '%s' requested but does not exist, clearing "
                                             "loaded program"
                                           : "Modbus: Robot program file '%s' requested but does not exist, clearing "
                                             "loaded program",
                                     name.c_str());
        if (logic)
            s.robot.DeleteLogicProgram(Programs::IPO::MODBUS);
        else
            s.robot.DeleteProgram(Programs::IPO::MODBUS);
    } else {
        Log::instance()->addInternal(LogLevel::INFO,
                                     logic ? "Modbus: Loading logic program '%s' requested"
                                           : "Modbus: Loading motion program '%s' requested",
                                     name.c_str());
        // The load replaces the program without an event: the one that runs
        // ends first with the controlled stop, as CRI's load does.
        if (!logic)
            s.robot.StopProgram(Programs::IPO::MODBUS);
        // The interpreter gets the name as written and resolves it in its own folder; the joined
        // path above serves only the checks. As the load is asynchronous, a missing file has to be
        // found before this call.
        ipo.LoadProgramAsync(name, false);
    }
    s.server->SaveProject();
}

void WritePositionSlot(MapScope& s, unsigned index, double)
{
    // Slots are 16 registers apart: index 1 starts at 472 and belongs to mb_pos_w2. The whole slot
    // is read from the table, whichever of its registers was written.
    const std::uint16_t* slot = s.tables.holdingRegisters + 456 + 16 * index;
    Programs::StoreContentType type;
    // The last register selects what is stored: 0 both, 1 joints, 2 Cartesian. Any other value
    // returns before the variable is fetched, so nothing is created or changed.
    switch (slot[15]) {
    case 0: type = Programs::StoreContentType::Both; break;
    case 1: type = Programs::StoreContentType::Joints; break;
    case 2: type = Programs::StoreContentType::Cartesian; break;
    default: return;
    }
    char name[16];
    FormatName(name, "mb_pos_w", static_cast<int>(index + 1));
    Programs::ProgramMemory& memory = s.robot.GetProgramMemory();
    // Starts from the variable as it stands and replaces only the joints, the translation and the
    // angles, so the other fields of its state are carried over into the store below.
    Programs::MemoryPosition variable = memory.GetVariable(name);
    // The inverse of the reading side: the register is taken as signed tenths, so 65411 is -125
    // and gives -12.5. Without the cast to int16 it would become 6541.1.
    auto value = [&](unsigned k) { return static_cast<float>(static_cast<std::int16_t>(slot[k]) * 0.1); };
    for (unsigned k = 0; k < 9; ++k)
        variable.m_State.targetJointPos[k] = value(k);
    variable.m_State.tcp.SetTranslation(value(9), value(10), value(11));
    variable.m_State.SetABC(value(12), value(13), value(14));
    memory.SetVariable(variable, type, true);
}

// The row's S16 encoding hands over a signed value, so 65535 on the wire stores -1. Register 440,
// or its second address 2000, sets mb_num_w1.
void WriteNumberVariable(MapScope& s, unsigned index, double value)
{
    char name[16];
    FormatName(name, "mb_num_w", static_cast<int>(index + 1));
    s.robot.GetProgramMemory().SetVariableSingle(name, value, true, false);
}

// ---- The tables -------------------------------------------------------------------------------

using E = Extent;
using W = Wire;
// One entry per module class, in the order of ModuleCounts. The sum must match the count of the
// row that uses it: 6 + 3 + 3 + 4 + 3 = 19 for the row at 25.
constexpr std::array<unsigned, 5> ErrorGroups19{6, 3, 3, 4, 3};
// Like the groups above but with five I/O modules instead of three, so 21 registers for the rows
// at 2107.
constexpr std::array<unsigned, 5> ErrorGroups21{6, 3, 3, 4, 5};

// Turns an expression over s and i into a lambda without captures, which converts to a plain
// function pointer and so can stand in a constexpr table. An expression with commas outside
// parentheses needs a pair of its own, as in the first row below, or the preprocessor would split
// it.
#define VALUE(fn)                                                                                                      \
    [](MapScope& s, unsigned i) -> double {                                                                            \
        (void)s, (void)i;                                                                                              \
        return fn;                                                                                                     \
    }
// The counterpart for Raw rows: the argument is run as statements that write from r on and return
// nothing. A row of one item gets i = 0, while the position rows use i to pick the variable.
#define FILL(fn)                                                                                                       \
    [](MapScope& s, const RegisterRow& row, std::uint16_t* r, unsigned i) {                                            \
        (void)row, (void)i;                                                                                            \
        fn;                                                                                                            \
    }

// clang-format off
constexpr RegisterRow InputReads[] = {
    // first, second, count, width, extent, both copies, wire, scale, read, fill, write
    {0, Once, 4, 1, E::Value, false, W::U16, 1.0, VALUE((std::array<double, 4>{RobotMap::ProductNumber, RobotMap::MajorVersion, RobotMap::MinorVersion, ModbusServer::MapVersion}[i])), nullptr, nullptr},
    {4, Once, 8, 1, E::Value, false, W::U16, 1.0, &UpTimeWord, nullptr, nullptr},
    {12, Once, 1, 1, E::Value, false, W::U16, 1.0, VALUE(StateSingleton::Instance().GetSystemVar(SystemVar::ProgramStarts)), nullptr, nullptr},
    {13, Once, 1, 1, E::Value, false, W::U16, 10.0, VALUE(s.robot.GetCycleTimeMs()), nullptr, nullptr},
    // The longest period of the last window in 0.1 ms, like register 13.
    {14, Once, 1, 1, E::Value, false, W::Sat16, 1.0, VALUE(s.robot.GetTimer() ? static_cast<double>(s.robot.GetTimer()->cycleTimeMax.load()) / 100000.0 : 0.0), nullptr, nullptr},
    {15, Once, 1, 1, E::Value, false, W::U16, 100.0, VALUE(s.robot.GetTimer() ? s.robot.GetTimer()->frequency.load() : 0.0), nullptr, nullptr},
    {16, Once, 1, 1, E::Value, false, W::U16, 100.0, VALUE(s.robot.GetWorkload()), nullptr, nullptr},
    {20, Once, 5, 1, E::Value, false, W::U16, 1.0, VALUE(ModuleCounts(s.protocol.get())[i]), nullptr, nullptr},
    {25, Once, 19, 19, E::Row, false, W::Raw, 1.0, nullptr, FILL(ModuleErrors(s, r, row.count, ErrorGroups19)), nullptr},
    {44, Once, 16, 16, E::Row, false, W::Raw, 10.0, nullptr, FILL(ModuleValues(s, row, r, [](const DataTypes::RobotState& st, unsigned j) { return st.temperatureBoard[j]; })), nullptr},
    {60, Once, 16, 16, E::Row, false, W::Raw, 10.0, nullptr, FILL(ModuleValues(s, row, r, [](const DataTypes::RobotState& st, unsigned j) { return st.temperatureMotor[j]; })), nullptr},
    {76, Once, 16, 16, E::Row, false, W::Raw, 1.0, nullptr, FILL(ModuleValues(s, row, r, [](const DataTypes::RobotState& st, unsigned j) { return st.jointCurrents[j]; })), nullptr},
    {92, Once, 1, 1, E::Value, false, W::U16, 0.1, VALUE(s.protocol ? s.protocol->GetSupplyVoltage() : 0.0), nullptr, nullptr},
    {93, Once, 1, 1, E::Value, false, W::S16, 1.0, VALUE(s.state.currentAll), nullptr, nullptr},
    {95, Once, 1, 1, E::Value, false, W::U16, 1.0, VALUE(ModbusServer::FromKinematicState(s.state.kinematicState)), nullptr, nullptr},
    {96, Once, 1, 1, E::Value, false, W::U16, 1.0, VALUE(ModbusServer::FromOperationMode(static_cast<int>(StateSingleton::Instance().m_OperationMode.load()))), nullptr, nullptr},
    // The pose (x, y, z, a, b, c) and the joints (A1..E3, T1..T3), x 100.
    {130, 2032, 12, 2, E::Row, true, W::S32, 100.0, &Pose, nullptr, nullptr},
    {142, 2044, 24, 2, E::Row, true, W::S32, 100.0, &Joint, nullptr, nullptr},
    {207, Once, 4, 1, E::Row, false, W::Bits16, 1.0, VALUE(s.state.dIns[i]), nullptr, nullptr},
    {262, Once, 1, 1, E::Value, false, W::U16, 1.0, VALUE(static_cast<double>(s.robot.GetIPO().GetPrograms()->size())), nullptr, nullptr},
    {263, Once, 1, 1, E::Value, false, W::S16, 1.0, VALUE(s.robot.GetIPO().GetActiveProgramIdx()), nullptr, nullptr},
    {264, Once, 1, 1, E::Value, false, W::U16, 1.0, &ActiveProgramCommands, nullptr, nullptr},
    // The command running, 65535 while stopped.
    {265, Once, 1, 1, E::Value, false, W::S16, 1.0, VALUE(s.robot.GetIPO().GetRunState() == Programs::IPO::STOPPED ? -1 : s.robot.GetIPO().GetCurrentCommandIdx()), nullptr, nullptr},
    {266, Once, 1, 1, E::Value, false, W::U16, 1.0, VALUE(ModbusServer::FromIPOStopReason(s.robot.GetIPO().GetStopReason())), nullptr, nullptr},
    {331, Once, 1, 1, E::Value, false, W::S16, 1.0, &BrowserEntries, nullptr, nullptr},
    {332, Once, 1, 1, E::Value, false, W::S16, 1.0, VALUE(s.robot.GetIPO().Browser().GetSelection()), nullptr, nullptr},
    {333, Once, 32, 32, E::Row, false, W::Raw, 1.0, nullptr, FILL(s.map.Name() = RobotMap::BrowserShortName(s.robot.GetIPO().GetCurrentProgShowName()); Text(s, r, s.map.Name())), nullptr},
    {365, Once, 32, 32, E::Row, false, W::Raw, 1.0, nullptr, FILL(Text(s, r, s.robot.GetIPO().Browser().GetBrowserPath())), nullptr},
    {400, Once, 32, 32, E::Row, false, W::Raw, 1.0, nullptr, &DisplayMessage, nullptr},
    {440, 2016, 16, 1, E::Value, false, W::RoundU16, 1.0, VALUE(NumberVariable(s, "mb_num_r", i)), nullptr, nullptr},
    {456, 1744, 256, 16, E::Value, false, W::Raw, 1.0, nullptr, FILL(PositionVariable(s, r, "mb_pos_r", i)), nullptr},
    {2107, Once, 21, 21, E::Row, false, W::Raw, 1.0, nullptr, FILL(ModuleErrors(s, r, row.count, ErrorGroups21)), nullptr},
};

// FindRow takes the first row that covers an address, so ranges must not overlap within a table.
// Reading 181 refreshes 2099 as well, because bothCopies is set, while 187 and 2105 are filled
// only when addressed. Addresses 130 to 159 have no row here, so no live value replaces what the
// PLC wrote; 2068 + i shows 130 + i, for example 2070 shows 132.
constexpr RegisterRow HoldingReads[] = {
    {181, 2099, 6, 2, E::Value, true, W::S32, 10.0, &ExternalVelocity, nullptr, nullptr},
    {187, 2105, 1, 1, E::Value, false, W::U16, 100.0, VALUE(s.robot.GetOverride()), nullptr, nullptr},
    {188, 2106, 1, 1, E::Value, false, W::U16, 1.0, VALUE(ModbusServer::FromMotionType(static_cast<int>(s.robot.GetMotionMode()))), nullptr, nullptr},
    {200, Once, 7, 1, E::Row, false, W::Bits16, 1.0, VALUE(i < s.state.gSigs.size() && s.state.gSigs[i]), nullptr, nullptr},
    {207, Once, 4, 1, E::Row, false, W::Bits16, 1.0, VALUE(s.state.dOuts[i]), nullptr, nullptr},
    {260, Once, 1, 1, E::Value, false, W::U16, 1.0, VALUE(ModbusServer::FromRunState(s.robot.GetIPO().GetRunState())), nullptr, nullptr},
    {261, Once, 1, 1, E::Value, false, W::U16, 1.0, VALUE(ModbusServer::FromReplayMode(s.robot.GetIPO().m_ReplayMode.load())), nullptr, nullptr},
    {267, Once, 32, 32, E::Row, false, W::Raw, 1.0, nullptr, FILL(Text(s, r, s.robot.GetIPO().GetLoadedProgramName())), nullptr},
    {299, Once, 32, 32, E::Row, false, W::Raw, 1.0, nullptr, FILL(Text(s, r, s.robot.GetLogicIPO().GetLoadedProgramName())), nullptr},
    {332, Once, 1, 1, E::Value, false, W::S16, 1.0, VALUE(s.robot.GetIPO().Browser().GetSelection()), nullptr, nullptr},
    {440, 2000, 16, 1, E::Value, false, W::RoundU16, 1.0, VALUE(NumberVariable(s, "mb_num_w", i)), nullptr, nullptr},
    {2016, Once, 16, 1, E::Value, false, W::RoundU16, 1.0, VALUE(NumberVariable(s, "mb_num_r", i)), nullptr, nullptr},
    {456, 1488, 256, 16, E::Value, false, W::Raw, 1.0, nullptr, FILL(PositionVariable(s, r, "mb_pos_w", i)), nullptr},
    {1744, Once, 256, 16, E::Value, false, W::Raw, 1.0, nullptr, FILL(PositionVariable(s, r, "mb_pos_r", i)), nullptr},
    // The input registers' pose and joints, here in the upper block only:
    // 130 to 159 of this table belong to the PLC.
    {2032, Once, 12, 2, E::Row, false, W::S32, 100.0, &Pose, nullptr, nullptr},
    {2044, Once, 24, 2, E::Row, false, W::S32, 100.0, &Joint, nullptr, nullptr},
    // The PLC's move-to targets 130..156 and velocity 180 read back.
    {2068, Once, 27, 1, E::Row, false, W::U16, 1.0, VALUE(s.tables.holdingRegisters[130 + i]), nullptr, nullptr},
    {2098, Once, 1, 1, E::Value, false, W::U16, 1.0, VALUE(s.tables.holdingRegisters[180]), nullptr, nullptr},
    {2107, Once, 21, 21, E::Row, false, W::Raw, 1.0, nullptr, FILL(ModuleErrors(s, r, row.count, ErrorGroups21)), nullptr},
};

// Scales are the inverse of those for reading, such as 0.01 against 100 for the override. A row
// without a write function only stores: writing 131 also sets its copy 2069 and starts nothing.
// 2098 has an operation instead of a second base, since its partner 180 is a single register.
constexpr RegisterRow HoldingWrites[] = {
    // The move-to targets, in both copies.
    {130, 2068, 30, 1, E::Register, true, W::U16, 1.0, nullptr, nullptr, nullptr},
    {2098, Once, 1, 1, E::Register, false, W::U16, 1.0, nullptr, nullptr, [](MapScope& s, unsigned, double v) { s.tables.holdingRegisters[180] = static_cast<std::uint16_t>(v); }},
    {181, 2099, 6, 2, E::Value, true, W::S32, 0.1, nullptr, nullptr, &SetExternalVelocity},
    {187, 2105, 1, 1, E::Register, false, W::U16, 0.01, nullptr, nullptr, &WriteOverride},
    {188, 2106, 1, 1, E::Register, false, W::U16, 1.0, nullptr, nullptr, &WriteMotionMode},
    {200, Once, 7, 1, E::Register, false, W::U16, 1.0, nullptr, nullptr, [](MapScope& s, unsigned g, double v) {
         // Seven registers have 112 bits but only signals 0 to 99 are set. In the last register, g
         // = 6 starts at signal 96, so the loop stops after bits 0 to 3.
         for (unsigned k = 0; k < 16 && 16 * g + k < 100; ++k)
             s.robot.SetGlobalSignal(static_cast<int>(16 * g + k), (static_cast<unsigned>(v) >> k) & 1u);
     }},
    {207, Once, 4, 1, E::Register, false, W::U16, 1.0, nullptr, nullptr, [](MapScope& s, unsigned g, double v) {
         // Each written register sets all 16 of its outputs, the ones with a 0 bit included. Bit 3
         // of register 208 is output 16 + 3 = 19. To change one output, a PLC has to send the
         // other 15 as they should stay.
         for (unsigned k = 0; k < 16; ++k)
             s.robot.SetManualDOut(static_cast<int>(16 * g + k), (static_cast<unsigned>(v) >> k) & 1u);
     }},
    {260, Once, 1, 1, E::Register, false, W::U16, 1.0, nullptr, nullptr, &WriteProgramControl},
    {261, Once, 1, 1, E::Register, false, W::U16, 1.0, nullptr, nullptr, &WriteReplayMode},
    {267, Once, 32, 32, E::Row, false, W::Raw, 1.0, nullptr, nullptr, [](MapScope& s, unsigned, double) { WriteProgramName(s, false); }},
    {299, Once, 32, 32, E::Row, false, W::Raw, 1.0, nullptr, nullptr, [](MapScope& s, unsigned, double) { WriteProgramName(s, true); }},
    // An index past the entries would reach the other readers.
    {332, Once, 1, 1, E::Register, false, W::U16, 1.0, nullptr, nullptr, [](MapScope& s, unsigned, double v) { s.robot.GetIPO().Browser().SelectEntry(static_cast<int>(v)); }},
    {440, 2000, 16, 1, E::Register, false, W::S16, 1.0, nullptr, nullptr, &WriteNumberVariable},
    // Every written register of a slot stores the whole slot.
    {456, Once, 256, 16, E::Register, false, W::Raw, 1.0, nullptr, nullptr, &WritePositionSlot},
};
// clang-format on

#undef VALUE
#undef FILL

} // namespace

// The spans point at constexpr arrays that live as long as the program, so a caller may keep them
// and row pointers from FindRow without copying.
std::span<const RegisterRow> InputRegisterRows() { return InputReads; }
std::span<const RegisterRow> HoldingReadRows() { return HoldingReads; }
// Separate from the read rows because the same address can differ in both directions: 200 is
// packed from single bits when read but arrives as one unsigned word, and 440 is rounded unsigned
// when read but signed when written. An address change has to be made in both tables.
std::span<const RegisterRow> HoldingWriteRows() { return HoldingWrites; }

} // namespace Zorvan::Modbus
