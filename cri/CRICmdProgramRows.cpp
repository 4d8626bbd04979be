// CMD keywords of programs, variables and user frames.

#include "cri/CRIRows.h"

namespace Zorvan {

void AddCRICmdProgramRows(CRIRowTable&) {}

} // namespace Zorvan
