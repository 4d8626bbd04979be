// A CONFIG request of the active CRI client: the input is the frame text
// after "CRISTART 7 CONFIG ", dispatched on a fresh connection of a
// simulated gantry (its robot file keeps the axis lengths) with a project
// manager, as a client's frame would be.

#include "CriFuzzSetup.h"

#include "cri/CRIServer.h"

#include <string>

ZORVAN_FUZZ_ENTRY(cri_config_rows)
{
    const ZorvanFuzz::CriSetup& setup = ZorvanFuzz::CriRobot();
    std::string frame = "CRISTART 7 CONFIG " + ZorvanFuzz::Text(data, size) + " CRIEND";
    {
        Zorvan::CRIServer connection(1, setup.robot, setup.project, {}, -1);
        connection.SetActive(true, false);
        connection.ParseMessage(frame.data(), static_cast<int>(frame.size()));
    }
    ZorvanFuzz::ResetState();
    return 0;
}
