// What the end of each kind's keyword chain answers, by role, and the
// answers of the kinds whose features this controller does not have yet
// (navigation with SLAM off, no mobile platform): the rows
// of their keywords come with their own issues and go before these.

#include "cri/CRIRows.h"
#include "cri/CRIServer.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "cri/CRIRobotLink.h"
#include "navigation/NavigationMaster.h"

#include <string>

namespace Zorvan {

namespace {

using Logging::LogLevel;

int Width(std::string_view text) { return static_cast<int>(text.size()); }

void LogError(const char* format, std::string_view text)
{
    Log::instance()->addInternal(LogLevel::ERROR, format, Width(text), text.data());
}

// The SLAM state line, framed with the request id.
void SendNavigationInfo(CRIServer& connection, int id)
{
    const bool slam = Navigation::NavigationMaster::Instance().m_SLAMActive.load();
    connection.SendToClient(id, slam ? "INFO SLAMState 1" : "INFO SLAMState 0");
}

void PublishPlatformInfo(CRIServer& connection)
{
    Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: handling PLTF RequestInfo command...");
    const auto& robot = connection.GetRobot();
    const bool platform = robot && robot->GetPlatformKinematic();
    connection.SendToClient(platform ? "PLTF Info " : "PLTF Info #NONE");
}

} // namespace

void AddCRIChainEnds(CRIRowTable& table)
{
    table.Of(CRIKind::CMD).end = [](CRIServer& connection, CRIRequest& request) {
        if (!connection.IsActive())
            return;
        LogError("CRI-Server: Could not parse robot command '%.*s'!", request.Keyword());
        connection.SendCmdError(request.Id(), "could not parse command");
    };

    table.Of(CRIKind::VAR).end = [](CRIServer& connection, CRIRequest&) {
        if (connection.IsActive())
            Log::instance()->addInternal(LogLevel::ERROR, "CRI-Server: Could not parse VAR command!");
    };

    table.Of(CRIKind::SYSTEM).end = [](CRIServer& connection, CRIRequest& request) {
        if (connection.IsActive())
            LogError("CRI-Server: ERROR Could not parse system command '%.*s'", request.Text());
    };

    // Every CANBridge keyword is for the active connection; a passive one's
    // message is dropped without a trace.
    table.Of(CRIKind::CANBridge).end = [](CRIServer& connection, CRIRequest& request) {
        if (!connection.IsActive())
            return;
        const std::string_view text = request.Text();
        connection.LogCRIError("Could not parse CANBridge command: '%.*s'", Width(text), text.data());
    };

    // The line number stands between the kind and the keyword. Only the
    // active connection reaches PROG at all.
    table.Of(CRIKind::PROG).tokensBeforeKeyword = 1;
    table.Of(CRIKind::PROG).end = [](CRIServer& connection, CRIRequest& request) {
        connection.SendToClient("PROGERROR " + std::to_string(request.Id()) + " 0 unknown_command");
    };

    // CONFIG, KINEMATIC, INFO and AUDIO ignore unknown keywords; SENSOR has
    // no keyword yet and answers nothing.

    // NAVIGATION: every keyword is tested, and every request, an unknown one
    // included, is answered with the SLAM state under its id (qSLAMState as
    // well).
    CRIKindRows& navigation = table.Of(CRIKind::NAVIGATION);
    navigation.testAll = true;
    navigation.rows.push_back(
        CRIRow{"", [](CRIServer& connection, CRIRequest& request) { SendNavigationInfo(connection, request.Id()); },
               CRIGuard::Any, CRIMatch::Any});

    table.Add(CRIKind::PLTF,
              CRIRow{"RequestInfo", [](CRIServer& connection, CRIRequest&) { PublishPlatformInfo(connection); },
                     CRIGuard::Any, CRIMatch::Exact});
}

} // namespace Zorvan
