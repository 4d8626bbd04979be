#pragma once
// The simulated gantry and project manager the CRI targets dispatch on:
// built once per process and never destroyed (the robot master outlives
// every connection, also at exit). Its data folder lies in the scratch
// folder, with the robot file that keeps the axis lengths.

#include "FuzzTarget.h"

#include "config/StateSingleton.h"
#include "cri/CRIRobotBinding.h"
#include "cri/CRIServer.h"
#include "project/ProjectManager.h"
#include "robot/RobotMaster.h"
#include "sound/SoundSingleton.h"

#include <memory>
#include <string>

namespace ZorvanFuzz {

inline constexpr const char* CriGantryFile = R"(<?xml version="1.0" encoding="UTF-8"?>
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

struct CriSetup {
    std::shared_ptr<Zorvan::RobotMaster> robot;
    std::shared_ptr<Zorvan::ProjectManager> project;
};

inline const CriSetup& CriRobot()
{
    static const CriSetup* setup = [] {
        const auto path =
            WriteInput("cri_config/Data/Robots/FuzzGantry.xml", reinterpret_cast<const std::uint8_t*>(CriGantryFile),
                       std::char_traits<char>::length(CriGantryFile));
        Zorvan::StateSingleton::Instance().m_RootPath = path.parent_path().parent_path().parent_path();
        // AUDIO SetMute writes audio.xml: into the scratch data folder, and
        // no sound device is opened.
        Zorvan::PkgSound::SoundSettings sound;
        sound.pullOutput = true;
        Zorvan::PkgSound::SoundSingleton::Configure(sound);
        Zorvan::PkgSound::SoundSingleton::SetRootPath(path.parent_path().parent_path());
        auto* made = new CriSetup;
        made->robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        made->robot->Init("Fuzz", "Gantry", "FuzzGantry.xml");
        made->project = std::make_shared<Zorvan::ProjectManager>("Data/Projects/fuzz.prj");
        return made;
    }();
    return *setup;
}

// "CRISTART 7 " + prefix + the input + " CRIEND" on a fresh connection of
// the active client, as a client's frame would be.
inline void DispatchAsActiveClient(const char* prefix, const std::uint8_t* data, std::size_t size)
{
    const CriSetup& setup = CriRobot();
    std::string frame = std::string("CRISTART 7 ") + prefix + Text(data, size) + " CRIEND";
    {
        Zorvan::CRIServer connection(1, Zorvan::BindCRIRobot(setup.robot), setup.project, {}, -1);
        connection.SetActive(true, false);
        connection.ParseMessage(frame.data(), static_cast<int>(frame.size()));
    }
    // A started program load runs on its own thread: it must end before the
    // next input (and before the process's logger goes at exit).
    setup.robot->WaitForDetachedJobs();
    ResetState();
}

} // namespace ZorvanFuzz
