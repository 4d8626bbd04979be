/*
 * Converts platform motion into the angles of four wheels and wheel angles back into platform
 * motion. Init has to run first: it stores the hub and cycle time and loads the geometry the
 * equations divide by. In each cycle MovePlatform scales the velocities by the hub's collision
 * factors, turns them into the step of one cycle, and sends it through InvKin to the joints and
 * then to the odometry. On the way back, ReconstructPoseFromTics feeds wheel differences to
 * FwdKin.
 */
#include "platform/PlatformKinematicMecanum.h"

#include "core/Log.h"
#include "platform/SensorMaster.h"

#include <tinyxml2.h>

namespace Zorvan::MobilePlatform {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadToDeg = 180.0 / kPi;

} // namespace

PlatformKinematicMecanum::PlatformKinematicMecanum() : PlatformKinematic(4) {}

PlatformKinematicMecanum::~PlatformKinematicMecanum() = default;

// Returns 0, or the status of the step that failed: 2 or 3 from loading, 4 to 6 from the sections.
// The hub pointer and cycle time are set before that and stay set on failure.
int PlatformKinematicMecanum::Init(const std::string& /*type*/, SensorMaster* sensors, const std::string& file,
                                   float cycleTimeMs)
{
    Log::addInfo("PlatformKinematic::Init()");
    m_Sensors = sensors;
    m_CycleTimeMs = cycleTimeMs;
    const std::string path = PlatformFilePath(file);
    Log::instance()->addInternal(Logging::LogLevel::INFO, "PlatformKinematic: Loading Mecanum platform from '%s'",
                                 path.c_str());
    tinyxml2::XMLDocument document;
    if (const int status = LoadPlatformFile(path, document); status != 0)
        return status;
    return ReadConfig(document);
}

int PlatformKinematicMecanum::ReadConfig(const tinyxml2::XMLDocument& document)
{
    return ReadSections(document, Drive::Mecanum);
}

std::array<float, 4> PlatformKinematicMecanum::InvKin(float vx, float vy, float omega)
{
    // omega is in degrees. With length and width 300 and radius 50, a turn of 90 gives k = 27000
    // and -540 degrees on each wheel; a vx of 100 gives about 114.6 degrees on wheels 0 and 3 and
    // -114.6 on wheels 1 and 2.
    const float k = (m_PlatformLength + m_PlatformWidth) * omega * 0.5f;
    const double turn = k * kPi / 180.0;
    const double radius = m_WheelRadius;
    const double terms[4] = {static_cast<double>(vx) - vy, -static_cast<double>(vx) - vy, static_cast<double>(vy) - vx,
                             static_cast<double>(vx) + vy};
    std::array<float, 4> wheels{};
    for (std::size_t i = 0; i < wheels.size(); ++i)
        wheels[i] = static_cast<float>((terms[i] - turn) / radius * kRadToDeg);
    return wheels;
}

std::array<double, 4> PlatformKinematicMecanum::WheelSpeeds(double vx, double vy, double omega)
{
    const std::array<float, 4> wheels =
        InvKin(static_cast<float>(vx), static_cast<float>(vy), static_cast<float>(omega));
    return {wheels[0], wheels[1], wheels[2], wheels[3]};
}

bool PlatformKinematicMecanum::ScansLost(bool ignoreCollision)
{
    // Without a hub, or when collisions are ignored, scans never count as lost.
    return !ignoreCollision && m_Sensors != nullptr && m_Sensors->GetCollisionOverrides().stale;
}

void PlatformKinematicMecanum::MovePlatform(float vx, float vy, float omega, bool ignoreCollision)
{
    CollisionOverrides factors;
    if (!ignoreCollision && m_Sensors != nullptr)
        factors = FollowFactors(m_Sensors->GetCollisionOverrides());
    else
        ReleaseFactors();
    // The sign of the motion picks the factor of the side it heads for; at 0 the choice does not
    // matter. omega is not scaled here.
    vx = static_cast<float>(vx * (vx > 0.0f ? factors.front : factors.rear));
    vy = static_cast<float>(vy * (vy > 0.0f ? factors.left : factors.right));
    const double dt = m_CycleTimeMs * 0.001;
    // InvKin is linear, so distances in place of velocities give the wheel angles of this one
    // cycle.
    const double dx = vx * dt;
    const double dy = vy * dt;
    const double dTheta = omega * dt;
    // The odometry advances only if the joints took the step, which keeps the two together.
    if (AddToJoints(InvKin(static_cast<float>(dx), static_cast<float>(dy), static_cast<float>(dTheta))))
        IntegrateOdometry(dx, dy, dTheta);
}

DataTypes::Pose PlatformKinematicMecanum::FwdKin(std::array<float, 4> a)
{
    // One degree of one wheel, weighted by a quarter for the mean of four.
    const double perDegree = 0.25 * m_WheelCircumference / 360.0;
    const double x = (static_cast<double>(a[0]) + a[1] + a[2] + a[3]) * perDegree;
    const double y = ((static_cast<double>(a[0]) - a[3]) - (static_cast<double>(a[1]) - a[2])) * perDegree;
    // The lever arm InvKin turns with, so that a turn fed back comes out
    // whole on any platform (the diagonal form was 1 % short on a 271 x 363
    // platform).
    const double lever = (static_cast<double>(m_PlatformLength) + m_PlatformWidth) * 0.5;
    // Arc length over lever gives radians, while InvKin takes degrees.
    const double heading =
        ((static_cast<double>(a[0]) - a[1]) + (static_cast<double>(a[3]) - a[2])) * perDegree / lever;
    return DataTypes::Pose(static_cast<float>(x), static_cast<float>(y), static_cast<float>(heading));
}

void PlatformKinematicMecanum::ReconstructPoseFromTics(std::array<float, 4> t)
{
    if (!m_TicsValid)
        return;
    // Wheels 0 and 3 are negated. A forward step, +, -, -, + from InvKin, becomes four equal
    // negative values, so x comes out negative here.
    const std::array<float, 4> d = {m_LastTics[0] - t[0], t[1] - m_LastTics[1], t[2] - m_LastTics[2],
                                    m_LastTics[3] - t[3]};
    const DataTypes::Pose p = FwdKin(d);
    // The step is placed at the heading halfway through its turn.
    SubtractReconstructed(p.position.x, -static_cast<double>(p.position.y),
                          m_ReconstructedExact.heading + 0.5 * static_cast<double>(p.heading), p.heading);
    m_LastTics = t;
}

} // namespace Zorvan::MobilePlatform
