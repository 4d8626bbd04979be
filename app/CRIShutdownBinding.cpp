/*
 * Registers a callback that maps a client's shutdown kind to calls on Shutdown, passing the
 * write-configuration flag through unchanged. It captures nothing, so no object has to outlive it.
 */
#include "app/CRIShutdownBinding.h"

#include "app/Shutdown.h"
#include "cri/CRISystemHooks.h"

namespace Zorvan {

void BindCRIShutdown()
{
    CRISystemHooks::SetShutdownHook([](CRIShutdownKind kind, bool writeConfiguration) {
        switch (kind) {
        case CRIShutdownKind::Software: Shutdown::ShutdownSoftware(writeConfiguration);
        case CRIShutdownKind::PowerOff: Shutdown::ShutdownSystem(writeConfiguration); break;
        case CRIShutdownKind::Reboot: Shutdown::RestartSystem(writeConfiguration); break;
        }
    });
}

} // namespace Zorvan
