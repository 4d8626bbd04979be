/*
 * Chooses the tool class from the protocol in the tool file and initialises it. LoadTool reports
 * failures as exceptions, while CreateTool wraps it and turns them into a log line and an empty
 * pointer.
 */
#include "kinematics/tools/ToolFactory.h"

#include "core/Log.h"
#include "kinematics/tools/ToolBus.h"
#include "kinematics/tools/ToolCobotPump.h"
#include "kinematics/tools/ToolOneChannelDigital.h"
#include "kinematics/tools/ToolStatic.h"
#include "kinematics/tools/ToolTwoChannelDigital.h"

#include <exception>

namespace Zorvan::Kinematic::Tool {

namespace {

std::shared_ptr<Tool> ToolOfProtocol(const std::string& protocol)
{
    if (protocol == "digital" || protocol == "digital1channel")
        return std::make_shared<ToolOneChannelDigital>();
    if (protocol == "digital2channel")
        return std::make_shared<ToolTwoChannelDigital>();
    if (protocol == "cobotpump")
        return std::make_shared<ToolCobotPump>();
    if (protocol == "bus")
        return std::make_shared<ToolBus>();
    if (protocol == "none")
        return std::make_shared<ToolStatic>();
    // Also the result for the empty protocol that an empty file name yields, so LoadTool returns
    // empty without calling Init.
    return nullptr;
}

} // namespace

std::shared_ptr<Tool> LoadTool(const std::string& fileName)
{
    try {
        // The file is read twice: here just for the protocol, because the class must be known
        // before an object exists, and again in full by Init.
        std::shared_ptr<Tool> tool = ToolOfProtocol(Tool::ReadGripperProtocolFromFile(fileName));
        if (tool)
            tool->Init(fileName);
        return tool;
    } catch (const ToolConfigurationException&) {
        // Caught ahead of its base std::exception so that it passes on unchanged; other standard
        // exceptions are converted below with their text kept.
        throw;
    } catch (const std::exception& e) {
        throw ToolConfigurationException(e.what());
    }
}

std::shared_ptr<Tool> CreateTool(const std::string& fileName)
{
    try {
        return LoadTool(fileName);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "Could not load tool configuration \"%s\": %s",
                                     fileName.c_str(), e.what());
        // An exception from Init has already released the half-initialised tool, so nothing is
        // left to clean up.
        return nullptr;
    } catch (...) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "Could not load tool configuration \"%s\": %s",
                                     fileName.c_str(), "unknown error");
        return nullptr;
    }
}

} // namespace Zorvan::Kinematic::Tool
