#pragma once
// Base of the blend elements that smooth the corner between two main path
// elements: a Bezier curve from the cut end of the incoming element,
// drawn towards the programmed corner, to the cut start of the outgoing
// one. The speed along the curve changes linearly with the curve parameter
// from the incoming element's velocity to the outgoing one's; a look-up
// table built in PrepareAcceleration maps time to curve parameter.
//
// Threads: as PathElement. [path thread] InitSpline, PrepareAcceleration
// (allocates the table); [tick] GetPosition: a binary search of the table
// and one evaluation per curve, no allocation.

#include "core/RobotState.h"
#include "programs/PathElement.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Zorvan::Programs {

class PathElementSplineBase : public PathElement {
public:
    using PathElement::PathElement;

    // [path thread] Quadratic curve with the control states s0 (start), s1
    // (corner), s2 (end). vel, velStart and velEnd become m_ElementVel,
    // m_ElementVelStart and m_ElementVelEnd; the last three are not used.
    virtual void InitSpline(const DataTypes::RobotState& s0, const DataTypes::RobotState& s1,
                            const DataTypes::RobotState& s2, float vel, float velStart, float velEnd, float, float,
                            float) = 0;

protected:
    // [tick] Curve parameter at tMs from a table whose dur never falls:
    // with k the first entry whose dur exceeds tMs, 0 for k = 0, else the
    // linear interpolation between entries k - 1 and k (entry k's t when
    // their dur are equal); 1 when tMs is not inside or no entry exceeds it.
    // Found by binary search, so a sample costs the same for every blend
    // length.
    static float ParameterAt(const std::vector<TableElem>& table, float tMs, bool inside);
    // [tick] The index of the first entry whose dur exceeds tMs (the
    // table's size when none does), by binary search.
    static std::size_t FirstAfter(const std::vector<TableElem>& table, float tMs);
    // [tick, path thread] The same, first trying the entry hint holds and
    // the one after it (where the last look ended: sampling goes forward
    // in time), each taken only where the entries round it prove it the
    // answer; hint then holds the answer.
    static std::size_t FirstAfter(const std::vector<TableElem>& table, float tMs, std::atomic<std::uint32_t>& hint);
    // [tick] The curve parameter sInto (units) past entry from, towards
    // entry to: a cubic through both with the parameter per unit of
    // distance there (held to three times the mean, so that it rises
    // steadily).
    static float ParameterInStretch(const TableElem& from, const TableElem& to, double sInto);
    // [tick] The curve parameter at distance s along a table whose dist
    // rises (binary search); 0 before it, 1 past it.
    static float ParameterAtDistance(const std::vector<TableElem>& table, double s);
};

} // namespace Zorvan::Programs
