/*
 * Copies the TCP orientation between a, b, c and the rotation block of tcp; a direct write to
 * either side needs the matching update.
 */
#include "core/RobotState.h"

namespace DataTypes {

void RobotState::UpdateMatrixFromABC() { tcp.SetRotationABCDeg(a, b, c); }

void RobotState::UpdateABC() { tcp.GetABCDeg(&a, &b, &c); }

void RobotState::SetABC(float newA, float newB, float newC)
{
    a = newA;
    b = newB;
    c = newC;
    UpdateMatrixFromABC();
}

} // namespace DataTypes
