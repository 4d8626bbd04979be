/*
 * Keeps the first samples that fit a fixed capacity and computes figures over whatever is held at
 * the moment of the call. Changes take the mutex exclusively while reads share it, so one figure
 * comes from one consistent set of samples, though two calls in a row may see different sets.
 */
#include "core/VariableFilter.h"

#include <limits>
#include <mutex>

namespace Utils {

VariableFilter::VariableFilter(int capacity) : m_Capacity(capacity) {}

VariableFilter::VariableFilter(const VariableFilter& other)
{
    std::scoped_lock lock(m_Mutex, other.m_Mutex);
    m_Capacity = other.m_Capacity;
    m_Samples = other.m_Samples;
}

VariableFilter::VariableFilter(VariableFilter&& other)
{
    std::scoped_lock lock(m_Mutex, other.m_Mutex);
    m_Capacity = other.m_Capacity;
    m_Samples = std::move(other.m_Samples);
    // Move assignment leaves the source vector valid but with unspecified contents; the clear is
    // what makes it empty.
    other.m_Samples.clear();
}

void VariableFilter::push(double v)
{
    std::unique_lock lock(m_Mutex);
    // Testing the sign first keeps a negative capacity from becoming a huge unsigned limit in the
    // cast. With capacity 3, a fourth push changes nothing.
    if (m_Capacity > 0 && m_Samples.size() < static_cast<std::size_t>(m_Capacity))
        m_Samples.push_back(v);
}

void VariableFilter::clear()
{
    std::unique_lock lock(m_Mutex);
    m_Samples.clear();
}

std::size_t VariableFilter::size() const
{
    std::shared_lock lock(m_Mutex);
    return m_Samples.size();
}

bool VariableFilter::empty() const
{
    std::shared_lock lock(m_Mutex);
    return m_Samples.empty();
}

double VariableFilter::GetAverage() const
{
    std::shared_lock lock(m_Mutex);
    if (m_Samples.empty())
        return 0.0;
    double sum = 0.0;
    for (double v : m_Samples)
        sum += v;
    return sum / static_cast<double>(m_Samples.size());
}

double VariableFilter::GetMin() const
{
    std::shared_lock lock(m_Mutex);
    double result = std::numeric_limits<double>::max();
    // A NaN sample fails the comparison and is passed over, whereas it would turn GetAverage into
    // NaN.
    for (double v : m_Samples)
        if (v < result)
            result = v;
    return result;
}

double VariableFilter::GetMax() const
{
    std::shared_lock lock(m_Mutex);
    // Readers rely on this value for "no samples".
    if (m_Samples.empty())
        return std::numeric_limits<double>::min();
    // Start from the lowest double so that all-negative samples give their
    // true maximum.
    double result = std::numeric_limits<double>::lowest();
    for (double v : m_Samples)
        if (v > result)
            result = v;
    return result;
}

std::vector<double> VariableFilter::GetSamples() const
{
    std::shared_lock lock(m_Mutex);
    return m_Samples;
}

void VariableFilter::swap(VariableFilter& other)
{
    // One scoped_lock must not be given the same mutex twice, so a self-swap leaves before
    // locking.
    if (&other == this)
        return;
    std::scoped_lock lock(m_Mutex, other.m_Mutex);
    m_Samples.swap(other.m_Samples);
}

} // namespace Utils
