#pragma once
// A pallet grid spanned by three taught points: A is the corner and index
// 0, B the far end of the first direction (x), C the far end of the second
// (y). The grid-point rule here is the one both the stored definitions of
// the program memory and the matrix grid command apply.
//
// Grid index i stands for x = i mod countX, y = i div countX (x runs
// fastest); valid are 0 <= i < countX * countY.
//
// Pure value code: no lock, no allocation (beyond the robot state's short
// texts), fit for the control cycle.

#include "core/RobotState.h"

#include <array>
#include <cstdint>

namespace Zorvan::Programs {

struct MatrixDefinition {
    DataTypes::RobotState pointA; // the whole state of point A
    std::array<float, 3> deltaPosX{}; // TCP translation B - A
    std::array<float, 3> deltaPosY{}; // TCP translation C - A
    std::array<float, 3> deltaOriX{}; // angles a, b, c of B - A (degrees, not wrapped)
    std::array<float, 3> deltaOriY{}; // angles of C - A
    std::array<double, 9> deltaJointsX{}; // targetJointPos B - A
    std::array<double, 9> deltaJointsY{}; // targetJointPos C - A
    std::int32_t countX = 0; // points along A to B
    std::int32_t countY = 0; // points along A to C
    double factorX = 0.0; // MatrixStepFactor(countX)
    double factorY = 0.0; // MatrixStepFactor(countY)
};

// A stored definition and whether the logic interpreter stored it (those
// survive ProgramMemory::Clear).
struct MemoryMatrix {
    bool fromLogicIpo = false;
    MatrixDefinition definition;
};

// 1 / (count - 1): the fraction of the edge one grid step covers. A single
// row or column (count 1), or no points at all, gives 0, so every point of
// that direction lies on A's line instead of becoming NaN.
double MatrixStepFactor(std::int32_t count);

// The definition of points a, b, c: differences member by member in single
// precision (joints then widened to double), angles subtracted plainly
// (179 and -179 give -358).
MatrixDefinition MakeMatrixDefinition(const DataTypes::RobotState& a, const DataTypes::RobotState& b,
                                      const DataTypes::RobotState& c, std::int32_t countX, std::int32_t countY);

// Grid coordinates of an index; false (x and y untouched) when the index
// lies outside the grid, including every index of a grid with countX or
// countY of 0 or less.
bool MatrixGridCoordinates(std::int64_t index, std::int32_t countX, std::int32_t countY, std::int32_t& x,
                           std::int32_t& y);

// The grid point (x, y): a copy of base whose TCP translation, angles (and
// the TCP rotation, through SetABC) and commanded joints are interpolated
// from point A along the two directions; everything else comes from base.
DataTypes::RobotState MatrixGridPoint(const DataTypes::RobotState& base, const MatrixDefinition& definition,
                                      std::int32_t x, std::int32_t y);

} // namespace Zorvan::Programs
