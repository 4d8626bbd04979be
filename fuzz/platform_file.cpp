// The platform file as both kinematic kinds read it: the input becomes the
// file of platform "Fuzz" below the scratch folder, each kind reads it and
// runs 100 jogged cycles with its targets fed back. A wheel target that is
// not finite is a finding (abort).

#include "FuzzTarget.h"

#include "config/StateSingleton.h"
#include "platform/PlatformKinematicDifferential.h"
#include "platform/PlatformKinematicMecanum.h"
#include "platform/SensorMaster.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>

using namespace Zorvan::MobilePlatform;

namespace {

void Run(PlatformKinematic& platform, Zorvan::SensorMaster& hub)
{
    platform.Init("", &hub, "Fuzz", 4);
    platform.m_TicsValid = true;
    std::array<float, 4> wheels{};
    DataTypes::Pose pose;
    for (int cycle = 0; cycle < 100; ++cycle) {
        platform.JogPlatform(100, cycle % 2 == 0 ? 100.0f : -100.0f, 100, 100);
        platform.JogPlatformVelocities({1, -1, 1});
        platform.ReconstructPoseFromTics(wheels);
        platform.UpdatePlatform(cycle % 3 == 0, cycle % 5 == 0);
        platform.GetJoints(wheels);
        platform.GetPoseOdo(pose);
        platform.GetPoseReconstructed(pose);
        for (float w : wheels)
            if (!std::isfinite(w))
                std::abort();
    }
}

} // namespace

ZORVAN_FUZZ_ENTRY(platform_file)
{
    Zorvan::StateSingleton::Instance().m_RootPath = ZorvanFuzz::ScratchFolder();
    ZorvanFuzz::WriteInput("Data/MobilePlatforms/Fuzz/Fuzz.xml", data, size);
    static Zorvan::SensorMaster hub;
    {
        ZorvanFuzz::ResetState();
        PlatformKinematicMecanum mecanum;
        Run(mecanum, hub);
    }
    {
        ZorvanFuzz::ResetState();
        PlatformKinematicDifferential differential;
        Run(differential, hub);
    }
    ZorvanFuzz::ResetState();
    return 0;
}
