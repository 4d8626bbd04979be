// CONFIG keywords of the external axes, the tool, the referencing program,
// the virtual box, the path-generation look-ahead, the 3-D view and the
// referencing offsets of the axis modules.

#include "cri/CRIConfigRowSupport.h"
#include "cri/CRIServer.h"

#include "config/StateSingleton.h"
#include "core/ExternalAxis.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "cri/CRIRobotLink.h"
#include "kinematics/tools/Tool.h"
#include "project/ProjectManager.h"
#include "project/ProjectPaths.h"

#include <cmath>
#include <exception>
#include <locale>
#include <sstream>
#include <string>

namespace Zorvan {

namespace CRIConfig {

namespace {

using Hardware::ExternalAxis;
using Logging::LogLevel;

// ---- External axes ----------------------------------------------------------------------------

// The client's angle to y, rounded to the quarter the kinematics knows.
int RoundDirectionAngle(float angle)
{
    // One turn is added to a negative angle, so -90 becomes 270 and gives 270. An angle still
    // negative after that, such as -450, which becomes -90, is not turned further and gives 90.
    if (angle < 0)
        angle += 360;
    if (angle < 0)
        return 90;
    // Each limit lies one degree below the next quarter, and the angle drops to the quarter it has
    // reached: 45 gives 0, 89 and 178 give 90, 180 gives 180. The slack lets a 90 that arrives as
    // 89.99 stay 90.
    if (angle < 89)
        return 0;
    if (angle < 179)
        return 90;
    if (angle < 269)
        return 180;
    return 270;
}

// A full message sets one axis, a short one with 0 as the wanted number clears the axes, and the
// rest is logged as invalid. Robot and project are touched only after these checks, so a bad
// message has no partial effect.
void SetExternalAxis(CRIServer& connection, CRIRequest& request)
{
    ExternalAxis axis;
    int id = 0;
    int wanted = 0;
    std::string name, kinematic, mode, controller;
    float angle = 0;
    const CRIScanResult scan = request.Scan(
        "CRISTART %d CONFIG SetExternalAxis %d %d %255s %31s %31s %d %lf %lf %lf %lf %lf %lf %f %lf %lf %lf %f %f %f "
        "%f %31s",
        &id, &wanted, &axis.m_Number, &name, &kinematic, &mode, &axis.m_CanId, &axis.m_GearScale, &axis.m_Min,
        &axis.m_Max, &axis.m_VelMax, &axis.m_Acc, &axis.m_AccInc, &angle, &axis.m_Lz0, &axis.m_Dir, &axis.m_Offset,
        &axis.m_TempScale, &axis.m_TempZero, &axis.m_CurrentScale, &axis.m_CurrentZero, &controller);
    CRIRobotLink& robot = CRIRobotOf(connection);
    // A number that is not finite (or out of range) changes nothing.
    if (scan.refused) {
        Error("CRI-Server: Invalid SetExternalAxis message");
        return;
    }
    // The 17th value is m_Offset, the last one a full message must have. The temperature and
    // current values behind it are optional and keep the defaults of ExternalAxis when left out;
    // the controller word is the 22nd.
    if (scan.count > 16) {
        axis.m_Kinematic = ExternalAxis::KinematicFromString(kinematic);
        axis.m_MotionMode = ExternalAxis::MotionModeFromString(mode);
        axis.m_DirectionAngleToY = RoundDirectionAngle(angle);
        if (name != "na" && !name.empty()) {
            axis.m_Type = ProjectPaths::WithSlashes(name);
            Error("CRI-Server: Configuration file for external axis is not supported anymore");
        }
        // A message with 17 to 21 values has no controller word, so the axis works out the type
        // itself, after its other fields are filled.
        if (scan.count >= 22)
            axis.m_ControllerType = ExternalAxis::ControllerTypeFromString(controller);
        else
            axis.DetectControllerType();
        // Surplus axes go from the end, so the remaining ones keep their index: with 3 axes and
        // wanted 1, index 2 is removed first, then index 1. The count is read again on each pass
        // because the removal changes it.
        for (int count = robot.GetExternalAxisCount(); count > wanted && count > 0;
             count = robot.GetExternalAxisCount())
            robot.RemoveExternalAxis(count - 1);
        robot.SetExternalAxis(axis);
        connection.SendAxisConfig();
        connection.SaveProjectConfig();
        return;
    }
    // Clearing needs only the id, a 0 and one more number whose value is not used, as in
    // SetExternalAxis 0 0. Without axes nothing is sent or saved.
    if (scan.count >= 3 && wanted == 0) {
        Info("CRI-Server: Clearing external axes");
        if (robot.GetExternalAxisCount() >= 1) {
            robot.ClearExternalAxes();
            connection.SendAxisConfig();
            connection.SaveProjectConfig();
        }
        return;
    }
    Error("CRI-Server: Invalid SetExternalAxis message");
}

void GetExternalAxes2(CRIServer& connection)
{
    CRIRobotLink& robot = CRIRobotOf(connection);
    const int count = robot.GetExternalAxisCount();
    if (count < 1) {
        connection.SendToClient("CONFIG ExternalAxis 0 0");
        return;
    }
    for (int i = 0; i < count; ++i) {
        const ExternalAxis axis = robot.GetExternalAxis(i);
        std::ostringstream out;
        // The classic locale keeps the decimal point and adds no group separators; under another
        // global locale 1234.5 could go out as 1.234,5.
        out.imbue(std::locale::classic());
        // The order matches what SetExternalAxis scans, but the second number is the list index i.
        // An empty type is sent as na, since a missing word would shift the fields behind it, and
        // SetExternalAxis takes na as no name.
        out << "CONFIG ExternalAxis " << count << ' ' << i << ' ' << (axis.m_Type.empty() ? "na" : axis.m_Type) << ' '
            << ExternalAxis::KinematicToString(axis.m_Kinematic) << ' '
            << ExternalAxis::MotionModeToString(axis.m_MotionMode) << ' ' << axis.m_CanId << ' ' << axis.m_GearScale
            << ' ' << axis.m_Min << ' ' << axis.m_Max << ' ' << axis.m_VelMax << ' ' << axis.m_Acc << ' '
            << axis.m_AccInc << ' ' << axis.m_DirectionAngleToY << ' ' << axis.m_Lz0 << ' ' << axis.m_Dir << ' '
            << axis.m_Offset << ' ' << axis.m_TempScale << ' ' << axis.m_TempZero << ' ' << axis.m_CurrentScale << ' '
            << axis.m_CurrentZero << ' ' << ExternalAxis::ControllerTypeToString(axis.m_ControllerType);
        connection.SendToClient(out.str());
    }
}

// ---- Tool -------------------------------------------------------------------------------------

void SetTool(CRIServer& connection, CRIRequest& request)
{
    // The word none stands for no tool and becomes an empty name. The button flag is applied
    // before the tool is looked at, so it also takes effect when the tool is unchanged or refused.
    // Every path ends with SendToolConfig, which tells the client the resulting tool.
    const std::string first = std::string(request.NextToken());
    const std::string second = std::string(request.NextToken());
    const std::string name = first == "none" ? std::string() : ProjectPaths::WithSlashes(first);
    const bool buttons = StringUtils::ParseBool(second, false);
    if (const std::shared_ptr<ProjectManager> project = connection.GetProjectManager())
        project->SetShowGripperButtons(buttons);
    if (StateSingleton::GetRobotGripper() != name) {
        CRIRobotLink& robot = CRIRobotOf(connection);
        Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: Changing tool to '%s'", name.c_str());
        std::string protocol;
        try {
            // Reading the file also refuses a name outside Data/Tools.
            protocol = Kinematic::Tool::Tool::ReadGripperProtocolFromFile(name);
        } catch (const std::exception& e) {
            // A tool that cannot be used changes nothing: the tool and the
            // program that holds stay.
            Log::instance()->addInternal(LogLevel::ERROR, "Failed to change tool configuration: %s", e.what());
            connection.SendToClient("CONFIGERROR Tool invalid_file");
            connection.SendToolConfig();
            return;
        }
        std::string refusal;
        // A tool file without a protocol passes an empty name to the robot. SetTool can refuse
        // too; its reason then goes to the client ahead of the tool configuration, and the save
        // below is skipped.
        if (!robot.SetTool(protocol.empty() ? std::string() : name, &refusal)) {
            connection.SendToClient("CONFIGERROR Tool " + refusal);
            connection.SendToolConfig();
            return;
        }
        connection.SaveProjectConfig();
    }
    connection.SendToolConfig();
}

// ---- Referencing program, virtual box, path generation, view ---------------------------------------

void SetReferencingProgram(CRIServer& connection, CRIRequest& request)
{
    int id = 0;
    std::string program, after;
    const CRIScanResult scan =
        request.Scan("CRISTART %d CONFIG SetReferencingProgram %511s %31s", &id, &program, &after);
    // All three values are needed. With fewer the setting stays as it is, but the client still
    // gets the current one from the last line, as it does after a refused name.
    if (scan.count == 3) {
        const bool runAfter = StringUtils::ToLower(after) == "true";
        if (program == "n/a")
            program.clear();
        // Only a program below Data/Programs can be run.
        std::string confined;
        if (!ProjectPaths::DataName(ProjectPaths::WithSlashes(program), "Programs", "referencing program", confined)) {
            Log::instance()->addInternal(LogLevel::ERROR, "CRI-Server: Refused referencing program \"%s\"",
                                         program.c_str());
        } else {
            Log::instance()->addInternal(LogLevel::INFO,
                                         "CRI-Server: Setting referencing program \"%s\", run after reference all: %s",
                                         confined.c_str(), runAfter ? "true" : "false");
            CRIRobotOf(connection).SetReferencingProgram(confined, runAfter);
            if (const std::shared_ptr<ProjectManager> project = connection.GetProjectManager())
                project->QueueUpdateProjectFile();
        }
    }
    connection.PublishReferencingProgramConfig();
}

// Takes a flag and six limits, in pairs per axis. For true -500 500 -300 300 0 800 the even
// entries of v form min (-500, -300, 0) and the odd ones max (500, 300, 800). With fewer than
// seven words nothing happens and no reply is sent.
void SetVBox(CRIServer& connection, CRIRequest& request)
{
    const std::vector<std::string> words = Words(request, 7);
    if (words.size() < 7)
        return;
    double v[6];
    // words[0] is the flag, hence the shift by one. The six numbers are read before the box is
    // touched, so one bad number leaves the whole box unchanged.
    for (int i = 0; i < 6; ++i)
        if (!ReadFinite(words[static_cast<std::size_t>(i) + 1], v[i])) {
            Error("CRI-Server: Could not change virtual box configuration: invalid number '" +
                  words[static_cast<std::size_t>(i) + 1] + "'");
            return;
        }
    const bool on = StringUtils::ToLower(words[0]) == "true";
    const DataTypes::Vector3 min{static_cast<float>(v[0]), static_cast<float>(v[2]), static_cast<float>(v[4])};
    const DataTypes::Vector3 max{static_cast<float>(v[1]), static_cast<float>(v[3]), static_cast<float>(v[5])};
    std::string refusal;
    if (!CRIRobotOf(connection).SetVirtualBox(on, min, max, &refusal)) {
        connection.SendToClient("CONFIGERROR VBox " + refusal);
        connection.SendVirtualBoxConfig();
        return;
    }
    Log::instance()->addInternal(LogLevel::INFO,
                                 "CRI-Server: Changing virtual box configuration: active=%s, x: %.1f - %.1f, y: %.1f - "
                                 "%.1f, z: %.1f - %.1f",
                                 on ? "true" : "false", v[0], v[1], v[2], v[3], v[4], v[5]);
    connection.SendVirtualBoxConfig();
    connection.SaveProjectConfig();
}

void SetPathGeneration(CRIServer& connection, CRIRequest& request)
{
    int id = 0;
    int lookAhead = 0;
    const CRIScanResult scan = request.Scan("CRISTART %d CONFIG SetPathGeneration %d", &id, &lookAhead);
    CRIRobotLink& robot = CRIRobotOf(connection);
    // A value equal to the current one is not written to the robot file, so the restart notice is
    // logged only for a real change. The state is published in either case.
    if (scan.Complete(2) && lookAhead != robot.GetLookAhead()) {
        Log::instance()->addInternal(LogLevel::INFO,
                                     "CRI-Server: Setting path generation LookAhead to %d. This change requires a "
                                     "restart!",
                                     lookAhead);
        std::string refusal;
        RobotFileChange change;
        change.lookAhead = lookAhead;
        if (!robot.ChangeRobotFile(change, refusal))
            connection.SendToClient("CONFIGERROR PathGeneration " + refusal);
    }
    connection.PublishPathGenerationInfo();
}

void SetView(CRIServer& connection, CRIRequest& request)
{
    const std::shared_ptr<ProjectManager> project = connection.GetProjectManager();
    if (!project)
        return;
    int id = 0;
    // The sixth value is optional: the id and five numbers give a count of 6, which passes the
    // check below, and v[5] keeps its -1. With four numbers the count is 5 and the view stays as
    // it is.
    float v[6] = {0, 0, 0, 0, 0, -1};
    const CRIScanResult scan =
        request.Scan("CRISTART %d CONFIG SetView %f %f %f %f %f %f", &id, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    if (scan.count <= 5 || scan.refused) {
        Error("CRIServer: Could not set 3D viewport camera: incomplete or invalid command");
        return;
    }
    project->SetViewportCamera(v[0], v[1], v[2], v[3], v[4], v[5]);
}

// ---- Referencing offsets ----------------------------------------------------------------------

void GetRefOffsets(CRIServer& connection, CRIRequest& request)
{
    int id = 0;
    if (request.Scan("CRISTART %d CONFIG GetRefOffsets", &id).count == 1)
        connection.GetReferencingOffsetAsync(request.Id());
}

void SetRefOffset(CRIServer& connection, CRIRequest& request)
{
    int id = 0;
    char type = 0;
    int number = 0;
    int offset = 0;
    // No blank stands between %c and %d, so type and number form one word: A2 150 gives type A,
    // number 2 and offset 150. A message that lacks one of them is ignored.
    const CRIScanResult scan = request.Scan("CRISTART %d CONFIG SetRefOffset %c%d %d", &id, &type, &number, &offset);
    if (scan.count == 4 && !scan.refused)
        connection.SetReferencingOffsetAsync(request.Id(), type, number, offset);
}

void AddRow(CRIRowTable& table, const char* keyword, CRIHandler handler, CRIGuard guard)
{
    table.Add(CRIKind::CONFIG, CRIRow{keyword, std::move(handler), guard, CRIMatch::Exact});
}

} // namespace

// Keywords that change something are open to the active connection only, reading ones to any;
// GetRefOffsets is the exception among the readers and needs the active connection too. The
// lambdas drop the request for replies that need only the connection.
void AddAxisToolRows(CRIRowTable& table)
{
    constexpr CRIGuard Active = CRIGuard::ActiveOnly;
    constexpr CRIGuard Any = CRIGuard::Any;
    // It removes axes: only for the active connection.
    AddRow(table, "SetExternalAxis", SetExternalAxis, Active);
    AddRow(
        table, "GetExternalAxes2", [](CRIServer& c, CRIRequest&) { GetExternalAxes2(c); }, Any);
    AddRow(
        table, "GetTool", [](CRIServer& c, CRIRequest&) { c.SendToolConfig(); }, Any);
    AddRow(table, "SetTool", SetTool, Active);
    AddRow(table, "SetReferencingProgram", SetReferencingProgram, Active);
    AddRow(
        table, "GetReferencingProgram", [](CRIServer& c, CRIRequest&) { c.PublishReferencingProgramConfig(); }, Any);
    AddRow(
        table, "GetVBox", [](CRIServer& c, CRIRequest&) { c.SendVirtualBoxConfig(); }, Any);
    AddRow(table, "SetVBox", SetVBox, Active);
    AddRow(
        table, "GetPathGeneration", [](CRIServer& c, CRIRequest&) { c.PublishPathGenerationInfo(); }, Any);
    AddRow(table, "SetPathGeneration", SetPathGeneration, Active);
    AddRow(table, "SetView", SetView, Active);
    AddRow(table, "GetRefOffsets", GetRefOffsets, Active);
    AddRow(table, "SetRefOffset", SetRefOffset, Active);
}

} // namespace CRIConfig

} // namespace Zorvan
