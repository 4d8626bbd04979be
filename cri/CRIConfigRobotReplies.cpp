// The CONFIG replies about the robot, its axes and its I/O, and the mark of
// a current client. They run on the connection's reader thread (the server
// manager's relays may call SendAxisConfig from others) and read the robot
// master only through its locked accessors or atomics, so the control cycle
// may run meanwhile.

#include "cri/CRIServer.h"

#include "core/StringUtils.h"
#include "cri/CRIRobotLink.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "project/ProjectManager.h"
#include "robot/DOutTargetState.h"

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace Zorvan {

namespace {

using Hardware::AxisModule;
using Hardware::CanModule;
using Hardware::HardwareProtocol;

// The module's CAN id when it is a CAN module, else fallback.
template <typename Module>
long ModuleId(const std::shared_ptr<Module>& module, long fallback)
{
    if (const auto* can = dynamic_cast<const CanModule*>(module.get()))
        return static_cast<long>(can->m_CanId.GetValue());
    return fallback;
}

// A look-up that may fail when the module list shrinks between the count
// and the look-up: the axis is then reported without a CAN module.
template <typename Lookup>
std::shared_ptr<AxisModule> AxisOrNull(Lookup lookup)
{
    try {
        return lookup();
    } catch (const std::out_of_range&) {
        return nullptr;
    }
}

// Six decimals, as "%f".
std::string Fixed(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// The names in double quotes, each escaped, with a blank before each.
std::string QuotedNames(const char* head, const std::string* names, std::size_t count)
{
    std::string text = head;
    for (std::size_t i = 0; i < count; ++i)
        text += " \"" + StringUtils::EscapeBackslash(names[i]) + "\"";
    return text;
}

} // namespace

void CRIServer::MarkCurrentClient()
{
    m_CurrentClient.store(true);
    int unknown = 0;
    m_ClientVersionMajor.compare_exchange_strong(unknown, 14);
}

void CRIServer::SendAxisConfig()
{
    std::lock_guard lock(m_KinematicMutex);
    const std::shared_ptr<HardwareProtocol> protocol = m_Robot ? m_Robot->GetHardwareProtocol() : nullptr;
    if (!m_Kinematic || !protocol)
        return;
    Kinematic::JointLimits limits{};
    m_Kinematic->GetMinMaxValues(limits);
    const DataTypes::MotionLimits::JointValues& velocities = m_Kinematic->m_Limits.jointVel;

    // Limits and velocities in the stream's default form (six significant
    // digits, as %g).
    std::ostringstream text;
    text << "CONFIG Axes";
    const auto joint = [&](std::size_t slot) {
        if (slot < limits.size())
            text << ' ' << limits[slot][0] << ' ' << limits[slot][1] << ' ' << velocities[slot];
    };
    for (unsigned n = 0; n < protocol->GetRobotAxisCount(); ++n) {
        const auto axis = AxisOrNull([&] { return protocol->GetRobotAxis(n); });
        text << " A" << n + 1 << ' ' << ModuleId(axis, n + 1);
        joint(n);
    }
    for (unsigned n = 0; n < protocol->GetExternalAxisCount(); ++n) {
        const auto axis = AxisOrNull([&] { return protocol->GetExternalAxis(n); });
        text << " E" << n + 1 << ' ' << ModuleId(axis, n + 1);
        joint(6 + n);
    }
    for (unsigned n = 0; n < protocol->GetToolAxisCount(); ++n) {
        const auto axis = AxisOrNull([&] { return protocol->GetToolAxis(n); });
        text << " T" << n + 1 << ' ' << ModuleId(axis, n + 1);
    }
    for (unsigned n = 0; n < protocol->GetPlatformAxisCount(); ++n) {
        const auto axis = AxisOrNull([&] { return protocol->GetPlatformAxis(n); });
        text << " P" << n + 1 << ' ' << ModuleId(axis, n + 1);
    }
    SendToClient(text.str());
}

void CRIServer::SendDIOModulesConfig()
{
    const std::shared_ptr<HardwareProtocol> protocol = m_Robot ? m_Robot->GetHardwareProtocol() : nullptr;
    const unsigned count = protocol ? protocol->GetDigitalIOModuleCount() : 0;
    std::string text = "CONFIG DIOModules " + std::to_string(count);
    for (unsigned j = 0; j < count; ++j) {
        std::shared_ptr<Hardware::DigitalIOModule> module;
        try {
            module = protocol->GetDigitalIOModule(j);
        } catch (const std::out_of_range&) {
        }
        text += " MODULE " + std::to_string(ModuleId(module, j));
        if (!module) {
            text += " 0 0 0 0";
            continue;
        }
        // Counts first, then the indices of the first input and output.
        for (const int value : {module->m_InputCount, module->m_OutputCount, module->m_FirstInputIndex.load(),
                                module->m_FirstOutputIndex.load()})
            text += " " + std::to_string(static_cast<unsigned>(value));
    }
    SendToClient(text);
}

void CRIServer::SendDOutDefaults()
{
    if (!m_Robot)
        return;
    DOutTargets onReset{}, onError{};
    m_Robot->GetDOutTargetStates(onReset, onError);
    // Word w holds 32 outputs, two bits each: reset 0-31, reset 32-63,
    // error 0-31, error 32-63.
    std::array<std::uint64_t, 4> words{};
    for (std::size_t i = 0; i < 64; ++i) {
        const unsigned shift = static_cast<unsigned>(2 * (i % 32));
        words[i / 32] |= std::uint64_t{DOutTargetStateToUInt(onReset[i]) & 3u} << shift;
        words[2 + i / 32] |= std::uint64_t{DOutTargetStateToUInt(onError[i]) & 3u} << shift;
    }
    char text[128];
    std::snprintf(text, sizeof text, "CONFIG DOutDefaults %" PRIx64 " %" PRIx64 " %" PRIx64 " %" PRIx64, words[0],
                  words[1], words[2], words[3]);
    SendToClient(text);
}

void CRIServer::SendInputNames()
{
    if (const std::shared_ptr<ProjectManager> project = GetProjectManager()) {
        const ProjectManager::Settings settings = project->GetSettings();
        SendToClient(QuotedNames("CONFIG InputNames", settings.m_InputNames.data(), settings.m_InputNames.size()));
    }
}

void CRIServer::SendOutputNames()
{
    if (const std::shared_ptr<ProjectManager> project = GetProjectManager()) {
        const ProjectManager::Settings settings = project->GetSettings();
        SendToClient(QuotedNames("CONFIG OutputNames", settings.m_OutputNames.data(), settings.m_OutputNames.size()));
    }
}

void CRIServer::SendGlobalSignalNames()
{
    if (const std::shared_ptr<ProjectManager> project = GetProjectManager()) {
        const ProjectManager::Settings settings = project->GetSettings();
        SendToClient(QuotedNames("CONFIG GSigNames", settings.m_GSigNames.data(), settings.m_GSigNames.size()));
    }
}

void CRIServer::SendDIOVisibility()
{
    const std::shared_ptr<ProjectManager> project = GetProjectManager();
    if (!project)
        return;
    const ProjectManager::Settings settings = project->GetSettings();
    char text[128];
    std::snprintf(text, sizeof text, "CONFIG DIOVisibility %08llX %08llX %08llX %08llX",
                  static_cast<unsigned long long>(settings.m_DInVisible),
                  static_cast<unsigned long long>(settings.m_DOutVisible),
                  static_cast<unsigned long long>(settings.m_GSigVisibleLow),
                  static_cast<unsigned long long>(settings.m_GSigVisibleHigh));
    SendToClient(text);
}

void CRIServer::SendKinematicLimits()
{
    // A clone taken between two ticks: the live kinematic is the cycle's.
    const std::unique_ptr<Kinematic::RobotKinematic> kinematic = m_Robot ? m_Robot->CloneKinematic() : nullptr;
    if (!kinematic)
        return;
    Kinematic::JointLimits limits{};
    kinematic->GetMinMaxValues(limits);
    std::ostringstream text;
    text << "CONFIG KinematicLimits";
    // Robot joints only; the external axes have their own keywords.
    for (int j = 0; j < kinematic->m_NumRobotJoints && j < static_cast<int>(limits.size()); ++j)
        text << ' ' << limits[static_cast<std::size_t>(j)][0] << ' ' << limits[static_cast<std::size_t>(j)][1];
    SendToClient(text.str());
}

void CRIServer::SendGantryLengths()
{
    if (!m_Robot)
        return;
    const std::array<double, 3> lengths = m_Robot->GetVariableJoints();
    SendToClient("CONFIG GantryLength " + Fixed(lengths[0]) + " " + Fixed(lengths[1]) + " " + Fixed(lengths[2]));
}

void CRIServer::SendGroundPlate()
{
    const std::shared_ptr<ProjectManager> project = GetProjectManager();
    if (!project)
        return;
    double xMin = 0, xMax = 0, yMin = 0, yMax = 0, z = 0;
    project->GetGroundPlate(xMin, xMax, yMin, yMax, z);
    SendToClient("CONFIG GroundPlate " + Fixed(xMin) + " " + Fixed(xMax) + " " + Fixed(yMin) + " " + Fixed(yMax) + " " +
                 Fixed(z));
}

void CRIServer::SendRobotOffset()
{
    const std::shared_ptr<ProjectManager> project = GetProjectManager();
    if (!project)
        return;
    double x = 0, y = 0, z = 0, rz = 0, ry = 0, rx = 0;
    project->GetRobotOffset(x, y, z, rz, ry, rx);
    SendToClient("CONFIG RobotOffset " + Fixed(x) + " " + Fixed(y) + " " + Fixed(z) + " " + Fixed(rz) + " " +
                 Fixed(ry) + " " + Fixed(rx));
}

void CRIServer::SendBrakeConfig()
{
    if (!m_Robot)
        return;
    char text[96];
    std::snprintf(text, sizeof text, "CONFIG Brake %d %d %d %d", m_Robot->GetBrakeDOut(), m_Robot->GetBrakeDelayMs(),
                  m_Robot->GetEStopDIn(), m_Robot->GetEStopDelayMs());
    SendToClient(text);
}

} // namespace Zorvan
