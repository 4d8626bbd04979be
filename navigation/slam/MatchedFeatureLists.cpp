/*
 * Resizes the per-landmark lists and gives index-checked access to them, all over one flat entry
 * list.
 */
#include "navigation/slam/MatchedFeatureLists.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace Zorvan::Navigation::SLAM {

void MatchedFeatureLists::resize(std::size_t count)
{
    // Going from 5 to 3 erases entries of landmarks 3 and 4; left in place, they would reappear
    // under new landmarks after later growth. Growing only raises the count.
    if (count < m_Count)
        std::erase_if(m_Entries, [count](const Entry& e) { return e.landmark >= count; });
    m_Count = count;
}

MatchedFeatureLists::List MatchedFeatureLists::at(std::size_t landmark)
{
    if (landmark >= m_Count)
        ThrowOutOfRange(landmark, m_Count);
    return List(*this, landmark);
}

MatchedFeatureLists::ConstList MatchedFeatureLists::at(std::size_t landmark) const
{
    if (landmark >= m_Count)
        ThrowOutOfRange(landmark, m_Count);
    return ConstList(*this, landmark);
}

void MatchedFeatureLists::ThrowOutOfRange(std::size_t index, std::size_t size)
{
    // The standard library's own words for a checked index.
    char text[128];
    // 67 fixed characters and two numbers of up to 20 digits fit the buffer.
    std::snprintf(text, sizeof text, "vector::_M_range_check: __n (which is %zu) >= this->size() (which is %zu)", index,
                  size);
    throw std::out_of_range(text);
}

} // namespace Zorvan::Navigation::SLAM
