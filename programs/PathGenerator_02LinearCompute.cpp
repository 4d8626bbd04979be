// ComputePath: the queued commands become main elements (joint set, line,
// arc) with a blend at every corner, then two velocity passes make every
// blend start at the velocity its incoming element reaches and end at the
// outgoing one's.

#include "programs/PathElementCircular.h"
#include "programs/PathElementJointSet.h"
#include "programs/PathElementLine.h"
#include "programs/PathElementSpline.h"
#include "programs/PathElementSpline6.h"
#include "programs/PathGenerator_02Linear.h"
#include "programs/commands/CommandCircular.h"

#include "core/Log.h"

#include <stdexcept>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;
using Logging::LogLevel;

int PathGenerator_02Linear::ComputePath()
{
    std::lock_guard path(m_PathMutex);

    RobotState previousTarget = m_StartState;
    RobotState elementStart = m_StartState;
    RobotState cutEnd = m_StartState;
    RobotState blendStart;
    RobotState corner;
    RobotState blendEnd;
    DeleteElements();

    if (m_NrOfSetPoints > static_cast<int>(m_SetPoints.size())) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "PathGen Error in ComputePath(): nrOfSetPoints > setPoints.size(): %d > %d",
                                     m_NrOfSetPoints, static_cast<int>(m_SetPoints.size()));
        return 0;
    }

    const int n = m_NrOfSetPoints;
    const bool joint = m_MotionType == MotionCommand::JOINT;
    float previousBlendDist = 0.0f;
    float previousVel = 0.0f;
    std::shared_ptr<PathElementMainBase> previousMain;
    bool interrupted = false;

    for (int i = 0; i < n; ++i) {
        if (IsInterruptRequested()) {
            interrupted = true;
            break;
        }
        const std::shared_ptr<MotionCommand>& cmd = m_SetPoints[static_cast<std::size_t>(i)];
        const int commandIdx = m_SetPointCommandIdx[static_cast<std::size_t>(i)];
        const int successor = m_SetPointSuccessor[static_cast<std::size_t>(i)];

        RobotState target;
        RobotState from = previousTarget;
        float vel = 0.0f;
        float velPercent = 0.0f;
        float accPercent = 0.0f;
        float smoothPercent = 0.0f;
        cmd->GetTargetPosition(&from, &target, vel, velPercent, accPercent, smoothPercent);
        previousTarget = target;
        const float v = joint ? velPercent / 100.0f : vel;
        const float accScale = accPercent / 100.0f;
        const float blendDist = (joint ? m_SmoothDistJoint : m_SmoothDistCart) * smoothPercent / 100.0f;

        // The blend before command i belongs to command i.
        std::shared_ptr<PathElementSplineBase> blend;
        std::shared_ptr<PathElementSpline> cartesianBlend;
        if (i >= 1) {
            if (joint) {
                blend = std::make_shared<PathElementSpline6>(commandIdx, successor);
            } else {
                cartesianBlend = std::make_shared<PathElementSpline>(commandIdx, successor);
                blend = cartesianBlend;
            }
            blend->SetMotionParameter(m_JointVel, m_JointAcc, m_JointAccInc, m_CartVel, m_CartAcc, m_CartAccInc,
                                      m_OriVel, m_OriAcc, m_OriAccInc);
            blend->SetDebugFlag(m_Debug);
            m_Elements.push_back(blend);
        }

        std::shared_ptr<PathElementMainBase> main;
        bool arc = false;
        if (joint) {
            main = std::make_shared<PathElementJointSet>(commandIdx, successor);
        } else if (auto* circular = dynamic_cast<CommandCircular*>(cmd.get())) {
            std::shared_ptr<CircleParameters> circle = circular->GetCircle();
            if (!circle)
                throw std::runtime_error("PGLinear: circular command without a circle");
            main = std::make_shared<PathElementCircular>(commandIdx, successor, std::move(circle));
            arc = true;
        } else {
            main = std::make_shared<PathElementLine>(commandIdx, successor);
        }
        main->SetMotionParameter(m_JointVel, m_JointAcc, m_JointAccInc, m_CartVel, m_CartAcc, m_CartAccInc, m_OriVel,
                                 m_OriAcc, m_OriAccInc);
        main->SetDebugFlag(m_Debug);
        const bool first = i == 0;
        const bool last = i == n - 1;
        main->Init(target, v, first ? 0.0f : v, last ? 0.0f : v, accScale, 0, 0);
        main->PrepareGeometry(elementStart, first ? 0.0f : previousBlendDist, last ? 0.0f : blendDist, cutEnd);
        m_Elements.push_back(main);

        if (i >= 1) {
            blendEnd = elementStart;
            const bool previousArc = dynamic_cast<PathElementCircular*>(previousMain.get()) != nullptr;
            if (!joint && (arc || previousArc)) {
                // Cubic: the inner control points lie on the tangents at the
                // cut points, so the blend leaves and joins the arc smoothly.
                const Vector3 from3 = blendStart.tcp.GetTranslation();
                const Vector3 to3 = blendEnd.tcp.GetTranslation();
                const float reach = 0.3f * (to3 - from3).Length();
                RobotState control1 = corner;
                control1.tcp.SetTranslation(from3 + previousMain->m_DirectionEnd * reach);
                RobotState control2 = control1;
                control2.tcp.SetTranslation(to3 - main->m_DirectionStart * reach);
                cartesianBlend->InitSpline(blendStart, control1, control2, blendEnd, v, previousVel, v, accScale, 0, 0);
            } else {
                blend->InitSpline(blendStart, corner, blendEnd, v, previousVel, v, accScale, 0, 0);
            }
        }

        if (!last) {
            blendStart = cutEnd;
            corner = target;
            elementStart = target;
            previousBlendDist = blendDist;
            previousVel = v;
            previousMain = main;
        }
    }

    // A partial path ends at speed where a blend was planned that does not
    // exist: it is never sampled, and the next preparation plans anew.
    if (interrupted || m_Elements.empty())
        return 0;

    // Main elements first (blends sit at the odd indices): a blend's table
    // is built once, in the second pass, with the velocities it keeps.
    std::vector<float> reached(m_Elements.size());
    for (std::size_t k = 0; k < m_Elements.size(); k += 2) {
        m_Elements[k]->PrepareAcceleration();
        reached[k] = m_Elements[k]->GetVel();
    }
    for (std::size_t k = 1; k + 1 < m_Elements.size(); k += 2) {
        PathElement& blend = *m_Elements[k];
        blend.m_ElementVelStart = reached[k - 1];
        blend.m_ElementVelEnd = reached[k + 1];
        blend.PrepareAcceleration();
    }

    m_ElementEndTimes.resize(m_Elements.size());
    float endTime = 0.0f;
    for (std::size_t k = 0; k < m_Elements.size(); ++k) {
        endTime += m_Elements[k]->GetDuration();
        m_ElementEndTimes[k] = endTime;
    }

    m_PathAvailable.store(true, std::memory_order_release);
    return 0;
}

} // namespace Zorvan::Programs
