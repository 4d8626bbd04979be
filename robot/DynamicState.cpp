/*
 * Builds the initial state of the dynamics check, with every joint's four filters at the default
 * size.
 */
#include "robot/DynamicState.h"

#include <utility>

namespace Zorvan::Dynamics {

namespace {

template <std::size_t... I>
JointFilters MakeFilters(int size, std::index_sequence<I...>)
{
    // The comma expression discards the index and yields one equal filter per index, so the array
    // is filled without default-constructed elements.
    return {{((void)I, DataTypes::FilterAverage(size))...}};
}

JointFilters MakeFilters(int size) { return MakeFilters(size, std::make_index_sequence<9>()); }

} // namespace

DynamicState::DynamicState()
    : m_Time(SteadyClock::now()), m_ModelForceFilter(MakeFilters(DefaultFilterSize)),
      m_MeasuredForceFilter(MakeFilters(DefaultFilterSize)), m_CurrentFilter(MakeFilters(DefaultFilterSize)),
      m_JogOutputFilter(MakeFilters(DefaultFilterSize))
{
}

} // namespace Zorvan::Dynamics
