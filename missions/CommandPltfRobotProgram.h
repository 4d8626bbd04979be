#pragma once
// Mission element "RobotProg": starts a robot program on the arm through
// the robot master and keeps the mission on itself until the program has
// ended by itself: run to its end (stop reason PLAN) or ended by its own
// Stop command (PROGRAM). It goes on only once the robot master's load
// thread has started the program or failed to. A program it started that
// pauses by step mode is resumed; one paused otherwise (operator, PLC,
// Modbus, app, its own Pause command, an error while errors pause) holds
// the mission, which tells the clients so and why, and goes on once the
// program runs again. What comes after the program relies on it: a program
// that cannot be loaded or started, or that ends in error, stops the
// mission in its error state; one stopped by anybody else stops the mission
// (reason PROGRAM), with the program's stop reason. Threads as CommandPltf;
// the load outcome arrives [any].

#include "core/Log.h"
#include "missions/CommandPltf.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Zorvan::ProgramsPltf {

class CommandPltfRobotProgram : public CommandPltf {
public:
    CommandPltfRobotProgram();
    explicit CommandPltfRobotProgram(std::string name);

    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() const override;

    std::string m_ProgramName;

protected:
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;

private:
    // [tick] The line of format (with the program's name, then reason),
    // logged at level and told to the clients; valid until the next call.
    const char* Tell(Logging::LogLevel level, const char* format, const char* reason);
    // [tick] Tells the line and ends the mission: failed (logged at ERROR,
    // the mission stopped with reason ERROR) or stopped by its program
    // (reason PROGRAM).
    int EndMission(bool failed, const char* format, const char* reason = "");

    // The outcome of the latest load request, tagged with its number so
    // that a late answer to an earlier one is ignored. Shared with the
    // load thread, which may outlive the command.
    struct Launch {
        std::atomic<std::uint32_t> requested{0};
        // (request << 2) | Pending/Started/Failed
        std::atomic<std::uint64_t> outcome{0};
    };
    enum : std::uint64_t { Pending = 0, Started = 1, Failed = 2 };
    std::shared_ptr<Launch> m_Launch = std::make_shared<Launch>();
    // Tick only: the program's present pause holds the mission and was told.
    bool m_Held = false;
    std::array<char, 512> m_Line{}; // tick only
};

} // namespace Zorvan::ProgramsPltf
