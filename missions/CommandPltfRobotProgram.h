#pragma once
// Mission element "RobotProg": starts a robot program on the arm through
// the robot master and keeps the mission on itself until the program has
// ended. It goes on only once the robot master's load thread has started
// the program or failed to; a program it started that pauses by step mode
// is resumed, one paused by anybody else (operator, PLC, Modbus, app) is
// waited for. A program that cannot be loaded or started, or that ends in
// error, stops the mission in its error state (ERROR line with the
// program's name). Threads as CommandPltf; the load outcome arrives [any].

#include "missions/CommandPltf.h"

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
    // [tick] Logs format (with the program's name) at ERROR, stops the
    // mission with reason ERROR and ends it.
    int Fail(const char* format);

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
};

} // namespace Zorvan::ProgramsPltf
