// The platform file as both kinematic kinds read it: the input becomes the
// file of platform "Fuzz" below the scratch folder, each kind reads it and
// runs 100 jogged cycles with its targets fed back. A wheel target that is
// not finite is a finding (abort). Then a fresh sensor hub reads its
// Interface section (no sensor thread started), answers its queries and
// rewrites the file; and the input as a wall map of the simulated contour
// gives one scan.

#include "FuzzTarget.h"

#include "config/StateSingleton.h"
#include "platform/PlatformKinematicDifferential.h"
#include "platform/PlatformKinematicMecanum.h"
#include "platform/SensorMaster.h"
#include "platform/sensors/SensorClientContour.h"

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

void RunHub(const std::string& path)
{
    Zorvan::SensorMaster hub;
    hub.Init("Fuzz", 4);
    hub.SetSafetyDistance({0.7f, 0.3f});
    hub.UpdateRangeScan();
    std::vector<DataTypes::Vector3> points;
    std::chrono::system_clock::time_point stamp{};
    hub.GetContour(points, stamp);
    (void)hub.GetSensorList();
    for (int index = 0; index < 2; ++index) {
        try {
            (void)hub.GetSensorName(index);
            (void)hub.GetSensorType(index);
        } catch (const std::logic_error&) {
        }
    }
    std::string file = path;
    hub.Configure(file);
}

void RunWallMap(const std::uint8_t* data, std::size_t size)
{
    ZorvanFuzz::WriteInput("Data/Maps/fuzz.xml", data, size);
    Zorvan::Sensors::SensorClientContour contour;
    if (contour.LoadSimMap("fuzz") != 0)
        return;
    contour.UpdatePose(DataTypes::Pose(0.5f, -0.25f, 1.0f));
    contour.SimulateScan();
    contour.FindClosest();
}

} // namespace

ZORVAN_FUZZ_ENTRY(platform_file)
{
    Zorvan::StateSingleton::Instance().m_RootPath = ZorvanFuzz::ScratchFolder();
    const std::string path = ZorvanFuzz::WriteInput("Data/MobilePlatforms/Fuzz/Fuzz.xml", data, size).string();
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
    RunHub(path);
    ZorvanFuzz::ResetState();
    RunWallMap(data, size);
    ZorvanFuzz::ResetState();
    return 0;
}
