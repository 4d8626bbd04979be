/*
 * Estimates a pose on an occupancy grid with a set of weighted sample poses, and offers noisy
 * motion models beside that filter. Init must come first: it sizes the buffers and spreads the
 * particles, and Update returns at once while they are empty. Update shifts and jitters the
 * working set, weighs each pose by its scan ranges against wall distances cast in the grid,
 * resamples by weight and publishes the result in m_Particles. GetParticles copies the published
 * set and the best pose under m_Mutex, whereas Update fills the weights and beam buffers outside
 * it.
 */
#include "navigation/LocalizationMonteCarlo.h"

#include "core/Log.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Navigation {

using DataTypes::Pose;
using DataTypes::Vector3;
using Logging::LogLevel;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kJitterHeading = 0.3490658503988659; // 20°: ±10°
constexpr double kHalfJitterHeading = 0.17453292519943295;
// Stands in for the range comparison when the wall distance lies outside the accepted limits.
// Cubed in the weight sum, it adds 0.015625.
constexpr double kOutOfRangeProbability = 0.25;
// Floor of a weight: particles that match no beam still leave a total above zero to draw from.
constexpr double kMinWeight = 1e-6;
constexpr double kTimeStep = 0.1; // s, of the velocity model

void WarnNoFreeCell()
{
    Log::instance()
        ->addInternal(LogLevel::WARN,
                      "LocalizationMonteCarlo: no free cell found in %d draws, particle set to the zero pose",
                      LocalizationMonteCarlo::kRandomPoseDraws);
}

} // namespace

// ---------------------------------------------------------------- motion models

MotionModelVelocity::MotionModelVelocity()
{
    // One value of the device is drawn and not used; the generator keeps
    // its standard seed.
    (void)m_Device();
}

// Approximates a normal deviate by summing uniform ones. With draws from 0 to 1, each term lies
// within ±s and has variance s²/3, so twelve give 4s² and the halved sum has s². The result never
// exceeds 6s, and a variance of zero gives exactly zero. A negative variance would give NaN.
double MotionModelVelocity::Sample(double variance)
{
    const double s = std::sqrt(variance);
    double sum = 0.0;
    for (int i = 0; i < 12; ++i)
        sum += -s + 2.0 * s * m_Distribution(m_Generator);
    return 0.5 * sum;
}

Pose MotionModelVelocity::SampleMotionModelVelocity(ControlVelocity u, Pose pose)
{
    const double v = u.linear;
    const double w = u.angular;
    // The three variances grow with the squared speeds, so at rest there is no noise and the pose
    // comes back unchanged.
    const double vHat = v + Sample(m_Alpha[0] * v * v + m_Alpha[1] * w * w);
    const double wHat = w + Sample(m_Alpha[2] * v * v + m_Alpha[3] * w * w);
    const double gHat = Sample(m_Alpha[4] * v * v + m_Alpha[5] * w * w);
    const double x = pose.position.x;
    const double y = pose.position.y;
    const double theta = pose.heading;
    double nx = 0.0;
    double ny = 0.0;
    if (wHat == 0.0) {
        // The arc's radius is infinite: straight ahead (v̂ / ω̂ was NaN at rest).
        nx = x + vHat * kTimeStep * std::cos(theta);
        ny = y + vHat * kTimeStep * std::sin(theta);
    } else {
        const double r = vHat / wHat;
        // Moves along a circle of radius r. From the origin with heading 0, r = 1 and a turn rate
        // of 1, one step of 0.1 s leads to x = sin 0.1 = 0.0998 and y = 1 - cos 0.1 = 0.0050.
        nx = x - r * std::sin(theta) + r * std::sin(theta + wHat * kTimeStep);
        ny = y + r * std::cos(theta) - r * std::cos(theta + wHat * kTimeStep);
    }
    Pose result = pose;
    result.position.x = static_cast<float>(nx);
    result.position.y = static_cast<float>(ny);
    // The gHat term turns only the final heading; the position above is computed without it.
    result.heading = static_cast<float>(theta + wHat * kTimeStep + gHat * kTimeStep);
    return result;
}

Pose MotionModelVelocity::SampleMotionModelMecanum(ControlPosition u, Pose pose)
{
    const double dx = u.delta.x;
    const double dy = u.delta.y;
    const double dh = u.dHeading;
    Pose result = pose;
    // The noise scales with the step on its own axis, so an axis that did not move stays exact.
    // The deltas are added without turning them by the heading, so they must already lie along the
    // axes of the position.
    const double nx = pose.position.x + dx + dx * Sample(1.0);
    const double ny = pose.position.y + dy + dy * Sample(1.0);
    const double nh = pose.heading + dh + dh * Sample(1.0);
    result.position.x = static_cast<float>(nx);
    result.position.y = static_cast<float>(ny);
    result.heading = static_cast<float>(nh);
    return result;
}

Pose MotionModelVelocity::SampleMotionModelOdometry(ControlPosition u, Pose pose)
{
    const double dx = u.delta.x;
    const double dy = u.delta.y;
    const double dz = u.delta.z;
    const double theta = pose.heading;
    // The motion is split into a turn towards the direction of travel, a straight run and a final
    // turn, each disturbed separately. Without noise the two turns add up to dHeading, apart from
    // whole turns.
    const double rot1 = AngleDiffRad(std::atan2(dy, dx), theta);
    const double trans = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double rot2 = AngleDiffRad(u.dHeading, rot1);
    const double* a = m_Alpha;
    const double rot1Hat = AngleDiffRad(rot1, Sample(a[0] * rot2 * rot2 + a[1] * trans * trans));
    const double transHat = trans - Sample(a[2] * trans * trans + a[3] * rot1 * rot1 + a[3] * rot2 * rot2);
    const double rot2Hat = AngleDiffRad(rot2, Sample(a[0] * rot1 * rot1 + a[1] * trans * trans));
    Pose result = pose;
    result.position.x = static_cast<float>(pose.position.x + transHat * std::cos(theta + rot1Hat));
    result.position.y = static_cast<float>(pose.position.y + transHat * std::sin(theta + rot1Hat));
    result.heading = static_cast<float>(theta + rot1Hat + rot2Hat);
    return result;
}

// Goes through sine and cosine, so any number of whole turns drops out: 370 gives 10 and -190
// gives 170.
double MotionModelVelocity::NormalizeDeg(double angle)
{
    const double rad = angle * 0.017453292519943295;
    return std::atan2(std::sin(rad), std::cos(rad)) * 57.29577951308232;
}

double MotionModelVelocity::NormalizeRad(double angle) { return std::atan2(std::sin(angle), std::cos(angle)); }

double MotionModelVelocity::AngleDiffRad(double a, double b)
{
    const double d = std::atan2(std::sin(a), std::cos(a)) - std::atan2(std::sin(b), std::cos(b));
    // The difference of two wrapped angles can reach a full turn, so the way round the other side
    // is tried as well. For 170° and -170° d is 340°, and the alternative of -20° is taken.
    const double alternative = d > 0.0 ? d - kTwoPi : d + kTwoPi;
    return std::fabs(alternative) < std::fabs(d) ? alternative : d;
}

double MotionModelVelocity::AngleDiffDeg(double a, double b)
{
    return AngleDiffRad(a * 0.017453292519943295, b * 0.017453292519943295);
}

// ---------------------------------------------------------------- the filter

void LocalizationMonteCarlo::Init(std::shared_ptr<OccupancyGrid> grid, int numParticles, int numBeams,
                                  std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic> kinematic)
{
    m_Grid = std::move(grid);
    // A negative count becomes zero here, since the casts to size_t below would turn it into a
    // huge size.
    m_NumParticles = std::max(numParticles, 0);
    m_Kinematic = std::move(kinematic);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Particles.resize(static_cast<std::size_t>(m_NumParticles));
    }
    // Called between the two locked blocks because it takes m_Mutex itself, and a std::mutex must
    // not be locked twice by one thread.
    if (m_Grid)
        InitializeParticles();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_WorkingParticles.insert(m_WorkingParticles.end(), m_Particles.begin(), m_Particles.end());
    }
    m_CumulativeWeights.resize(static_cast<std::size_t>(m_NumParticles));
    m_Weights.resize(static_cast<std::size_t>(m_NumParticles));
    m_NumBeams = std::max(numBeams, 0);
    m_BestBeamProbabilities.resize(static_cast<std::size_t>(m_NumBeams));
    m_BeamProbabilities.assign(static_cast<std::size_t>(m_NumBeams), 0.0);
    m_BeamRanges.resize(static_cast<std::size_t>(m_NumBeams));
    m_BeamAngles.resize(static_cast<std::size_t>(m_NumBeams));
    m_BeamDistances.resize(static_cast<std::size_t>(m_NumBeams));
    m_DrawnParticles.reserve(static_cast<std::size_t>(m_NumParticles));
}

void LocalizationMonteCarlo::InitializeParticles()
{
    // Searched into a local vector, so that readers wait only for the final move and not for the
    // grid lookups. Without a grid, or with an empty one, all poses stay zero.
    std::vector<Pose> poses(m_Particles.size());
    if (m_Grid && !m_Grid->Empty()) {
        for (Pose& p : poses) {
            p = CreateRandomPose();
            // No free cell: the rest stay zero rather than search again.
            if (p == Pose())
                break;
        }
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Particles = std::move(poses);
}

void LocalizationMonteCarlo::InitializeParticlesOnRobotPosition(Pose pose)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::fill(m_Particles.begin(), m_Particles.end(), pose);
}

Pose LocalizationMonteCarlo::CreateRandomPose()
{
    if (!m_Grid)
        return {};
    // Drawn once and kept while the position is redrawn. A random value r from 0 to 1 becomes 2r -
    // 1, which gives a heading between -π and π.
    const double heading = kPi * (2.0 * m_RNG.SampleRandomDouble() - 1.0);
    const double scale = m_Grid->GetScale();
    const double halfWidth = m_Grid->GetSizeX() * scale * 0.5;
    const double halfHeight = m_Grid->GetSizeY() * scale * 0.5;
    const double originX = m_Grid->GetOriginX();
    const double originY = m_Grid->GetOriginY();
    for (int draw = 0; draw < kRandomPoseDraws; ++draw) {
        // The origin is the middle of the searched rectangle: 200 cells of scale 0.05 give a half
        // width of 5, so x is drawn from 5 below the origin to 5 above it.
        const double x = originX + halfWidth * (2.0 * m_RNG.SampleRandomDouble() - 1.0);
        const double y = originY + halfHeight * (2.0 * m_RNG.SampleRandomDouble() - 1.0);
        // Only a negative cell state is accepted as free; zero and positive states are drawn
        // again.
        if (m_Grid->GetCellState(x, y) < 0)
            return Pose(static_cast<float>(x), static_cast<float>(y), static_cast<float>(heading));
    }
    WarnNoFreeCell();
    // The zero pose doubles as the failure result that InitializeParticles tests for.
    return {};
}

void LocalizationMonteCarlo::Reset()
{
    if (m_Grid)
        InitializeParticles();
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Copied so that the next Update starts from the new poses. Without a grid this takes the
    // working set back to the poses last published.
    m_WorkingParticles = m_Particles;
}

double LocalizationMonteCarlo::CalculateWeight(Pose pose, std::vector<Vector3> scan) { return Weigh(pose, scan); }

double LocalizationMonteCarlo::Weigh(const Pose& pose, const std::vector<Vector3>& scan)
{
    return WeighPrepared(pose, PrepareBeams(scan));
}

// Ranges and angles depend on the scan alone, so Update prepares them once and reuses them for
// each particle.
std::size_t LocalizationMonteCarlo::PrepareBeams(const std::vector<Vector3>& scan)
{
    const std::size_t beams = static_cast<std::size_t>(std::max(m_NumBeams, 0));
    // Sized by Init; these only grow when m_NumBeams was changed since.
    if (m_BeamRanges.size() < beams) {
        m_BeamRanges.resize(beams);
        m_BeamAngles.resize(beams);
        m_BeamDistances.resize(beams);
    }
    // Scan points beyond the configured beams are ignored. Without a grid the count is zero, which
    // keeps WeighPrepared from using the null pointer.
    const std::size_t n = m_Grid ? std::min(beams, scan.size()) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Vector3& p = scan[i];
        m_BeamRanges[i] =
            std::sqrt(static_cast<double>(p.x) * p.x + static_cast<double>(p.y) * p.y + static_cast<double>(p.z) * p.z);
        m_BeamAngles[i] = std::atan2(static_cast<double>(p.y), static_cast<double>(p.x));
    }
    return n;
}

double LocalizationMonteCarlo::WeighPrepared(const Pose& pose, std::size_t n)
{
    const int beams = m_NumBeams;
    // Zeroed over all beams, so those without a scan point do not keep the previous particle's
    // values.
    m_BeamProbabilities.assign(static_cast<std::size_t>(std::max(beams, 0)), 0.0);
    // Cast along the beams themselves (the grid was built from the same
    // beams), all under one lock of the grid.
    if (n > 0)
        m_Grid->GetClosestWallDistances(pose, m_BeamAngles.data(), n, m_BeamDistances.data());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = m_BeamDistances[i];
        double probability = kOutOfRangeProbability;
        if (!(d > m_MaxWallDistance || d < m_MinWallDistance))
            probability = Utils::RNG::GetProbabilityGauss(m_BeamRanges[i], 1.0, d, 0.1);
        m_BeamProbabilities[i] = probability;
        // Cubing favours beams that fit well: a probability of 0.9 adds 0.729, one of 0.3 only
        // 0.027.
        sum += probability * probability * probability;
    }
    // Divides by the configured beams, not by those in the scan, so a short scan lowers the
    // weight: five beams of probability 1 out of ten give 0.5.
    const double weight = std::max(beams > 0 ? sum / beams : 0.0, kMinWeight);
    // Strictly greater, so the first of several equal particles stays the best. Update sets
    // m_BestWeight to zero beforehand; calls made through Weigh in between compare with the last
    // round's best.
    if (weight > m_BestWeight) {
        m_BestWeight = weight;
        m_BestWeightPercent = 100.0 * weight;
        m_BestBeamProbabilities.assign(m_BeamProbabilities.begin(), m_BeamProbabilities.end());
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_BestPose = pose;
    }
    return weight;
}

void LocalizationMonteCarlo::Update(ControlPosition u, std::vector<Vector3> scan)
{
    // The smallest of all the sizes bounds the loop, so no buffer is indexed past its end.
    const std::size_t n = std::min({static_cast<std::size_t>(m_NumParticles), m_WorkingParticles.size(),
                                    m_Weights.size(), m_CumulativeWeights.size()});
    if (n == 0)
        return;
    m_TotalWeight = 0.0;
    m_BestWeight = 0.0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A fallback from the current set, in case no weight compares greater than zero.
        m_BestPose = m_WorkingParticles.front();
    }
    const double dx = u.delta.x;
    const double dy = u.delta.y;
    const double dh = u.dHeading;
    const std::size_t beams = PrepareBeams(scan);
    for (std::size_t j = 0; j < n; ++j) {
        Pose& p = m_WorkingParticles[j];
        double x = p.position.x;
        double y = p.position.y;
        double h = p.heading;
        x -= m_RNG.GetRandomGauss(dx, 0.1 * dx);
        y -= m_RNG.GetRandomGauss(dy, 0.1 * dy);
        h -= m_RNG.GetRandomGauss(dh, 0.1 * dh);
        // Jitter of up to 0.1 in x and y and 10° in heading, applied even at standstill. Without
        // it the copies of one pose made by resampling would differ only by the motion noise.
        x += 0.2 * m_RNG.SampleRandomDouble() - 0.1;
        y += 0.2 * m_RNG.SampleRandomDouble() - 0.1;
        h += kJitterHeading * m_RNG.SampleRandomDouble() - kHalfJitterHeading;
        p.position.x = static_cast<float>(x);
        p.position.y = static_cast<float>(y);
        p.heading = static_cast<float>(h);
        const double w = WeighPrepared(p, beams);
        m_TotalWeight += w;
        m_Weights[j] = w;
        // Running sums for DrawParticle: weights 0.2, 0.5 and 0.3 become 0.2, 0.7 and 1.0.
        m_CumulativeWeights[j] = m_TotalWeight;
    }
    m_COG = m_BestPose;
    m_MeanWeightPercent = 100.0 * m_TotalWeight / m_NumParticles;
    DrawParticles(m_NumParticles, m_TotalWeight);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A pose given by SetPosition is applied after resampling, so it replaces this round's result
    // without being moved or jittered, and only once. The lock covers the copy below too, so
    // readers never see a half-replaced set.
    if (m_PositionSet) {
        std::fill(m_WorkingParticles.begin(), m_WorkingParticles.end(), m_SetPosition);
        m_PositionSet = false;
    }
    m_Particles = m_WorkingParticles;
}

// Finds the particle whose share of the running sums contains value. With sums 0.2, 0.7 and 1.0,
// both 0.5 and 0.2 give index 1, as a share includes its lower bound but not its upper. A negative
// value, or one at or above the last sum, gives -1.
int LocalizationMonteCarlo::DrawParticle(double value) const
{
    const std::size_t n = std::min(static_cast<std::size_t>(std::max(m_NumParticles, 0)), m_CumulativeWeights.size());
    const auto begin = m_CumulativeWeights.begin();
    // A running sum that is not a number counts as above every value, so
    // the draws below it are still found; the check of the found index
    // catches the rest (a binary search ends whatever it compares).
    const auto above = [](double v, double sum) { return !(sum <= v); };
    const std::size_t i = static_cast<std::size_t>(std::upper_bound(begin, begin + n, value, above) - begin);
    if (i >= n)
        return -1;
    const double below = i == 0 ? 0.0 : m_CumulativeWeights[i - 1];
    if (below <= value && value < m_CumulativeWeights[i])
        return static_cast<int>(i);
    return -1;
}

void LocalizationMonteCarlo::DrawParticles(int count, double total)
{
    // Drawn into the spare buffer, which then trades places with the
    // working set: after the first update no allocation.
    std::vector<Pose>& drawn = m_DrawnParticles;
    drawn.assign(static_cast<std::size_t>(std::max(m_NumParticles, 0)), Pose());
    const std::size_t n = std::min(static_cast<std::size_t>(std::max(count, 0)), drawn.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Each draw is independent and takes nothing away, so a heavy particle can be chosen
        // several times and a light one not at all.
        const int index = DrawParticle(m_RNG.SampleRandomDouble() * total);
        // No index (a weight or total that is not a number): the particle
        // of the same index stays.
        const std::size_t from = index >= 0 ? static_cast<std::size_t>(index) : i;
        if (from < m_WorkingParticles.size())
            drawn[i] = m_WorkingParticles[from];
    }
    // The draws above only read the working set, so the lock is needed just for the swap.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_WorkingParticles.swap(drawn);
}

void LocalizationMonteCarlo::LowVarianceResampling()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const std::size_t m =
        std::min({static_cast<std::size_t>(std::max(m_NumParticles, 0)), m_Weights.size(), m_Particles.size()});
    if (m == 0)
        return;
    double total = 0.0;
    for (std::size_t i = 0; i < m; ++i)
        total += m_Weights[i];
    // A total of zero would divide by zero below. The negated test also catches NaN, and in either
    // case both sets stay as they were.
    if (!(total > 0.0) || !std::isfinite(total))
        return;
    const double step = 1.0 / static_cast<double>(m);
    // One random offset serves all draws, which then follow at equal steps. With four particles of
    // normalised weights 0.5, 0.1, 0.1 and 0.3 and a start of 0.05, the targets 0.05, 0.3, 0.55
    // and 0.8 pick the indices 0, 0, 1 and 3.
    const double start = step * m_RNG.SampleRandomDouble();
    std::vector<Pose> drawn(m);
    std::size_t i = 0;
    double cumulative = m_Weights[0] / total;
    for (std::size_t k = 0; k < m; ++k) {
        const double target = start + static_cast<double>(k) * step;
        // Targets only rise, so i never goes back and one pass is enough. The bound on i holds the
        // last particle when rounding leaves the sum just short of 1.
        while (target > cumulative && i + 1 < m) {
            ++i;
            cumulative += m_Weights[i] / total;
        }
        drawn[k] = m_Particles[i];
    }
    m_WorkingParticles = std::move(drawn);
}

void LocalizationMonteCarlo::GetParticles(std::vector<Pose>& poses) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Appends without clearing: the best pose comes first, followed by the published particles.
    poses.push_back(m_BestPose);
    poses.insert(poses.end(), m_Particles.begin(), m_Particles.end());
}

void LocalizationMonteCarlo::SetPosition(Pose pose)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Only noted here, as Update applies it at its end. A second call before that replaces the
    // first.
    m_SetPosition = pose;
    m_PositionSet = true;
}

} // namespace Zorvan::Navigation
