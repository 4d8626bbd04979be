/*
 * Keeps the settings handed to a drive, logs its type and file name, and has each concrete drive
 * pass its own number, 4 or 2, to the common base.
 */
#include "platform/PlatformKinematicDrives.h"

#include "core/Log.h"

namespace Zorvan::MobilePlatform {

void PlatformKinematicDrive::Init(const std::string& type, SensorMaster* sensors, const std::string& file,
                                  float cycleTimeMs)
{
    m_Type = type;
    m_Sensors = sensors;
    m_File = file;
    m_CycleTimeMs = cycleTimeMs;
    // The %s conversions take C strings, hence the c_str() calls.
    Log::instance()->addInternal(Logging::LogLevel::INFO, "PlatformKinematic: %s platform, file \"%s\"", type.c_str(),
                                 file.c_str());
}

PlatformKinematicMecanum::PlatformKinematicMecanum() : PlatformKinematicDrive(4) {}

PlatformKinematicDifferential::PlatformKinematicDifferential() : PlatformKinematicDrive(2) {}

} // namespace Zorvan::MobilePlatform
