#pragma once
// The odometry motion model of the particle filters: moves a particle's
// pose by the odometry increment of a step plus Gaussian noise, and is the
// random source of every uniform draw of the particles (random poses,
// jitter). One model is shared by all particles of both filters.
//
// The noise σ is 0.005 × m_StandardDeviation for x, y (metres) and heading
// (radians) alike, whatever the size of the increment. The biases are kept
// and reported, not applied. Headings are never wrapped.
//
// No lock: the engine must not be drawn from by two threads at a time. The
// filters take all draws of a step on one thread, in particle order, so a
// seeded run gives the same draws whatever the thread timing. Used under
// the navigation hub's SLAM lock [navigation thread, front end]; nothing
// here runs on the tick. Sampling allocates nothing.

#include "navigation/slam/ControlPosition.h"

#include "core/Pose.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <random>

namespace Zorvan::MobilePlatform {
class PlatformKinematic;
}

namespace Zorvan::Navigation::SLAM {

class MotionModel {
public:
    // Without a seed the engine is seeded once from the system's random
    // device; tests and benchmarks pass one. Biases 0.
    MotionModel(std::shared_ptr<MobilePlatform::PlatformKinematic> kinematic, double standardDeviation,
                std::optional<std::uint32_t> seed = std::nullopt);
    // The form the navigation hub uses: with the configured biases.
    MotionModel(std::shared_ptr<MobilePlatform::PlatformKinematic> kinematic, double standardDeviation, double xBias,
                double yBias, double thetaBias, std::optional<std::uint32_t> seed = std::nullopt);
    MotionModel(const MotionModel&) = delete;
    MotionModel& operator=(const MotionModel&) = delete;

    // Moves pose by the increment turned into the particle's frame, plus
    // noise (three Gaussian values x, y, heading: six uniform draws). A zero
    // increment, or one (or an odometry heading) that is no finite number,
    // leaves the pose alone and draws nothing.
    void SampleMotionModel(ControlPosition u, DataTypes::Pose& pose);
    // The same computation and draws as SampleMotionModel.
    void SampleMotionModel_Mecanum(ControlPosition u, DataTypes::Pose& pose);
    // No effect.
    void SampleMotionModel_Differential(ControlPosition u);

    // One uniform draw in [0, 1).
    double SampleRandomDouble();
    // Box–Muller (sine branch), two uniform draws per value, nothing cached.
    double GetRandomGauss(double mean, double sigma);

    // Standard deviation = accuracy × 0.2 + 0.05; logs the new value.
    void SetAccuracy(float accuracy);
    float GetAccuracy() const;
    void GetBiases(double& xBias, double& yBias, double& thetaBias) const;

    // Read and overwritten by the navigation hub under its SLAM lock.
    double m_StandardDeviation;

private:
    std::shared_ptr<MobilePlatform::PlatformKinematic> m_Kinematic; // kept, not read
    std::random_device m_RandomDevice{"default"};
    std::mt19937 m_Generator;
    std::uniform_real_distribution<double> m_UniformDistribution{0.0, 1.0};
    double m_XBias = 0.0;
    double m_YBias = 0.0;
    double m_ThetaBias = 0.0;
};

} // namespace Zorvan::Navigation::SLAM
