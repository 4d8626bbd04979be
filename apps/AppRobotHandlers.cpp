// The app interface's robot commands: motors, errors, referencing, I/O,
// velocity override and external-axis velocities, the app's interface
// version and operator dialogs. Each handler checks the app first, then
// holds the robot link for the length of the call.

#include "apps/AppManager.h"

#include "core/Log.h"

#include <cmath>
#include <stdexcept>

namespace Zorvan::Apps {

using Logging::LogLevel;

namespace {

grpc::Status NoRobot(const char* request, const std::string& app)
{
    Log::instance()->addInternal(LogLevel::ERROR, "AppManager: No RobotMaster in %s request from app '%s'", request,
                                 app.c_str());
    return STATUS_CANCELLED_NO_ROBOT_MASTER;
}

// NaN and infinity pass every clamp (their comparisons are false): they
// never reach the robot.
bool Finite(float value, const char* what, const std::string& app)
{
    if (std::isfinite(value))
        return true;
    Log::instance()->addInternal(LogLevel::WARN, "AppManager: App '%s' sent %s %f; ignored", app.c_str(), what,
                                 static_cast<double>(value));
    return false;
}

} // namespace

grpc::Status AppManager::EnableMotors(grpc::ServerContext* /*context*/, const zorvanapp::EnableMotorsRequest* request,
                                      zorvanapp::EnableMotorsResponse* /*response*/)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot)
        return NoRobot("EnableMotors", request->app_name());
    robot->EnableMotors(request->enable());
    return grpc::Status::OK;
}

grpc::Status AppManager::ResetErrors(grpc::ServerContext* /*context*/, const zorvanapp::ResetErrorsRequest* request,
                                     zorvanapp::ResetErrorsResponse* /*response*/)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot)
        return NoRobot("ResetErrors", request->app_name());
    robot->ResetErrors();
    return grpc::Status::OK;
}

grpc::Status AppManager::ReferenceJoints(grpc::ServerContext* /*context*/,
                                         const zorvanapp::ReferenceJointsRequest* request,
                                         zorvanapp::ReferenceJointsResponse* /*response*/)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot)
        return NoRobot("ReferenceJoint", request->app_name());
    if (request->reference_all()) {
        robot->ReferenceAllJoints(request->referencing_program());
    } else if (request->referencing_program()) {
        // Only the flag: all joints, without the program.
        robot->ReferenceAllJoints(false);
    } else {
        const auto reference = [&](bool external, unsigned index) {
            try {
                robot->ReferenceJoint(external, index);
            } catch (const std::out_of_range&) {
                // An index beyond the group's axes: the next one is tried.
            }
        };
        for (const std::uint32_t index : request->reference_robot_joints())
            reference(false, index);
        for (const std::uint32_t index : request->reference_external_joints())
            reference(true, index);
    }
    return grpc::Status::OK;
}

grpc::Status AppManager::SetIOState(grpc::ServerContext* /*context*/, const zorvanapp::IOStateRequest* request,
                                    zorvanapp::IOStateResponse* /*response*/)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot)
        return NoRobot("SetIOState", request->app_name());
    // Indices travel as uint32: larger ones become negative ints, which the
    // robot ignores like any other index outside its range.
    const auto index = [](std::uint32_t id) { return id > 0x7fffffffu ? -1 : static_cast<int>(id); };
    for (const zorvanapp::DIn& input : request->dins())
        robot->SetSimulatedDIn(index(input.id()), input.state() == zorvanapp::HIGH);
    for (const zorvanapp::DOut& output : request->douts())
        robot->SetManualDOut(index(output.id()), output.target_state() == zorvanapp::HIGH);
    for (const zorvanapp::GSig& signal : request->gsigs())
        robot->SetGlobalSignal(index(signal.id()), signal.target_state() == zorvanapp::HIGH);
    return grpc::Status::OK;
}

grpc::Status AppManager::SetVelocityOverride(grpc::ServerContext* /*context*/,
                                             const zorvanapp::SetVelocityOverrideRequest* request,
                                             zorvanapp::SetVelocityOverrideResponse* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot)
        return NoRobot("SetVelocityOverride", request->app_name());
    // A value that is no number leaves the override in force.
    const float value = request->velocity_override();
    response->set_velocity_override(robot->SetOverride(value));
    return grpc::Status::OK;
}

grpc::Status AppManager::SetTargetVelocity(grpc::ServerContext* /*context*/,
                                           const zorvanapp::TargetVelocityRequest* request,
                                           zorvanapp::TargetVelocityResponse* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot)
        return grpc::Status::OK;
    const std::string& app = request->app_name();
    if (request->has_velocity_e1() && Finite(request->velocity_e1(), "target velocity E1", app))
        robot->SetExternalVelocity(0, request->velocity_e1());
    if (request->has_velocity_e2() && Finite(request->velocity_e2(), "target velocity E2", app))
        robot->SetExternalVelocity(1, request->velocity_e2());
    if (request->has_velocity_e3() && Finite(request->velocity_e3(), "target velocity E3", app))
        robot->SetExternalVelocity(2, request->velocity_e3());
    const int axes = std::min(robot->GetExternalAxisCount(), 3);
    for (int i = 0; i < axes; ++i) {
        if (!robot->IsExternalAxisInVelocityMode(i))
            continue;
        const float velocity = robot->GetExternalVelocity(i);
        switch (i) {
        case 0: response->set_velocity_e1(velocity); break;
        case 1: response->set_velocity_e2(velocity); break;
        default: response->set_velocity_e3(velocity); break;
        }
    }
    return grpc::Status::OK;
}

grpc::Status AppManager::SetCapabilities(grpc::ServerContext* /*context*/,
                                         const zorvanapp::CapabilitiesRequest* request,
                                         zorvanapp::CapabilitiesResponse* /*response*/)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<App> app = GetApp(request->app_name());
    if (!app)
        return grpc::Status::OK;
    app->UpdateAPIVersion(request->api_version_major(), request->api_version_minor(), request->api_version_patch());
    if (!app->IsAPIVersionCompatible()) {
        int major = 0, minor = 0, patch = 0;
        app->GetAPIVersion(major, minor, patch);
        Log::instance()->addInternal(
            LogLevel::WARN,
            "AppManager: App '%s' uses incompatible API version %d.%d.%d (please update your robot control)",
            request->app_name().c_str(), major, minor, patch);
    }
    return grpc::Status::OK;
}

grpc::Status AppManager::ShowDialog(grpc::ServerContext* /*context*/, const zorvanapp::ShowDialogRequest* request,
                                    zorvanapp::ShowDialogResponse* /*response*/)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    if (!request->has_message_dialog()) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "AppManager: App '%s' requested showing an unsupported dialog to the user.",
                                     request->app_name().c_str());
        return grpc::Status::OK;
    }
    const auto& dialog = request->message_dialog();
    const DialogType type = dialog.type() == zorvanapp::ShowDialogRequest::WARNING ? DialogType::WARNING
        : dialog.type() == zorvanapp::ShowDialogRequest::ERROR                     ? DialogType::ERROR
                                                                                   : DialogType::INFO;
    if (m_ShowDialogCallback)
        m_ShowDialogCallback(dialog.message(), dialog.title(), type, request->app_name());
    return grpc::Status::OK;
}

} // namespace Zorvan::Apps
