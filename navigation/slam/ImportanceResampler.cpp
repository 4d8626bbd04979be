#include "navigation/slam/ImportanceResampler.h"

#include "core/Log.h"

#include <cmath>

namespace Zorvan::Navigation::SLAM {

ImportanceResampler::ImportanceResampler(std::optional<std::uint32_t> seed)
{
    m_Generator.seed(seed ? *seed : m_RandomDevice());
}

void ImportanceResampler::Reset()
{
    m_TotalWeight = 0.0f;
    m_CumulativeWeights.clear();
    m_WarnedThisStep = false;
}

void ImportanceResampler::AddWeight(float weight)
{
    if (!std::isfinite(weight) || weight < 0.0f) {
        // A NaN would make every comparison of the search fail, a negative
        // weight would steal from the particles before it.
        if (!m_WarnedThisStep)
            Log::instance()->addInternal(Logging::LogLevel::WARN,
                                         "ImportanceResampler: weight %g of particle %zu counted as 0",
                                         static_cast<double>(weight), m_CumulativeWeights.size());
        m_WarnedThisStep = true;
        weight = 0.0f;
    }
    m_TotalWeight += weight;
    m_CumulativeWeights.push_back(m_TotalWeight);
}

int ImportanceResampler::DrawIndex(double value) const
{
    // The table never decreases (weights are at least 0), so the interval
    // holding value belongs to the first entry above it. A search without
    // branches on the data: random draws would mispredict every step.
    const std::size_t size = m_CumulativeWeights.size();
    if (size == 0 || !(value >= 0.0) || !std::isfinite(value))
        return -1;
    const float* base = m_CumulativeWeights.data();
    std::size_t n = size;
    while (n > 1) {
        const std::size_t half = n / 2;
        base = static_cast<double>(base[half]) <= value ? base + half : base;
        n -= half;
    }
    const std::size_t index =
        static_cast<std::size_t>(base - m_CumulativeWeights.data()) + (static_cast<double>(*base) <= value ? 1 : 0);
    return index < size ? static_cast<int>(index) : -1;
}

void ImportanceResampler::DrawIndexes(std::vector<int>& indexes)
{
    indexes.clear();
    const double total = static_cast<double>(m_TotalWeight);
    for (std::size_t k = 0; k < m_CumulativeWeights.size(); ++k) {
        const int index = DrawIndex(total * m_Distribution(m_Generator));
        indexes.push_back(index < 0 ? static_cast<int>(k) : index);
    }
}

} // namespace Zorvan::Navigation::SLAM
