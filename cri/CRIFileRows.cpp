// CMD keywords of the file list, deletion, upload and download.

#include "cri/CRIRows.h"

namespace Zorvan {

void AddCRIFileRows(CRIRowTable&) {}

} // namespace Zorvan
