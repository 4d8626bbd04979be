// The app interface's robot commands: motors, errors, referencing, I/O,
// velocity override and external-axis velocities, the app's interface
// version and operator dialogs; and its motion: the motion and logic
// programs, the position interface and one-command moves. Each handler
// checks the app first, then holds the robot link for the length of the
// call.

#include "apps/AppConversions.h"
#include "apps/AppManager.h"

#include "core/Log.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace Zorvan::Apps {

using Logging::LogLevel;

namespace {

// Reached when the weak link to the robot can no longer be locked. It returns the shared status so
// that a handler can log and leave in one statement, before it has touched the robot.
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
    // A rejected value is only dropped, not treated as an error: the caller goes on with the rest
    // of its request. In SetTargetVelocity a NaN for E2 therefore leaves that axis alone while E1
    // and E3 are still applied.
    if (std::isfinite(value))
        return true;
    Log::instance()->addInternal(LogLevel::WARN, "AppManager: App '%s' sent %s %f; ignored", app.c_str(), what,
                                 static_cast<double>(value));
    return false;
}

// The exception row of the motion handlers: the failure goes back as
// CANCELLED naming the request, with what() as details.
grpc::Status Failed(const char* request, const std::string& app, const std::exception& e)
{
    Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Failed to execute %s request from app '%s': %s", request,
                                 app.c_str(), e.what());
    // The request name lands in the status message and the exception text in the separate details
    // field, so a failing MoveTo reads "exception in MoveTo". Both strings are copied into the
    // status, which may therefore outlive the exception.
    return {grpc::StatusCode::CANCELLED, std::string("exception in ") + request, e.what()};
}

// The reply of a motion handler: the state after the request, whether it
// took effect and, where a start was refused, why.
void Answer(const AppRobotLink& robot, zorvanapp::MotionState& response, bool success, const std::string& refusal = {})
{
    // The state is read after the handler's commands have been issued, so the app sees the result
    // of its own request and not the situation before it.
    convert_to_grpc_type(robot, response);
    // A refusal text is sent only with a failure. MoveTo can arrive here successful while refusal
    // still holds the reason of an earlier attempt in its retry loop, and that stale text must not
    // reach the app.
    response.set_request_successful(success);
    if (!success && !refusal.empty())
        response.set_refusal(refusal);
}

// Loads a named program into the runner; false (with the ERROR line
// "Could not load <kind> program") when it is not loaded afterwards. A
// name the runner refuses never reaches the load, so it cannot unload the
// program in place either. code receives the load's code.
bool LoadNamed(AppRobotLink& robot, AppRobotLink::Runner runner, const std::string& name, const char* kind, int& code)
{
    // The name check runs first and fills the same code as the load, so a nonzero value can come
    // from either step. After a refused name the function returns false even if an older program
    // is still loaded, because that program is not the one asked for.
    code = robot.CheckProgramName(runner, name);
    if (code == 0) {
        code = robot.LoadProgram(runner, name);
        // Success is judged by whether a program is in place, not by the code. A load that leaves
        // a program but returns a nonzero code still yields true here, and the caller decides: the
        // motion handler also demands code 0, the logic handler does not.
        if (robot.IsProgramLoaded(runner))
            return true;
    }
    Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Could not load %s program '%s'", kind, name.c_str());
    return false;
}

// A value of the request as float; false for NaN, infinity and values
// beyond the float range (NaN passes every clamp after it).
bool ToFloat(double value, float& out)
{
    // Both tests work on the double, before the cast, since converting a value outside the float
    // range is undefined in C++. For example 1e39 is finite as a double but lies beyond the float
    // maximum of about 3.4e38, so it is refused; fabs covers the negative side. On failure out
    // keeps its old value.
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        return false;
    out = static_cast<float>(value);
    return true;
}

bool ToFloat(const zorvanapp::Vector3& value, DataTypes::Vector3& out)
{
    // Stops at the first bad component, so out may be half written: with a NaN in y, x is already
    // replaced. Callers must discard the whole vector on false.
    return ToFloat(value.x(), out.x) && ToFloat(value.y(), out.y) && ToFloat(value.z(), out.z);
}

// The first count values into out[offset...]; false when one is no finite
// float.
bool ValuesInto(const google::protobuf::RepeatedField<double>& values, int count, float* out)
{
    // Takes the smaller of the two sizes, so neither the list nor the target is overrun. With
    // count 6, a list of 4 values writes out[0] to out[3] and leaves the other two at their
    // previous values, while a list of 8 has its last two ignored. An empty list succeeds without
    // writing.
    const int n = std::min(values.size(), count);
    for (int i = 0; i < n; ++i)
        if (!ToFloat(values[i], out[i]))
            return false;
    return true;
}

const grpc::Status STATUS_CANCELLED_VELOCITY_TOO_LOW(grpc::StatusCode::CANCELLED, "velocity must be larger than 0.001");
// The status text above repeats this number, so the two have to be changed together.
constexpr float MinimumVelocity = 0.001f;

} // namespace

grpc::Status AppManager::EnableMotors(grpc::ServerContext* /*context*/, const zorvanapp::EnableMotorsRequest* request,
                                      zorvanapp::EnableMotorsResponse* /*response*/)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    // Locking yields an owning pointer or null in one step. The local copy keeps the link alive
    // until the handler returns, even if its owner lets go of it meanwhile.
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot)
        return NoRobot("EnableMotors", request->app_name());
    std::string refusal;
    // The robot's reason becomes the status message itself. These plain commands have no reply
    // fields for an outcome, so a refusal shows up as CANCELLED, unlike in the motion handlers,
    // which answer OK and report the outcome in the response.
    if (!robot->EnableMotors(request->enable(), refusal))
        return {grpc::StatusCode::CANCELLED, refusal};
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
    std::string refusal;
    if (!robot->ResetErrors(refusal))
        return {grpc::StatusCode::CANCELLED, refusal};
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
    // Either of the two flags takes the whole-robot path, and the individual joint lists in the
    // same request are then not looked at.
    if (request->reference_all() || request->referencing_program()) {
        // Only the program flag: all joints, without the program.
        std::string refusal;
        // The program runs only when both flags are set: all with program passes true, all alone
        // passes false. An empty reason is replaced so that the CANCELLED status still carries a
        // message.
        if (!robot->ReferenceAllJoints(request->reference_all() && request->referencing_program(), refusal))
            return {grpc::StatusCode::CANCELLED, refusal.empty() ? "not referenced" : refusal};
    } else {
        // Each index is tried; one the robot master refused makes the
        // answer a refusal with its reason.
        std::string refused;
        // The catch sits inside the lambda so that an exception ends one index and not the loop.
        // With robot joints 0, 99 and 1, where 99 throws, joint 1 is still attempted.
        const auto reference = [&](bool external, unsigned index) {
            std::string refusal;
            try {
                // ReferenceJoint stands first in the condition on purpose: were refused.empty()
                // tested before it, short-circuiting would skip the remaining joints after the
                // first refusal. As written, later joints are still referenced and only the first
                // reason is kept.
                if (!robot->ReferenceJoint(external, index, refusal) && refused.empty())
                    refused = refusal.empty() ? "not referenced" : refusal;
            } catch (const std::out_of_range&) {
                // An index beyond the group's axes: the next one is tried.
            }
        };
        for (const std::uint32_t index : request->reference_robot_joints())
            reference(false, index);
        for (const std::uint32_t index : request->reference_external_joints())
            reference(true, index);
        // Tested after both loops, so CANCELLED does not mean that nothing happened: joints
        // accepted before or after the refused one have been passed to the robot.
        if (!refused.empty())
            return {grpc::StatusCode::CANCELLED, refused};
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
    // The robot ignores a number beyond its channels and an input outside
    // simulation: such a request is refused whole, before anything is set,
    // rather than answered OK for what does not happen.
    using State = DataTypes::RobotState;
    // The limits are taken from the array sizes of the robot state at compile time, so they follow
    // when a channel array is resized. Valid numbers run from 0 to size minus 1, and since the ids
    // are unsigned no lower check is needed.
    constexpr std::size_t Inputs = std::tuple_size_v<decltype(State::dIns)>;
    constexpr std::size_t Outputs = std::tuple_size_v<decltype(State::dOuts)>;
    constexpr std::size_t Signals = std::tuple_size_v<decltype(State::gSigs)>;
    const auto refused = [](const char* kind, std::uint32_t id) {
        return grpc::Status(grpc::StatusCode::CANCELLED,
                            std::string("invalid ") + kind + " number " + std::to_string(id));
    };
    // All three lists are checked before the first write. Merging these loops with the setting
    // loops below would leave a request half applied when a later number is invalid.
    for (const zorvanapp::DIn& input : request->dins())
        if (input.id() >= Inputs)
            return refused("DIn", input.id());
    for (const zorvanapp::DOut& output : request->douts())
        if (output.id() >= Outputs)
            return refused("DOut", output.id());
    for (const zorvanapp::GSig& signal : request->gsigs())
        if (signal.id() >= Signals)
            return refused("GSig", signal.id());
    // Only requests that carry inputs depend on simulation; one with just outputs or signals
    // passes on the real robot too.
    if (!request->dins().empty() && !robot->GetSystemView().simulation)
        return {grpc::StatusCode::CANCELLED, "inputs can only be set in simulation"};
    // The cast to int cannot overflow, because the ids were bounded by the array sizes above. A
    // state other than HIGH switches the channel off.
    for (const zorvanapp::DIn& input : request->dins())
        robot->SetSimulatedDIn(static_cast<int>(input.id()), input.state() == zorvanapp::HIGH);
    for (const zorvanapp::DOut& output : request->douts())
        robot->SetManualDOut(static_cast<int>(output.id()), output.target_state() == zorvanapp::HIGH);
    for (const zorvanapp::GSig& signal : request->gsigs())
        robot->SetGlobalSignal(static_cast<int>(signal.id()), signal.target_state() == zorvanapp::HIGH);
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
    // The reply carries what SetOverride returns and not the requested number, so the app can tell
    // when the two differ.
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
        return NoRobot("SetTargetVelocity", request->app_name());
    const std::string& app = request->app_name();
    // An absent field and a zero are different things: without the field the axis keeps its
    // velocity, while a sent 0 is passed on as the new target. Fields E1 to E3 map to axis indices
    // 0 to 2.
    if (request->has_velocity_e1() && Finite(request->velocity_e1(), "target velocity E1", app))
        robot->SetExternalVelocity(0, request->velocity_e1());
    if (request->has_velocity_e2() && Finite(request->velocity_e2(), "target velocity E2", app))
        robot->SetExternalVelocity(1, request->velocity_e2());
    if (request->has_velocity_e3() && Finite(request->velocity_e3(), "target velocity E3", app))
        robot->SetExternalVelocity(2, request->velocity_e3());
    // The response has fields for three axes, so a robot with five external axes reports the first
    // three and one with none skips the loop.
    const int axes = std::min(robot->GetExternalAxisCount(), 3);
    for (int i = 0; i < axes; ++i) {
        // An axis outside velocity mode leaves its field unset, which lets the app tell it from an
        // axis whose velocity is 0.
        if (!robot->IsExternalAxisInVelocityMode(i))
            continue;
        // The velocity is read back from the robot instead of echoed from the request, so axes
        // that this request did not mention are reported as well.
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
    // With no app object there is nowhere to record the version, and the request is answered OK
    // without effect.
    if (!app)
        return grpc::Status::OK;
    // The version is stored before it is judged, since the compatibility check works on the stored
    // values. An incompatible app is only warned about in the log: it still gets OK and is not
    // disabled here.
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
        // An unsupported dialog kind is logged but answered OK, so the app cannot tell from the
        // status that nothing was shown.
        return grpc::Status::OK;
    }
    const auto& dialog = request->message_dialog();
    // INFO is the fallback, so a type value this code does not know is still displayed, at the
    // mildest level.
    const DialogType type = dialog.type() == zorvanapp::ShowDialogRequest::WARNING ? DialogType::WARNING
        : dialog.type() == zorvanapp::ShowDialogRequest::ERROR                     ? DialogType::ERROR
                                                                                   : DialogType::INFO;
    // Without a registered callback the message is dropped and the app still gets OK. The call
    // passes the dialog on and reads no result, so OK does not mean that the operator has
    // confirmed it.
    if (m_ShowDialogCallback)
        m_ShowDialogCallback(dialog.message(), dialog.title(), type, request->app_name());
    return grpc::Status::OK;
}

void AppManager::SetMoveToClock(ClockFunction clock, std::function<void(std::chrono::milliseconds)> sleep)
{
    // Both functions serve the start retry in MoveTo and belong together: the loop there ends by
    // the clock alone, so a replaced sleep has to let the replaced clock advance, or a start that
    // keeps being refused would never time out.
    m_MoveToClock = std::move(clock);
    m_MoveToSleep = std::move(sleep);
}

void AppManager::SetDeadlineClock(ClockFunction clock, std::function<void(std::chrono::milliseconds)> pause)
{
    m_DeadlineClock = std::move(clock);
    m_DeadlinePause = std::move(pause);
}

void AppManager::DeadlinePause(std::chrono::milliseconds pause) const
{
    // Without an injected pause the calling thread really sleeps. SetDeadlineClock with an empty
    // pause restores that behaviour.
    if (m_DeadlinePause)
        m_DeadlinePause(pause);
    else
        std::this_thread::sleep_for(pause);
}

grpc::Status AppManager::SetMotionInterpolator(grpc::ServerContext* /*context*/,
                                               const zorvanapp::MotionInterpolatorRequest* request,
                                               zorvanapp::MotionState* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot)
        return NoRobot("SetMotionInterpolator", request->app_name());
    constexpr AppRobotLink::Runner runner = AppRobotLink::Runner::Motion;
    try {
        bool success = true;
        std::string refusal;
        // The parts of the request are applied in a fixed order: load, start position, replay
        // mode, run state. A single request can thus load a program, choose where it begins and
        // start it, and the start comes last so that it finds the other settings in place.
        if (request->has_main_program()) {
            const std::string& name = request->main_program();
            int code = 0;
            // An empty name is the request to unload and counts as success, while an absent field
            // leaves the loaded program untouched.
            if (name.empty())
                robot->UnloadPrograms(runner);
            else
                success = LoadNamed(*robot, runner, name, "motion", code) && code == 0;
        }
        if (request->has_start_at() && success) {
            const auto& at = request->start_at();
            // The fallback is read after the load above, so a request with a new main program and
            // only a command number refers to the program just loaded.
            const std::string program =
                at.has_program() && !at.program().empty() ? at.program() : robot->GetInterpreter(runner).mainProgram;
            // The command arrives unsigned but is passed on as int. A number such as 3000000000
            // exceeds INT_MAX (2147483647 with a 32-bit int) and becomes -1 instead of wrapping to
            // an arbitrary negative value.
            const int command =
                at.command() > static_cast<std::uint32_t>(INT_MAX) ? -1 : static_cast<int>(at.command());
            try {
                // A runtime_error is caught right here and turns into an unsuccessful answer, so
                // the replay mode and a pause or stop in the same request are still carried out.
                // Other exceptions go to the outer catch and cancel the call.
                success = robot->StartAt(runner, program, command);
            } catch (const std::runtime_error& e) {
                Log::instance()->addInternal(LogLevel::ERROR,
                                             "AppManager: Could not start at in motion program '%s' at command %d: %s",
                                             request->main_program().c_str(), command, e.what());
                success = false;
            }
        }
        if (request->has_replay_mode()) {
            const int mode = request->replay_mode();
            // Only REPEAT and STEP are passed through; other values, including ones this code does
            // not know, become mode 0. This happens even after a failed load.
            robot->SetReplayMode(runner, mode == zorvanapp::REPEAT || mode == zorvanapp::STEP ? mode : 0);
        }
        if (request->has_runstate()) {
            // Pause and stop do not depend on success, so a request whose load failed can still
            // halt the robot. They do not change success either: the answer then still reports the
            // failed load. Unknown run states fall to the default and stop the program.
            switch (request->runstate()) {
            case zorvanapp::RUNNING:
                // A failed load or start-at prevents the start.
                if (success)
                    success = robot->StartRunner(runner, refusal);
                break;
            case zorvanapp::PAUSED: robot->PauseRunner(runner); break;
            default: robot->StopRunner(runner); break;
            }
        }
        Answer(*robot, *response, success, refusal);
    } catch (const std::exception& e) {
        // Answer may have filled part of the response before the exception, so it is emptied. Only
        // the reply is undone: commands the robot has already accepted stay in effect.
        response->Clear();
        return Failed("SetMotionInterpolator", request->app_name(), e);
    }
    return grpc::Status::OK;
}

grpc::Status AppManager::SetLogicInterpolator(grpc::ServerContext* /*context*/,
                                              const zorvanapp::LogicInterpolatorRequest* request,
                                              zorvanapp::MotionState* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot)
        return NoRobot("SetLogicInterpolator", request->app_name());
    constexpr AppRobotLink::Runner runner = AppRobotLink::Runner::Logic;
    try {
        // Without a program name nothing changes and the answer says so.
        bool success = request->has_main_program();
        std::string refusal;
        if (success) {
            const std::string& name = request->main_program();
            int code = 0;
            if (name.empty())
                robot->UnloadPrograms(runner);
            else
                success = LoadNamed(*robot, runner, name, "logic", code) && robot->StartRunner(runner, refusal);
        }
        Answer(*robot, *response, success, refusal);
    } catch (const std::exception& e) {
        response->Clear();
        return Failed("SetLogicInterpolator", request->app_name(), e);
    }
    return grpc::Status::OK;
}

grpc::Status AppManager::SetPositionInterface(grpc::ServerContext* /*context*/,
                                              const zorvanapp::PositionInterfaceRequest* request,
                                              zorvanapp::MotionState* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot)
        return NoRobot("SetPositionInterface", request->app_name());
    try {
        bool success = true;
        if (request->is_enabled()) {
            // A server that could not listen (its port taken) is no start
            // done, and without it no client can stream: switching it into
            // use would only stop a running program.
            success = robot->GetPositionInterface().started || robot->StartPositionInterface();
            // The view is fetched anew, since the start in the line above may have changed it.
            // UsePositionInterface is called only on a real change, so repeating the same request
            // does not trigger the switch again.
            if (success && robot->GetPositionInterface().inUse != request->is_in_use())
                robot->UsePositionInterface(request->is_in_use());
        } else {
            // When disabling, the in-use flag of the request is not looked at.
            robot->StopPositionInterface();
        }
        Answer(*robot, *response, success);
    } catch (const std::exception& e) {
        response->Clear();
        return Failed("SetPositionInterface", request->app_name(), e);
    }
    return grpc::Status::OK;
}

grpc::Status AppManager::MoveTo(grpc::ServerContext* /*context*/, const zorvanapp::MoveToRequest* request,
                                zorvanapp::MotionState* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::string& app = request->app_name();
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot)
        return NoRobot("MoveTo", app);
    constexpr AppRobotLink::Runner runner = AppRobotLink::Runner::MoveTo;
    using Kind = MoveToTarget::Kind;
    using Request = zorvanapp::MoveToRequest;
    try {
        MoveToTarget target;
        // Every value as a finite float, or nothing moves.
        bool finite = true;
        bool move = true;
        switch (request->type_case()) {
        case Request::kJoint:
        case Request::kJointRelative: {
            const bool absolute = request->type_case() == Request::kJoint;
            const Request::MoveToJoint& joint = absolute ? request->joint() : request->joint_relative();
            // Checked before the robot is touched, so a zero or negative velocity cancels the call
            // and leaves a current move alone. A NaN is not caught here, as its comparison is
            // false; the isfinite test further down stops it.
            if (joint.velocity() < MinimumVelocity)
                return STATUS_CANCELLED_VELOCITY_TOO_LOW;
            target.kind = absolute ? Kind::Joint : Kind::JointRelative;
            // Robot axes fill joints[0] to joints[5] and external axes joints[6] to joints[8]. The
            // fixed offset 6 keeps the external axes in place even when fewer than six robot
            // values are sent.
            finite = ValuesInto(joint.robot_joints(), 6, target.joints.data()) &&
                ValuesInto(joint.external_joints(), 3, target.joints.data() + 6);
            target.velocity = joint.velocity();
            target.acceleration = joint.acceleration();
            break;
        }
        case Request::kCart:
        case Request::kCartRelativeBase:
        case Request::kCartRelativeTool: {
            const auto type = request->type_case();
            const Request::MoveToCart& cart = type == Request::kCart ? request->cart()
                : type == Request::kCartRelativeBase                 ? request->cart_relative_base()
                                                                     : request->cart_relative_tool();
            if (cart.velocity() < MinimumVelocity)
                return STATUS_CANCELLED_VELOCITY_TOO_LOW;
            target.kind = type == Request::kCart     ? Kind::Cart
                : type == Request::kCartRelativeBase ? Kind::CartRelativeBase
                                                     : Kind::CartRelativeTool;
            // A failed conversion leaves target partly filled. That does no harm because finite
            // then steers the request past robot->MoveTo, and target is local to this call.
            finite = ToFloat(cart.position(), target.position) && ToFloat(cart.orientation(), target.orientation) &&
                ValuesInto(cart.external_joints(), 3, target.external.data());
            // A missing and an empty frame name are treated alike: the target keeps its default
            // frame.
            if (cart.has_frame() && !cart.frame().empty())
                target.frame = cart.frame();
            target.velocity = cart.velocity();
            target.acceleration = cart.acceleration();
            break;
        }
        // A request with no movement chosen is the way to stop: it ends the MoveTo runner and is
        // answered as successful.
        default: move = false; break;
        }

        bool success = true;
        std::string refusal;
        if (!move) {
            robot->StopRunner(runner);
        } else if (!finite || !std::isfinite(target.velocity) || !std::isfinite(target.acceleration)) {
            Log::instance()
                ->addInternal(LogLevel::WARN,
                              "AppManager: MoveTo request from app '%s' holds a value that is no number; not moved",
                              app.c_str());
            // The call itself still returns OK; the app has to look at the success flag in the
            // response. The runner is neither stopped nor reloaded, so a move already under way is
            // not affected by this request.
            success = false;
        } else {
            robot->MoveTo(target);
            // MoveTo returns nothing, so this is how a failed setup is noticed. The exception is
            // caught at the end of this same handler and becomes a CANCELLED status with this text
            // as details.
            if (!robot->IsProgramLoaded(runner))
                throw std::logic_error("no MoveTo program loaded");
            // A stop still in progress refuses the start for a while.
            const SteadyTime first = ClockNow(m_MoveToClock);
            // The first attempt is made without waiting, and the loop runs only after a refusal.
            // The time is checked before the pause, so one last attempt can fall slightly after
            // the window. The calling thread is blocked meanwhile, and if the start never
            // succeeds, refusal comes from the attempts made here.
            success = robot->StartRunner(runner, refusal);
            while (!success && ClockNow(m_MoveToClock) - first < MoveToStartRetry) {
                if (m_MoveToSleep)
                    m_MoveToSleep(MoveToStartPause);
                else
                    std::this_thread::sleep_for(MoveToStartPause);
                success = robot->StartRunner(runner, refusal);
            }
        }
        Answer(*robot, *response, success, refusal);
    } catch (const std::exception& e) {
        response->Clear();
        return Failed("MoveTo", app, e);
    }
    return grpc::Status::OK;
}

} // namespace Zorvan::Apps
