// The app interface's queries: the TCP, the robot state and forward and
// inverse kinematics, each solved on the caller's own copy of the robot's
// kinematic so that the control cycle is never touched.

#include "apps/AppConversions.h"
#include "apps/AppManager.h"

#include "core/Log.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <cmath>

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

} // namespace Zorvan::Apps
