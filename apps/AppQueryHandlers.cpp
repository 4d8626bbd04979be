// The app interface's queries: the TCP, the robot state and forward and
// inverse kinematics, each solved on the caller's own copy of the robot's
// kinematic so that the control cycle is never touched.

#include "apps/AppConversions.h"
#include "apps/AppManager.h"

#include "config/StateSingleton.h"
#include "core/DeviceIdentity.h"
#include "core/Log.h"
#include "core/SystemSupport.h"
#include "core/Version.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematic.h"
#include "project/ProjectManager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <thread>

namespace Zorvan::Apps {

using Logging::LogLevel;

namespace {

// Nine joint values, zero-filled; false when one is not a finite number
// (NaN passes every limit check, its comparisons being false).
bool JointsFrom(const google::protobuf::RepeatedField<double>& values, Kinematic::JointArray& joints)
{
    // Filling first means joints the request leaves out stay at zero: six values sent give slots 0
    // to 5 from the request and 0 in slots 6 to 8. Values past the end of the array are ignored.
    joints.fill(0.0f);
    const int count = std::min(values.size(), static_cast<int>(joints.size()));
    for (int i = 0; i < count; ++i) {
        // Both widths are tested because a finite double can be too large for a float: 1e300
        // passes the first test but becomes infinity once narrowed. On false the slots before the
        // bad value are already written, so the caller must not use the array.
        if (!std::isfinite(values[i]) || !std::isfinite(static_cast<float>(values[i])))
            return false;
        joints[static_cast<std::size_t>(i)] = static_cast<float>(values[i]);
    }
    return true;
}

// Position and orientation need the same guard as the joints, since a single NaN or infinite
// component would otherwise be carried into the inverse solution.
bool Finite(const DataTypes::Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

} // namespace

// WSL is reported as ordinary Linux, so an app cannot tell the two apart. The parameter is a plain
// int, and a value without a case of its own becomes Other instead of reaching the app as an
// undefined enum value.
zorvanapp::SystemInfo::SystemType SystemInfoType(int type)
{
    using Hardware::SystemSupport::SystemType;
    switch (type) {
    case SystemType::LinuxGeneric:
    case SystemType::WSL: return zorvanapp::SystemInfo::Linux_x86;
    case SystemType::Raspberry: return zorvanapp::SystemInfo::Raspberry;
    case SystemType::Windows: return zorvanapp::SystemInfo::Windows;
    default: return zorvanapp::SystemInfo::Other;
    }
}

// Gathers the reply from the project manager first and the robot link second. Both are held
// through weak pointers and locked here, which keeps them alive until the reply is complete even
// if their owner lets go meanwhile. Since fields are filled in as the method goes, each later
// failure has to wipe the response before it returns.
grpc::Status AppManager::GetSystemInfo(grpc::ServerContext* /*context*/, const zorvanapp::SystemInfoRequest* request,
                                       zorvanapp::SystemInfo* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    // Points into the request's own string, so it stays valid for the log calls below as long as
    // the request does.
    const char* app = request->app_name().c_str();
    response->set_version_major(15);
    response->set_version_minor(0);
    response->set_version_patch(2);
    response->set_version(Version::GetVersionMajorMinorPatch());
    response->set_system_type(SystemInfoType(Hardware::SystemSupport::GetSystemType()));
    const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock();
    if (!project) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "AppManager: No ProjectManager in GetSystemInfo request from app '%s'", app);
        // The version and system type are already set at this point; clearing them keeps a
        // cancelled call from carrying half an answer.
        response->Clear();
        return {grpc::StatusCode::CANCELLED, "project manager not available"};
    }
    // A local copy of the settings, so title and author are taken from the same set.
    const ProjectManager::Settings settings = project->GetSettings();
    response->set_project_file(project->GetProjectFileName());
    response->set_project_title(settings.m_InfoRobotName);
    response->set_project_author(settings.m_ConfigAuthor);
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "AppManager: No RobotMaster in GetSystemInfo request from app '%s'", app);
        response->Clear();
        return STATUS_CANCELLED_NO_ROBOT_MASTER;
    }
    const RobotSystemView view = robot->GetSystemView();
    // Nanoseconds to milliseconds in two steps: the integer division drops everything below a
    // microsecond, the second keeps three decimals. For example 1234567 ns becomes 1234 and then
    // 1.234 ms.
    const auto ms = [](std::int64_t ns) { return static_cast<float>(static_cast<double>(ns / 1000) / 1000.0); };
    response->set_robot_type(view.robotType);
    // Only the setting 2 is reported as 48 V; every other value, including an unset one, reads as
    // 24 V.
    response->set_voltage(view.velocitySetting == 2 ? zorvanapp::SystemInfo::Voltage48V
                                                    : zorvanapp::SystemInfo::Voltage24V);
    response->set_is_simulation(view.simulation);
    response->set_cycle_time_target(static_cast<float>(view.cycleTimeMs));
    response->set_cycle_time_avg(ms(view.cycleAverageNs));
    response->set_cycle_time_max(ms(view.cycleMaxNs));
    response->set_cycle_time_min(ms(view.cycleMinNs));
    response->set_workload(view.workload);
    response->set_device_id(DeviceIdentity::Instance()->GetDeviceID());
    response->set_robot_axis_count(view.robotAxes);
    response->set_external_axis_count(view.externalAxes);
    response->set_tool_axis_count(view.toolAxes);
    response->set_platform_axis_count(view.platformAxes);
    response->set_digital_io_module_count(view.digitalIOModules);
    return grpc::Status::OK;
}

// Unlike GetSystemInfo, nothing is written to the response before the robot link is known to
// exist, so the failure path has nothing to clear. The conversion is handed the link itself and
// reads what it needs from it.
grpc::Status AppManager::GetMotionState(grpc::ServerContext* /*context*/,
                                        const zorvanapp::GetMotionStateRequest* request,
                                        zorvanapp::MotionState* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "AppManager: No RobotMaster in GetMotionState request from app '%s'",
                                     request->app_name().c_str());
        return STATUS_CANCELLED_NO_ROBOT_MASTER;
    }
    convert_to_grpc_type(*robot, *response);
    return grpc::Status::OK;
}

// The state comes through the update callback and not through the robot link, which is why no link
// is locked here. The callback fills a local RobotState, of which only the TCP matrix is sent.
grpc::Status AppManager::GetTCP(grpc::ServerContext* /*context*/, const zorvanapp::GetTCPRequest* request,
                                zorvanapp::Matrix44* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    DataTypes::RobotState state;
    if (m_UpdateRobotStateCallback)
        m_UpdateRobotStateCallback(state);
    Utils::convert_to_grpc_type(state.tcp, *response);
    return grpc::Status::OK;
}

grpc::Status AppManager::GetRobotState(grpc::ServerContext* /*context*/, const zorvanapp::RobotStateRequest* request,
                                       zorvanapp::RobotState* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    DataTypes::RobotState state;
    if (m_UpdateRobotStateCallback)
        m_UpdateRobotStateCallback(state);
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    // The link is needed on top of the state because the conversion also takes the hardware
    // protocol.
    if (robot)
        Utils::convert_to_grpc_type(state, *response, robot->GetHardwareProtocol());
    return grpc::Status::OK;
}

// Forward kinematics. The gRPC status only tells whether the request could be handled at all: a
// disabled app or a missing robot is cancelled, while a bad joint value, a limit violation or a
// solver error comes back with status OK and the reason in kinematicstate. An app therefore has to
// check kinematicstate before it uses the position.
grpc::Status AppManager::TranslateJointToCart(grpc::ServerContext* /*context*/,
                                              const zorvanapp::JointToCartRequest* request,
                                              zorvanapp::JointToCartResponse* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "AppManager: Joint-To-Cart conversion requested but RobotMaster is invalid");
        return STATUS_CANCELLED_NO_ROBOT_MASTER;
    }
    try {
        Kinematic::JointArray joints{};
        // Tested before the kinematic is cloned, so an unusable request costs no copy and never
        // reaches the limit checks.
        if (!JointsFrom(request->joints(), joints)) {
            response->set_kinematicstate(zorvanapp::KINEMATIC_ERROR_JOINT_NAN);
            return grpc::Status::OK;
        }
        const std::unique_ptr<Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
        // Thrown to reach the general handler below, which logs it and answers with ErrGeneral,
        // the same way as other unexpected failures.
        if (!kinematic)
            throw std::runtime_error("no kinematic");
        // With the joint checks: a joint beyond its limit is answered with
        // the limit's code, not with a pose the robot cannot take.
        kinematic->SetJoints(joints, true);
        DataTypes::RobotState state;
        kinematic->GetPosition(state);
        Utils::convert_to_grpc_type(state.tcp, *response->mutable_position());
        response->set_kinematicstate(zorvanapp::KINEMATIC_NORMAL);
    } catch (const Kinematic::KinematicException& e) {
        // Caught ahead of the general handler so that the specific error code reaches the app. The
        // position is cleared because mutable_position() creates the field before the conversion
        // has finished; without this an error could be sent together with a pose.
        response->clear_position();
        response->set_kinematicstate(Utils::convert_kinematic_state(static_cast<int>(e.GetErrorCode())));
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Joint-To-Cart conversion failed with exception: %s",
                                     e.what());
        response->clear_position();
        response->set_kinematicstate(zorvanapp::KINEMATIC_ERROR_ErrGeneral);
    }
    return grpc::Status::OK;
}

// Inverse kinematics, with the same split between gRPC status and kinematicstate as
// TranslateJointToCart. The request's joints do two jobs: they seed the solver, and from slot 6 on
// they are carried over into the result.
grpc::Status AppManager::TranslateCartToJoint(grpc::ServerContext* /*context*/,
                                              const zorvanapp::CartToJointRequest* request,
                                              zorvanapp::CartToJointResponse* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "AppManager: Cart-to-Joint conversion requested but RobotMaster is invalid");
        return STATUS_CANCELLED_NO_ROBOT_MASTER;
    }
    try {
        Kinematic::JointArray start{};
        const DataTypes::Vector3 position = Utils::convert_from_grpc_type(request->position());
        const DataTypes::Vector3 orientation = Utils::convert_from_grpc_type(request->orientation());
        // One non-finite number in the joints, the position or the orientation is enough to refuse
        // the request. All three share the code JOINT_NAN, so that code does not prove that a
        // joint was at fault.
        if (!JointsFrom(request->joints(), start) || !Finite(position) || !Finite(orientation)) {
            response->set_kinematicstate(zorvanapp::KINEMATIC_ERROR_JOINT_NAN);
            return grpc::Status::OK;
        }
        const std::unique_ptr<Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
        if (!kinematic)
            throw std::runtime_error("no kinematic");
        // The request's joints are the start of the inverse solution.
        kinematic->SetJoints(start, false);
        Kinematic::JointArray result{};
        // Slots 6 to 8 are preset from the request before the solver gets the array. With joints
        // sent as 10, 20, 30, 40, 50, 60, 700, 0, 0 the result enters the solver as six zeros
        // followed by 700, 0, 0.
        std::copy(start.begin() + 6, start.end(), result.begin() + 6);
        kinematic->TranslateCartBaseToJoints(position, orientation, result);
        for (const float value : result)
            response->add_joints(value);
        response->set_kinematicstate(zorvanapp::KINEMATIC_NORMAL);
    } catch (const Kinematic::KinematicException& e) {
        // Joints are appended one by one, so the list is emptied to make sure that an error never
        // arrives with some of them.
        response->clear_joints();
        response->set_kinematicstate(Utils::convert_kinematic_state(static_cast<int>(e.GetErrorCode())));
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Cart-to-Joint conversion failed with exception: %s",
                                     e.what());
        response->clear_joints();
        response->set_kinematicstate(zorvanapp::KINEMATIC_ERROR_ErrGeneral);
    }
    return grpc::Status::OK;
}

// The order matters: wait for queued counter writes, then reset if asked, then read. Resetting
// before the wait would let an older queued write land on top of the fresh zeros.
grpc::Status AppManager::GetStatistics(grpc::ServerContext* /*context*/, const zorvanapp::StatisticsRequest* request,
                                       zorvanapp::StatisticsResponse* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    // Queued counter writes first; a cycle that no longer applies them must
    // not hold the answer for ever.
    static constexpr std::array<std::string_view, 2> Counters{"#parts-good", "#parts-bad"};
    // Fixed once before the loop, so the total wait is bounded however often the counters become
    // pending again. When nothing is pending the loop is skipped and the answer is not delayed.
    const SteadyTime deadline = ClockNow(m_DeadlineClock) + PendingReadWait;
    while (m_PendingVariables.IsPending(Counters)) {
        if (ClockNow(m_DeadlineClock) >= deadline) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: Parts counter writes of app '%s' still pending; statistics "
                                         "answered from the stored counters",
                                         request->app_name().c_str());
            break;
        }
        DeadlinePause(std::chrono::milliseconds(5));
    }
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "AppManager: Statistics info requested but RobotMaster is invalid");
        return STATUS_CANCELLED_NO_ROBOT_MASTER;
    }
    // A request may reset and read in one call; the reset is issued before the counters are read
    // further down.
    if (request->reset_parts_counter()) {
        Log::instance()->addInternal(LogLevel::INFO, "AppManager: Resetting parts counters");
        robot->ResetPartsCounters();
    }
    const StateSingleton& state = StateSingleton::Instance();
    const auto counter = [&](int index) {
        // Negative values are raised to 0 before the cast, since an unsigned conversion would turn
        // -1 into 4294967295.
        return static_cast<std::uint32_t>(std::max(state.GetSystemVar(static_cast<SystemVar>(index)), 0));
    };
    response->set_uptime_complete(counter(0));
    response->set_uptime_last(counter(1));
    response->set_uptime_enabled(counter(2));
    response->set_uptime_motion(counter(3));
    response->set_program_starts_total(counter(4));
    response->set_program_starts_last(counter(5));
    // Both ranges are inclusive: 10 to 15 gives six robot axis entries and 16 to 18 three external
    // ones. They are sent for every robot, whatever number of axes it has, so an entry's position
    // in the list is its axis.
    for (int i = 10; i <= 15; ++i)
        response->add_robot_axis_direction_changes(counter(i));
    for (int i = 16; i <= 18; ++i)
        response->add_external_axis_direction_changes(counter(i));
    // Cut to whole milliseconds and sent as seconds: 1234567890 ns becomes 1234 ms and then 1.234.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(robot->GetLastProgramDuration()).count();
    response->set_program_duration_last(static_cast<float>(static_cast<double>(ms) / 1000.0));
    response->set_parts_good(static_cast<float>(state.GetPartsGood()));
    response->set_parts_bad(static_cast<float>(state.GetPartsBad()));
    return grpc::Status::OK;
}

} // namespace Zorvan::Apps
