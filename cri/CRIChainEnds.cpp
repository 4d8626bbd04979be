// What the end of each kind's keyword chain answers, by role; the rows of
// each kind's keywords go before these.

#include "cri/CRIRows.h"
#include "cri/CRIServer.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "cri/CRIRobotLink.h"

#include <string>

namespace Zorvan {

namespace {

using Logging::LogLevel;

int Width(std::string_view text) { return static_cast<int>(text.size()); }

void LogError(const char* format, std::string_view text)
{
    Log::instance()->addInternal(LogLevel::ERROR, format, Width(text), text.data());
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

    // CONFIG, KINEMATIC, INFO, AUDIO and SENSOR ignore unknown keywords;
    // NAVIGATION's closing row answers every request (CRINavigationRows.cpp),
    // APP's end names an unknown app (CRIAppRows.cpp).
}

} // namespace Zorvan
