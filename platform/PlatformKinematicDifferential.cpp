/*
 * Converts forward and rotation velocity into turns of two wheels, and measured wheel positions
 * back into a pose. MovePlatform and WheelSpeeds share WheelTurns, so the ramp figures of the base
 * class follow the same equations as the real motion. Init has to succeed first, because the
 * conversions divide by dimensions and scale by the cycle time it supplies.
 */
#include "platform/PlatformKinematicDifferential.h"

#include "core/Log.h"

#include <tinyxml2.h>

#include <cmath>

namespace Zorvan::MobilePlatform {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;

} // namespace

PlatformKinematicDifferential::PlatformKinematicDifferential() : PlatformKinematic(2) {}

PlatformKinematicDifferential::~PlatformKinematicDifferential() = default;

int PlatformKinematicDifferential::Init(const std::string& /*type*/, SensorMaster* sensors, const std::string& file,
                                        float cycleTimeMs)
{
    Log::addInfo("PlatformKinematic::Init()");
    m_Sensors = sensors;
    m_CycleTimeMs = cycleTimeMs;
    tinyxml2::XMLDocument document;
    if (const int status = LoadPlatformFile(PlatformFilePath(file), document); status != 0)
        return status;
    return ReadSections(document, Drive::Differential);
}

std::array<float, 4> PlatformKinematicDifferential::InvKin(float, float, float) { return {}; }

DataTypes::Pose PlatformKinematicDifferential::FwdKin(std::array<float, 4>) { return {}; }

void PlatformKinematicDifferential::MovePlatform(float vx, float /*vy*/, float omega, bool /*ignoreCollision*/)
{
    const float maxForward = m_MaxForward * 1000.0f;
    // Only the magnitude is limited and the sign is kept: with a maximum of 500 mm/s, -700 becomes
    // -500.
    if (std::fabs(vx) > maxForward)
        vx = std::copysign(maxForward, vx);
    if (std::fabs(omega) > m_MaxRotation)
        omega = std::copysign(m_MaxRotation, omega);
    const double dt = m_CycleTimeMs * 0.001;
    const double dx = vx * dt;
    const double dTheta = omega * dt;
    const std::array<double, 2> wheels = WheelTurns(dx, dTheta);
    // The odometry advances only if the wheel targets did; otherwise the pose would report motion
    // the wheels were never told to make.
    if (AddToJoints({static_cast<float>(wheels[0]), static_cast<float>(wheels[1]), 0.0f, 0.0f}))
        IntegrateOdometry(dx, 0.0, dTheta);
}

std::array<double, 2> PlatformKinematicDifferential::WheelTurns(double forward, double turn) const
{
    // Driving forward turns the wheels in opposite directions, rotating turns them the same way.
    // With width 400 and radius 100, a turn of 10 degrees gives -20 for both wheels.
    const double rolled = forward * 360.0 / m_WheelCircumference;
    const double turned = turn * 0.5 * m_PlatformWidth / m_WheelRadius;
    return {rolled - turned, -rolled - turned};
}

std::array<double, 4> PlatformKinematicDifferential::WheelSpeeds(double vx, double, double omega)
{
    const std::array<double, 2> wheels = WheelTurns(vx, omega);
    return {wheels[0], wheels[1], 0.0, 0.0};
}

void PlatformKinematicDifferential::ReconstructPoseFromTics(std::array<float, 4> t)
{
    // Before the first reset the wheels' absolute positions would count as
    // one huge motion.
    if (!m_TicsValid)
        return;
    // Last minus new, so forward travel makes s negative and subtracting it moves the pose
    // forward. The equations invert WheelTurns: a and b of 20 with width 400 and radius 100 give
    // back 10 degrees.
    const double a = static_cast<double>(m_LastTics[0]) - t[0];
    const double b = static_cast<double>(m_LastTics[1]) - t[1];
    const double dThetaDeg = (a + b) * 0.5 * 2.0 * m_WheelRadius / m_PlatformWidth;
    const double s = (a - b) * 0.5 * m_WheelRadius * kPi / 180.0;
    const double dHeading = dThetaDeg * kDegToRad;
    // Along the mid-cycle heading.
    SubtractReconstructed(s, 0.0, m_ReconstructedExact.heading + 0.5 * dHeading, dHeading);
    m_LastTics[0] = t[0];
    m_LastTics[1] = t[1];
}

} // namespace Zorvan::MobilePlatform
