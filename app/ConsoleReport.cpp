/*
 * Builds the console's diagnostic texts and logs them. The formatting functions gather values from
 * the robot link, its hardware protocol and a state copy and return finished text, which thin
 * printing functions send to the log; an empty text from the extended or base report means there
 * is nothing to log. Axis reports share one table of axis groups and one visitor, so that
 * counting, fetching and a shrinking module list are handled in one place. Protocol-specific parts
 * are chosen by dynamic casts, which also cover a missing protocol because casting a null pointer
 * gives null.
 */
#include "app/ConsoleReport.h"

#include "app/ConsoleRobotLink.h"
#include "core/Log.h"
#include "core/SystemSupport.h"
#include "core/Timer.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/canopen/AxisModuleCanOpen.h"
#include "hardware/canopen/HardwareProtocolCANopen.h"
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace Zorvan {

namespace {

namespace H = Hardware;

// The format attribute lets the compiler check the arguments against the format string, which a
// variadic function would otherwise not get.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0)
        return {};
    // vsnprintf returns the length the full text would have had, not what was stored. A text of
    // 600 characters is therefore cut to the 511 that fit beside the terminator; without the
    // minimum the string would read past the buffer.
    return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
}

void LogLines(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
        Log::addInfo(line);
}

// Converted to int so that a stream formats the bits as a number, which the hexadecimal output
// relies on.
int ErrorBits(const H::HardwareModule& module) { return static_cast<int>(module.m_ErrorCode.load()); }

// " 0x" and four lower-case hexadecimal digits.
void AppendErrorCode(std::ostringstream& text, int code)
{
    // Code 6 gives " 0x0006". The width applies to this one number only, but hexadecimal mode and
    // the zero fill stay set on the stream and affect integers and padding written to it later.
    text << " 0x" << std::hex << std::setw(4) << std::setfill('0') << code;
}

// One group of axis modules of the protocol: its label, count and accessor.
struct AxisGroup {
    // Pointers to member functions let one loop serve all groups; count and get must belong to the
    // same axis list.
    const char* label;
    unsigned (H::HardwareProtocol::*count)() const;
    std::shared_ptr<H::AxisModule> (H::HardwareProtocol::*get)(unsigned);
};

// This is the display order, which differs from the order of the state arrays.
// FormatExtendedStatus picks the robot and external groups by position 0 and 2, so reordering the
// table means changing it too.
constexpr AxisGroup AxisGroups[] = {
    {" Robot:", &H::HardwareProtocol::GetRobotAxisCount, &H::HardwareProtocol::GetRobotAxis},
    {" Grp:", &H::HardwareProtocol::GetToolAxisCount, &H::HardwareProtocol::GetToolAxis},
    {" Ext:", &H::HardwareProtocol::GetExternalAxisCount, &H::HardwareProtocol::GetExternalAxis},
    {" Pltf:", &H::HardwareProtocol::GetPlatformAxisCount, &H::HardwareProtocol::GetPlatformAxis},
};

// The module's index in the state's per-module arrays: robot, external,
// tool, then platform axes, as the tick copies them.
unsigned StateIndex(H::HardwareProtocol& protocol, const AxisGroup& group, unsigned n)
{
    // With 6 robot, 1 external and 2 tool axes, tool axis 1 has index 1 + 6 + 1 = 8 and platform
    // axis 0 has index 6 + 1 + 2 = 9. The robot group needs no offset and matches none of the
    // branches.
    unsigned index = n;
    if (group.get == &H::HardwareProtocol::GetExternalAxis)
        index += protocol.GetRobotAxisCount();
    else if (group.get == &H::HardwareProtocol::GetToolAxis)
        index += protocol.GetRobotAxisCount() + protocol.GetExternalAxisCount();
    else if (group.get == &H::HardwareProtocol::GetPlatformAxis)
        index += protocol.GetRobotAxisCount() + protocol.GetExternalAxisCount() + protocol.GetToolAxisCount();
    return index;
}

// Visits the modules of a group in index order; a module that vanished
// while the list changed ends the group.
void ForEachAxis(H::HardwareProtocol& protocol, const AxisGroup& group,
                 const std::function<void(unsigned, H::AxisModule&)>& visit)
{
    const unsigned count = (protocol.*group.count)();
    for (unsigned n = 0; n < count; ++n) {
        std::shared_ptr<H::AxisModule> axis;
        // Only the fetch is guarded. The visitor runs outside the try block, so an out_of_range
        // thrown by it is not mistaken for the end of the list.
        try {
            axis = (protocol.*group.get)(n);
        } catch (const std::out_of_range&) {
            return;
        }
        if (axis)
            visit(n, *axis);
    }
}

} // namespace

void PrintPlatformInfo()
{
    Log::addInfo("Platform: Linux");
    const std::string type = H::SystemSupport::SystemTypeToString(H::SystemSupport::GetSystemType());
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Host system type: %s", type.c_str());
}

void PrintAvailableFeatures()
{
    Log::addInfo("Available features: APPS AUDIO CAMERA_USB CLOUD GZ_COMPRESSION JPEG_COMPRESSION MODBUS "
                 "SLAMTEC_LIDAR ");
}

std::string FormatCommandLineArguments(int argc, char** argv)
{
    std::string text = "Executed as: ";
    for (int i = 0; i < argc && argv != nullptr; ++i) {
        // The blank here follows the one that ends the prefix, so two blanks stand before the
        // first argument. A null argument appears as an empty pair of quotes.
        text += " \"";
        text += argv[i] != nullptr ? argv[i] : "";
        text += '"';
    }
    return text;
}

void PrintCommandLineArguments(int argc, char** argv) { Log::addInfo(FormatCommandLineArguments(argc, argv)); }

std::vector<std::string> FormatErrorCodes()
{
    // Fixed text that has to be kept in step with the error bits by hand. The status line prints
    // the sum of the bits: 0x0006, for example, is EStop plus MotorNotEnabled.
    return {"",
            "Error codes are a bitwise combination of:",
            "  Overtemp         0x0001",
            "  EStop            0x0002",
            "  MotorNotEnabled  0x0004",
            "  ComWatchdog      0x0008",
            "  PositionLag      0x0010",
            "  Encoder          0x0020",
            "  Overcurrent      0x0040",
            "  DriverError      0x0080",
            "  BusDead          0x0100",
            "  ModuleDead       0x0200",
            ""};
}

void PrintErrorCodes() { LogLines(FormatErrorCodes()); }

std::string FormatRobotStateFrequencyStatus(const ConsoleRobotLink& robot)
{
    double frequency = 0;
    double minMs = 0;
    double maxMs = 0;
    // Without a timer the three figures stay 0 and the line is still produced. The integer
    // division drops the part below a microsecond: 9876543 becomes 9876, then 9.876, shown as 9.88
    // ms.
    if (const std::shared_ptr<Timer>& timer = robot.GetTimer()) {
        frequency = timer->frequency.load();
        // Microsecond resolution: whole microseconds, shown in milliseconds.
        minMs = static_cast<double>(timer->cycleTimeMin.load() / 1000) * 0.001;
        maxMs = static_cast<double>(timer->cycleTimeMax.load() / 1000) * 0.001;
    }
    return Printf("RobotThread Frequency: %.2lf Hz,  min CycleTime: %.2lf ms,  max CycleTime: %.2lf ms,  Workload "
                  "%.1lf%%",
                  frequency, minMs, maxMs, static_cast<double>(robot.GetWorkload()) * 100.0);
}

void PrintRobotStateFrequencyStatus(const ConsoleRobotLink& robot)
{
    Log::addInfo(FormatRobotStateFrequencyStatus(robot));
}

// Fills one stream per quantity in a single pass over the axes, so entries at the same position in
// the error, temperature and reference lists belong to the same axis, then joins the streams into
// lines. Without a protocol the headings and the values from the state copy still appear.
std::vector<std::string> FormatHardwareStatus(const ConsoleRobotLink& robot, const DataTypes::RobotState& state)
{
    const std::shared_ptr<H::HardwareProtocol> protocol = robot.GetHardwareProtocol();
    const bool canOpen = dynamic_cast<const H::HardwareProtocolCANopen*>(protocol.get()) != nullptr;
    const auto* qtx = dynamic_cast<const H::HardwareProtocolQTXCANV2*>(protocol.get());

    std::ostringstream errors;
    std::ostringstream tempsBoard;
    std::ostringstream tempsMotor;
    std::ostringstream referenced;
    std::ostringstream ready;
    std::ostringstream controlWords;
    std::ostringstream statusWords;
    std::ostringstream profiles;
    errors << "Error Codes";
    tempsBoard << "Temps Board";
    tempsMotor << "Temps Motor";
    referenced << "Ref State: Overall " << (state.allReferenced ? 1 : 0) << " Detailed: ";
    ready << "Ready State: ";
    controlWords << "CANopen controlword (hex):" << std::hex;
    statusWords << " statusword (hex):" << std::hex;
    bool readyCheck = false;
    bool mismatch = false;

    if (protocol) {
        for (const AxisGroup& group : AxisGroups) {
            // An empty group is left out together with its label.
            if ((protocol.get()->*group.count)() == 0)
                continue;
            for (std::ostringstream* text : {&errors, &tempsBoard, &tempsMotor, &referenced, &ready})
                *text << group.label;
            if (canOpen)
                for (std::ostringstream* text : {&controlWords, &statusWords, &profiles})
                    *text << group.label;
            ForEachAxis(*protocol, group, [&](unsigned n, H::AxisModule& axis) {
                AppendErrorCode(errors, ErrorBits(axis));
                const unsigned index = StateIndex(*protocol, group, n);
                // An axis beyond the state arrays shows 0 instead of reading past their end; the
                // motor temperature relies on the same test.
                const bool inState = index < state.temperatureBoard.size();
                tempsBoard << ' ' << std::setw(6) << std::setfill(' ')
                           << (inState ? static_cast<double>(state.temperatureBoard[index]) : 0.0);
                tempsMotor << ' ' << std::setw(6) << std::setfill(' ')
                           << (inState ? static_cast<double>(state.temperatureMotor[index]) : 0.0);
                referenced << ' ' << (axis.m_Referenced.load() ? 1 : 0);
                const int readyFlag = axis.m_Ready.load() ? 1 : 0;
                // Axes whose ready flag is not checked show it in parentheses. The whole ready
                // list is printed only if at least one axis is checked.
                if (axis.m_CheckReady) {
                    ready << ' ' << readyFlag;
                    readyCheck = true;
                } else {
                    ready << " (" << readyFlag << ')';
                }
                // Null with another protocol or for an axis that is not a CANopen drive, which
                // then adds nothing to the CANopen lines.
                if (const auto* drive = canOpen ? dynamic_cast<const H::AxisModuleCanOpen*>(&axis) : nullptr) {
                    controlWords << drive->m_ControlWord.load();
                    statusWords << drive->m_StatusWord.load();
                    // Loaded once, so the profile printed is the same one that is compared with
                    // the target.
                    const auto actual = drive->m_ActualProfile.load();
                    profiles << H::AxisModuleCanOpen::CANopenProfileToString(actual);
                    if (actual != drive->m_TargetProfile.load()) {
                        profiles << " (!)";
                        mismatch = true;
                    }
                }
            });
        }

        const unsigned modules = protocol->GetDigitalIOModuleCount();
        if (modules > 0) {
            errors << " DIO:";
            for (unsigned n = 0; n < modules; ++n) {
                std::shared_ptr<H::DigitalIOModule> module;
                // The module count was read earlier, so the list may have become shorter; the
                // modules collected up to then are kept.
                try {
                    module = protocol->GetDigitalIOModule(n);
                } catch (const std::out_of_range&) {
                    break;
                }
                if (module)
                    AppendErrorCode(errors, ErrorBits(*module));
            }
        }

        if (qtx != nullptr)
            if (const auto base = qtx->GetBaseModule()) {
                errors << " Base:";
                AppendErrorCode(errors, ErrorBits(*base));
            }
    }

    // The zero fill pads to four characters: 24000 gives 24 and prints as 0024.
    errors << " - Supply: " << std::setw(4) << std::setfill('0') << state.supplyVoltage / 1000.0;
    // In the default floating-point format the precision counts significant digits, not decimals:
    // 1234 gives 1.234 and prints as 1.2.
    errors << " - Current: " << std::setprecision(2) << state.currentAll / 1000.0;
    // Prints the lowest three bits, highest first, so a value of 5 appears as 101.
    errors << " - EStop bits: " << ((state.eStop >> 2) & 1) << ((state.eStop >> 1) & 1) << (state.eStop & 1);
    if (robot.AreOperationModesActive()) {
        switch (robot.GetCycleOperationMode()) {
        case 0: errors << " - OpMode: NoLimit"; break;
        case 1: errors << " - OpMode: VelocityLimited"; break;
        case 2: errors << " - OpMode: NoMotion"; break;
        // Any other mode adds no text.
        default: break;
        }
    }

    if (readyCheck)
        referenced << ' ' << ready.str();
    tempsBoard << ' ' << tempsMotor.str() << " Temp CPU: " << state.temperatureCPU;

    std::vector<std::string> lines{errors.str(), tempsBoard.str(), referenced.str()};
    if (canOpen) {
        controlWords << statusWords.str();
        lines.push_back(controlWords.str());
        lines.push_back((mismatch ? "CANopen profiles (MISMATCH!): " : "CANopen profiles: ") + profiles.str());
    }
    return lines;
}

void PrintHardwareStatus(const ConsoleRobotLink& robot, const DataTypes::RobotState& state)
{
    LogLines(FormatHardwareStatus(robot, state));
}

std::string FormatExtendedStatus(const ConsoleRobotLink& robot)
{
    if (robot.IsSimulation())
        return {};
    const std::shared_ptr<H::HardwareProtocol> protocol = robot.GetHardwareProtocol();
    // This test also rejects a null protocol, which the lambda below depends on because it
    // dereferences the pointer unchecked.
    if (dynamic_cast<const H::HardwareProtocolQTXCANV2*>(protocol.get()) == nullptr)
        return {};

    // " A1: 00 01 ..." per version-3 axis of the group.
    const auto part = [&protocol](const AxisGroup& group, const char* prefix) {
        std::ostringstream text;
        ForEachAxis(*protocol, group, [&](unsigned n, H::AxisModule& axis) {
            const auto* module = dynamic_cast<const H::AxisModuleCanV2*>(&axis);
            if (module == nullptr || module->m_ProtocolVersion == H::QTXCANVersion::V2)
                return;
            // Axes are numbered from 1 in the text, so index 0 of the robot group is A1. Skipped
            // version-2 axes keep their number, leaving a gap instead of shifting later ones.
            text << prefix << n + 1 << ':';
            for (unsigned i = 0; i < H::AxisModuleCanV2::ExtendedStateCount; ++i)
                text << ' ' << std::setw(2) << std::setfill('0')
                     << static_cast<unsigned>(module->GetExtendedStateByte(i));
        });
        return text.str();
    };
    const std::string robotPart = part(AxisGroups[0], " A");
    const std::string externalPart = part(AxisGroups[2], " E");
    // A group without matching axes yields an empty part, so the heading is written only when at
    // least one group has data.
    if (robotPart.empty() && externalPart.empty())
        return {};
    std::string line = "Extended Axis State:";
    if (!robotPart.empty())
        line += " Robot:" + robotPart;
    if (!externalPart.empty())
        line += " External:" + externalPart;
    return line;
}

void PrintExtendedStatus(const ConsoleRobotLink& robot)
{
    if (const std::string line = FormatExtendedStatus(robot); !line.empty())
        Log::addInfo(line);
}

std::string FormatBaseStatus(const ConsoleRobotLink& robot)
{
    const std::shared_ptr<H::HardwareProtocol> protocol = robot.GetHardwareProtocol();
    const auto* qtx = dynamic_cast<const H::HardwareProtocolQTXCANV2*>(protocol.get());
    // Missing protocol, other protocol and missing base board all end as a null pointer here, so
    // the single test below covers them.
    const std::shared_ptr<H::BaseModuleCanV2> base = qtx != nullptr ? qtx->GetBaseModule() : nullptr;
    if (!base)
        return {};
    const std::string lowVoltage = base->GetBaseLowVoltageErrorStr();
    const std::string overCurrent = base->GetBaseOverCurrentErrorStr();
    // The board holds currents in milliamperes; the line shows amperes.
    return Printf("Base stats: LowVoltErr=%s (0x%02X), OCErr=%s (0x%02X), Temp=%.1fC, Input Volt avg=%.2fV Current "
                  "avg=%.2fA max=%.2fA, Motor Volt avg=%.2fV Current avg=%.2fA, DIO Current max=%.2fA",
                  lowVoltage.c_str(), static_cast<unsigned>(base->GetBaseLowVoltageErrorBits()), overCurrent.c_str(),
                  static_cast<unsigned>(base->GetBaseOverCurrentErrorBits()), base->GetBaseTemperatureFilteredAvg(),
                  base->GetBaseInputVoltageFilteredAvg(), base->GetBaseInputCurrentFilteredAvg() / 1000.0,
                  base->GetBaseInputCurrentMaxFiltered() / 1000.0, base->GetBaseMotorBusVoltageFilteredAvg(),
                  base->GetBaseMotorCurrentMaxFiltered() / 1000.0, base->GetBaseDIOCurrentMaxFiltered() / 1000.0);
}

void PrintBaseStatus(const ConsoleRobotLink& robot)
{
    if (const std::string line = FormatBaseStatus(robot); !line.empty())
        Log::addInfo(line);
}

} // namespace Zorvan
