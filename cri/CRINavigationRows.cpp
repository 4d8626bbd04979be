// NAVIGATION, PLTF and SENSOR: the mobile platform's navigation hub, its
// missions and its sensors.
//
// NAVIGATION tests every row in order (a matching row runs and the tests
// go on); every request, an unknown keyword and qSLAMState included, is
// answered with the SLAM state line under its id, and freezeMapping acts
// after that line. The rows that change navigation, sensors or missions
// run only for the active connection; StopMission, PauseMission and the
// listings are open to every connection. Numbers that are not finite are
// refused before they reach the navigation hub; map names must lie below
// Data/Maps.
//
// SENSOR tests every row as well; an unknown keyword gets no reply.

#include "cri/CRIRows.h"
#include "cri/CRIServer.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "cri/CRIRobotLink.h"
#include "navigation/NavigationMaster.h"
#include "platform/SensorMaster.h"
#include "project/ProjectManager.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Zorvan {

namespace {

using Logging::LogLevel;
using Navigation::NavigationMaster;

// Pi / 180: a heading of 90 degrees becomes about 1.5708 radians.
constexpr double RadiansPerDegree = 0.017453292519943295;

// Takes the handler last, so that a lambda can close the call in the table below; CRIRow itself
// expects it second.
CRIRow Row(const char* keyword, CRIGuard guard, CRIMatch match, CRIHandler handle)
{
    return CRIRow{keyword, std::move(handle), guard, match};
}

// Saves the project file at once with the live configuration, while the
// project manager exists.
void SaveProjectNow(CRIServer& connection)
{
    // Without a project manager or a robot there is nothing to save, and the caller's replies
    // still go out.
    const std::shared_ptr<ProjectManager> project = connection.GetProjectManager();
    if (!project || !connection.GetRobot())
        return;
    // Queued before SaveProject, so the request is already pending when the save starts.
    project->QueueUpdateProjectFile();
    // A save that fails is logged and stays requested; nothing waits for it.
    connection.GetRobot()->SaveProject(*project, [](bool, const std::string&) {});
}

// Whether the frame's text between the keyword and its closing "CRIEND"
// (white space around the name aside) holds a control character: the scan
// stops at a newline or a tab and the frame's C string at a NUL, so the
// word before it would pass for the whole name.
bool NameHasControlCharacter(const CRIRequest& request, std::string_view keyword)
{
    // Looks at the raw frame rather than the scanned name. For "LoadMap hall<TAB>2 CRIEND" the
    // scan yields "hall", while the text left here is "hall<TAB>2" and the tab is found.
    std::string_view text = request.Text();
    const std::size_t at = text.find(keyword);
    if (at == std::string_view::npos)
        return false;
    text.remove_prefix(at + keyword.size());
    // The end token is cut off before trimming, so the blank in front of it does not count as part
    // of the name.
    if (text.size() >= 6 && text.substr(text.size() - 6) == "CRIEND")
        text.remove_suffix(6);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Blanks at either edge are dropped first: a tab or newline there only separates the name, and
    // just those inside it are refused.
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and a UTF-8
        // name would be taken for control characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// A map name from a client: a name below Data/Maps (the file itself, with
// or without its ".xml"), no absolute path, no "..", no link leading out,
// no control character.
bool MapNameAccepted(CRIServer& connection, const CRIRequest& request, const char* keyword, const std::string& name)
{
    // Comes first, because the path checks below see only the scanned name, which may already be
    // cut at the control character.
    if (NameHasControlCharacter(request, keyword)) {
        connection.LogCRIWarn("%s: map name refused: '%s' (control character)", keyword, name.c_str());
        return false;
    }
    const std::filesystem::path folder = StateSingleton::Instance().m_RootPath / "Data" / "Maps";
    try {
        // The joined path is not needed; the call is made for its std::invalid_argument, which
        // marks a refused name.
        Filesystem::JoinInsideResolved(folder, name);
        // "hall" is tested as "hall" and as "hall.xml", because either may be a link of its own;
        // "hall.xml" is tested once. The length test must stand first, as size() - 4 would wrap
        // around for a shorter name. The comparison is case-sensitive, so "hall.XML" is also
        // tested as "hall.XML.xml".
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0)
            Filesystem::JoinInsideResolved(folder, name + ".xml");
        return true;
    } catch (const std::invalid_argument& e) {
        connection.LogCRIWarn("%s: map name refused: '%s' (%s)", keyword, name.c_str(), e.what());
        return false;
    }
}

// Value 1 activates SLAM with the project's platform configuration and starts navigation; every
// other number stops both. Either way the project is saved and the new navigation and sensor state
// is sent.
void RestartNavThread(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    int value = 0;
    if (!request.Scan("CRISTART %d NAVIGATION RestartNavThread %d", &id, &value).Complete(2))
        return;
    NavigationMaster& navigation = NavigationMaster::Instance();
    const std::shared_ptr<ProjectManager> project = connection.GetProjectManager();
    if (value == 1) {
        // With no project manager or an empty configuration name nothing is started, but the save
        // and the two replies below still follow.
        if (project) {
            const std::string name = project->GetMobilePltfConfigName();
            if (!name.empty()) {
                const auto& robot = connection.GetRobot();
                // SLAM is set up before Start. The platform kinematic passed here is null when
                // there is no robot.
                navigation.ActivateSLAM(name, robot ? robot->GetPlatformKinematic() : nullptr);
                navigation.Start();
            }
        }
    } else {
        // The reverse of the start: navigation is shut down before SLAM is deactivated.
        // RestartSensorMaster keeps the same order.
        navigation.Shutdown();
        navigation.DeactivateSLAM();
    }
    SaveProjectNow(connection);
    // The closing row of the NAVIGATION table sends this state once more, so an accepted request
    // is answered with it twice.
    connection.SendNavigationInfo(request.Id());
    connection.SendSensorInfo(request.Id());
}

void SwitchSimulationMap(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    std::string name;
    if (!request.Scan("CRISTART %d NAVIGATION SwitchSimulationMap %31s CRIEND", &id, &name).Complete(2))
        return;
    SensorMaster& sensors = SensorMaster::Instance();
    // The sensor is asked first: without a simulated one the request ends quietly and no warning
    // about the name is logged.
    if (sensors.SimulatedSensor() && MapNameAccepted(connection, request, "SwitchSimulationMap", name))
        sensors.LoadSimMap(name);
}

// The mission is stopped before the odometry and the map it relies on are reset; keep this order.
void ClearMap(CRIServer& connection, CRIRequest&)
{
    CRIRobotLink& robot = CRIRobotOf(connection);
    robot.StopMission(MissionInterpreter::PLAN);
    robot.ResetPlatformOdometry();
    NavigationMaster::Instance().ClearMap();
}

// Because the stop comes before the scan and the name check, a refused map name also leaves the
// mission stopped and the current map in place.
void LoadMap(CRIServer& connection, CRIRequest& request)
{
    // The mission stops also when no name follows.
    CRIRobotOf(connection).StopMission(MissionInterpreter::PLAN);
    int id = -1;
    std::string name;
    if (!request.Scan("CRISTART %d NAVIGATION LoadMap %31s CRIEND", &id, &name).Complete(2))
        return;
    if (MapNameAccepted(connection, request, "LoadMap", name))
        NavigationMaster::Instance().LoadMap(name);
}

// Uses the same name check as LoadMap, here to keep the written file below the map folder; the
// mission is not touched.
void SaveMap(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    std::string name;
    if (!request.Scan("CRISTART %d NAVIGATION SaveMap %31s CRIEND", &id, &name).Complete(2))
        return;
    if (MapNameAccepted(connection, request, "SaveMap", name))
        NavigationMaster::Instance().SaveMapAndGrid(name);
}

// Without a platform kinematic the request gets neither acknowledgement nor error, only the
// closing SLAM state line.
void StartMission(CRIServer& connection, CRIRequest& request)
{
    CRIRobotLink& robot = CRIRobotOf(connection);
    if (!robot.GetPlatformKinematic())
        return;
    // No acknowledged start that never happens.
    std::string refusal;
    // StartMission fills in the reason when it returns false, and that text goes to the client as
    // the command error.
    if (!robot.StartMission(&refusal)) {
        connection.SendCmdError(request.Id(), refusal);
        return;
    }
    connection.SendCmdAck(request.Id());
}

void StopMission(CRIServer& connection, CRIRequest&)
{
    // Stops with USER as the source, where ClearMap and LoadMap stop with PLAN.
    CRIRobotLink& robot = CRIRobotOf(connection);
    if (robot.GetPlatformKinematic())
        robot.StopMission(MissionInterpreter::USER);
}

void PauseMission(CRIServer& connection, CRIRequest&)
{
    CRIRobotLink& robot = CRIRobotOf(connection);
    if (robot.GetPlatformKinematic())
        robot.PauseMission(MissionInterpreter::USER);
}

// Takes x, y and a heading in degrees. A refused number is logged, while a request with too few
// values is dropped without a message.
void PoseSearchSeed(CRIServer&, CRIRequest& request)
{
    int id = -1;
    float x = 0.0f, y = 0.0f, heading = 0.0f;
    const CRIScanResult read =
        request.Scan("CRISTART %d NAVIGATION PoseSearchSeed %f %f %f CRIEND", &id, &x, &y, &heading);
    if (read.refused) {
        Log::instance()->addInternal(LogLevel::WARN,
                                     "CRI-Server: Parsing PoseSearchSeed failed: the values must be finite numbers");
        return;
    }
    // Four values are the id, x, y and the heading.
    if (read.count < 4)
        return;
    // The product is formed in double and narrowed once at the end; 180 degrees arrive as about
    // 3.14159.
    NavigationMaster::Instance().SetSearchSeed(DataTypes::Pose(x, y, static_cast<float>(heading * RadiansPerDegree)));
}

// Reads the whole parameter set by position and hands it to the hub only when complete, so a short
// or refused message leaves the current set as it was.
void UpdateSLAMParameters(CRIServer&, CRIRequest& request)
{
    // Counts the values after the id, including the first one, which is read into unused just to
    // keep the positions right. Together with the id a full message scans as 20 values, hence
    // Expected + 1 below.
    constexpr int Expected = 19;
    int id = -1;
    int unused = 0;
    Navigation::SLAMParameters p;
    const CRIScanResult read =
        request.Scan("CRISTART %d NAVIGATION UpdateSLAMParameters %d %d %d %f %d %f %f %f %f %f %f %f %f %f %f %f %f "
                     "%f %f CRIEND",
                     &id, &unused, &p.slamParticles, &p.searchParticles, &p.lineMaxNeighbourDist,
                     &p.minPointsPerFeature, &p.residualFactor, &p.lambda, &p.angularResolution, &p.maxAngleDiff,
                     &p.pruneAngleDiff, &p.localMapSize, &p.maxAverageLineDist, &p.pruneAverageLineDist,
                     &p.standardDeviation, &p.weightRho, &p.weightTheta, &p.minimumFeatureLength, &p.candidateRatio,
                     &p.acceptRatio);
    if (read.refused) {
        Log::instance()->addInternal(
            LogLevel::WARN,
            "CRI-Server: Parsing SLAM-Parameter-Message failed. A parameter is not a finite number or out of range");
        return;
    }
    if (read.count < Expected + 1) {
        // Takes the id off the count for the log: 12 scanned values are reported as 11 parameters.
        // A count of 0 or below is reported as 0 rather than as a negative number.
        const int found = read.count > 0 ? read.count - 1 : 0;
        Log::instance()->addInternal(LogLevel::WARN,
                                     "CRI-Server: Parsing SLAM-Parameter-Message failed. Only found %i parameters but "
                                     "expected %i",
                                     found, Expected);
        return;
    }
    // A set the hub refuses (a count below 1) is its ERROR; no reset to report.
    if (NavigationMaster::Instance().SetSLAMParameters(p))
        Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: Received new Set of SLAM parameter. Resetting...");
}

// Value 1 freezes the map and every other number releases it; a request without a number changes
// nothing.
void FreezeMapping(CRIServer&, CRIRequest& request)
{
    int id = -1;
    int value = 0;
    if (request.Scan("CRISTART %d NAVIGATION freezeMapping %d", &id, &value).Complete(2))
        NavigationMaster::Instance().FreezeMapping(value == 1);
}

// The two numbers switch the lidar and the magnetic track: 1 activates, anything else deactivates.
// Both must be present, so that neither sensor is switched by a default.
void RestartSensorMaster(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    int scanner = -1;
    int track = -1;
    if (!request.Scan("CRISTART %d SENSOR RestartSensorMaster %d %d CRIEND", &id, &scanner, &track).Complete(3))
        return;
    SensorMaster& sensors = SensorMaster::Instance();
    NavigationMaster& navigation = NavigationMaster::Instance();
    if (scanner == 1) {
        sensors.ActivateLidar();
    } else {
        // SLAM and the grid are taken down before the lidar is deactivated, so neither is left
        // running on a sensor that is going away. When neither is active, navigation is left alone
        // here.
        if (navigation.m_SLAMActive.load() || navigation.m_GridActive.load()) {
            navigation.Shutdown();
            navigation.DeactivateSLAM();
        }
        sensors.DeactivateLidar();
    }
    if (track == 1) {
        sensors.ActivateMagTrack();
    } else {
        // Unlike the lidar branch this one shuts navigation down without asking whether it is
        // active. With "0 0" while SLAM runs, Shutdown is therefore called twice and has to bear
        // the repetition.
        navigation.Shutdown();
        sensors.DeactivateMagTrack();
    }
    // Started only after both sensors are switched, so the loop begins with the new selection, and
    // the save and replies that follow describe it.
    sensors.StartLoop();
    SaveProjectNow(connection);
    connection.SendSensorInfo(request.Id());
    connection.SendNavigationInfo(request.Id());
}

} // namespace

// The order of the Add calls is part of the behaviour, since NAVIGATION and SENSOR requests are
// tested against their rows in this order.
void AddCRINavigationRows(CRIRowTable& table)
{
    constexpr CRIGuard Active = CRIGuard::ActiveOnly;
    constexpr CRIGuard Any = CRIGuard::Any;
    constexpr CRIMatch Exact = CRIMatch::Exact;
    constexpr CRIMatch Prefix = CRIMatch::Prefix;

    CRIKindRows& navigation = table.Of(CRIKind::NAVIGATION);
    // Needed for the closing row further down: if the tests ended at the first match, a known
    // keyword would never reach the SLAM state line.
    navigation.testAll = true;
    table.Add(CRIKind::NAVIGATION, Row("RestartNavThread", Active, Prefix, RestartNavThread));
    table.Add(CRIKind::NAVIGATION, Row("RequestGrid", Any, Exact, [](CRIServer& connection, CRIRequest& request) {
                  connection.SendOccupancyGrid(request.Id());
              }));
    table.Add(CRIKind::NAVIGATION,
              Row("RequestSLAMParameters", Any, Exact, [](CRIServer& connection, CRIRequest& request) {
                  // While SLAM is inactive no parameters are sent, and the client sees only the
                  // closing state line.
                  if (NavigationMaster::Instance().m_SLAMActive.load())
                      connection.SendSLAMParameters(request.Id());
              }));
    table.Add(CRIKind::NAVIGATION, Row("RequestParticles", Any, Exact, [](CRIServer& connection, CRIRequest&) {
                  connection.SendParticles();
              }));
    table.Add(CRIKind::NAVIGATION, Row("SwitchSimulationMap", Active, Exact, SwitchSimulationMap));
    table.Add(CRIKind::NAVIGATION, Row("ClearMap", Active, Exact, ClearMap));
    table.Add(CRIKind::NAVIGATION, Row("LoadMap", Active, Exact, LoadMap));
    table.Add(CRIKind::NAVIGATION, Row("SaveMap", Active, Exact, SaveMap));
    // Flips the flag. A failed exchange reloads value, so the next try negates the current state:
    // if another thread has just set true, this one writes false, and neither flip is lost.
    table.Add(CRIKind::NAVIGATION, Row("SetAddToGrid", Active, Exact, [](CRIServer&, CRIRequest&) {
                  NavigationMaster& hub = NavigationMaster::Instance();
                  bool value = hub.m_AddToGrid.load();
                  while (!hub.m_AddToGrid.compare_exchange_weak(value, !value)) {
                  }
              }));
    table.Add(CRIKind::NAVIGATION, Row("StartMission", Active, Exact, StartMission));
    table.Add(CRIKind::NAVIGATION, Row("StopMission", Any, Exact, StopMission));
    table.Add(CRIKind::NAVIGATION, Row("PauseMission", Any, Exact, PauseMission));
    table.Add(CRIKind::NAVIGATION, Row("RequestMarkerPoses", Any, Exact, [](CRIServer& connection, CRIRequest&) {
                  std::vector<DataTypes::Pose> markers;
                  connection.SendMarkerPositions(markers);
              }));
    table.Add(CRIKind::NAVIGATION, Row("PoseSearchSeed", Active, Prefix, PoseSearchSeed));
    table.Add(CRIKind::NAVIGATION, Row("UpdateSLAMParameters", Active, Exact, UpdateSLAMParameters));
    // The closing SLAM state line of every request (qSLAMState too).
    table.Add(CRIKind::NAVIGATION, Row("", Any, CRIMatch::Any, [](CRIServer& connection, CRIRequest& request) {
                  connection.SendNavigationInfo(request.Id());
              }));
    // The state line has already gone out when this runs, so a client sees the effect of freezing
    // only in a later state line.
    table.Add(CRIKind::NAVIGATION, Row("freezeMapping", Active, Prefix, FreezeMapping));

    table.Add(CRIKind::PLTF, Row("RequestInfo", Any, Exact, [](CRIServer& connection, CRIRequest& request) {
                  connection.PublishPlatformInfo(request.Id());
              }));

    // Set here too, but with no catch-all row at the end: each SENSOR reply comes from the
    // matching row itself.
    table.Of(CRIKind::SENSOR).testAll = true;
    table.Add(CRIKind::SENSOR, Row("ListSensors", Any, Exact, [](CRIServer& connection, CRIRequest& request) {
                  connection.SendSensorInfo(request.Id());
              }));
    table.Add(CRIKind::SENSOR, Row("RequestPointcloud", Any, Exact, [](CRIServer& connection, CRIRequest& request) {
                  connection.SendPointcloud(request.Id());
              }));
    // The one SENSOR row kept for the active connection, as it switches hardware, may stop
    // navigation and saves the project.
    table.Add(CRIKind::SENSOR, Row("RestartSensorMaster", Active, Prefix, RestartSensorMaster));
    table.Add(CRIKind::SENSOR,
              Row("RequestContour", Any, Exact, [](CRIServer& connection, CRIRequest&) { connection.SendContour(); }));
    table.Add(CRIKind::SENSOR, Row("RequestVoltage", Any, Exact, [](CRIServer& connection, CRIRequest& request) {
                  connection.SendBatteryVoltage(request.Id());
              }));
}

} // namespace Zorvan
