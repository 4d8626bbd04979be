/*
 * Supplies the stacked arms' link lengths in millimetres: fixed starting values, then overrides
 * from the robot file, then a log line of the result.
 */
#include "kinematics/RobotKinematicSerialArm.h"

#include "core/Log.h"
#include "kinematics/RobotFile.h"

namespace Zorvan::Kinematic {

void StackedArmLengths::SetDefaults()
{
    // Upright, these add up to 158 + 60 + 190 + 220 + 46 = 674 mm from base to flange.
    lz0 = 158.0f;
    lz1 = 60.0f;
    lz2 = 190.0f;
    lz3 = 220.0f;
    lz4 = 46.0f;
}

void StackedArmLengths::Read(const tinyxml2::XMLElement& kinematic)
{
    ReadFloatAttributes(kinematic, {{"lz0", &lz0}, {"lz1", &lz1}, {"lz2", &lz2}, {"lz3", &lz3}, {"lz4", &lz4}});
}

void StackedArmLengths::LogLengths() const
{
    // Rounded to one decimal, so a length of 158.04 appears as 158.0.
    Log::instance()->addInternal(Logging::LogLevel::INFO,
                                 "   Joint length: lz0 %.1lf, lz1 %.1lf, lz2 %.1lf, lz3 %.1lf, lz4 %.1lf",
                                 static_cast<double>(lz0), static_cast<double>(lz1), static_cast<double>(lz2),
                                 static_cast<double>(lz3), static_cast<double>(lz4));
}

} // namespace Zorvan::Kinematic
