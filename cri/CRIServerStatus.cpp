// What a connection tells its client without being asked: the cyclic
// publication pass (STATUS every pass, the other status messages on their
// pass counters), the configuration burst, the program events, the server
// messages and the relayed log lines.

#include "cri/CRIServer.h"

#include "config/StateSingleton.h"
#include "config/UserFramesSingleton.h"
#include "core/StringUtils.h"
#include "core/Timer.h"
#include "core/UserFrame.h"
#include "core/Version.h"
#include "cri/CRIRobotLink.h"
#include "cri/CRIStatusFormat.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/tools/Tool.h"
#include "missions/IPOPltf.h"
#include "navigation/NavigationMaster.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "project/ProjectManager.h"
#include "vision/CameraManager.h"

#include <cinttypes>
#include <cstdio>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace Zorvan {

using Logging::LogLevel;

namespace {

// Pass counters: a slot message every 21 passes, OPINFO every 101,
// VARIABLES every 5.
constexpr int SlotCount = 21;
// A counter sends at 0 and is advanced afterwards, so a value of 101 means one message in 101
// passes.
constexpr int OpInfoPasses = 101;
constexpr int VariablesPasses = 5;
// The slots 4, 8, 12 and 16 lie four passes apart, so these messages never share a pass. A slot
// must be below SlotCount and unique, or its message would not come or the switch would not
// compile.
constexpr int SlotRunState = 4;
constexpr int SlotGripper = 8;
constexpr int SlotCycleStatistics = 12;
constexpr int SlotCameraAndNavigation = 16;
// This period is measured in time, not in passes, so it holds whatever the rate of the passes is.
constexpr std::chrono::milliseconds AppUIPeriod{100};
// STATUS lines longer than this are cut and logged.
constexpr int StatusLimit = 2046;

// What RUNSTATE shows of one interpreter.
struct RunStateValues {
    // The defaults are also what the MISSION line shows when there is no platform mission
    // interpreter: no files, no commands, current command -1 and state idle.
    std::string mainFile;
    std::string activeFile;
    int commandCount = 0;
    int currentCommand = -1;
    int runState = 1; // the interpreter's own value: 0 paused, 1 idle, 2 running
    int replayMode = 0;
};

// Serves the main and the logic interpreter alike. The enumerations become plain integers here
// because the line carries numbers.
RunStateValues ProgramRunState(const Programs::IPO& ipo)
{
    RunStateValues values;
    values.mainFile = ipo.GetMainProgramFile();
    values.activeFile = ipo.GetActiveProgramFile();
    values.commandCount = ipo.GetActiveProgramCommandCount();
    values.currentCommand = ipo.GetCurrentCommandIdx();
    values.runState = static_cast<int>(ipo.GetRunState());
    values.replayMode = static_cast<int>(ipo.m_ReplayMode.load());
    return values;
}

// All three interpreters share one field order. The mission layout fixes the second file field to
// "none" instead of dropping it, so the numbers after it keep their places.
std::string RunStateLine(const char* which, const RunStateValues& values, bool missionLayout)
{
    // An empty name would leave two spaces in a row and shift the fields for a client that splits
    // at spaces.
    const auto orNone = [](const std::string& file) { return file.empty() ? std::string("none") : file; };
    std::string line = "RUNSTATE ";
    line += which;
    line += ' ';
    line += orNone(values.mainFile);
    line += ' ';
    line += missionLayout ? std::string("none") : orNone(values.activeFile);
    line += ' ';
    line += std::to_string(values.commandCount);
    line += ' ';
    line += std::to_string(values.currentCommand);
    line += ' ';
    // The interpreter's own number is not sent as it is; CRIClientRunState turns it into the one
    // meant for clients.
    line += std::to_string(CRIClientRunState(values.runState));
    line += ' ';
    line += std::to_string(values.replayMode);
    return line;
}

// OPMODE: -1 while the operation-mode feature is off; the limited modes
// come with the operation-mode work, until then the feature's robot runs
// unlimited (0).
int OperationModeForStatus(const CRIRobotLink& robot) { return robot.AreOperationModesActive() ? 0 : -1; }

} // namespace

// ---- Publication pass --------------------------------------------------------------------

void CRIServer::SetCurrentPos(const DataTypes::RobotState& state)
{
    // FormatStatus reads m_RobotState without a lock, so this call must not overlap a publication
    // pass. Only the platform pose is guarded, as SendParticles reads it under the mutex.
    m_RobotState = state;
    std::lock_guard lock(m_PlatformPoseMutex);
    m_PlatformPoseMap = state.platformPoseMap;
}

// Gathers the values of a pass for this connection alone and hands them to the overload, which
// takes values already prepared by its caller.
void CRIServer::PublishData()
{
    CRIPublishPass pass;
    if (m_Robot) {
        // This state is fetched only for the global signals; m_RobotState, which the STATUS line
        // uses, is left as SetCurrentPos stored it.
        DataTypes::RobotState published;
        m_Robot->UpdateRobotState(published);
        CRIFormatGlobalSignals(published.gSigs, pass.globalSignals);
    }
    // The project is held weakly: if it no longer exists, the pass keeps its default for the
    // notice.
    if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
        pass.projectFileChanged = project->IsProjectFileUpdateNotificationScheduled();
    PublishData(pass);
}

void CRIServer::PublishData(const CRIPublishPass& pass)
{
    if (!m_Running.load())
        return;
    // A std::exception thrown anywhere in the pass ends this connection instead of reaching the
    // caller.
    try {
        PublishPass(pass);
    } catch (const std::exception& e) {
        LogCRIError("CRI-Server write error: %s", e.what());
        m_Watchdog.store(-1, std::memory_order_relaxed);
        // The flag is cleared before the wake-up, so a thread woken by WakeReader already finds
        // the connection stopped.
        m_Running.store(false);
        WakeReader();
    }
}

void CRIServer::PublishPass(const CRIPublishPass& pass)
{
    // The configuration comes first, so that on the first pass its messages are queued ahead of
    // the first STATUS line.
    PublishConfiguration();
    CheckLegacyClient();

    // An empty buffer means there is no status to send; the rest of the pass goes on.
    if (const char* status = FormatStatus(pass); status[0] != '\0')
        SendToClient(status);

    const SteadyTime now = Now();
    // The comparison is strict: after exactly 100 ms the elements wait for the next pass. The time
    // is stored before publishing, so the period runs from start to start.
    if (now - m_LastAppUIPublish > AppUIPeriod) {
        m_LastAppUIPublish = now;
        PublishAppUIElements();
    }

    // Both flags are compared with their last sent counterparts; a difference in either one
    // triggers the message, and an unchanged state costs no traffic.
    if (m_Robot &&
        (m_Robot->IsZeroTorqueActive() != m_ZeroTorqueActiveSent.load() ||
         m_Robot->IsZeroTorqueAllowed() != m_ZeroTorqueAllowedSent.load()))
        SendZeroTorqueState();

    // At most one case runs per pass, which spreads the larger messages over the cycle of 21
    // passes.
    switch (m_PublishSlot) {
    case SlotRunState: SendRunState(); break;
    case SlotGripper: SendGripperState(); break;
    case SlotCycleStatistics: SendCycleStatistics(); break;
    case SlotCameraAndNavigation: {
        Camera::CameraManager& cameras = Camera::CameraManager::Instance();
        // Result lines go out before image lines, and the navigation data follows in the same
        // pass. Empty strings are skipped, so they do not become empty messages.
        for (const std::string& line : cameras.GetCRIResultStrings())
            if (!line.empty())
                SendToClient(line);
        for (const std::string& line : cameras.GetCRIImageStrings())
            if (!line.empty())
                SendToClient(line);
        PublishNavData();
        break;
    }
    default: break;
    }

    // The cycle lengths 21, 101 and 5 have no common factor, so the messages drift against each
    // other: OPINFO and VARIABLES meet in one pass out of 505.
    if (m_OpInfoCount == 0)
        SendOperatingInfo();
    if (m_VariablesCount == 0)
        SendVariables();
    if (pass.projectFileChanged)
        SendNotificationProjectFileChanged();

    // The counters advance only after they were tested, and wrap by the remainder: slot 20 is
    // followed by slot 0.
    m_PublishSlot = (m_PublishSlot + 1) % SlotCount;
    m_OpInfoCount = (m_OpInfoCount + 1) % OpInfoPasses;
    m_VariablesCount = (m_VariablesCount + 1) % VariablesPasses;
}

// The returned pointer leads into m_StatusBuffer, so the text is valid only until the next call
// overwrites it.
const char* CRIServer::FormatStatus(const CRIPublishPass& pass)
{
    CRIStatusValues values;
    values.globalSignals = pass.globalSignals;
    values.slamActive = Navigation::NavigationMaster::Instance().m_SLAMActive.load();
    // Without a robot, the mode and operation mode keep the defaults of CRIStatusValues and the
    // line is still formatted.
    if (m_Robot) {
        values.mode = CRIMotionModeText(static_cast<int>(m_Robot->GetMotionMode()));
        values.operationMode = OperationModeForStatus(*m_Robot);
    }
    // The axis counts come from the connection's own kinematic copy, which
    // the robot master renews after every change of axes: the main loop
    // never takes the cycle lock that the control cycle only tries.
    WithKinematic([&](const Kinematic::RobotKinematic* kinematic) {
        // With no kinematic the axis counts stay at their defaults.
        if (kinematic) {
            values.robotAxes = kinematic->m_NumRobotJoints;
            values.externalAxes = static_cast<int>(kinematic->m_NumExtAxes);
        }
    });
    const DataTypes::UserFrame frame = UserFramesSingleton::Instance()->GetActiveUserFrame(m_FrameName);
    // Expresses the tool pose in the client's chosen user frame; the formatter receives the result
    // next to the untouched robot state.
    frame.GetPose(m_RobotState.tcp, values.framePosition, values.frameAbc);
    // This stores a pointer, not a copy, so m_FrameName must stay unchanged until CRIFormatStatus
    // has returned.
    values.frameName = m_FrameName.c_str();

    const int length = CRIFormatStatus(m_StatusBuffer.data(), m_StatusBuffer.size(), m_RobotState, values);
    // A length of 2046 passes silently and 2047 is logged. The log does not hold the message back:
    // the buffer is returned either way.
    if (length > StatusLimit)
        LogCRIError("STATUS message length reached buffer limit! Required length: %d. Please contact the developer!",
                    length);
    return m_StatusBuffer.data();
}

void CRIServer::SendRunState()
{
    if (!m_Robot)
        return;
    SendToClient(RunStateLine("MAIN", ProgramRunState(m_Robot->GetIPO()), false));
    SendToClient(RunStateLine("LOGIC", ProgramRunState(m_Robot->GetLogicIPO()), false));

    // The mission values start from the defaults and are overwritten only if the interpreter is of
    // the platform type, so the client gets a MISSION line in either case.
    RunStateValues mission;
    if (const auto* ipo = dynamic_cast<const ProgramsPltf::IPOPltf*>(m_Robot->GetMissionInterpreter())) {
        mission.mainFile = ipo->getProgramFile();
        mission.commandCount = ipo->getActiveProgramCommandCount();
        mission.currentCommand = ipo->getCurrentCommand();
        mission.runState = ipo->GetRunState();
        mission.replayMode = ipo->GetReplayMode();
    }
    SendToClient(RunStateLine("MISSION", mission, true));
}

void CRIServer::SendGripperState()
{
    // The tool is the one attached to the robot master's kinematic; the
    // copy shares it and is renewed when the tool changes.
    float state = 0.0f;
    WithKinematic([&](const Kinematic::RobotKinematic* kinematic) {
        if (kinematic && kinematic->m_Tool)
            state = kinematic->m_Tool->GetCurrentState();
    });
    // The widest float fits: 13 characters of head, a sign, 39 digits and one decimal with its
    // point make 55.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "GRIPPERSTATE %.1f", static_cast<double>(state));
    SendToClient(buffer);
}

void CRIServer::SendCycleStatistics()
{
    double longestMs = 0.0;
    // Scales the counter by a millionth in two steps: 12345678 is divided to about 12345 and
    // becomes 12.345, printed as 12.3. The counter is thus read as nanoseconds.
    if (m_Robot && m_Robot->GetTimer())
        longestMs = static_cast<double>(m_Robot->GetTimer()->cycleTimeMax.load() / 1000) * 0.001;
    // The workload figure comes with the control cycle's statistics.
    const double workload = 0.0;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "CYCLESTAT %1.1f %1.1f", longestMs, workload);
    SendToClient(buffer);
}

void CRIServer::SendOperatingInfo()
{
    const StateSingleton& state = StateSingleton::Instance();
    long lastProgramMs = 0;
    // The duration is brought to nanoseconds and cut to whole milliseconds, so 1999999 ns counts
    // as 1. Without a robot the value is 0.
    if (m_Robot)
        lastProgramMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(m_Robot->GetIPO().GetLastProgramDuration()).count() /
            1'000'000);
    char buffer[160];
    // Clients can tell the figures apart only by position, so the argument order is part of the
    // protocol. The sixth is a long and needs its own format; the others are printed as int.
    std::snprintf(buffer, sizeof buffer, "OPINFO %i %i %i %i %i %li %i %i",
                  state.GetSystemVar(SystemVar::ProgramStarts), state.GetSystemVar(SystemVar::UpTimeComplete),
                  state.GetSystemVar(SystemVar::UpTimeEnabled), state.GetSystemVar(SystemVar::UpTimeMotion),
                  state.GetSystemVar(SystemVar::UpTimeLast), lastProgramMs,
                  state.GetSystemVar(SystemVar::ProgramStartsLast), state.GetSystemVar(SystemVar::PlatformDist));
    SendToClient(buffer);
}

void CRIServer::SendVariables()
{
    if (!m_Robot)
        return;
    const Programs::ProgramMemory& memory = m_Robot->GetProgramMemory();
    std::ostringstream out;
    // The classic locale fixes the decimal point and leaves out digit grouping; under another
    // global locale a value could be written with a comma. The stream keeps its default of six
    // significant digits, so a floating-point 1234.5678 reads 1234.57.
    out.imbue(std::locale::classic());
    out << "VARIABLES";
    // One object is reused for all names. Its contents are printed only after a successful
    // look-up, so a value left from the previous name is not sent under the next.
    Programs::MemoryPosition variable;
    for (const std::string& name : memory.GetVariableNames()) {
        // Another thread may delete a variable between the list and the
        // look-up, or a variable may be of a kind the list does not show:
        // skip it (logged once per connection) rather than end the
        // connection.
        const bool found = memory.TryGetVariable(name, variable);
        if (found && variable.m_Type == Programs::MemoryPosition::TypeNumber) {
            out << " ValueNrVariable " << name << ' ' << variable.m_Value;
        } else if (found && variable.m_Type == Programs::MemoryPosition::TypePosition) {
            // Column 3 of the matrix holds the translation, so rows 0 to 2 give the position. The
            // three angles and then the target joints follow in fixed order.
            const DataTypes::RobotState& s = variable.m_State;
            out << " ValuePosVariable " << name << ' ' << s.tcp(0, 3) << ' ' << s.tcp(1, 3) << ' ' << s.tcp(2, 3) << ' '
                << s.a << ' ' << s.b << ' ' << s.c;
            for (float joint : s.targetJointPos)
                out << ' ' << joint;
        } else if (!m_VariableSkipLogged) {
            // The flag covers both reasons for skipping: after the first warning, later skips stay
            // silent even for another variable or the other reason.
            m_VariableSkipLogged = true;
            if (found)
                LogCRIWarn("VARIABLES: skipping variable '%s' of type %d", name.c_str(), variable.m_Type);
            else
                LogCRIWarn("VARIABLES: skipping variable '%s', it was deleted meanwhile", name.c_str());
        }
    }
    // A robot without variables still gets the bare head sent, which tells the client that the
    // list is empty.
    SendToClient(out.str());
}

// ---- Configuration burst and project notice -----------------------------------------------

void CRIServer::PublishConfiguration()
{
    // The exchange sets the flag and reads its old value in one step, so even with two callers the
    // burst goes out once per connection.
    if (m_ConfigurationPublished.exchange(true))
        return;
    StateSingleton& state = StateSingleton::Instance();
    SendToClient("MESSAGE Zorvan Version " + Version::GetVersionMajorMinorPatch());
    const bool simulation = m_Robot && m_Robot->IsSimulation();
    // Backslashes in the names are escaped because the fields are quoted. A missing robot is
    // reported as not simulated, and below with velocity 0.
    SendToClient("MESSAGE Configuration: \"" + StringUtils::EscapeBackslash(state.m_RobotName) + "\" Type: \"" +
                 StringUtils::EscapeBackslash(StateSingleton::GetRobotTypeNonTemporary()) + "\" Gripper: \"" +
                 StringUtils::EscapeBackslash(StateSingleton::GetRobotGripperNonTemporary()) +
                 "\" Simulation: " + (simulation ? "yes" : "no"));
    const int velocity = m_Robot ? m_Robot->GetVelocitySetting() : 0;
    SendToClient("MESSAGE VelocitySetting: \"" + std::to_string(velocity) + "\"");
    SendToClient("MESSAGE Connection ID " + std::to_string(m_ConnectionNumber) + ", log time " + Log::GetLogFileTime());
    // A client that connects after the failure would otherwise miss it, so the reason is repeated
    // in the burst.
    if (state.m_OperationMode.load() == operationMode::SeriousFail)
        SendToClient("MESSAGE Serious Failure " + state.GetSeriousFailReason());
    PublishApps();
    PublishActiveState();
}

void CRIServer::SendNotificationProjectFileChanged()
{
    // Locking the weak pointer keeps the project alive for the call; if it is gone, no notice is
    // sent.
    if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
        SendToClient("CONFIG ProjectFile " + project->GetProjectFileName());
}

// ---- Program events -----------------------------------------------------------------------

void CRIServer::SendProgramEvent(const char* head, CRIEventType event, int command, int program,
                                 const std::string& name, const std::string& text, bool withPause)
{
    // Program events for a stopped connection are dropped before any text is formatted.
    if (!m_Running.load())
        return;
    // The placeholder keeps the name field filled, so an acknowledgement of command 4 in program 0
    // with head EXEC reads "EXECACK 4 0 n/a".
    const char* shown = name.empty() ? "n/a" : name.c_str();
    char buffer[512];
    // The -1 stays for events that have no message: a pause with withPause off, or an event type
    // outside the cases. Nothing is sent then. A text too long for the buffer is cut at 511
    // characters and still sent, since snprintf returns the full length.
    int length = -1;
    switch (event) {
    case EXECACK: length = std::snprintf(buffer, sizeof buffer, "%sACK %d %d %s", head, command, program, shown); break;
    case EXECPAUSE:
        if (withPause)
            length = std::snprintf(buffer, sizeof buffer, "%sPAUSE %d %d %s", head, command, program, shown);
        break;
    case EXECEND:
        length = std::snprintf(buffer, sizeof buffer, "%sEND %d %d %s %s", head, command, program, shown, text.c_str());
        break;
    case EXECERROR:
        length =
            std::snprintf(buffer, sizeof buffer, "%sERROR %d %d %s %s", head, command, program, shown, text.c_str());
        break;
    default: break;
    }
    if (length > 0)
        SendToClient(buffer);
}

// The three relays differ only in the head and in the pause setting; the suffix for the event is
// added by SendProgramEvent.
void CRIServer::ProcessIPOResults(CRIEventType event, int command, int program, const std::string& name,
                                  const std::string& text)
{
    SendProgramEvent("EXEC", event, command, program, name, text, true);
}

void CRIServer::ProcessIPOMoveToResults(CRIEventType event, int command, int program, const std::string& name,
                                        const std::string& text)
{
    SendProgramEvent("MOVETOEXEC", event, command, program, name, text, true);
}

// Passes false for withPause, so a pause event produces no PLTFEXEC message.
void CRIServer::ProcessIPOPltfResults(CRIEventType event, int command, int program, const std::string& name,
                                      const std::string& text)
{
    SendProgramEvent("PLTFEXEC", event, command, program, name, text, false);
}

// ---- Server messages and log lines ----------------------------------------------------------

void CRIServer::OnServerMessage(const std::string& text)
{
    std::lock_guard lock(m_ServerMessagesMutex);
    if (!m_Running.load())
        return;
    m_ServerMessages.push_back(text);
    // Holds at most the ten newest messages: an eleventh pushes out the oldest, so the queue stays
    // bounded when nobody drains it.
    if (m_ServerMessages.size() > 10)
        m_ServerMessages.pop_front();
}

void CRIServer::SendServerMessage()
{
    if (!m_Running.load())
        return;
    // The lock is held until the queue is empty. New messages wait in OnServerMessage meanwhile,
    // and the order of arrival is kept.
    std::lock_guard lock(m_ServerMessagesMutex);
    while (!m_ServerMessages.empty()) {
        SendToClient("MESSAGE " + m_ServerMessages.front());
        m_ServerMessages.pop_front();
    }
}

void CRIServer::PublishLogMessage(const std::vector<std::string>& texts, const std::vector<SteadyTime>& stamps,
                                  const std::vector<Logging::LogLevel>& levels)
{
    if (!m_Running.load())
        return;
    const SteadyTime start = Log::instance()->startTime;
    // The three lists belong together by index; taking the shortest length keeps each access in
    // range if they differ.
    const std::size_t count = std::min({texts.size(), stamps.size(), levels.size()});
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = texts[i];
        bool changed = false;
        // CRISTART and CRIEND delimit the frames of the protocol. Inside a log text they would
        // look like a frame boundary to the client, so they are sent in lower case and the line is
        // marked as changed.
        if (text.find("CRISTART") != std::string::npos) {
            text = StringUtils::Replace(text, "CRISTART", "cristart");
            changed = true;
        }
        if (text.find("CRIEND") != std::string::npos) {
            text = StringUtils::Replace(text, "CRIEND", "criend");
            changed = true;
        }
        // The time is counted from the start of the logger, cut to whole milliseconds; a stamp
        // 2500000 ns after it gives 2.
        const std::int64_t ms =
            std::chrono::duration_cast<std::chrono::nanoseconds>(stamps[i] - start).count() / 1'000'000;
        std::string line = "LOGMSG ";
        line += Logging::LogLevelToString(levels[i]);
        line += ' ';
        line += std::to_string(ms);
        line += ' ';
        line += text;
        if (changed)
            line += " (CRI logger: reserved token were changed)";
        SendToClient(line);
    }
}

} // namespace Zorvan
