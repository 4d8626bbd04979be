// The app interface's queries: the TCP, the robot state and forward and
// inverse kinematics, each solved on the caller's own copy of the robot's
// kinematic so that the control cycle is never touched.

#include "apps/AppConversions.h"
#include "apps/AppManager.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematic.h"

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
    joints.fill(0.0f);
    const int count = std::min(values.size(), static_cast<int>(joints.size()));
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(values[i]) || !std::isfinite(static_cast<float>(values[i])))
            return false;
        joints[static_cast<std::size_t>(i)] = static_cast<float>(values[i]);
    }
    return true;
}

bool Finite(const DataTypes::Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

} // namespace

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
    if (robot)
        Utils::convert_to_grpc_type(state, *response, robot->GetHardwareProtocol());
    return grpc::Status::OK;
}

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
        if (!JointsFrom(request->joints(), joints)) {
            response->set_kinematicstate(zorvanapp::KINEMATIC_ERROR_JOINT_NAN);
            return grpc::Status::OK;
        }
        const std::unique_ptr<Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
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
        std::copy(start.begin() + 6, start.end(), result.begin() + 6);
        kinematic->TranslateCartBaseToJoints(position, orientation, result);
        for (const float value : result)
            response->add_joints(value);
        response->set_kinematicstate(zorvanapp::KINEMATIC_NORMAL);
    } catch (const Kinematic::KinematicException& e) {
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

grpc::Status AppManager::GetStatistics(grpc::ServerContext* /*context*/, const zorvanapp::StatisticsRequest* request,
                                       zorvanapp::StatisticsResponse* response)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    // Queued counter writes first; a cycle that no longer applies them must
    // not hold the answer for ever.
    static constexpr std::array<std::string_view, 2> Counters{"#parts-good", "#parts-bad"};
    const auto deadline = std::chrono::steady_clock::now() + PendingReadWait;
    while (m_PendingVariables.IsPending(Counters)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "AppManager: Parts counter writes of app '%s' still pending; statistics "
                                         "answered from the stored counters",
                                         request->app_name().c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
    if (!robot) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "AppManager: Statistics info requested but RobotMaster is invalid");
        return STATUS_CANCELLED_NO_ROBOT_MASTER;
    }
    if (request->reset_parts_counter()) {
        Log::instance()->addInternal(LogLevel::INFO, "AppManager: Resetting parts counters");
        robot->ResetPartsCounters();
    }
    const StateSingleton& state = StateSingleton::Instance();
    const auto counter = [&](int index) {
        return static_cast<std::uint32_t>(std::max(state.GetSystemVar(static_cast<SystemVar>(index)), 0));
    };
    response->set_uptime_complete(counter(0));
    response->set_uptime_last(counter(1));
    response->set_uptime_enabled(counter(2));
    response->set_uptime_motion(counter(3));
    response->set_program_starts_total(counter(4));
    response->set_program_starts_last(counter(5));
    for (int i = 10; i <= 15; ++i)
        response->add_robot_axis_direction_changes(counter(i));
    for (int i = 16; i <= 18; ++i)
        response->add_external_axis_direction_changes(counter(i));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(robot->GetLastProgramDuration()).count();
    response->set_program_duration_last(static_cast<float>(static_cast<double>(ms) / 1000.0));
    response->set_parts_good(static_cast<float>(state.GetPartsGood()));
    response->set_parts_bad(static_cast<float>(state.GetPartsBad()));
    return grpc::Status::OK;
}

} // namespace Zorvan::Apps
