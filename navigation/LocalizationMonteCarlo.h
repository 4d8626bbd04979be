#pragma once
// Localisation in an occupancy grid with a particle filter: every update
// moves the particles by the odometry increment with noise and a fixed
// jitter, weighs each by how well a few scan ranges agree with the grid's
// ray casts along the same beams, and resamples in proportion to the
// weights. The best particle is the estimate.
//
// Threads: Init, Reset, Update, CalculateWeight and the draws run on the
// updating thread (the navigation thread) only; GetParticles [any] and
// SetPosition [any] take m_Mutex. Nothing here runs on the tick.

#include "core/Pose.h"
#include "core/RNG.h"
#include "core/Vector3.h"
#include "navigation/OccupancyGrid.h"

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace Zorvan::MobilePlatform {
class PlatformKinematic;
}

namespace Zorvan::Navigation {

// Odometry increment of one step: previous minus current odometry.
struct ControlPosition {
    DataTypes::Vector3 delta{};
    double dHeading = 0.0;
};

struct ControlVelocity {
    double linear = 0.0;
    double angular = 0.0;
};

// Sampling motion models (velocity, mecanum, odometry) with their own
// generator. The filter's update draws its own noise and calls none of
// them.
class MotionModelVelocity {
public:
    MotionModelVelocity();

    // 0.5 × the sum of 12 draws uniform in [−√variance, √variance).
    double Sample(double variance);
    // Time step 0.1 s; a turn rate drawn as exactly 0 drives straight.
    DataTypes::Pose SampleMotionModelVelocity(ControlVelocity u, DataTypes::Pose pose);
    DataTypes::Pose SampleMotionModelMecanum(ControlPosition u, DataTypes::Pose pose);
    DataTypes::Pose SampleMotionModelOdometry(ControlPosition u, DataTypes::Pose pose);

    // Angles mapped to (−180°, 180°] / (−π, π].
    static double NormalizeDeg(double angle);
    static double NormalizeRad(double angle);
    // Shortest difference a − b, radians (AngleDiffDeg takes degrees).
    static double AngleDiffRad(double a, double b);
    static double AngleDiffDeg(double a, double b);

    double m_Alpha[6] = {0.01, 0.01, 0.01, 0.01, 0.01, 0.01};

private:
    std::random_device m_Device{"default"};
    std::mt19937 m_Generator;
    std::uniform_real_distribution<double> m_Distribution{0.0, 1.0};
};

class LocalizationMonteCarlo {
public:
    static constexpr int kRandomPoseDraws = 100000;

    LocalizationMonteCarlo() = default;
    LocalizationMonteCarlo(const LocalizationMonteCarlo&) = delete;
    LocalizationMonteCarlo& operator=(const LocalizationMonteCarlo&) = delete;

    void Init(std::shared_ptr<OccupancyGrid> grid, int numParticles, int numBeams,
              std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic> kinematic);
    // Zero poses on an empty grid, else random free poses.
    void InitializeParticles();
    void InitializeParticlesOnRobotPosition(DataTypes::Pose pose);
    // A random pose on a free cell about the grid's centre; the zero pose
    // (with one WARN) when kRandomPoseDraws draws found none.
    DataTypes::Pose CreateRandomPose();
    void Reset();

    // One filter step; nothing without particles.
    void Update(ControlPosition u, std::vector<DataTypes::Vector3> scan);
    double CalculateWeight(DataTypes::Pose pose, std::vector<DataTypes::Vector3> scan);
    // Index i with c[i−1] ≤ value < c[i] over the cumulative weights, −1
    // when there is none (a weight or value that is not a number).
    int DrawParticle(double value) const;
    void DrawParticles(int count, double total);
    // Low-variance resampling of the published set by the last weights.
    void LowVarianceResampling();

    // Appends the best pose, then every published particle.
    void GetParticles(std::vector<DataTypes::Pose>& poses) const;
    void GenerateParticlesCOG() { m_COG = m_BestPose; }
    // Every working particle becomes pose at the end of the next update.
    void SetPosition(DataTypes::Pose pose);
    std::string ToString() const { return "---------------- AMCS status:"; }

    // For reproducible runs (tests, benchmarks).
    void SeedRandom(std::uint32_t seed) { m_RNG.Seed(seed); }

    std::shared_ptr<OccupancyGrid> m_Grid;
    MotionModelVelocity m_VelocityModel;
    int m_NumParticles = 300;
    std::vector<DataTypes::Pose> m_Particles;
    std::vector<DataTypes::Pose> m_WorkingParticles;
    std::vector<double> m_CumulativeWeights;
    std::vector<double> m_Weights;
    double m_TotalWeight = 0.0;
    double m_BestWeight = 0.0;
    DataTypes::Pose m_BestPose{};
    double m_BestWeightPercent = 0.0;
    std::vector<double> m_BestBeamProbabilities;
    DataTypes::Pose m_COG{};
    int m_NumBeams = 8;
    double m_MinWallDistance = 0.0;
    double m_MaxWallDistance = 100.0;
    bool m_PositionSet = false;
    DataTypes::Pose m_SetPosition{};
    double m_MeanWeightPercent = 0.0;

private:
    // CalculateWeight without copying the scan.
    double Weigh(const DataTypes::Pose& pose, const std::vector<DataTypes::Vector3>& scan);
    // The measured range and angle of the first beams of the scan, once
    // per scan rather than once per particle; the number of beams used.
    std::size_t PrepareBeams(const std::vector<DataTypes::Vector3>& scan);
    // Weigh with the beams prepared.
    double WeighPrepared(const DataTypes::Pose& pose, std::size_t beams);

    // Scratch, sized by Init: no allocation per update.
    std::vector<double> m_BeamProbabilities;
    std::vector<double> m_BeamRanges;
    std::vector<double> m_BeamAngles;
    std::vector<double> m_BeamDistances;
    std::vector<DataTypes::Pose> m_DrawnParticles;
    mutable std::mutex m_Mutex;
    Utils::RNG m_RNG;
    std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic> m_Kinematic;
};

} // namespace Zorvan::Navigation
