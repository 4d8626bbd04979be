// CMD keywords of robot control and motion.

#include "cri/CRIRows.h"

namespace Zorvan {

void AddCRICmdRows(CRIRowTable&) {}

} // namespace Zorvan
