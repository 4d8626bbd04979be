/*
 * Turns jog and mission commands into smoothed platform velocities and keeps the joint targets and
 * poses that the drives update. Each cycle a command is scaled and stored, then UpdatePlatform
 * picks one, passes it through the three averages and hands the result to the drive's
 * MovePlatform, which can call back into AddToJoints and IntegrateOdometry. Measured wheel
 * positions take a separate path through SubtractReconstructed. Each pose exists twice, and the
 * double copy is the master: the float pose is overwritten from it at every step, so a change must
 * reach both.
 */
#include "platform/PlatformKinematic.h"

#include "config/StateSingleton.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Zorvan::MobilePlatform {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;

bool AllFinite(std::initializer_list<float> values)
{
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

} // namespace

// The length of the CAN id vector is the wheel count; loops over the fixed four-entry arrays stop
// at it, so a two-wheel drive leaves entries 2 and 3 alone.
PlatformKinematic::PlatformKinematic(unsigned wheelCount) : m_WheelTics(wheelCount, 0.0f), m_CanIds(wheelCount, 0) {}

PlatformKinematic::~PlatformKinematic() = default;

std::string PlatformKinematic::PlatformFilePath(const std::string& name)
{
    const std::string file = name + ".xml";
    return (StateSingleton::Instance().m_RootPath / "Data" / "MobilePlatforms" / name / file).string();
}

void PlatformKinematic::JogPlatform(float x, float y, float rotation, float overridePercent)
{
    // Tested before clamping, because clamp would turn an infinite input into full speed and let
    // NaN through.
    if (!AllFinite({x, y, rotation, overridePercent})) {
        m_JogCommand = {0.0f, 0.0f, 0.0f};
        return;
    }
    x = std::clamp(x, -100.0f, 100.0f);
    y = std::clamp(y, -100.0f, 100.0f);
    rotation = std::clamp(rotation, -100.0f, 100.0f);
    const float override = std::clamp(overridePercent, 0.0f, 100.0f);
    // The 0.1 joins the factor 1000 from m/s to mm/s with the 10000 of two percentages. At 0.5
    // m/s, override 100 and x 100 this gives 500 mm/s; rotation is already in degrees, so 30 deg/s
    // gives 30.
    m_JogCommand = {m_MaxForward * 0.1f * override * x, m_MaxLateral * 0.1f * override * y,
                    override * m_MaxRotation * rotation / 10000.0f};
    // Finite inputs can still overflow, or meet a limit that is not finite, so the product is
    // tested as well.
    if (!AllFinite({m_JogCommand[0], m_JogCommand[1], m_JogCommand[2]}))
        m_JogCommand = {0.0f, 0.0f, 0.0f};
}

void PlatformKinematic::JogPlatformVelocities(std::array<float, 3> f)
{
    if (!AllFinite({f[0], f[1], f[2]})) {
        m_MissionCommand = {0.0f, 0.0f, 0.0f};
        return;
    }
    for (float& v : f)
        v = std::clamp(v, -1.0f, 1.0f);
    m_MissionCommand = {m_MaxForward * 1000.0f * f[0], m_MaxLateral * 1000.0f * f[1], f[2] * m_MaxRotation};
    if (!AllFinite({m_MissionCommand[0], m_MissionCommand[1], m_MissionCommand[2]}))
        m_MissionCommand = {0.0f, 0.0f, 0.0f};
}

void PlatformKinematic::UpdatePlatform(bool mission, bool ignoreCollision)
{
    static constexpr std::array<float, 3> kStop{0.0f, 0.0f, 0.0f};
    // Lost scans win over both commands. The zero goes through the averages instead of around
    // them, which makes the platform ramp down rather than halt in one cycle.
    const std::array<float, 3>& command = ScansLost(ignoreCollision) ? kStop
        : mission                                                    ? m_MissionCommand
                                                                     : m_JogCommand;
    const float vx = m_FilterVx.GetNewAverage(command[0]);
    const float vy = m_FilterVy.GetNewAverage(command[1]);
    const float omega = m_FilterOmega.GetNewAverage(command[2]);
    MovePlatform(vx, vy, omega, ignoreCollision);
    // Cleared only after the averages have taken their samples, since command refers to one of
    // these arrays. A source that stops writing therefore feeds zeros and the platform slows to
    // rest.
    m_JogCommand = {0.0f, 0.0f, 0.0f};
    m_MissionCommand = {0.0f, 0.0f, 0.0f};
}

CollisionOverrides PlatformKinematic::FollowFactors(const CollisionOverrides& measured)
{
    // Stale factors are all 0; following them would drop the applied ones at once and defeat the
    // braking ramp.
    if (measured.stale)
        return m_AppliedFactors;
    const auto follow = [](double& applied, double target, int rampCycles) {
        target = target >= 0.0 ? std::min(target, 1.0) : 0.0; // NaN counts as blocked
        // With a window of 50 cycles a factor rises by at most 0.02 per cycle, so 0.5 heading for
        // 1 becomes 0.52; a target of 0.2 is taken immediately.
        applied = target <= applied ? target : std::min(target, applied + 1.0 / rampCycles);
    };
    const int along = m_FilterVx.GetFilterSize();
    const int across = m_FilterVy.GetFilterSize();
    follow(m_AppliedFactors.front, measured.front, along);
    follow(m_AppliedFactors.rear, measured.rear, along);
    follow(m_AppliedFactors.left, measured.left, across);
    follow(m_AppliedFactors.right, measured.right, across);
    return m_AppliedFactors;
}

void PlatformKinematic::GetJoints(std::array<float, 4>& out) const
{
    const std::size_t wheels = std::min(m_CanIds.size(), out.size());
    for (std::size_t i = 0; i < wheels; ++i)
        out[i] = static_cast<float>(m_Joints[i]);
}

void PlatformKinematic::GetPoseOdo(DataTypes::Pose& out)
{
    out = m_PoseOdo;
    // Whole metres are counted and the rest is carried over: 0.4 left plus 0.7 travelled counts 1
    // and keeps 0.1. A longer jump is worked off over later calls.
    m_DistanceRemainder += static_cast<float>(m_PoseOdo.Distance(m_LastDistancePose));
    m_LastDistancePose = m_PoseOdo;
    if (m_DistanceRemainder >= 1.0f) {
        StateSingleton::Instance().IncreaseSystemVariables(SystemVar::PlatformDist, 1);
        m_DistanceRemainder -= 1.0f;
    }
}

void PlatformKinematic::ResetLastJoints(const std::array<float, 4>& wheels)
{
    for (std::size_t i = 0; i < m_Joints.size(); ++i)
        m_Joints[i] = wheels[i];
    // Targets and last positions start equal, so the next reconstruction step measures only motion
    // made after the reset.
    m_LastTics = wheels;
}

void PlatformKinematic::ResetOdometry()
{
    m_PoseReconstructed = DataTypes::Pose();
    // Without this the next reconstruction step would publish the old pose again from the double
    // copy.
    m_ReconstructedExact = PlanarPose();
}

void PlatformKinematic::UpdatePoseToSensorPose(DataTypes::Pose p)
{
    const PlanarPose exact{p.position.x, p.position.y, DataTypes::Pose::NormalizeAngle(p.heading)};
    m_OdoExact = exact;
    m_ReconstructedExact = exact;
    Publish(m_OdoExact, m_PoseOdo);
    Publish(m_ReconstructedExact, m_PoseReconstructed);
}

void PlatformKinematic::Publish(const PlanarPose& from, DataTypes::Pose& to)
{
    to.position.x = static_cast<float>(from.x);
    to.position.y = static_cast<float>(from.y);
    to.heading = static_cast<float>(from.heading);
}

std::array<double, 4> PlatformKinematic::WheelRampChange()
{
    const double dt = m_CycleTimeMs * 0.001;
    std::array<double, 4> change{};
    const auto add = [&](const std::array<double, 4>& speeds, const DataTypes::FilterAverage& average) {
        // Magnitudes are summed, so the result is the worst case whatever the signs of the three
        // motions. A wheel at 1800 deg/s with 10 ms cycles and a window of 30 adds 1800 * 0.01 /
        // 30 = 0.6 degrees.
        for (std::size_t i = 0; i < change.size(); ++i)
            change[i] += std::fabs(speeds[i]) * dt / average.GetFilterSize();
    };
    add(WheelSpeeds(m_MaxForward * 1000.0, 0.0, 0.0), m_FilterVx);
    add(WheelSpeeds(0.0, m_MaxLateral * 1000.0, 0.0), m_FilterVy);
    add(WheelSpeeds(0.0, 0.0, m_MaxRotation), m_FilterOmega);
    return change;
}

double PlatformKinematic::RampSeconds() const
{
    const int cycles =
        std::max({m_FilterVx.GetFilterSize(), m_FilterVy.GetFilterSize(), m_FilterOmega.GetFilterSize()});
    return cycles * m_CycleTimeMs * 0.001;
}

std::array<float, 2> PlatformKinematic::GetCollisionThreshold() const
{
    if (m_CollisionThresholdRead)
        return m_CollisionThreshold;
    // Halves the length and converts mm to m in one division: 363 mm gives 0.1815, hence
    // thresholds of 0.7815 and 0.4815.
    const float half = m_PlatformLength / 2000.0f;
    return {0.6f + half, 0.3f + half};
}

void PlatformKinematic::GetMissionControlParams(double& kPOri, double& kIOri, double& kPPos, double& kIPos) const
{
    kPOri = m_kP_ori;
    kIOri = m_kI_ori;
    kPPos = m_kP_pos;
    kIPos = m_kI_pos;
}

void PlatformKinematic::GetWheelTics(std::vector<float>& out) const
{
    out.clear();
    for (float tic : m_WheelTics)
        out.push_back(std::trunc(tic));
}

bool PlatformKinematic::AddToJoints(const std::array<float, 4>& increments)
{
    const std::size_t wheels = std::min(m_CanIds.size(), m_Joints.size());
    // Works on a copy so that a refused wheel leaves all targets unchanged. The negated comparison
    // below also catches NaN, which a plain greater-than test would let pass.
    std::array<double, 4> joints = m_Joints;
    for (std::size_t i = 0; i < wheels; ++i) {
        joints[i] += increments[i];
        // Beyond a float the drives would be sent infinity.
        if (!(std::fabs(joints[i]) <= std::numeric_limits<float>::max()))
            return false;
    }
    m_Joints = joints;
    return true;
}

void PlatformKinematic::IntegrateOdometry(double dx, double dy, double dThetaDeg)
{
    // Along the end-of-cycle heading, as the platform has always counted.
    PlanarPose& pose = m_OdoExact;
    // The heading is not wrapped and keeps growing over full turns. From heading 0, a step of dx
    // 10 mm with 90 degrees moves y by 0.01 m and x by practically nothing.
    pose.heading += dThetaDeg * kDegToRad;
    const double c = std::cos(pose.heading);
    const double s = std::sin(pose.heading);
    pose.x += (c * dx - s * dy) * 0.001;
    pose.y += (s * dx + c * dy) * 0.001;
    Publish(pose, m_PoseOdo);
}

void PlatformKinematic::SubtractReconstructed(double sx, double sy, double rotationRad, double dHeadingRad)
{
    PlanarPose& pose = m_ReconstructedExact;
    // Uses the angle passed in, not the stored heading, so the caller decides which point of the
    // cycle the step is laid along.
    const double c = std::cos(rotationRad);
    const double s = std::sin(rotationRad);
    pose.x -= (c * sx - s * sy) * 0.001;
    pose.y -= (s * sx + c * sy) * 0.001;
    pose.heading += dHeadingRad;
    Publish(pose, m_PoseReconstructed);
}

} // namespace Zorvan::MobilePlatform
