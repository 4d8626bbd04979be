#pragma once
// A bounded, thread-safe buffer of double samples with average, minimum and
// maximum. The hardware layer pushes measurements from the bus thread and
// readers drain it by swapping in an empty filter, so every reading covers
// the samples since the previous one.

#include <cstddef>
#include <shared_mutex>
#include <vector>

namespace Utils {

class VariableFilter {
public:
    explicit VariableFilter(int capacity);
    // Copy and move take both locks; a moved-from filter is empty.
    VariableFilter(const VariableFilter& other);
    VariableFilter(VariableFilter&& other);
    VariableFilter& operator=(const VariableFilter&) = delete;
    VariableFilter& operator=(VariableFilter&&) = delete;

    // Appends v while fewer than capacity samples are held; otherwise v is dropped.
    void push(double v);
    void clear();
    std::size_t size() const;
    bool empty() const;

    // Arithmetic mean; 0 without samples.
    double GetAverage() const;
    // Smallest sample; the largest double without samples.
    double GetMin() const;
    // Largest sample; the smallest positive normal double without samples.
    double GetMax() const;
    // The samples in arrival order.
    std::vector<double> GetSamples() const;

    // Exchanges the samples (not the capacities). Takes both locks without
    // deadlock, whatever order two threads swap the same pair in.
    void swap(VariableFilter& other);

private:
    int m_Capacity;
    std::vector<double> m_Samples;
    mutable std::shared_mutex m_Mutex;
};

} // namespace Utils
