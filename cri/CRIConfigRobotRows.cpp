// CONFIG keywords of the robot, its axes and its I/O: axes, digital I/O
// modules, DOut defaults, names and visibility of inputs, outputs and
// global signals, joint limits, gantry lengths, ground plate, robot offset,
// brake and emergency-stop monitoring.
//
// Reading keywords answer every connection. Every keyword that changes the
// robot, its files or the project is the active connection's only (also
// brake, gantry lengths, ground plate and robot offset: the brake row can
// switch off the emergency-stop monitoring). A number that is not finite
// or does not fit changes nothing; rows that always reply then send the
// unchanged state.

#include "cri/CRIRows.h"
#include "cri/CRIServer.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "cri/CRIRobotLink.h"
#include "kinematics/RobotKinematic.h"
#include "project/ProjectManager.h"
#include "robot/DOutTargetState.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Zorvan {

namespace {

using Logging::LogLevel;

void LogInfo(const std::string& text) { Log::instance()->addInternal(LogLevel::INFO, "%s", text.c_str()); }

void LogError(const std::string& text) { Log::instance()->addInternal(LogLevel::ERROR, "%s", text.c_str()); }

// ---- Axes and digital I/O modules ----------------------------------------------------------

void GetAxes(CRIServer& connection, CRIRequest&)
{
    connection.SendAxisConfig();
    connection.MarkCurrentClient();
}

void SetDIOModules(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    std::array<int, 10> ids{};
    const CRIScanResult read =
        request.Scan("CRISTART %d CONFIG SetDIOModules %d %d %d %d %d %d %d %d %d %d CRIEND", &id, &ids[0], &ids[1],
                     &ids[2], &ids[3], &ids[4], &ids[5], &ids[6], &ids[7], &ids[8], &ids[9]);
    // An id beyond the int range is no id at all: nothing changes.
    if (read.count <= 0 || read.refused) {
        LogError("CRI-Server: Received SetDIOModules request but could not parse parameters");
        return;
    }
    std::vector<DIOModuleConfiguration> modules;
    std::string list;
    for (int i = 0; i < read.count - 1; ++i) {
        const int canId = ids[static_cast<std::size_t>(i)];
        if (canId <= 0)
            break;
        // Negative counts: the robot master takes what it knows for the id.
        modules.push_back({Hardware::CanId(static_cast<unsigned>(canId)), -1, -1});
        list += StringUtils::Format(" %d (0x%x)", canId, static_cast<unsigned>(canId));
    }
    if (modules.empty())
        LogInfo("CRI-Server: DIO module configuration changed, 0 modules");
    else
        LogInfo(StringUtils::Format("CRI-Server: DIO module configuration changed, %d modules, IDs:%s",
                                    static_cast<int>(modules.size()), list.c_str()));
    CRIRobotOf(connection).SetDIOModules(modules);
    connection.SaveProjectConfig();
    connection.SendDIOModulesConfig();
}

// ---- DOut defaults -----------------------------------------------------------------------------

// One word in hexadecimal, "0x" allowed; false unless the whole token is
// one number that fits 64 bits.
bool ParseHexWord(std::string_view token, std::uint64_t& value)
{
    if (token.empty() || token == "CRIEND" || token.front() == '-' || token.front() == '+')
        return false;
    const std::string text(token);
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 16);
    if (errno == ERANGE || end == text.c_str() || *end != '\0')
        return false;
    value = parsed;
    return true;
}

void SetDOutDefaults(CRIServer& connection, CRIRequest& request)
{
    // Four words: reset 0-31, reset 32-63, error 0-31, error 32-63. A
    // missing word would read the frame end ("CRIEND" is hexadecimal C),
    // so a message without all four is ignored.
    std::array<std::uint64_t, 4> words{};
    for (std::uint64_t& word : words) {
        if (!ParseHexWord(request.NextToken(), word)) {
            LogError("CRI-Server: SetDOutDefaults ignored, four hexadecimal words expected: " +
                     std::string(request.Text()));
            return;
        }
    }
    DOutTargets onReset{}, onError{};
    for (std::size_t i = 0; i < 64; ++i) {
        const unsigned shift = static_cast<unsigned>(2 * (i % 32));
        onReset[i] = DOutTargetStateFromUInt(static_cast<unsigned>((words[i / 32] >> shift) & 3u));
        onError[i] = DOutTargetStateFromUInt(static_cast<unsigned>((words[2 + i / 32] >> shift) & 3u));
    }
    CRIRobotOf(connection).SetDOutTargetStates(onReset, onError);
    LogInfo("CRI-Server: DOut defaults set");
    connection.SaveProjectConfig();
    connection.SendDOutDefaults();
}

// ---- Names and visibility ----------------------------------------------------------------------

// Every quoted text of the frame, escapes removed; a quote after an odd
// run of backslashes belongs to the name.
std::vector<std::string> QuotedTexts(const CRIRequest& request)
{
    return StringUtils::SplitIgnoreEscaped(std::string(request.Text()), '"', true);
}

template <void (ProjectManager::*Set)(const std::vector<std::string>&), void (CRIServer::*Send)()>
void SetNames(CRIServer& connection, CRIRequest& request)
{
    const std::shared_ptr<ProjectManager> project = connection.GetProjectManager();
    if (!project)
        return;
    // The project manager requests its own save.
    (project.get()->*Set)(QuotedTexts(request));
    (connection.*Send)();
}

// Both masks in hexadecimal, word by word: read with a scanf format, the
// frame end "CRIEND" of a request with one mask would give the second
// mask 0xC.
template <bool GlobalSignals>
void SetVisibility(CRIServer& connection, CRIRequest& request)
{
    std::uint64_t first = 0, second = 0;
    const bool both = ParseHexWord(request.NextToken(), first) && ParseHexWord(request.NextToken(), second);
    const std::shared_ptr<ProjectManager> project = connection.GetProjectManager();
    if (project && both) {
        if (GlobalSignals)
            project->SetGSigVisibility(second, first); // signals 64-99, signals 0-63
        else
            project->SetDIOVisibility(first, second);
    }
    connection.SendDIOVisibility();
}

// ---- Joint limits, gantry, ground plate, robot offset, brake ---------------------------------

void SetKinematicLimits(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    std::array<float, 18> values{};
    const CRIScanResult read =
        request.Scan("CRISTART %d CONFIG SetKinematicLimits %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f", &id,
                     &values[0], &values[1], &values[2], &values[3], &values[4], &values[5], &values[6], &values[7],
                     &values[8], &values[9], &values[10], &values[11], &values[12], &values[13], &values[14],
                     &values[15], &values[16], &values[17]);
    if (read.count <= 2)
        return;
    if (read.refused) {
        LogError("CRI-Server: Kinematic limits not set, a value is not a finite number: " +
                 std::string(request.Text()));
        return;
    }
    LogInfo("CRI-Server: Setting kinematic limits, number of received values: " + std::to_string(read.count - 1));
    const int pairs = (read.count - 1) / 2;
    for (int i = 0; i < pairs; ++i)
        Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: Kin limits axis %d: %f %f", i,
                                     static_cast<double>(values[static_cast<std::size_t>(2 * i)]),
                                     static_cast<double>(values[static_cast<std::size_t>(2 * i + 1)]));

    CRIRobotLink& robot = CRIRobotOf(connection);
    const std::unique_ptr<Kinematic::RobotKinematic> kinematic = robot.CloneKinematic();
    if (!kinematic)
        return;
    // From the limits that hold: a joint without a pair keeps its own (the
    // client's reply lists robot joints only, so a Get-then-Set must not
    // zero the external axes).
    Kinematic::JointLimits limits{};
    kinematic->GetMinMaxValues(limits);
    const int robotJoints = kinematic->m_NumRobotJoints;
    for (int j = 0; j < pairs; ++j) {
        // External axes are joints 6 to 8, right after the robot's own.
        const int joint = j < robotJoints ? j : j + 6 - robotJoints;
        if (joint < 0 || joint > 8)
            continue;
        limits[static_cast<std::size_t>(joint)] = {values[static_cast<std::size_t>(2 * j)],
                                                   values[static_cast<std::size_t>(2 * j + 1)]};
    }
    std::string refusal;
    RobotFileChange change;
    change.limits = limits;
    if (!robot.ChangeRobotFile(change, refusal)) {
        // Nothing changed: the robot file and the cycle keep the limits
        // that hold.
        connection.SendToClient("CONFIGERROR KinematicLimits " + refusal);
        return;
    }
    // The external axes' limits are the project file's.
    if (pairs > robotJoints)
        connection.SaveProjectConfig();
    connection.SendKinematicLimits();
}

void SetGantryLength(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    std::array<float, 3> values{};
    const CRIScanResult read =
        request.Scan("CRISTART %d CONFIG SetGantryLength %f %f %f", &id, &values[0], &values[1], &values[2]);
    CRIRobotLink& robot = CRIRobotOf(connection);
    if (read.count <= 1) {
        LogError("CRI-Server: Got gantry axis lengths message without parameters");
    } else if (read.refused) {
        LogError("CRI-Server: Gantry axis lengths not set, a value is not a finite number: " +
                 std::string(request.Text()));
    } else {
        // The lengths not sent stay as they are.
        std::array<double, 3> lengths = robot.GetVariableJoints();
        for (int i = 0; i < read.count - 1 && i < 3; ++i)
            lengths[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(i)];
        std::string refusal;
        RobotFileChange change;
        change.variableJoints = lengths;
        if (!robot.ChangeRobotFile(change, refusal))
            connection.SendToClient("CONFIGERROR GantryLength " + refusal);
    }
    connection.SendGantryLengths();
}

void SetGroundPlate(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    std::array<float, 5> v{};
    const CRIScanResult read =
        request.Scan("CRISTART %d CONFIG SetGroundPlate %f %f %f %f %f", &id, &v[0], &v[1], &v[2], &v[3], &v[4]);
    if (read.Complete(6)) {
        if (const std::shared_ptr<ProjectManager> project = connection.GetProjectManager())
            project->SetGroundPlate(std::min(v[0], v[1]), std::max(v[0], v[1]), std::min(v[2], v[3]),
                                    std::max(v[2], v[3]), v[4]);
        else
            LogError("CRI-Server: Could not set ground plate, project manager not available!");
    }
    connection.SendGroundPlate();
}

void SetRobotOffset(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    std::array<float, 6> v{};
    const CRIScanResult read = request.Scan("CRISTART %d CONFIG SetRobotOffset %f %f %f %f %f %f", &id, &v[0], &v[1],
                                            &v[2], &v[3], &v[4], &v[5]);
    if (read.Complete(7)) {
        if (const std::shared_ptr<ProjectManager> project = connection.GetProjectManager())
            project->SetRobotOffset(v[0], v[1], v[2], v[3], v[4], v[5]);
        else
            LogError("CRI-Server: Could not set robot offset, project manager not available!");
    }
    connection.SendRobotOffset();
}

bool IsChannel(int value) { return value >= -1 && value <= 63; }

void SetBrake(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    int brakeOutput = -1, brakeDelay = 0, stopInput = -1, stopDelay = 0;
    const CRIScanResult read = request.Scan("CRISTART %d CONFIG SetBrake %d %d %d %d CRIEND", &id, &brakeOutput,
                                            &brakeDelay, &stopInput, &stopDelay);
    CRIRobotLink& robot = CRIRobotOf(connection);
    if (read.refused) {
        LogError("CRI-Server: Brake not set, a value is out of range: " + std::string(request.Text()));
        connection.SendBrakeConfig();
        return;
    }
    const int count = read.count;
    if (count < 2 || !IsChannel(brakeOutput))
        brakeOutput = -1;
    if (count <= 3 || !IsChannel(stopInput))
        stopInput = -1;
    if (count < 5 || stopDelay < 0)
        stopDelay = 0;
    RobotFileChange::Brake brake{brakeOutput, std::nullopt, stopInput, stopDelay};
    // A negative delay has no meaning (the robot file keeps it unsigned):
    // the delay that holds stays.
    if (count >= 3 && brakeDelay >= 0)
        brake.brakeDelayMs = brakeDelay;
    std::string refusal;
    RobotFileChange change;
    change.brake = brake;
    if (robot.ChangeRobotFile(change, refusal))
        LogInfo("CRI-Server: Brake DOut set to " + std::to_string(brakeOutput));
    else
        connection.SendToClient("CONFIGERROR Brake " + refusal);
    connection.SendBrakeConfig();
}

// ---- The table -----------------------------------------------------------------------------

template <void (CRIServer::*Send)()>
CRIHandler Reply()
{
    return [](CRIServer& connection, CRIRequest&) { (connection.*Send)(); };
}

void Add(CRIRowTable& table, const char* keyword, CRIHandler handle, CRIGuard guard)
{
    table.Add(CRIKind::CONFIG, CRIRow{keyword, std::move(handle), guard, CRIMatch::Exact});
}

} // namespace

void AddCRIConfigRobotRows(CRIRowTable& table)
{
    constexpr CRIGuard Any = CRIGuard::Any;
    constexpr CRIGuard Active = CRIGuard::ActiveOnly;
    Add(table, "GetAxes", GetAxes, Any);
    Add(table, "GetDIOModules", Reply<&CRIServer::SendDIOModulesConfig>(), Any);
    Add(table, "SetDIOModules", SetDIOModules, Active);
    Add(table, "GetDOutDefaults", Reply<&CRIServer::SendDOutDefaults>(), Any);
    Add(table, "SetDOutDefaults", SetDOutDefaults, Active);
    Add(table, "GetInputNames", Reply<&CRIServer::SendInputNames>(), Any);
    Add(table, "GetOutputNames", Reply<&CRIServer::SendOutputNames>(), Any);
    Add(table, "GetGSigNames", Reply<&CRIServer::SendGlobalSignalNames>(), Any);
    Add(table, "SetInputNames", SetNames<&ProjectManager::SetInputNames, &CRIServer::SendInputNames>, Active);
    Add(table, "SetOutputNames", SetNames<&ProjectManager::SetOutputNames, &CRIServer::SendOutputNames>, Active);
    Add(table, "SetGSigNames", SetNames<&ProjectManager::SetGSigNames, &CRIServer::SendGlobalSignalNames>, Active);
    Add(table, "SetGSigVisibility", SetVisibility<true>, Active);
    Add(table, "SetDIOVisibility", SetVisibility<false>, Active);
    Add(table, "GetDIOVisibility", Reply<&CRIServer::SendDIOVisibility>(), Any);
    Add(table, "GetKinematicLimits", Reply<&CRIServer::SendKinematicLimits>(), Any);
    Add(table, "SetKinematicLimits", SetKinematicLimits, Active);
    Add(table, "GetGantryLength", Reply<&CRIServer::SendGantryLengths>(), Any);
    // Safe form: these four change the robot or its surroundings as well.
    Add(table, "SetGantryLength", SetGantryLength, Active);
    Add(table, "SetGroundPlate", SetGroundPlate, Active);
    Add(table, "SetRobotOffset", SetRobotOffset, Active);
    Add(table, "GetBrake", Reply<&CRIServer::SendBrakeConfig>(), Any);
    Add(table, "SetBrake", SetBrake, Active);
}

} // namespace Zorvan
