// Placeholder of the "CONFIG Axes" reply until the robot configuration rows
// bring it; the external-axis rows already call it.

#include "cri/CRIServer.h"

namespace Zorvan {

void CRIServer::SendAxisConfig() {}

} // namespace Zorvan
