// The robot's referencing state, from the axes' status flags.

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "core/Log.h"

namespace Zorvan::Hardware {

void HardwareProtocolQTXCANV2::CheckReferencingStatus()
{
    bool referenced = true;
    bool aligned = true;
    bool ready = true;
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    for (const auto* list : {&lists->m_RobotAxes, &lists->m_ExternalAxes}) {
        for (const AxisPtr& axis : *list) {
            referenced = referenced && axis->m_Referenced.load();
            aligned = aligned && axis->m_Aligned.load();
            if (axis->m_CheckReady)
                ready = ready && axis->m_Ready.load();
        }
    }
    if (ready != m_AllReady) {
        m_AllReady = ready;
        Log::addInfo(ready ? "QTXCANv2: axes are ready now" : "QTXCANv2: axes are NOT ready");
    }
    if (aligned != m_AllAligned) {
        m_AllAligned = aligned;
        Log::addInfo(aligned ? "QTXCANv2: robot is aligned now" : "QTXCANv2: robot is NOT aligned");
    }
    if (referenced != m_AllReferenced) {
        m_AllReferenced = referenced;
        Log::addInfo(referenced ? "QTXCANv2: robot is referenced now" : "QTXCANv2: robot is NOT referenced");
    }
}

} // namespace Zorvan::Hardware
