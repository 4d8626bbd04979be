#pragma once
// Harness of the path and point-sequence command tests: path files written
// below the test's own programs folder, and a rig that steps an
// external-motion command at 4 ms as the interpreter's cycle step does
// (the command writes the cycle's TCP and outputs into the working state;
// the cycle reports the TCP speed it saw back in cartesianVelocity; a fake
// clock advances by one cycle per step), recording every cycle.

#include "CommandTestSupport.h"

#include "programs/commands/Command.h"

#include "support/FakeClock.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace ZorvanTest {

using Zorvan::Programs::ExternalMotionCommand;

// What one cycle left behind.
struct CycleRecord {
    int code = -1;
    DataTypes::Vector3 tcp{};
    double step = 0.0; // mm moved in this cycle
    bool output = false; // the watched signal after the cycle
    double pathIndex = 0.0; // "#path_index" after the cycle
};

inline double Distance3(const DataTypes::Vector3& a, const DataTypes::Vector3& b)
{
    const double dx = double(a.x) - b.x, dy = double(a.y) - b.y, dz = double(a.z) - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// A command program memory, a programs folder of the test's own and the rig.
class PathCommandTest : public CommandTest {
protected:
    PathCommandTest()
    {
        // A robot that moves along x, y and z, its tool at the origin.
        m_Cycle.cartesianAxisAvailable = {true, true, true};
    }

    // Writes Data/Programs/<relative> below the test's root.
    void WriteProgramFile(const std::string& relative, const std::string& content)
    {
        m_Dir.WriteFile("Data/Programs/" + relative, content);
    }
    const std::filesystem::path& Root() const { return m_Dir.Path(); }

    void PlaceTool(float x, float y, float z) { m_Cycle.tcp.SetTranslation(x, y, z); }

    // Which signal the rig records: a digital output or a global signal (1-based).
    void Watch(bool globalSignal, int number)
    {
        m_WatchGlobal = globalSignal;
        m_WatchNumber = number;
    }
    bool Watched() const
    {
        const auto at = static_cast<std::size_t>(m_WatchNumber - 1);
        return m_WatchGlobal ? m_Cycle.gSigs[at] : m_Cycle.dOuts[at];
    }

    // One cycle as the interpreter runs it.
    CycleRecord Cycle(ExternalMotionCommand& command, float override = 100.0f)
    {
        const DataTypes::Vector3 before = m_Cycle.tcp.GetTranslation();
        CycleRecord record;
        record.code = command.InterpolateExternalPath(kCycleMs, override, &m_Cycle);
        record.tcp = m_Cycle.tcp.GetTranslation();
        record.step = Distance3(before, record.tcp);
        m_Cycle.cartesianVelocity = static_cast<float>(record.step / (kCycleMs / 1000.0));
        record.output = m_WatchNumber > 0 && Watched();
        record.pathIndex = Number("#path_index");
        m_Clock.Advance(std::chrono::milliseconds(kCycleMs));
        if (m_BeforeNextCycle)
            m_BeforeNextCycle(m_Records.size(), record);
        m_Records.push_back(record);
        return record;
    }

    // Cycles until the command hands on (its code is returned) or
    // maxCycles ran out (-1).
    int Run(ExternalMotionCommand& command, int maxCycles, float override = 100.0f)
    {
        for (int i = 0; i < maxCycles; ++i) {
            const CycleRecord record = Cycle(command, override);
            if (record.code != Command::STAY)
                return record.code;
        }
        return Command::STAY;
    }

    FakeClock m_Clock;
    std::vector<CycleRecord> m_Records;
    // Called after each cycle with its number (from 0) and record; may
    // change the working state (inputs) for the next cycle.
    std::function<void(std::size_t, const CycleRecord&)> m_BeforeNextCycle;
    bool m_WatchGlobal = false;
    int m_WatchNumber = 0;
};

} // namespace ZorvanTest
