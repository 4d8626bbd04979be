#pragma once
// Multinomial resampling shared by both particle filters: the weights of
// one generation go into a cumulative table (Reset, then AddWeight per
// particle in vector order), and Resample draws the next generation with
// replacement, each particle with probability proportional to its weight
// (a binary search over the table per draw).
//
// A weight that is not a finite number, or is negative, counts as 0 (one
// WARN per step), so it changes no other particle's chance. With every
// weight 0 no draw finds an entry and each particle is kept at its index.
//
// No lock: a resampler belongs to one filter and is used inside its step
// under the navigation hub's SLAM lock [navigation thread].

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace Zorvan::Navigation::SLAM {

class ImportanceResampler {
public:
    // Without a seed the engine is seeded from the system's random device;
    // tests and benchmarks pass one.
    explicit ImportanceResampler(std::optional<std::uint32_t> seed = std::nullopt);

    // Total 0, table emptied (its capacity stays).
    void Reset();
    void AddWeight(float weight);
    // The index i with c[i−1] ≤ value < c[i] (c[−1] = 0), −1 when none (an
    // empty table, a value beyond the total, or a value that is not finite).
    int DrawIndex(double value) const;
    // One draw per table entry: the drawn index, or k for the k-th draw that
    // finds none. Allocates nothing once indexes has the capacity.
    void DrawIndexes(std::vector<int>& indexes);

    // Replaces particles by a generation of as many particles as weights
    // were added; std::out_of_range (set unchanged) when the table holds
    // more entries than there are particles.
    template <typename P>
    void Resample(std::vector<P>& particles);

    float GetTotalWeight() const { return m_TotalWeight; }
    const std::vector<float>& GetCumulativeWeights() const { return m_CumulativeWeights; }

private:
    float m_TotalWeight = 0.0f;
    std::vector<float> m_CumulativeWeights;
    std::vector<int> m_Indexes;
    std::random_device m_RandomDevice{"default"};
    std::mt19937 m_Generator;
    std::uniform_real_distribution<double> m_Distribution{0.0, 1.0};
    bool m_WarnedThisStep = false;
};

template <typename P>
void ImportanceResampler::Resample(std::vector<P>& particles)
{
    DrawIndexes(m_Indexes);
    std::vector<P> next;
    next.reserve(m_Indexes.size());
    for (const int index : m_Indexes)
        next.push_back(particles.at(static_cast<std::size_t>(index)));
    particles = std::move(next);
}

} // namespace Zorvan::Navigation::SLAM
