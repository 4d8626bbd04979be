// Any request of the active CRI client but CONFIG (which has its own
// target): the input is the frame text after "CRISTART 7 ", message kind
// first (CMD, SYSTEM, CANBridge, INFO, VAR, PROG, KINEMATIC, ...),
// dispatched on a fresh connection of the simulated gantry with a project
// manager, as a client's frame would be.

#include "CriFuzzSetup.h"

ZORVAN_FUZZ_ENTRY(cri_rows)
{
    ZorvanFuzz::DispatchAsActiveClient("", data, size);
    return 0;
}
