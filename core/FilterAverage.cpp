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
}

float FilterAverage::GetNewAverage(float v)
{
    m_Values[m_Index] = v;
    if (++m_Index >= m_Size)
        m_Index = 0;
    if (m_Count < m_Size)
        ++m_Count;
    float sum = 0.0f;
    for (int i = 0; i < m_Count; ++i)
        sum += m_Values[i];
    m_Average = sum / static_cast<float>(m_Count);
    return m_Average;
}

} // namespace DataTypes
