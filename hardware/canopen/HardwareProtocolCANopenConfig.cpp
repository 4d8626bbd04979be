// The robot file's CANopen bus section: "BusConfiguration" with "Joints" and
// the "Joint%d" elements beside it, and "Referencing".

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "config/ConfigFile.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {

// Handed to each ConfigFile built here; the direct log calls spell the name out in their own text
// instead.
constexpr const char* Prefix = "ProtocolCANopen";

// A number attribute: absent gives NaN, a text that is no number too.
float FloatAttribute(const tinyxml2::XMLElement& element, const char* name)
{
    // NaN is the marker because 0 and negative numbers can be real values, for example for
    // GearZero. NaN also fails every ordered comparison, so a caller can catch it with a test such
    // as !(x >= 0). A text for infinity can still parse with success, hence the separate isfinite
    // checks in the callers.
    float value = 0;
    return element.QueryFloatAttribute(name, &value) == tinyxml2::XML_SUCCESS ? value : std::nanf("");
}

// The robot joints the section names (0 when it names none or too many).
int JointCount(const tinyxml2::XMLElement& bus)
{
    const tinyxml2::XMLElement* element = bus.FirstChildElement("Joints");
    // The count is clamped, not rejected: a negative one becomes 0 and one above MaxRobotAxes
    // becomes MaxRobotAxes. The timing checks run before ReadJoints has validated NrOfJoints, so
    // they need a usable number whatever the file says.
    return element == nullptr ? 0
                              : std::clamp(XmlUtils::QueryInt(*element, "NrOfJoints", 0), 0,
                                           static_cast<int>(HardwareProtocol::MaxRobotAxes));
}

using JointFail = std::function<void(const std::string& text, const char* reason)>;

// One "Joint%d" element beside the bus section into axis; false once fail
// has been called.
bool ReadJoint(const tinyxml2::XMLElement& bus, int j, AxisModuleCanOpen& axis, const JointFail& fail)
{
    // Numbering starts at 0, so NrOfJoints 2 needs Joint0 and Joint1. They are looked up as direct
    // children of the bus element, next to Joints and not inside it.
    const std::string name = StringUtils::Format("Joint%d", j);
    const tinyxml2::XMLElement* joint = bus.FirstChildElement(name.c_str());
    if (joint == nullptr) {
        fail("joint definition not found!", "68 Protocol Ini file not complete");
        return false;
    }
    const int id = XmlUtils::QueryInt(*joint, "ID", -1);
    // The fallback of -1 lets a missing ID share this branch with a negative one. An ID of 0
    // passes here and gets the range message below.
    if (id < 0) {
        fail("joint ID not found!", "69 Protocol Ini file not complete");
        return false;
    }
    // CANopen node IDs run from 1 to 127; 0 is no drive's address, since network management
    // commands use it to mean all nodes.
    if (id < 1 || id > 127) {
        fail(StringUtils::Format("joint ID %d out of range (1..127)!", id), "69 Protocol Ini file invalid");
        return false;
    }
    axis.m_CanId = CanId(static_cast<unsigned>(id));

    const float gearScale = FloatAttribute(*joint, "GearScale");
    // Positions are divided by it.
    if (std::isnan(gearScale)) {
        fail("joint GearScale not found!", "70 Protocol Ini file not complete");
        return false;
    }
    if (!std::isfinite(gearScale) || gearScale == 0) {
        fail("joint GearScale must be a finite number other than 0!", "70 Protocol Ini file not complete");
        return false;
    }
    // SetGear takes scale and zero together, so each of the two calls passes the axis's current
    // value for the part not read yet. If GearZero then fails, the axis keeps the new scale with
    // its previous zero.
    axis.SetGear(gearScale, axis.m_GearZero);
    const float gearZero = FloatAttribute(*joint, "GearZero");
    if (std::isnan(gearZero)) {
        fail("joint GearZero not found!", "71 Protocol Ini file not complete");
        return false;
    }
    if (!std::isfinite(gearZero)) {
        fail("joint GearZero must be a finite number!", "71 Protocol Ini file not complete");
        return false;
    }
    axis.SetGear(axis.m_GearScale, gearZero);
    // GearPlay and GearPlayInc are logged as constant 0; neither is read from the file.
    Log::instance()->addInternal(LogLevel::INFO,
                                 "   Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf - GearPlay %.3lf - "
                                 "GearPlayInc %.3lf",
                                 j, axis.m_CanId.ToString().c_str(), axis.m_GearScale, axis.m_GearZero, 0.0, 0.0);
    return true;
}

} // namespace

void HardwareProtocolCANopen::Init(const std::string& robotName, const std::string& robotType,
                                   const std::string& robotFilePath)
{
    // The names are stored before the file is read and stay set if reading fails. Init returns
    // nothing, so a failure shows up only through what the config file object and the log report.
    m_RobotName = robotName;
    m_RobotType = robotType;
    ReadConfigFile(robotFilePath);
}

void HardwareProtocolCANopen::ReadConfigFile(const std::string& path)
{
    Log::addInfo("Protocol CANopen: reading config file...");
    Configuration::ConfigFile file(Prefix);
    if (file.Load(path,
                  {.missing = "File %s not available!",
                   .missingReason = "61 Protocol Ini file not found",
                   .unloadable = "could not read ini correctly: %s",
                   .unloadableReason = "62 Protocol Ini file not valid"}))
        ReadConfig(file.Document());
}

// Runs the section readers in a fixed order: timing first, because the option checks use the cycle
// time and gaps it stores, then options, joints and referencing. A failure in timing or joints
// ends the read, and values stored up to then stay in the members; nothing is rolled back.
void HardwareProtocolCANopen::ReadConfig(const tinyxml2::XMLDocument& document)
{
    // This object loads nothing; it looks up required elements and reports failures for the
    // helpers it is passed to.
    const Configuration::ConfigFile file(Prefix);
    const tinyxml2::XMLElement* robot = file.RequireRoot(document, "Robot", "33 Robot ini file not complete");
    if (robot == nullptr)
        return;
    const tinyxml2::XMLElement* bus = file.Require(*robot, "BusConfiguration", "34 Robot ini file not complete");
    if (bus == nullptr)
        return;
    if (!ReadBusTiming(*bus, file))
        return;
    ReadBusOptions(*bus);
    if (!ReadJoints(*bus, file))
        return;
    ReadReferencing(*robot);
}

bool HardwareProtocolCANopen::ReadBusTiming(const tinyxml2::XMLElement& bus, const Configuration::ConfigFile& file)
{
    // The fallback of 0 puts a missing attribute into the same branch as one out of range, so both
    // give the "not found" message.
    const int cycleMs = XmlUtils::QueryInt(bus, "CycleTimeMS", 0);
    // 256 ms would reach the drives' one-byte interpolation period as 0.
    if (cycleMs < 1 || cycleMs > MaxCycleTimeMs) {
        file.Fail("attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
                  "36 Robot ini file not complete");
        return false;
    }
    m_CycleTimeMS = cycleMs;
    Log::instance()->addInternal(LogLevel::INFO, "ProtocolCANopen: cycletime: %d ms", cycleMs);

    const float gapMs = FloatAttribute(bus, "GapMS");
    // Written as a negation so that NaN, meaning absent or unreadable, fails together with
    // negative values. Infinity gets through and is turned down by the fit test below, which keeps
    // the old gap and goes on instead of ending the read.
    if (!(gapMs >= 0)) {
        file.Fail("attribute GapMS not found in line BusConfiguration of robot ini file!",
                  "65 Protocol Ini file not complete");
        return false;
    }
    // The gaps are waits inside the tick: those of one cycle must fit in it.
    const int jointCount = JointCount(bus);
    const int frames = std::max(1, jointCount); // one per robot joint, at least one
    // With 6 joints and a 4 ms cycle, a gap of 0.5 ms needs 3 ms and is taken, while 1 ms needs 6
    // ms and leaves m_GapMS as it was.
    if (std::isfinite(gapMs) && static_cast<double>(gapMs) * frames <= cycleMs)
        m_GapMS = gapMs;
    else
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "ProtocolCANopen: GapMS %g too large: %d frames per cycle do not fit in %d ms, "
                                     "GapMS %.1f kept",
                                     static_cast<double>(gapMs), frames, cycleMs, static_cast<double>(m_GapMS.load()));

    const float syncGapMs = FloatAttribute(bus, "SyncGapMS");
    if (syncGapMs >= 0) {
        // Uses the gap now in force, which may be the kept one, so GapMS has to be settled first.
        // Continuing the example of 6 gaps of 0.5 ms in 4 ms, a SyncGapMS of 1 just fits (1 + 3 =
        // 4) and 1.5 is refused.
        if (std::isfinite(syncGapMs) &&
            static_cast<double>(syncGapMs) + static_cast<double>(m_GapMS.load()) * frames <= cycleMs)
            m_SyncGapMS = syncGapMs;
        else
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "ProtocolCANopen: SyncGapMS %g too large: with the gaps of %d frames it does "
                                         "not fit in %d ms, SyncGapMS %.1f kept",
                                         static_cast<double>(syncGapMs), frames, cycleMs,
                                         static_cast<double>(m_SyncGapMS.load()));
    } else {
        Log::instance()->addInternal(LogLevel::WARN,
                                     "ProtocolCANopen: attribute SyncGapMS not found in line BusConfiguration of robot "
                                     "ini file! Using default value %d ms.",
                                     static_cast<int>(m_SyncGapMS.load()));
    }
    Log::instance()->addInternal(LogLevel::INFO, "ProtocolCANopen: GapMS: %.1f SyncGapMS: %.1f",
                                 static_cast<double>(m_GapMS.load()), static_cast<double>(m_SyncGapMS.load()));

    return true;
}

void HardwareProtocolCANopen::ReadBusOptions(const tinyxml2::XMLElement& bus)
{
    // Relies on ReadBusTiming having stored the cycle time and both gaps of this file.
    const int cycleMs = m_CycleTimeMS.load();
    const int jointCount = JointCount(bus);
    if (bus.Attribute("UsePDOs") == nullptr)
        Log::addWarn("ProtocolCANopen: attribute UsePDOs not found in line BusConfiguration of robot ini file!");
    else
        m_UsePDOs = XmlUtils::QueryBool(bus, "UsePDOs", false);
    if (bus.Attribute("PDOTimeoutSyncs") != nullptr) {
        // (a text that is no whole number is warned about by the reader)
        const int syncs = XmlUtils::QueryInt(bus, "PDOTimeoutSyncs", m_PdoTimeoutSyncs.load());
        // The current value is passed as the fallback, so the setting survives a missing
        // attribute, and a number below 1 is only warned about.
        if (syncs >= 1)
            m_PdoTimeoutSyncs = syncs;
        else
            Log::instance()->addInternal(LogLevel::WARN, "ProtocolCANopen: PDOTimeoutSyncs %d is below 1, %d kept",
                                         syncs, m_PdoTimeoutSyncs.load());
    }
    // In SDO mode a Profile Position drive's set-point takes a pause of 1 ms
    // in the tick (PDO mode waits for nothing).
    if (!m_UsePDOs.load() && m_Profile == AxisModuleCanOpen::Position && jointCount > 0) {
        // For 6 joints with GapMS 0.5 and SyncGapMS 1 this is 1 + 6 * 1.5 = 10 ms, which exceeds a
        // 4 ms cycle although the gaps alone fit. It only warns; no setting is changed.
        const double pauses =
            static_cast<double>(m_SyncGapMS.load()) + jointCount * (static_cast<double>(m_GapMS.load()) + 1.0);
        if (pauses > cycleMs)
            Log::instance()->addInternal(LogLevel::WARN,
                                         "ProtocolCANopen: in SDO mode the pauses of %d Profile Position drives add "
                                         "up to %.1f ms a cycle (SyncGapMS %.1f, GapMS %.1f and 1 ms each), more "
                                         "than CycleTimeMS %d",
                                         jointCount, pauses, static_cast<double>(m_SyncGapMS.load()),
                                         static_cast<double>(m_GapMS.load()), cycleMs);
    }
    // Without the attribute the flag keeps its present value, so a second read of a file lacking
    // it does not switch it back.
    if (bus.Attribute("AllowAlienMessages") != nullptr) {
        m_AllowAlienMessages = XmlUtils::QueryBool(bus, "AllowAlienMessages", false);
        if (m_AllowAlienMessages) {
            Log::addWarn("ProtocolCANopen: WARNING: Alien CAN message check is disabled!");
            Log::addWarn("Use parameter 'AllowAlienMessages' in line 'BusConfiguration' only for debugging!");
        }
    }
}

bool HardwareProtocolCANopen::ReadJoints(const tinyxml2::XMLElement& bus, const Configuration::ConfigFile& file)
{
    const tinyxml2::XMLElement* joints = file.Require(bus, "Joints", "66 Protocol Ini file not complete");
    if (joints == nullptr)
        return false;
    // The fallback of -1 separates a missing attribute from an explicit 0, which is valid and
    // installs an empty list of robot axes.
    const int count = XmlUtils::QueryInt(*joints, "NrOfJoints", -1);
    // The robot state has six joint slots; more overwrote the external axes'.
    if (count < 0 || count > static_cast<int>(MaxRobotAxes)) {
        file.Fail("attribute NrOfJoints not found in line Joints of project file!",
                  "67 Protocol Ini file not complete");
        return false;
    }

    std::vector<std::shared_ptr<AxisModuleCanOpen>> axes;
    for (int j = 0; j < count; ++j) {
        // The ID j + 1 is provisional until ReadJoint sets the one from the file. After a failure,
        // the joints not reached are installed with it, so the list still has count entries.
        auto axis = std::make_shared<AxisModuleCanOpen>(CanId(static_cast<unsigned>(j + 1)));
        axis->m_ControlMode = AxisModule::Position;
        axes.push_back(std::move(axis));
    }
    // The new robot axes replace the old ones also after a failure (with
    // what was read up to it); the id map is rebuilt only after a complete
    // read.
    const auto install = [&](bool withIdMap) {
        // Held from copy to publish, so that a change made by another holder of the mutex in
        // between is not overwritten by this older copy.
        std::lock_guard lock(m_Mutex);
        // Only the robot axes of the copy are replaced; its other modules carry over.
        auto modules = m_Modules.Copy();
        modules->m_RobotAxes = axes;
        if (withIdMap)
            PublishWithIdMap(std::move(modules));
        else
            m_Modules.Publish(std::move(modules));
    };
    // Installing shares the axis objects with the published modules, so nothing may write to them
    // afterwards. ReadJoint keeps to this by returning right after calling fail.
    const auto fail = [&](const std::string& text, const char* reason) {
        install(false);
        file.Fail(text, reason);
    };

    Log::instance()->addInternal(LogLevel::INFO, "Protocol CANopen: %d joints:", count);
    for (int j = 0; j < count; ++j) {
        AxisModuleCanOpen& axis = *axes[static_cast<std::size_t>(j)];
        // Stops at the first bad joint; fail has already installed the axes and reported the
        // reason.
        if (!ReadJoint(bus, j, axis, fail))
            return false;
    }
    install(true);
    return true;
}

// Looks under the robot root, not the bus section. As the last step it returns no result: a
// missing element is logged as an error, m_ReferencingMandatory keeps its value and the joints
// already installed stay.
void HardwareProtocolCANopen::ReadReferencing(const tinyxml2::XMLElement& robot)
{
    const tinyxml2::XMLElement* referencing = robot.FirstChildElement("Referencing");
    if (referencing == nullptr) {
        const Configuration::ConfigFile errors(Prefix, LogLevel::ERROR);
        errors.Fail("line Referencing not found in project file!", "72 Protocol Ini file not complete");
        return;
    }
    // When the element exists but lacks Mandatory, the fallback is true, so referencing has to be
    // switched off explicitly.
    m_ReferencingMandatory = XmlUtils::QueryBool(*referencing, "Mandatory", true);
    Log::addInfo(m_ReferencingMandatory ? "Protocol ProtocolCANopen: Referencing mandatory: true"
                                        : "Protocol ProtocolCANopen: Referencing mandatory: false");
}

} // namespace Zorvan::Hardware
