#pragma once
// The cyclic exchange's rig: the trace helpers and a connected, enabled
// cell of emulated drives and I/O modules that ticks in the robot master's
// order (CanOpenCycleTest.cpp, CanOpenCycleCaseTest.cpp).

#include "CanOpenProtocolRig.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace ZorvanTest::CanOpenCycle {

using namespace std::chrono_literals;
using Zorvan::Hardware::HardwareProtocol;
using Zorvan::Hardware::HardwareProtocolCANopenPDO;

// " D0 07 00 00": a 32-bit value as the trace shows it.
inline std::string Le(std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    char text[16];
    std::snprintf(text, sizeof text, " %02X %02X %02X %02X", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return text;
}
inline std::string Id(unsigned base, unsigned node)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03X", base + node);
    return text;
}
inline bool Has(const std::vector<std::string>& trace, const std::string& entry)
{
    return std::find(trace.begin(), trace.end(), entry) != trace.end();
}
inline std::size_t CountWith(const std::vector<std::string>& trace, const std::string& part)
{
    return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(), [&](const std::string& entry) {
        return entry.find(part) != std::string::npos;
    }));
}
// Frames on one identifier.
inline std::size_t FramesOn(const std::vector<std::string>& trace, unsigned id)
{
    const std::string prefix = Id(id, 0) + " ";
    return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(), [&](const std::string& entry) {
        return entry.rfind(prefix, 0) == 0 || entry == Id(id, 0);
    }));
}
// Whether `part` occurs in the trace as one contiguous run.
inline bool HasRun(const std::vector<std::string>& trace, const std::vector<std::string>& part)
{
    return std::search(trace.begin(), trace.end(), part.begin(), part.end()) != trace.end();
}
inline std::chrono::nanoseconds Waited(const std::vector<std::string>& trace)
{
    std::chrono::nanoseconds total{0};
    for (const std::string& entry : trace) {
        if (entry.rfind("wait ", 0) != 0)
            continue;
        const long long n = std::stoll(entry.substr(5));
        total += entry.find("ms") != std::string::npos ? std::chrono::nanoseconds(std::chrono::milliseconds(n))
                                                       : std::chrono::nanoseconds(n);
    }
    return total;
}

// No gaps in the robot file: a cycle's own time is then zero.
inline std::string NoGaps(std::string text)
{
    text = ZorvanTest::Mutated(text, "GapMS=\"0.5\"", "GapMS=\"0\"");
    return ZorvanTest::Mutated(text, "SyncGapMS=\"1\"", "SyncGapMS=\"0\"");
}

// The robot file's bus (nodes 5.., CycleTimeMS 20, GapMS 0.5, SyncGapMS
// 1), two I/O modules (node 20: one input and one output byte; node 21: two
// of each), connected and enabled against the emulator (`prepare` changes
// the emulated nodes first); what connecting and enabling logged is kept.
class Cell {
public:
    Cell(AxisModuleCanOpen::CANopenProfile profile, bool pdo, bool fourAxes,
         const std::function<std::string(std::string)>& edit = {},
         const std::function<void(ZorvanTest::CanOpenNodeEmulator&)>& prepare = {},
         const std::array<double, 9>& standing = {})
        : rig(profile), m_Pdo(pdo)
    {
        std::string text = ZorvanTest::ValidRobotFile();
        if (edit)
            text = edit(text);
        if (!pdo)
            text = ZorvanTest::Mutated(text, "UsePDOs=\"true\"", "UsePDOs=\"false\"");
        if (fourAxes)
            text = ZorvanTest::Mutated(text, "NrOfJoints=\"6\"", "NrOfJoints=\"4\"");
        rig.InitText(text);
        for (unsigned node = 5; node < (fourAxes ? 9u : 11u); ++node)
            nodes.push_back(node);
        if (fourAxes) {
            // E1 a position axis, E2 a velocity axis (VelMax 5).
            rig.protocol->AddExternalJoint(External(11, ExternalAxis::Position, 0, 1000), -1);
            rig.protocol->AddExternalJoint(External(12, ExternalAxis::Velocity, 5, 100), -1);
            nodes.push_back(11);
            nodes.push_back(12);
        }
        for (unsigned node : nodes)
            rig.emulator.AddDrive(node);
        rig.protocol->AddDIOModule(CanId(20u), 8, 8, -1);
        rig.protocol->AddDIOModule(CanId(21u), 16, 16, -1);
        rig.emulator.AddDigitalIO(20, 1, 1);
        rig.emulator.AddDigitalIO(21, 2, 2);
        // Every drive stands at its joint's value of `standing` (robot axes
        // from slot 0, external axes from slot 6), where the tests' commanded
        // joints start: a drive is enabled where it stands and takes no
        // command elsewhere.
        const unsigned robotAxes = fourAxes ? 4 : 6;
        for (unsigned i = 0; i < nodes.size(); ++i) {
            const double joint = standing[i < robotAxes ? i : 6 + (i - robotAxes)];
            const auto counts = HardwareProtocolCANopenPDO::Increments(
                std::fma(joint, rig.Axis(i)->m_GearScale, rig.Axis(i)->m_GearZero));
            rig.emulator.SetObject(nodes[i], 0x6064, 0, 4, static_cast<std::uint32_t>(counts), false);
        }
        if (prepare)
            prepare(rig.emulator);
        rig.protocol->Connect();
        rig.protocol->EnableMotors(true);
        rig.TakeTrace();
        setUpLines = DrainRelay();
    }
    // One cycle in the robot master's order; the trace of what it sent.
    std::vector<std::string> Tick(DataTypes::RobotState& state, std::chrono::nanoseconds step = 20ms)
    {
        rig.clock.Advance(step);
        rig.emulator.Poll();
        rig.TakeTrace();
        rig.protocol->SetJoints(state);
        rig.protocol->GetJoints(&state);
        rig.protocol->SendSync();
        rig.protocol->SetDigitalOutputs(state.dOuts);
        rig.protocol->GetDigitalInputs(state.dIns);
        return rig.TakeTrace();
    }
    // The drive counts of a joint value.
    std::int32_t Counts(unsigned axis, float joint) const
    {
        const auto drive = rig.Axis(axis);
        return HardwareProtocolCANopenPDO::Increments(
            std::fma(static_cast<double>(joint), drive->m_GearScale, drive->m_GearZero));
    }
    unsigned Axes() const { return static_cast<unsigned>(nodes.size()); }

    // Whether the tick's trace carries a set-point (receive PDO or SDO
    // download of 0x607A or 0x60C1:1) for any drive.
    bool AnySetPoint(const std::vector<std::string>& trace) const
    {
        for (unsigned node : nodes)
            if (SetPointTo(trace, node))
                return true;
        return false;
    }
    // The same for one drive.
    static bool SetPointTo(const std::vector<std::string>& trace, unsigned node)
    {
        return FramesOn(trace, 0x200 + node) > 0 || CountWith(trace, Id(0x600, node) + " 23 7A 60 00") > 0 ||
            CountWith(trace, Id(0x600, node) + " 23 C1 60 01") > 0;
    }
    std::string ErrorShort() { return rig.protocol->GetErrorShort(); }
    JointErrorCode Code(unsigned axis)
    {
        HardwareProtocol::ErrorCodes codes{};
        rig.protocol->GetErrorCodes(codes);
        return codes[axis];
    }

    ProtocolRig rig;
    RootPathScope root{rig.folder.Path()};
    std::vector<unsigned> nodes; // drives in axis order
    std::vector<RelayedEntry> setUpLines;
    bool m_Pdo;
};

} // namespace ZorvanTest::CanOpenCycle
