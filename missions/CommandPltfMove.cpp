/*
 * Drives the platform along one axis or turns it until the odometry shows the wanted amount. One
 * attribute reader serves all the drives and reports a DriveType, from which each ReadXMLSpecific
 * decides about validity, sign and log line. Interpolate notes the start pose on its first call,
 * writes the velocity every cycle and compares the progress with the amount. On finishing it
 * zeroes the velocity and re-arms itself, so a mission loop can enter the command again. Both
 * "Time" and "Odometry" end on measured progress, not on a clock.
 */
#include "missions/CommandPltfMove.h"

#include "core/Log.h"
#include "core/RobotState.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <tinyxml2.h>

namespace Zorvan::ProgramsPltf {

using Logging::LogLevel;

namespace {

// The four missing texts are indexed by ReadDriveAttributes in the order Nr, Type, Velocity,
// amount. The echo and done texts are printf formats, so their placeholders must match the
// arguments passed in ReadXMLSpecific and Interpolate: an int then doubles for the echoes, one
// double for the done line.
const CommandPltfStraight::Texts ForwardTexts = {
    "Forward",
    {"Could not read Forward Cmd! Nr Attribute missing!", "Could not read read Forward Cmd! Type Attribute missing!",
     "Could not read read Forward Cmd! Velocity Attribute missing!",
     "Could not read read Forward Cmd! Distance Attribute missing!"},
    "   Nr. %d: Move %0.2f m foward with %0.2f m/s",
    "   Nr. %d: Move foward for %0.1f m",
    "Could not read CommandPltfForward, incomplete arguments",
    "ERROR - IPOPlt: Could not read Forward command",
    "MoveForward Done! New X Position %0.1f",
};

// The null entry is the odometry echo; ReadXMLSpecific tests for it before logging.
const CommandPltfStraight::Texts LateralTexts = {
    "Lateral",
    {"Could not read Lateral Cmd! Nr Attribute missing!", "Could not read read Lateral Cmd! Type Attribute missing!",
     "Could not read read Lateral Cmd! Velocity Attribute missing!",
     "Could not read read Lateral Cmd! Distance Attribute missing!"},
    "   Nr. %d: Move %0.2f m laterally with %0.2f ",
    nullptr,
    "Could not read CommandPltfLateral, incomplete arguments",
    "ERROR - IPOPlt: Could not read Lateral command",
    "MoveLateral Done! New Y Position %0.1f",
};

// Reads "Nr", "Type", "Velocity" and the amount in this order; the first
// one missing is logged and ends the reading (the command keeps what it
// read). A present attribute is read with the library's float query, so an
// unparsable value leaves the member as it is; one that reads as no finite
// number (NaN, an infinity, a value beyond a float) is logged with the
// command and attribute and refuses the command: the drive would end at
// once or never.
enum class DriveType { Missing, Time, Odometry, Other, NotFinite };

bool ReadFinite(const tinyxml2::XMLElement& element, const char* command, const char* name, float& value)
{
    // Starting from the current value is what leaves the member unchanged when the query cannot
    // parse the text.
    float read = value;
    element.QueryFloatAttribute(name, &read);
    if (!std::isfinite(read)) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Could not read %s Cmd! %s Attribute is not a finite number: '%s'", command, name,
                                     element.Attribute(name));
        return false;
    }
    // Stored only after the check, so a refused number never reaches the member.
    value = read;
    return true;
}

DriveType ReadDriveAttributes(const tinyxml2::XMLElement& element, const char* command, const char* const missing[4],
                              const char* amountName, int& nr, float& velocity, float& amount)
{
    // Only a missing "Nr" stops the reading. One that does not parse gives another error code and
    // leaves nr at the caller's 0, which then appears in the log line.
    if (element.QueryIntAttribute("Nr", &nr) == tinyxml2::XML_NO_ATTRIBUTE) {
        Log::addError(missing[0]);
        return DriveType::Missing;
    }
    const char* type = element.Attribute("Type");
    if (type == nullptr) {
        Log::addError(missing[1]);
        return DriveType::Missing;
    }
    if (element.Attribute("Velocity") == nullptr) {
        Log::addError(missing[2]);
        return DriveType::Missing;
    }
    if (!ReadFinite(element, command, "Velocity", velocity))
        return DriveType::NotFinite;
    if (element.Attribute(amountName) == nullptr) {
        Log::addError(missing[3]);
        return DriveType::Missing;
    }
    if (!ReadFinite(element, command, amountName, amount))
        return DriveType::NotFinite;
    // The type is judged last and by exact case: "time" yields Other, with velocity and amount
    // already stored.
    if (std::strcmp(type, "Time") == 0)
        return DriveType::Time;
    return std::strcmp(type, "Odometry") == 0 ? DriveType::Odometry : DriveType::Other;
}

// Same index order as the missing texts of the straight drives.
const char* const RotateMissing[4] = {"Could not read Rotate Cmd! Nr Attribute missing!",
                                      "Could not read Rotate Cmd! Type Attribute missing!",
                                      "Could not read Rotate Cmd! Velocity Attribute missing!",
                                      "Could not read Rotate Cmd! Angle Attribute missing!"};

} // namespace

// Only a reference to the texts is kept, so they must outlive the command; the two tables above
// exist for the whole program run.
CommandPltfStraight::CommandPltfStraight(const char* name, int component, const Texts& texts)
    : m_Component(component), m_Texts(texts)
{
    m_Name = name;
}

CommandPltfForward::CommandPltfForward() : CommandPltfStraight("CommandPltfForward", 0, ForwardTexts) {}

CommandPltfLateral::CommandPltfLateral() : CommandPltfStraight("CommandPltfLateral", 1, LateralTexts) {}

void CommandPltfStraight::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        int nr = 0;
        // The numbers go straight into the members, so m_Velocity and m_Distance are already set
        // when the cases below run.
        switch (
            ReadDriveAttributes(*element, m_Texts.command, m_Texts.missing, "Distance", nr, m_Velocity, m_Distance)) {
        case DriveType::Missing: return;
        case DriveType::NotFinite: m_Valid = false; return;
        case DriveType::Time:
            // For "Time" the sign of the distance moves into the velocity: distance -2 with
            // velocity 50 drives at -50 until 2 m are covered. The "Odometry" case leaves the
            // velocity as read, so there its own sign alone gives the direction.
            if (m_Distance < 0)
                m_Velocity = -m_Velocity;
            if (!quiet)
                Log::instance()->addInternal(LogLevel::INFO, m_Texts.timeEcho, nr, static_cast<double>(m_Distance),
                                             static_cast<double>(m_Velocity));
            m_Valid = true;
            break;
        case DriveType::Odometry:
            if (!quiet && m_Texts.odometryEcho != nullptr)
                Log::instance()->addInternal(LogLevel::INFO, m_Texts.odometryEcho, nr, static_cast<double>(m_Distance));
            m_Valid = true;
            break;
        case DriveType::Other:
            m_Valid = false;
            Log::addError(m_Texts.invalidType);
            break;
        }
    } catch (const std::exception&) {
        m_Valid = false;
        Log::addError(m_Texts.readError);
    }
}

// Progress is the straight-line distance from the start point, not the length of the path driven,
// and it includes sideways drift.
int CommandPltfStraight::Interpolate(int, float overridePercent, DataTypes::RobotState* state)
{
    const DataTypes::Vector3& position = state->platformPose.position;
    // The start is taken at the first cycle rather than at loading, because the platform's
    // position is known only once the command becomes current.
    if (m_FirstCall) {
        m_FirstCall = false;
        m_StartPosition = position;
        m_Travelled = 0;
    }
    const float dx = position.x - m_StartPosition.x;
    const float dy = position.y - m_StartPosition.y;
    const float dz = position.z - m_StartPosition.z;
    m_Travelled = std::sqrt(dx * dx + dy * dy + dz * dz);
    float& setPoint = state->platformVelocity[static_cast<std::size_t>(m_Component)];
    // Velocity and override are both percentages and the result is a fraction: velocity 50 at
    // override 80 gives 0.4.
    setPoint = (m_Velocity / 100.0f * overridePercent) / 100.0f;
    // Both sides are magnitudes, so a negative distance ends like a positive one. A distance of 0
    // finishes in the first cycle, and the set point written just above is zeroed again before
    // returning.
    if (std::fabs(m_Travelled) < std::fabs(m_Distance))
        return CONTINUE;
    setPoint = 0;
    // Re-arming here lets the next entry take a new start position even if Init is not called in
    // between.
    m_FirstCall = true;
    m_Travelled = 0;
    // The done line shows the pose's absolute coordinate on this axis, not the distance travelled.
    Log::instance()->addInternal(LogLevel::INFO, m_Texts.doneLine,
                                 static_cast<double>(m_Component == 0 ? position.x : position.y));
    return m_Successors[0];
}

std::string CommandPltfStraight::ToString() const
{
    char text[256];
    std::snprintf(text, sizeof text, "CommandPltf Move duration: %f ms Velocity: %0.2f - %s",
                  static_cast<double>(m_Duration), static_cast<double>(m_Velocity), LinksText().c_str());
    return text;
}

// ---- Rotate ---------------------------------------------------------------------------------

CommandPltfRotate::CommandPltfRotate() { m_Name = "CommandPltfRotate"; }

// Follows the same scheme as the straight drives, with "Angle" in degrees as the amount.
void CommandPltfRotate::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        int nr = 0;
        switch (ReadDriveAttributes(*element, "Rotate", RotateMissing, "Angle", nr, m_Velocity, m_Angle)) {
        case DriveType::Missing: return;
        case DriveType::NotFinite: m_Valid = false; return;
        case DriveType::Time:
            // As with the straight drives, "Time" moves the sign into the velocity: angle -90 with
            // velocity 30 turns at -30. This must come before the division below, which then gives
            // 3 instead of -3.
            if (m_Angle < 0)
                m_Velocity = -m_Velocity;
            // The duration is only shown in the log and in ToString; Interpolate does not use it
            // to end the turn.
            m_Duration = m_Angle / m_Velocity;
            if (!quiet)
                Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Rotate for %0.3f ms at %0.3f \xC2\xB0/s", nr,
                                             static_cast<double>(m_Duration / 1000.0f),
                                             static_cast<double>(m_Velocity));
            m_Valid = true;
            break;
        case DriveType::Odometry:
            if (!quiet)
                Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Rotate by %0.1f \xC2\xB0", nr,
                                             static_cast<double>(m_Angle));
            m_Valid = true;
            break;
        case DriveType::Other:
            m_Valid = false;
            Log::addError("Could not read CommandPltfRotate, incomplete arguments");
            break;
        }
    } catch (const std::exception&) {
        m_Valid = false;
        Log::addError("ERROR - IPO: Could not read rotate command");
    }
}

// Works like the straight drive, but on the heading and on velocity component 2.
int CommandPltfRotate::Interpolate(int, float overridePercent, DataTypes::RobotState* state)
{
    // The odometry heading is not wrapped, so turns across +-180 degrees and
    // beyond a full turn measure right.
    const auto heading = static_cast<float>(static_cast<double>(state->platformPose.heading) * 57.29577951308232);
    if (m_FirstCall) {
        m_FirstCall = false;
        m_StartHeading = heading;
        m_Turned = 0;
    }
    // The difference is start minus current, so it has the opposite sign of the heading change.
    // Only its magnitude is compared: from 170 to 260 degrees gives -90, which completes an angle
    // of 90 or -90.
    m_Turned = m_StartHeading - heading;
    state->platformVelocity[2] = (m_Velocity / 100.0f * overridePercent) / 100.0f;
    if (std::fabs(m_Turned) < std::fabs(m_Angle))
        return CONTINUE;
    // The velocity set a few lines above must be cleared, otherwise the finishing cycle would
    // still command a turn.
    state->platformVelocity[2] = 0;
    m_FirstCall = true;
    m_Turned = 0;
    return m_Successors[0];
}

// The duration is 0 unless a "Time" element was read.
std::string CommandPltfRotate::ToString() const
{
    char text[256];
    std::snprintf(text, sizeof text, "CommandPltf Rotate duration: %f ms Velocity: %0.2f - %s",
                  static_cast<double>(m_Duration), static_cast<double>(m_Velocity), LinksText().c_str());
    return text;
}

} // namespace Zorvan::ProgramsPltf
