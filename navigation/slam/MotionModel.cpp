/*
 * Moves particle poses by odometry and supplies their random numbers from one engine. Each sample
 * turns the odometry displacement into the particle's own heading and then adds Gaussian noise
 * built from uniform draws. Since all callers advance the same engine, adding, dropping or
 * reordering a draw changes every later value of a seeded run.
 */
#include "navigation/slam/MotionModel.h"

#include "core/Log.h"

#include <cmath>

namespace Zorvan::Navigation::SLAM {

using DataTypes::Pose;
using DataTypes::Vector3;

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr double kNoisePerDeviation = 0.005;
} // namespace

MotionModel::MotionModel(std::shared_ptr<MobilePlatform::PlatformKinematic> kinematic, double standardDeviation,
                         std::optional<std::uint32_t> seed)
    : m_StandardDeviation(standardDeviation), m_Kinematic(std::move(kinematic))
{
    m_Generator.seed(seed ? *seed : m_RandomDevice());
}

MotionModel::MotionModel(std::shared_ptr<MobilePlatform::PlatformKinematic> kinematic, double standardDeviation,
                         double xBias, double yBias, double thetaBias, std::optional<std::uint32_t> seed)
    : MotionModel(std::move(kinematic), standardDeviation, seed)
{
    // Assigned in the body because a delegating constructor cannot have member initialisers as
    // well.
    m_XBias = xBias;
    m_YBias = yBias;
    m_ThetaBias = thetaBias;
}

void MotionModel::SampleMotionModel(ControlPosition u, Pose& pose)
{
    const Vector3& d = u.delta;
    // One increment that is no number would make every particle's pose NaN
    // for good: such a step leaves the pose and draws nothing.
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.z) || !std::isfinite(u.dHeading) ||
        !std::isfinite(u.odometry.heading))
        return;
    const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // A turn on the spot still counts as motion. So does a purely vertical increment: it draws
    // noise, although z is never added to the pose.
    if (!(length > 0.0f) && !(std::fabs(u.dHeading) > 0.0))
        return;
    Vector3 v = d;
    v.RotateZRad(-u.odometry.heading); // the displacement in the platform frame
    // The turn of this step is added before the displacement is rotated. With an odometry heading
    // of 0.5 rad and a new particle heading of 0.8 rad, the displacement turns by 0.3 rad in all.
    const float heading = static_cast<float>(static_cast<double>(pose.heading) + u.dHeading);
    v.RotateZRad(heading); // and in this particle's map frame
    // A standard deviation of 0.25 gives σ = 0.00125, or 1.25 mm per axis. The noise is added per
    // moving step, so 100 steps spread the swarm by about 10 σ, 12.5 mm.
    const double sigma = m_StandardDeviation * kNoisePerDeviation;
    // Separate statements fix the draw order x, y, heading; as arguments of one call their order
    // would be unspecified.
    const double nx = GetRandomGauss(0.0, sigma);
    const double ny = GetRandomGauss(0.0, sigma);
    const double nh = GetRandomGauss(0.0, sigma);
    pose.heading = static_cast<float>(nh) + heading;
    pose.position.x = static_cast<float>(nx) + (pose.position.x + v.x);
    pose.position.y = static_cast<float>(ny) + (pose.position.y + v.y);
}

void MotionModel::SampleMotionModel_Mecanum(ControlPosition u, Pose& pose) { SampleMotionModel(u, pose); }

void MotionModel::SampleMotionModel_Differential(ControlPosition) {}

double MotionModel::SampleRandomDouble() { return m_UniformDistribution(m_Generator); }

double MotionModel::GetRandomGauss(double mean, double sigma)
{
    const double u1 = SampleRandomDouble();
    const double u2 = SampleRandomDouble();
    // 1 − u1 lies in (0, 1], which keeps the logarithm finite. For u1 = 0.5 and u2 = 0.75, r is
    // about 1.177 and the sine is 1, giving mean + 1.177 σ.
    const double r = std::sqrt(-2.0 * std::log(1.0 - u1));
    return mean + sigma * r * std::sin(kTwoPi * (1.0 - u2));
}

void MotionModel::SetAccuracy(float accuracy)
{
    // A higher value means more noise: 0 gives 0.05 and 1 gives 0.25. The next sample already uses
    // it.
    m_StandardDeviation = static_cast<double>(accuracy) * 0.2 + 0.05;
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Changed std deviation of motion model to: %0.2f",
                                 m_StandardDeviation);
}

// Inverts SetAccuracy, so 0.25 gives 1. A deviation written directly below 0.05 comes back
// negative.
float MotionModel::GetAccuracy() const { return static_cast<float>((m_StandardDeviation - 0.05) / 0.2); }

void MotionModel::GetBiases(double& xBias, double& yBias, double& thetaBias) const
{
    xBias = m_XBias;
    yBias = m_YBias;
    thetaBias = m_ThetaBias;
}

} // namespace Zorvan::Navigation::SLAM
