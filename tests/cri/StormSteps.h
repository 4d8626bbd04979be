#pragma once
// The motion storm's requests as data: a step is what a user does next
// (its kind), how long after the step before it (cycles of 4 ms) and four
// raw random numbers the kind reads its choices from (which joint, how
// far, how fast, which program). A seed makes a sequence of steps; a
// sequence prints as text, one step a line, and reads back from it, so
// that a failing run, shrunk, becomes a named test case of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ZorvanTest {

// The front ends' requests the storm makes (StormRig.h carries them out).
enum class StormKind : std::uint8_t {
    // CRI (the active client)
    LoadProgram, // a program of joint, linear and circular moves, blends, turn-backs, repeated points or a path file
    Start,
    Pause,
    Stop,
    StartAt,
    Override,
    Jog, // ALIVEJOG values, kept alive every 100 ms
    JogStop, // ALIVEJOG zeros
    Silence, // the client sends nothing until its watchdog drops it
    MoveJoint,
    MoveCart,
    MoveRelative,
    MoveStop,
    Stream, // position-interface frames at 50 to 250 a second
    Tool,
    Limits,
    VBox,
    Enable,
    Disable,
    Reset,
    // Modbus
    ModbusStart,
    ModbusStop,
    ModbusPause,
    ModbusOverride,
    ModbusName,
    ModbusUnload,
    // The app server's robot binding
    AppStart,
    AppStop,
    AppLoad,
    AppUnload,
    AppStartAt,
    AppMoveTo,
    // A second CRI client asks for the active role
    Takeover,
    // The robot's own inputs: the automatic key and the input that enables
    // manual motion (automatic, manual at a drawn TCP speed, no motion; half
    // the time turned back to automatic soon after)
    Mode,
    // The PLC interface's inputs pressed: Play (start or stop), Pause
    // (pause or continue), the one-button start
    PLCPlay,
    PLCPause,
    PLCAltStart,
    // The PLC interface's reference request: reference-all on the
    // simulated protocol, without a sequence of the project's, with every
    // joint in the project's sequence, or event-driven
    PLCReference,
    // CRI configuration: the active user frame, the look-ahead
    Frame,
    LookAhead,
    Count
};

struct StormKindInfo {
    const char* name;
    unsigned weight; // how often a seed draws it, relative to the others
};

inline const StormKindInfo& InfoOf(StormKind kind)
{
    static const std::array<StormKindInfo, static_cast<std::size_t>(StormKind::Count)> table = {{
        {"LoadProgram", 14}, {"Start", 14},       {"Pause", 5},        {"Stop", 5},           {"StartAt", 3},
        {"Override", 4},     {"Jog", 6},          {"JogStop", 4},      {"Silence", 1},        {"MoveJoint", 5},
        {"MoveCart", 4},     {"MoveRelative", 3}, {"MoveStop", 2},     {"Stream", 6},         {"Tool", 1},
        {"Limits", 1},       {"VBox", 1},         {"Enable", 1},       {"Disable", 1},        {"Reset", 1},
        {"ModbusStart", 3},  {"ModbusStop", 2},   {"ModbusPause", 1},  {"ModbusOverride", 2}, {"ModbusName", 2},
        {"ModbusUnload", 1}, {"AppStart", 2},     {"AppStop", 1},      {"AppLoad", 1},        {"AppUnload", 1},
        {"AppStartAt", 1},   {"AppMoveTo", 2},    {"Takeover", 1},     {"Mode", 10},          {"PLCPlay", 3},
        {"PLCPause", 1},     {"PLCAltStart", 2},  {"PLCReference", 2}, {"Frame", 1},          {"LookAhead", 1},
    }};
    return table[static_cast<std::size_t>(kind)];
}

struct StormStep {
    StormKind kind = StormKind::Start;
    int delay = 0; // cycles after the step before
    std::array<std::uint32_t, 4> r{};
    bool operator==(const StormStep&) const = default;
};

// A raw number as a share in [0, 1).
inline double Share(std::uint32_t r) { return r / 4294967296.0; }

// The steps of a seed: kinds drawn by weight, delays of up to two seconds
// (mostly shorter: users act in bursts), raw numbers for the choices.
inline std::vector<StormStep> StormSequence(std::uint64_t seed, int steps)
{
    std::mt19937_64 engine(seed * 0x9E3779B97F4A7C15ULL + 1);
    unsigned total = 0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(StormKind::Count); ++k)
        total += InfoOf(static_cast<StormKind>(k)).weight;
    std::vector<StormStep> sequence;
    for (int i = 0; i < steps; ++i) {
        StormStep step;
        unsigned pick = static_cast<unsigned>(engine() % total);
        std::size_t k = 0;
        while (pick >= InfoOf(static_cast<StormKind>(k)).weight)
            pick -= InfoOf(static_cast<StormKind>(k++)).weight;
        step.kind = static_cast<StormKind>(k);
        const std::uint64_t d = engine();
        step.delay = static_cast<int>(d % 4 == 0 ? d % 500 : d % 120);
        for (std::uint32_t& r : step.r)
            r = static_cast<std::uint32_t>(engine() >> 32);
        sequence.push_back(step);
    }
    return sequence;
}

inline std::string ToText(const std::vector<StormStep>& steps)
{
    std::ostringstream text;
    for (const StormStep& step : steps)
        text << InfoOf(step.kind).name << " " << step.delay << " " << step.r[0] << " " << step.r[1] << " " << step.r[2]
             << " " << step.r[3] << "\n";
    return text.str();
}

// The steps of ToText's text; an unknown kind ends the reading.
inline std::vector<StormStep> FromText(const std::string& text)
{
    std::vector<StormStep> steps;
    std::istringstream in(text);
    std::string name;
    while (in >> name) {
        StormStep step;
        std::size_t k = 0;
        while (k < static_cast<std::size_t>(StormKind::Count) && name != InfoOf(static_cast<StormKind>(k)).name)
            ++k;
        if (k == static_cast<std::size_t>(StormKind::Count))
            break;
        step.kind = static_cast<StormKind>(k);
        in >> step.delay >> step.r[0] >> step.r[1] >> step.r[2] >> step.r[3];
        steps.push_back(step);
    }
    return steps;
}

} // namespace ZorvanTest
