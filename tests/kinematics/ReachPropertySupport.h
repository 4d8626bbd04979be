#pragma once
// Seeded random property tests of the rule every inverse kinematics keeps:
// SetPosition either commits joints whose forward pose reaches the target
// it accepted, or refuses and leaves joints and pose as they were; a pose
// that joints inside the limits reach is never refused and gives those
// joints back, without allocating.
//
// Joints are drawn over the whole user ranges, a share of them exactly at a
// limit and a share near values the case names (singular positions, branch
// ends); a case names the zones where its kinematic refuses on purpose (the
// singularities, the reach margin), which the round trips leave out. Every
// failure prints its input, so that it can become a fixed case.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematic.h"

#include "KinematicFileTest.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ZorvanTest {

constexpr double kPropertyJointTolerance = 1e-3; // mm or degrees
constexpr double kPropertyPositionToleranceMm = 1e-3;
constexpr double kPropertyOrientationToleranceDeg = 1e-3;

// How the joints of a case are drawn: per robot joint, with probability
// atLimit exactly its lower or upper user limit, with probability nearShare
// one of the near values (user format) with up to nearJitter added, else
// uniformly within the limits.
struct JointSampling {
    double atLimit = 0.1;
    double nearShare = 0.1;
    double nearJitter = 0.5;
    std::map<int, std::vector<float>> near;
};

// Why the kinematic refuses the pose of the committed joints on purpose (centre,
// reach, wrist), or nullptr.
using RefusalZone = std::function<const char*(Zorvan::Kinematic::RobotKinematic&)>;

inline Zorvan::Kinematic::JointArray SampleJoints(const Zorvan::Kinematic::RobotKinematic& k, std::mt19937& random,
                                                  const JointSampling& sampling,
                                                  const Zorvan::Kinematic::JointArray& base = {})
{
    Zorvan::Kinematic::JointLimits limits{};
    k.GetMinMaxValues(limits);
    Zorvan::Kinematic::JointArray joints = base;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int j = 0; j < k.m_NumRobotJoints && j < 6; ++j) {
        const float low = limits[j][0], high = limits[j][1];
        const double u = unit(random);
        const auto near = sampling.near.find(j);
        if (u < sampling.atLimit) {
            joints[j] = unit(random) < 0.5 ? low : high;
        } else if (u < sampling.atLimit + sampling.nearShare && near != sampling.near.end() && !near->second.empty()) {
            const std::vector<float>& values = near->second;
            const float centre = values[static_cast<std::size_t>(unit(random) * values.size()) % values.size()];
            const float value = centre +
                static_cast<float>(std::uniform_real_distribution<double>(-1.0, 1.0)(random) * sampling.nearJitter);
            joints[j] = std::fmin(high, std::fmax(low, value));
        } else {
            joints[j] = std::uniform_real_distribution<float>(low, high)(random);
        }
    }
    return joints;
}

// Position (mm) and orientation (degrees) by which b misses a.
inline void PoseMiss(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b, double& positionMm,
                     double& orientationDeg)
{
    double position = 0.0, distance = 0.0;
    for (int r = 0; r < 3; ++r) {
        position += std::pow(static_cast<double>(a(r, 3)) - b(r, 3), 2);
        for (int c = 0; c < 3; ++c)
            distance += std::pow(static_cast<double>(a(r, c)) - b(r, c), 2);
    }
    positionMm = std::sqrt(position);
    orientationDeg =
        2.0 * std::asin(std::fmin(1.0, std::sqrt(distance) / (2.0 * std::sqrt(2.0)))) * 180.0 / 3.14159265358979323846;
}

inline std::string PoseText(const DataTypes::Matrix44& m)
{
    std::ostringstream out;
    out.precision(9);
    out << "[";
    for (int r = 0; r < 3; ++r) {
        out << (r ? "; " : "");
        for (int c = 0; c < 4; ++c)
            out << (c ? ", " : "") << m(r, c);
    }
    out << "]";
    return out.str();
}

// The forward pose (SetJoints without checks on a clone) of user joints.
inline DataTypes::Matrix44 ForwardOf(const Zorvan::Kinematic::RobotKinematic& k,
                                     const Zorvan::Kinematic::JointArray& joints)
{
    const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> copy = k.clone();
    copy->SetJoints(joints, false);
    return copy->m_Tcp;
}

// Tallies of a property run.
struct PropertyTally {
    int tested = 0;
    int failures = 0;
    std::map<std::string, int> skipped;
    std::map<int, int> refusals; // code -> count
};

// One round trip from user joints: their pose must be solved, give the
// joints back, and leave the forward pose of the solution as the stored
// pose. Returns false (with a failure naming the input) when not.
inline bool RoundTripHolds(Zorvan::Kinematic::RobotKinematic& k, const Zorvan::Kinematic::JointArray& joints,
                           const RefusalZone& zone, const std::string& label, PropertyTally& tally)
{
    const std::string input = label + ": joints " + JointsText(joints);
    try {
        k.SetJoints(joints, false);
    } catch (const Zorvan::Kinematic::KinematicException& e) {
        ++tally.skipped["no forward pose"];
        return true;
    }
    if (const char* reason = zone ? zone(k) : nullptr) {
        ++tally.skipped[reason];
        return true;
    }
    ++tally.tested;
    const DataTypes::Matrix44 pose = k.m_Tcp;
    std::size_t allocations = 0;
    try {
        AllocationCounter counter;
        k.SetPosition(pose, joints);
        allocations = counter.Count();
    } catch (const Zorvan::Kinematic::KinematicException& e) {
        ADD_FAILURE() << input << " pose " << PoseText(pose) << ": refused with code " << e.GetErrorCode() << " ("
                      << e.what() << ")";
        return false;
    } catch (const std::exception& e) {
        ADD_FAILURE() << input << " pose " << PoseText(pose) << ": refused: " << e.what();
        return false;
    }
    // A solve on the control cycle allocates nothing.
    bool ok = true;
    if (allocations != 0) {
        ADD_FAILURE() << input << ": SetPosition allocated " << allocations << " times";
        ok = false;
    }
    Zorvan::Kinematic::JointArray back{};
    k.GetJoints(back);
    for (int j = 0; j < k.m_NumRobotJoints && j < 6; ++j)
        if (!(std::fabs(back[j] - joints[j]) <= kPropertyJointTolerance)) {
            ADD_FAILURE() << input << ": came back as " << JointsText(back);
            ok = false;
            break;
        }
    double position = 0.0, orientation = 0.0;
    PoseMiss(ForwardOf(k, back), pose, position, orientation);
    if (!(position <= kPropertyPositionToleranceMm && orientation <= kPropertyOrientationToleranceDeg)) {
        ADD_FAILURE() << input << ": the forward pose of the solution misses by " << position << " mm, " << orientation
                      << " deg";
        ok = false;
    }
    PoseMiss(k.m_Tcp, pose, position, orientation);
    if (!(position <= kPropertyPositionToleranceMm && orientation <= kPropertyOrientationToleranceDeg)) {
        ADD_FAILURE() << input << ": stored pose " << PoseText(k.m_Tcp) << " instead of " << PoseText(pose);
        ok = false;
    }
    return ok;
}

// What a kinematic accepts of a Cartesian target: the pose the forward pose
// of its solution must reach, and whether its orientation counts.
struct Accepted {
    DataTypes::Matrix44 pose;
    bool orientation = true;
    // A second pose it may reach instead (an arm behind its base reaches
    // the limited flange turned by half a turn about the approach axis).
    bool hasAlternative = false;
    DataTypes::Matrix44 alternative{};
    // pose is a flange pose whose position counts (machines that keep an
    // orientation of their own reach the flange position of the target).
    bool flangePosition = false;
    // How near (a numeric solver stops within tolerances of its own).
    double toleranceMm = kPropertyPositionToleranceMm;
    double toleranceDeg = kPropertyOrientationToleranceDeg;
};
using AcceptedTarget = std::function<Accepted(Zorvan::Kinematic::RobotKinematic&, const DataTypes::Matrix44& target)>;

// One Cartesian target from the committed start joints: either a refusal
// that leaves joints and pose exactly as they were, or joints whose forward
// pose reaches what accepted says. False (with the input) when neither.
inline bool TargetHolds(Zorvan::Kinematic::RobotKinematic& k, const Zorvan::Kinematic::JointArray& start,
                        const DataTypes::Matrix44& target, const AcceptedTarget& accepted, const std::string& label,
                        PropertyTally& tally)
{
    const std::string input = label + ": from joints " + JointsText(start) + " to target " + PoseText(target);
    try {
        k.SetJoints(start, false);
    } catch (const Zorvan::Kinematic::KinematicException&) {
        ++tally.skipped["no forward pose of the start"];
        return true;
    }
    ++tally.tested;
    const Zorvan::Kinematic::JointArray joints = k.m_Joints;
    const DataTypes::Matrix44 pose = k.m_Tcp;
    const Accepted expected = accepted(k, target);
    try {
        k.SetPosition(target, start);
    } catch (const std::exception& e) {
        const auto* kinematic = dynamic_cast<const Zorvan::Kinematic::KinematicException*>(&e);
        ++tally.refusals[kinematic ? kinematic->GetErrorCode() : -1000];
        if (k.m_Joints != joints || !(k.m_Tcp == pose)) {
            ADD_FAILURE() << input << ": refused (" << e.what() << ") but changed joints to " << JointsText(k.m_Joints)
                          << " or the pose to " << PoseText(k.m_Tcp);
            return false;
        }
        return true;
    }
    ++tally.refusals[0];
    Zorvan::Kinematic::JointArray solved{};
    k.GetJoints(solved);
    DataTypes::Matrix44 reached = ForwardOf(k, solved);
    if (expected.flangePosition)
        reached = k.m_Tool->m_ToolMatrixInverse * reached; // Matrix44: a * b is b·a, the flange
    const auto misses = [&](const DataTypes::Matrix44& pose, double& position, double& orientation) {
        PoseMiss(reached, pose, position, orientation);
        if (!expected.orientation || expected.flangePosition)
            orientation = 0.0;
        return !(position <= expected.toleranceMm && orientation <= expected.toleranceDeg);
    };
    double position = 0.0, orientation = 0.0, position2 = 0.0, orientation2 = 0.0;
    if (misses(expected.pose, position, orientation) &&
        (!expected.hasAlternative || misses(expected.alternative, position2, orientation2))) {
        ADD_FAILURE() << input << ": committed joints " << JointsText(solved) << " whose forward pose misses by "
                      << position << " mm, " << orientation << " deg";
        return false;
    }
    return true;
}

// A target near the pose of joints: turned about a random axis by up to
// turnDeg and moved by up to shiftMm in each direction.
inline DataTypes::Matrix44 DisturbedPose(const DataTypes::Matrix44& pose, std::mt19937& random, double shiftMm,
                                         double turnDeg)
{
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    DataTypes::Matrix44 target = pose;
    const DataTypes::Vector3 axis{static_cast<float>(unit(random)), static_cast<float>(unit(random)),
                                  static_cast<float>(unit(random))};
    if (axis.Normalized())
        target.RotateAxisAngle(axis, static_cast<float>(turnDeg * unit(random)));
    target.SetTranslation(pose(0, 3) + static_cast<float>(shiftMm * unit(random)),
                          pose(1, 3) + static_cast<float>(shiftMm * unit(random)),
                          pose(2, 3) + static_cast<float>(shiftMm * unit(random)));
    return target;
}

inline std::string TallyText(const PropertyTally& tally)
{
    std::ostringstream out;
    out << tally.tested << " tested";
    for (const auto& [reason, count] : tally.skipped)
        out << ", " << count << " skipped (" << reason << ")";
    for (const auto& [code, count] : tally.refusals)
        out << ", " << count << (code == 0 ? " solved" : " refused with " + std::to_string(code));
    return out.str();
}

} // namespace ZorvanTest
