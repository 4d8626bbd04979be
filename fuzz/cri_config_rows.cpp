// A CONFIG request of the active CRI client: the input is the frame text
// after "CRISTART 7 CONFIG ", dispatched on a fresh connection of a
// simulated gantry (its robot file keeps the axis lengths) with a project
// manager, as a client's frame would be.

#include "FuzzTarget.h"

#include "config/StateSingleton.h"
#include "config/project/ProjectManager.h"
#include "cri/CRIServer.h"
#include "robot/RobotMaster.h"

#include <memory>
#include <string>

namespace {

const char* const GantryFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<Robot>
  <BusConfiguration Protocol="Simulation" CycleTimeMS="10">
    <Joints NrOfJoints="3"/>
    <Joint0 ID="16" GearScale="100"/>
    <Joint1 ID="32" GearScale="100"/>
    <Joint2 ID="48" GearScale="100"/>
  </BusConfiguration>
  <Kinematic Type="Cartesian3Axis" lx="600" ly="300" lz="120" xOffset="0" yOffset="0" zOffset="0"
             dirA1="1 0 0" dirA2="0 1 0" dirA3="0 0 -1"/>
  <SoftwareMinMax A1Min="-5" A1Max="600" A2Min="-5" A2Max="300" A3Min="-5" A3Max="120"/>
  <JointVelocities A1="45" A2="45" A3="45" A4="0" A5="0" A6="0" A7="0" A8="0" A9="0"/>
  <VariableJoints LengthX0="600" LengthY0="300" LengthZ3="120"/>
</Robot>
)";

// Built once per process and never destroyed: the robot master outlives
// every connection, also at exit.
struct Setup {
    std::shared_ptr<Zorvan::RobotMaster> robot;
    std::shared_ptr<Zorvan::ProjectManager> project;
};

const Setup& Robot()
{
    static const Setup* setup = [] {
        const auto path = ZorvanFuzz::WriteInput("cri_config/Data/Robots/FuzzGantry.xml",
                                                 reinterpret_cast<const std::uint8_t*>(GantryFile),
                                                 std::char_traits<char>::length(GantryFile));
        Zorvan::StateSingleton::Instance().m_RootPath = path.parent_path().parent_path().parent_path();
        auto* made = new Setup;
        made->robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        made->robot->Init("Fuzz", "Gantry", "FuzzGantry.xml");
        made->project = std::make_shared<Zorvan::ProjectManager>("Data/Projects/fuzz.prj");
        return made;
    }();
    return *setup;
}

} // namespace

ZORVAN_FUZZ_ENTRY(cri_config_rows)
{
    const Setup& setup = Robot();
    std::string frame = "CRISTART 7 CONFIG " + ZorvanFuzz::Text(data, size) + " CRIEND";
    {
        Zorvan::CRIServer connection(1, setup.robot, setup.project, {}, -1);
        connection.SetActive(true, false);
        connection.ParseMessage(frame.data(), static_cast<int>(frame.size()));
    }
    ZorvanFuzz::ResetState();
    return 0;
}
