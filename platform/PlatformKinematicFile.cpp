// The kinematic sections of the platform file, as both drives read them:
// MobilePlatform/Drive (PlatformWidth, PlatformLength for mecanum wheels,
// WheelRadius, GearScale), Velocities (MaxForward, MaxLateral for mecanum
// wheels, MaxRotation), CANids (ID1, ID2, and ID3, ID4 for mecanum wheels),
// CollisionStop (InnerThreshold, OuterThreshold) and, for mecanum wheels,
// MissionControl (kP_ori, kP_pos, kI_ori, kI_pos).
//
// Geometry and gear scale must be finite and above 0: every cycle divides
// by them, and a zero sent infinite wheel targets to the drives.

#include "platform/PlatformKinematic.h"

#include "config/ConfigFile.h"
#include "core/Log.h"
#include "core/StringUtils.h"

#include <tinyxml2.h>

#include <cmath>
#include <filesystem>
#include <system_error>

namespace Zorvan::MobilePlatform {

using Logging::LogLevel;
using tinyxml2::XMLElement;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr const char* kPrefix = "PlatformKinematic";
constexpr const char* kReasonMissing = "101 Platform Ini file not found";
constexpr const char* kReasonInvalid = "102 Platform Ini file not valid";
constexpr const char* kReasonNoRoot = "103 Platform Ini file not complete";
constexpr const char* kReasonNoDrive = "104 Platform Ini file not complete";
constexpr const char* kReasonAttribute = "105 Platform Ini file not complete";

// The reporter is a function-local static, built on the first call and shared by the helpers and
// the load and read methods below, so their failures go out under the same prefix.
const Configuration::ConfigFile& Reporter()
{
    static const Configuration::ConfigFile reporter(kPrefix);
    return reporter;
}

// Reports and hands back status 6, so a caller can report and leave in one return statement. The
// statuses of a load are 2 for no file, 3 for broken XML, 4 for no root, 5 for no Drive line and 6
// for an attribute.
int MissingAttribute(const char* name, const char* line)
{
    Reporter().Fail(StringUtils::Format("attribute %s not found in line %s of robot ini file!", name, line),
                    kReasonAttribute);
    return 6;
}

// Gives the same status 6 as a missing attribute; just the message tells the two cases apart.
int NotPositive(const char* name)
{
    Reporter().Fail(StringUtils::Format("attribute %s in line Drive of robot ini file is not a finite number above 0!",
                                        name),
                    kReasonAttribute);
    return 6;
}

// A geometry value: missing fails; present but not a number keeps
// fallback; the value then has to be finite and above 0.
int ReadGeometry(const XMLElement& drive, const char* name, double fallback, float& out)
{
    double value = fallback;
    if (drive.QueryDoubleAttribute(name, &value) == tinyxml2::XML_NO_ATTRIBUTE)
        return MissingAttribute(name, "Drive");
    // The value is tested as a double and again as the float that gets stored. 1e300 is finite as
    // a double but too large for a float, and 1e-60 is above 0 as a double but rounds to 0 as a
    // float; both are refused here.
    if (!std::isfinite(value) || !(value > 0.0) || !std::isfinite(static_cast<float>(value)) ||
        !(static_cast<float>(value) > 0.0f))
        return NotPositive(name);
    // Written on success alone, so a refused attribute leaves the member as it was.
    out = static_cast<float>(value);
    return 0;
}

// An optional limit: stored only when it is a finite number.
void ReadOptional(const XMLElement& element, const char* name, float& out)
{
    // Read into a local first: an absent, unreadable or non-finite value then leaves the caller's
    // limit untouched, and without a message.
    float value = 0.0f;
    if (element.QueryFloatAttribute(name, &value) == tinyxml2::XML_SUCCESS && std::isfinite(value))
        out = value;
}

// Returns the attribute, or warns and returns fallback. The warning covers an absent attribute as
// well as text that is not a number and a value that is not finite.
float ReadThreshold(const XMLElement& stop, const char* name, float fallback)
{
    float value = 0.0f;
    if (stop.QueryFloatAttribute(name, &value) == tinyxml2::XML_SUCCESS && std::isfinite(value))
        return value;
    Log::addWarn(
        StringUtils::Format("PlatformKinematic: Attribute \"%s\" not found in robot ini file! Using default value.",
                            name));
    return fallback;
}

} // namespace

int PlatformKinematic::LoadPlatformFile(const std::string& path, tinyxml2::XMLDocument& document)
{
    // With an error code the check does not throw: a path that cannot be examined counts as not
    // found, and so does a directory.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        Reporter().Fail("could not find robot ini file: " + path, kReasonMissing);
        return 2;
    }
    if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        Reporter().Fail("could not read robot ini file XML code correctly: " + path, kReasonInvalid);
        return 3;
    }
    return 0;
}

// Stops at the first failing section and returns its status; what was stored before that stays
// stored. ReadDrive has to come first, because ReadCollisionStop and FinishRead calculate with the
// geometry. Mecanum velocities are read before the CAN ids and differential ones after them, so a
// bad id leaves new limits in the first case and the old ones in the second.
int PlatformKinematic::ReadSections(const tinyxml2::XMLDocument& document, Drive kind)
{
    const XMLElement* root = Reporter().RequireRoot(document, "MobilePlatform", kReasonNoRoot);
    if (root == nullptr)
        return 4;
    if (const int status = ReadDrive(*root, kind); status != 0)
        return status;
    if (kind == Drive::Mecanum)
        ReadVelocities(*root, kind);
    if (const int status = ReadCanIds(*root); status != 0)
        return status;
    ReadCollisionStop(*root);
    if (kind == Drive::Differential)
        ReadVelocities(*root, kind);
    else
        ReadMissionControl(*root);
    FinishRead(kind);
    return 0;
}

// Each value goes into its member as soon as it passes, so a bad WheelRadius returns 6 with the
// new PlatformWidth already in place.
int PlatformKinematic::ReadDrive(const XMLElement& root, Drive kind)
{
    const XMLElement* drive = Reporter().Require(root, "Drive", kReasonNoDrive);
    if (drive == nullptr)
        return 5;
    if (const int status = ReadGeometry(*drive, "PlatformWidth", 300.0, m_PlatformWidth); status != 0)
        return status;
    // A differential drive does not read this attribute. m_PlatformLength then keeps its earlier
    // value, which still enters the collision thresholds and the turn circumference.
    if (kind == Drive::Mecanum)
        if (const int status = ReadGeometry(*drive, "PlatformLength", 300.0, m_PlatformLength); status != 0)
            return status;
    if (const int status = ReadGeometry(*drive, "WheelRadius", 50.0, m_WheelRadius); status != 0)
        return status;
    float gearScale = 0.0f;
    // Not a number counts as missing: there is no sensible gear to keep.
    if (drive->QueryFloatAttribute("GearScale", &gearScale) != tinyxml2::XML_SUCCESS)
        return MissingAttribute("GearScale", "Drive");
    // The text "inf" or "nan" can be read as a float without an error, so a successful query alone
    // does not prove a usable gear scale.
    if (!std::isfinite(gearScale) || !(gearScale > 0.0f))
        return NotPositive("GearScale");
    m_GearScale = gearScale;
    return 0;
}

// Velocities are optional: without the section, or without one of its attributes, the limits keep
// the values they had, and the load goes on.
void PlatformKinematic::ReadVelocities(const XMLElement& root, Drive kind)
{
    const XMLElement* velocities = root.FirstChildElement("Velocities");
    if (velocities == nullptr) {
        Log::addWarn("PlatformKinematic: line Velocities not found in robot ini file! Using default values.");
        return;
    }
    ReadOptional(*velocities, "MaxForward", m_MaxForward);
    if (kind == Drive::Mecanum)
        ReadOptional(*velocities, "MaxLateral", m_MaxLateral);
    ReadOptional(*velocities, "MaxRotation", m_MaxRotation);
}

int PlatformKinematic::ReadCanIds(const XMLElement& root)
{
    static constexpr const char* kNames[] = {"ID1", "ID2", "ID3", "ID4"};
    const XMLElement* ids = root.FirstChildElement("CANids");
    // The length of m_CanIds decides how many ids are required. kNames holds four names, so
    // m_CanIds must not be longer than that.
    for (std::size_t i = 0; i < m_CanIds.size(); ++i) {
        int id = 0;
        // A missing CANids section is reported as its first missing id, ID1, and gives the same
        // status 6.
        if (ids == nullptr || ids->QueryIntAttribute(kNames[i], &id) != tinyxml2::XML_SUCCESS)
            return MissingAttribute(kNames[i], "CANids");
        // The low eight bits are kept: 0x201 is passed on as 0x01.
        SetCanIDs(static_cast<int>(i), static_cast<unsigned char>(id & 0xFF));
    }
    return 0;
}

// Cannot fail: a missing section or attribute falls back to 0.3 for the inner and 0.6 for the
// outer distance.
void PlatformKinematic::ReadCollisionStop(const XMLElement& root)
{
    float inner = 0.3f;
    float outer = 0.6f;
    const XMLElement* stop = root.FirstChildElement("CollisionStop");
    if (stop != nullptr) {
        inner = ReadThreshold(*stop, "InnerThreshold", inner);
        outer = ReadThreshold(*stop, "OuterThreshold", outer);
    } else {
        Log::addWarn("PlatformKinematic: line CollisionStop not found in robot ini file! Using default values.");
    }
    // Half the platform length, scaled down by 1000, is added so that the distances count from the
    // platform's centre. A length of 300 gives 0.15, and the defaults become 0.75 outer and 0.45
    // inner.
    const float half = m_PlatformLength / 2000.0f;
    // The outer distance comes first, at index 0, and the inner one at index 1; the log call below
    // picks them by these indexes.
    m_CollisionThreshold = {outer + half, inner + half};
    m_CollisionThresholdRead = true;
    if (stop != nullptr)
        Log::instance()->addInternal(LogLevel::INFO,
                                     "PlatformKinematic: inner Safety distance %0.1lf, outer Safety distance %0.1lf",
                                     static_cast<double>(m_CollisionThreshold[1]),
                                     static_cast<double>(m_CollisionThreshold[0]));
}

// The gains are optional. The query results are ignored on purpose of the defaults: an absent or
// unreadable attribute leaves its gain at the present value.
void PlatformKinematic::ReadMissionControl(const XMLElement& root)
{
    const XMLElement* mission = root.FirstChildElement("MissionControl");
    if (mission == nullptr)
        return;
    mission->QueryDoubleAttribute("kP_ori", &m_kP_ori);
    mission->QueryDoubleAttribute("kP_pos", &m_kP_pos);
    mission->QueryDoubleAttribute("kI_ori", &m_kI_ori);
    mission->QueryDoubleAttribute("kI_pos", &m_kI_pos);
}

// Logs what was read and derives the two circumferences. It runs last, when geometry, ids and
// limits are in their members; after a failed section it does not run, and the circumferences keep
// their old values.
void PlatformKinematic::FinishRead(Drive kind)
{
    Log* log = Log::instance();
    log->addInternal(LogLevel::INFO, "PlatformKinematic: PlatformWidth %0.1lf, PlatformLength %0.1lf",
                     static_cast<double>(m_PlatformWidth), static_cast<double>(m_PlatformLength));
    log->addInternal(LogLevel::INFO, "PlatformKinematic: WheelRadius %0.1lf, GearScale %0.1lf",
                     static_cast<double>(m_WheelRadius), static_cast<double>(m_GearScale));
    if (kind == Drive::Differential) {
        log->addInternal(LogLevel::INFO, "PlatformKinematic: CANID1 %d, CANID2 %d", GetCanId(0), GetCanId(1));
        log->addInternal(LogLevel::INFO, "PlatformKinematic: Maximum Velocities: Forward: %0.2f m/s Rotation %0.2f °/s",
                         static_cast<double>(m_MaxForward), static_cast<double>(m_MaxRotation));
    } else {
        log->addInternal(LogLevel::INFO,
                         "PlatformKinematic: Max Velocities: Forward: %0.1f m/s, Lateral: %0.1f m/s, Rotation: "
                         "%0.1f °/s",
                         static_cast<double>(m_MaxForward), static_cast<double>(m_MaxLateral),
                         static_cast<double>(m_MaxRotation));
        log->addInternal(LogLevel::INFO,
                         "PlatformKinematic: CANID1 %0.1lf, CANID2 %0.1lf, CANID3 %0.1lf, CANID4 %0.1lf",
                         static_cast<double>(GetCanId(0)), static_cast<double>(GetCanId(1)),
                         static_cast<double>(GetCanId(2)), static_cast<double>(GetCanId(3)));
    }
    const double width = m_PlatformWidth;
    const double length = m_PlatformLength;
    // Half the diagonal is the radius of the circle the corners run on when the platform turns on
    // the spot. A platform of 300 x 400 has a diagonal of 500 and a circumference of about 1570.8.
    m_TurnCircumference = static_cast<float>(std::sqrt(width * width + length * length) * 0.5 * 2.0 * kPi);
    // This is the way one full wheel turn covers, about 314.16 for a radius of 50. FwdKin of the
    // mecanum platform converts wheel degrees to distance with it.
    m_WheelCircumference = static_cast<float>(2.0 * m_WheelRadius * kPi);
}

} // namespace Zorvan::MobilePlatform
