/*
 * Smooths a stream of values over a ring of m_Size slots; a reset zeroes them all, because each
 * new value subtracts what its slot held from the running sum.
 */
#include "core/FilterAverage.h"

namespace DataTypes {

FilterAverage::FilterAverage(int size) : m_Size(ClampSize(size)) { ResetFilter(); }

int FilterAverage::ClampSize(int size)
{
    if (size < 1)
        return 1;
    if (size > MaxSize)
        return MaxSize;
    return size;
}

void FilterAverage::SetFilterSize(int size)
{
    m_Size = ClampSize(size);
    ResetFilter();
}

void FilterAverage::ResetFilter()
{
    for (float& v : m_Values)
        v = 0.0f;
    m_Index = 0;
    m_Average = 0.0f;
    m_Count = 0;
    m_Sum = 0.0;
}

float FilterAverage::GetNewAverage(float v)
{
    // Until the window is full the slot being replaced still holds 0.
    m_Sum += static_cast<double>(v) - m_Values[m_Index];
    m_Values[m_Index] = v;
    if (++m_Index >= m_Size) {
        m_Index = 0;
        m_Sum = 0.0;
        for (int i = 0; i < m_Size; ++i)
            m_Sum += m_Values[i];
    }
    // A part-filled window divides by the values it has: with size 4, adding 2 and then 4 gives 6
    // / 2 = 3.
    if (m_Count < m_Size)
        ++m_Count;
    m_Average = static_cast<float>(m_Sum / m_Count);
    return m_Average;
}

} // namespace DataTypes
