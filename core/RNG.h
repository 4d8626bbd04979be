#pragma once
// Random numbers for sampling (platform kinematic, particle filters) and
// random version-4 UUID texts for unique temporary folders and uploads.

#include <cstdint>
#include <random>
#include <string>

namespace Utils {

// A seeded random source. Takes no lock: each user owns its instance and
// calls it from one thread at a time.
class RNG {
public:
    // Seeds the generator with one value from the system's random device;
    // a failing device throws the standard library's exception.
    RNG();
    // Restarts the generator from seed, for reproducible runs (tests,
    // benchmarks).
    void Seed(std::uint32_t seed);

    // Uniform integer in [a, b].
    int GetRandomInt(int a, int b);
    // Uniform double in [0, 1).
    double SampleRandomDouble();
    // One normal sample (Box-Muller).
    double GetRandomGauss(double mean, double sigma);

    // scale * exp(-(x - mean)^2 / (2 sigma^2)); uses no random state.
    static double GetProbabilityGauss(double x, double scale, double mean, double sigma);
    // x mapped from [min, max] onto [0, 1], clamped.
    static double Normalize(double x, double min, double max);

private:
    std::random_device m_Device;
    std::mt19937 m_Generator;
    std::uniform_int_distribution<int> m_IntDistribution;
    std::uniform_real_distribution<double> m_RealDistribution;
};

} // namespace Utils

namespace uuid {

// A random UUID "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower-case hex
// (y is 8, 9, a or b). The bits come from the kernel's cryptographic
// source (getrandom), so names cannot be predicted from earlier ones; safe
// from any number of threads. Throws std::system_error when the kernel
// source fails.
std::string generate_uuid_v4();

} // namespace uuid
