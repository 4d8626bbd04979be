// KINEMATIC: joint values to a Cartesian pose on the connection's own
// kinematic copy, and a pose to joint values on a fresh clone of the robot
// master's kinematic. Both are reading keywords (any role); the replies
// carry the request id as their frame id.

#include "cri/CRIRows.h"
#include "cri/CRIServer.h"

#include "core/Log.h"
#include "core/Matrix44.h"
#include "core/RobotState.h"
#include "cri/CRIRobotLink.h"
#include "kinematics/RobotKinematic.h"

#include <array>
#include <exception>
#include <iomanip>
#include <sstream>
#include <string>

namespace Zorvan {

namespace {

using Logging::LogLevel;

// The trailing space matters: each reason is appended directly behind this text.
const char* const ErrorHead = "KINEMATIC Translate Error ";

// Sets the client's joints on the connection's own kinematic, reads the resulting pose back and
// replies with the pose followed by the joints.
void TranslateToCart(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    // Zero-initialised, because a request may carry fewer than nine joints. With "10 20 30" the
    // first three are set and the other six stay 0.
    Kinematic::JointArray joints{};
    // Complete(2) below asks for the id and one joint only, so a robot with fewer axes need not
    // fill up the list.
    const CRIScanResult read =
        request.Scan("CRISTART %d KINEMATIC TranslateToCart %f %f %f %f %f %f %f %f %f CRIEND", &id, &joints[0],
                     &joints[1], &joints[2], &joints[3], &joints[4], &joints[5], &joints[6], &joints[7], &joints[8]);
    // A refused number never reaches the kinematic.
    if (!read.Complete(2)) {
        connection.SendToClient(id, std::string(ErrorHead) + "could not parse request");
        return;
    }
    DataTypes::RobotState state;
    // The pose is copied into state inside the callback, so nothing of the kinematic is used once
    // WithKinematic has returned.
    const bool available = connection.WithKinematic([&](Kinematic::RobotKinematic* kinematic) {
        if (kinematic == nullptr)
            return false;
        kinematic->SetJoints(joints, false);
        kinematic->GetPosition(state);
        return true;
    });
    if (!available) {
        Log::instance()
            ->addInternal(LogLevel::ERROR,
                          "CRI-Server: Coordinate translation to cartesian requested but kinematic is not available!");
        connection.SendToClient(id, std::string(ErrorHead) + "kinematic not available");
        return;
    }
    // Must come before a, b and c are read for the reply.
    state.UpdateABC();
    std::ostringstream text;
    text << std::fixed << std::setprecision(6) << "KINEMATIC Translate Result";
    // The position is the last column of the tcp matrix, rows 0 to 2.
    for (int row = 0; row < 3; ++row)
        text << ' ' << static_cast<double>(state.tcp(row, 3));
    text << ' ' << static_cast<double>(state.a) << ' ' << static_cast<double>(state.b) << ' '
         << static_cast<double>(state.c);
    // Echoes the joints the pose was computed from, including the zeros standing for joints that
    // were not sent.
    for (const float joint : joints)
        text << ' ' << static_cast<double>(joint);
    connection.SendToClient(id, text.str());
}

// Works on a clone owned by this call, so setting it up disturbs neither the robot nor the
// connection's own kinematic.
void TranslateToJoint(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    std::array<float, 6> pose{};
    const CRIScanResult read = request.Scan("CRISTART %d KINEMATIC TranslateToJoint %f %f %f %f %f %f CRIEND", &id,
                                            &pose[0], &pose[1], &pose[2], &pose[3], &pose[4], &pose[5]);
    // Seven values are the id and the whole pose; unlike the joints above, a partial pose is an
    // error.
    if (!read.Complete(7)) {
        connection.SendToClient(id, std::string(ErrorHead) + "could not parse request");
        return;
    }
    // This matrix serves the reply only; the solver below gets the numbers as sent. The angles
    // printed are those extracted from the rotation, so they may differ in form from the client's.
    DataTypes::Matrix44 target;
    target.SetRotationABCDeg(pose[3], pose[4], pose[5]);
    target.SetTranslation(pose[0], pose[1], pose[2]);
    // A clone taken between two cycles: the live kinematic may be replaced
    // while this runs.
    const auto& robot = connection.GetRobot();
    // A missing robot and a robot that yields no clone end in the same error reply.
    const std::unique_ptr<Kinematic::RobotKinematic> kinematic = robot ? robot->CloneKinematic() : nullptr;
    if (!kinematic) {
        connection.SendToClient(id, std::string(ErrorHead) + "kinematic not available");
        return;
    }
    Kinematic::JointArray joints{};
    kinematic->TranslateCartBaseToJoints({pose[0], pose[1], pose[2]}, {pose[3], pose[4], pose[5]}, joints);
    const DataTypes::Vector3 position = target.GetTranslation();
    float a = 0.0f, b = 0.0f, c = 0.0f;
    target.GetABCDeg(&a, &b, &c);
    std::ostringstream text;
    // The stream keeps its default format of six significant digits, so 1234.5678 is sent as
    // 1234.57, while TranslateToCart prints six digits after the point.
    text << "KINEMATIC Translate Result " << static_cast<double>(position.x) << ' ' << static_cast<double>(position.y)
         << ' ' << static_cast<double>(position.z) << ' ' << static_cast<double>(a) << ' ' << static_cast<double>(b)
         << ' ' << static_cast<double>(c);
    for (const float joint : joints)
        text << ' ' << static_cast<double>(joint);
    connection.SendToClient(id, text.str());
}

// Any failure of the computation is the keyword's error under the id.
CRIHandler Guarded(void (*handle)(CRIServer&, CRIRequest&))
{
    // The id comes from the request, since the handler's own scanned id is gone once the exception
    // has left it.
    return [handle](CRIServer& connection, CRIRequest& request) {
        try {
            handle(connection, request);
        } catch (const std::exception& e) {
            connection.SendToClient(request.Id(), std::string(ErrorHead) + e.what());
        }
    };
}

} // namespace

void AddCRIKinematicRows(CRIRowTable& table)
{
    table.Add(CRIKind::KINEMATIC, CRIRow{"TranslateToCart", Guarded(TranslateToCart), CRIGuard::Any});
    table.Add(CRIKind::KINEMATIC, CRIRow{"TranslateToJoint", Guarded(TranslateToJoint), CRIGuard::Any});
}

} // namespace Zorvan
