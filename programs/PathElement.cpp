/*
 * Copies one set of joint, Cartesian and orientation limits into the element, so the caller's
 * arrays need to live only for the call; each of them must hold at least nine floats.
 */
#include "programs/PathElement.h"

#include <algorithm>

namespace Zorvan::Programs {

void PathElement::SetMotionParameter(const float* jointVel, const float* jointAcc, const float* jointAccInc,
                                     float cartVel, float cartAcc, float cartAccInc, float oriVel, float oriAcc,
                                     float oriAccInc)
{
    std::copy_n(jointVel, 9, m_JointVel);
    std::copy_n(jointAcc, 9, m_JointAcc);
    std::copy_n(jointAccInc, 9, m_JointAccInc);
    m_CartVel = cartVel;
    m_CartAcc = cartAcc;
    m_CartAccInc = cartAccInc;
    m_OriVel = oriVel;
    m_OriAcc = oriAcc;
    m_OriAccInc = oriAccInc;
}

} // namespace Zorvan::Programs
