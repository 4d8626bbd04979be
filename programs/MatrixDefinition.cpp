#include "programs/MatrixDefinition.h"

#include <cmath>

namespace Zorvan::Programs {

double MatrixStepFactor(std::int32_t count)
{
    if (count <= 1)
        return 0.0;
    return 1.0 / (static_cast<double>(count) - 1.0);
}

MatrixDefinition MakeMatrixDefinition(const DataTypes::RobotState& a, const DataTypes::RobotState& b,
                                      const DataTypes::RobotState& c, std::int32_t countX, std::int32_t countY)
{
    MatrixDefinition d;
    d.pointA = a;
    for (int k = 0; k < 3; ++k) {
        d.deltaPosX[k] = b.tcp(k, 3) - a.tcp(k, 3);
        d.deltaPosY[k] = c.tcp(k, 3) - a.tcp(k, 3);
    }
    d.deltaOriX = {b.a - a.a, b.b - a.b, b.c - a.c};
    d.deltaOriY = {c.a - a.a, c.b - a.b, c.c - a.c};
    for (std::size_t j = 0; j < 9; ++j) {
        d.deltaJointsX[j] = static_cast<double>(b.targetJointPos[j] - a.targetJointPos[j]);
        d.deltaJointsY[j] = static_cast<double>(c.targetJointPos[j] - a.targetJointPos[j]);
    }
    d.countX = countX;
    d.countY = countY;
    d.factorX = MatrixStepFactor(countX);
    d.factorY = MatrixStepFactor(countY);
    return d;
}

bool MatrixGridCoordinates(std::int64_t index, std::int32_t countX, std::int32_t countY, std::int32_t& x,
                           std::int32_t& y)
{
    if (countX <= 0 || countY <= 0 || index < 0)
        return false;
    if (index >= static_cast<std::int64_t>(countX) * static_cast<std::int64_t>(countY))
        return false;
    x = static_cast<std::int32_t>(index % countX);
    y = static_cast<std::int32_t>(index / countX);
    return true;
}

DataTypes::RobotState MatrixGridPoint(const DataTypes::RobotState& base, const MatrixDefinition& d, std::int32_t x,
                                      std::int32_t y)
{
    DataTypes::RobotState point = base;
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    const float factorX = static_cast<float>(d.factorX);
    const float factorY = static_cast<float>(d.factorY);
    for (int k = 0; k < 3; ++k) {
        float sum = std::fma(fx * d.deltaPosX[k], factorX, d.pointA.tcp(k, 3));
        sum = std::fma(fy * d.deltaPosY[k], factorY, sum);
        point.tcp(k, 3) = sum;
    }
    const double stepX = static_cast<double>(x) * d.factorX;
    const double stepY = static_cast<double>(y) * d.factorY;
    const float startAngles[3] = {d.pointA.a, d.pointA.b, d.pointA.c};
    float angles[3];
    for (int j = 0; j < 3; ++j) {
        double sum = std::fma(stepX, static_cast<double>(d.deltaOriX[j]), static_cast<double>(startAngles[j]));
        sum = std::fma(stepY, static_cast<double>(d.deltaOriY[j]), sum);
        angles[j] = static_cast<float>(sum);
    }
    point.SetABC(angles[0], angles[1], angles[2]);
    for (std::size_t j = 0; j < 9; ++j) {
        double sum = std::fma(stepX, d.deltaJointsX[j], static_cast<double>(d.pointA.targetJointPos[j]));
        sum = std::fma(stepY, d.deltaJointsY[j], sum);
        point.targetJointPos[j] = static_cast<float>(sum);
    }
    return point;
}

} // namespace Zorvan::Programs
