#pragma once
// Binds the CRI clients' SYSTEM Shutdown requests to the ordered shutdown:
// software end, power-off and reboot each run the serialised, latched
// sequence of Shutdown. [setup]

namespace Zorvan {

void BindCRIShutdown();

} // namespace Zorvan
