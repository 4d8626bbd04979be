// SYSTEM, CANBridge and INFO keywords.

#include "cri/CRIRows.h"

namespace Zorvan {

void AddCRISystemRows(CRIRowTable&) {}

} // namespace Zorvan
