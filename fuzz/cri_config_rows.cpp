// A CONFIG request of the active CRI client: the input is the frame text
// after "CRISTART 7 CONFIG ", dispatched on a fresh connection of a
// simulated gantry (its robot file keeps the axis lengths) with a project
// manager, as a client's frame would be.

#include "CriFuzzSetup.h"

ZORVAN_FUZZ_ENTRY(cri_config_rows)
{
    ZorvanFuzz::DispatchAsActiveClient("CONFIG ", data, size);
    return 0;
}
