// The robot file's bus section: "BusConfiguration" with its "Joints",
// "Joint%d", "Base" and "SequencedEnable" elements, and "Referencing".

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"
#include "hardware/BusSection.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {

// Turns the robot's XML configuration into the state of the protocol object: frame gap, protocol
// version, message dump, output behaviour, axes, base module and referencing flags. Init loads the
// document, and ReadConfig then runs the bus, joint and referencing steps, stopping at the first
// that fails; values stored before the failure stay in place. The bus step has to precede the
// joints because it sets m_Version, the fallback for each axis. Axes are built in a local vector
// and reach the shared module lists by one replacement under m_Mutex, after success and after a
// joint failure alike.
constexpr float NotFound = std::numeric_limits<float>::quiet_NaN();
// The message dump holds at most this many frames.
constexpr int MaxCanDumpSize = 100000;
// The gaps of one cycle must fit in this without a cycle time in the file.
constexpr int GapLimitWithoutCycleTimeMs = 1000;

// The gap waits of one cycle (one frame per robot axis and the base module
// of the file) fit in the file's cycle time ("CycleTimeMS"), or in a second
// without one. Writes the cycle time and frame count used.
bool GapsFitInCycle(const tinyxml2::XMLElement& bus, float gapMs, int& cycleMs, int& frames)
{
    // A missing "Joints" element counts as zero joints here and an odd count is clamped to 0 to 6,
    // so this estimate reports no errors itself; ReadJoints obtains the real count separately.
    int joints = 0;
    if (const tinyxml2::XMLElement* element = bus.FirstChildElement("Joints"))
        joints = std::clamp(XmlUtils::QueryInt(*element, "NrOfJoints", 0), 0, 6);
    // At least one frame is assumed, so a bus with neither joints nor base still has its gap
    // checked against the cycle.
    frames = std::max(1, joints + (bus.FirstChildElement("Base") != nullptr ? 1 : 0));
    cycleMs = XmlUtils::QueryInt(bus, "CycleTimeMS", 0);
    // Zero and negative cycle times are treated like a missing one.
    if (cycleMs < 1)
        cycleMs = GapLimitWithoutCycleTimeMs;
    // An exact fit is accepted. With six joints, a base and a cycle of 8 ms, a gap of 1 ms needs 7
    // ms and passes, while 1.5 ms needs 10.5 ms and is refused.
    return static_cast<double>(gapMs) * frames <= cycleMs;
}

// A float attribute; NaN when absent or unreadable.
float OptionalFloat(const tinyxml2::XMLElement& element, const char* name)
{
    // NaN serves as the marker because any ordinary number, 0 and negatives included, may be a
    // real setting. It compares unequal even to itself, so callers must test with std::isnan or
    // std::isfinite, not with ==.
    return XmlUtils::QueryFloat(element, name, NotFound);
}

struct DOutKeyword {
    const char* keyword;
    const char* description;
};

// The position of a row is the value stored in m_DOutBehavior, so reordering rows changes the
// meaning of the setting. Keywords must be lower case, because the file's text is lowered before
// the comparison. ReadBusSettings searches exactly four rows, so a new row also needs that loop
// bound raised.
constexpr DOutKeyword DOutKeywords[] = {
    {"always", ": DIO modules are disabled on motor disable, keep disabled on error (legacy behavior)"},
    {"nodisable", ": Keep DIO modules on disable, keep disabled on error"},
    {"reenable_com", ": Keep DIO modules enabled on disable, re-enable on COM error"},
    {"reenable", ": Keep DIO modules enabled on disable, re-enable on error"},
};

// One "Joint%d" element into axis; false once failure has been called.
// Versions other than 2 and 3 fall back to the bus's version.
bool ReadJoint(const tinyxml2::XMLElement& joint, int j, QTXCANVersion fallback, AxisModuleCanV2& axis,
               const JointFailure& failure)
{
    const float gearScale = OptionalFloat(joint, "GearScale");
    if (std::isnan(gearScale)) {
        failure("joint GearScale not found!", "70 Robot ini file not complete");
        return false;
    }
    // NaN was handled above, so this catches zero and the infinities.
    if (gearScale == 0 || !std::isfinite(gearScale)) {
        // Positions are divided by it.
        failure("joint GearScale must be a finite number other than 0!", "70 Robot ini file not complete");
        return false;
    }
    axis.m_GearScale = gearScale;

    const float gearZero = OptionalFloat(joint, "GearZero");
    // One test covers both a missing value and an infinite one, so either is reported as not
    // found.
    if (!std::isfinite(gearZero)) {
        failure("joint GearZero not found!", "71 Robot ini file not complete");
        return false;
    }
    axis.m_GearZero = gearZero;

    // The play values are optional: when one is missing the axis keeps the value it was
    // constructed with and reading goes on.
    const float gearPlay = OptionalFloat(joint, "GearPlay");
    if (std::isnan(gearPlay))
        Log::addWarn("QTXCANv2: joint GearPlay not found!");
    else
        axis.m_GearPlay = gearPlay;
    const float gearPlayInc = OptionalFloat(joint, "GearPlayInc");
    if (std::isnan(gearPlayInc))
        Log::addError("QTXCANv2: joint GearPlayInc not found!");
    else
        axis.m_GearPlayInc = gearPlayInc;

    axis.m_TempScale = XmlUtils::QueryFloat(joint, "TempScale", 0.3125f);
    axis.m_TempZero = XmlUtils::QueryFloat(joint, "TempZero", -25.6f);

    const float currentScale = OptionalFloat(joint, "CurrentScale");
    if (std::isnan(currentScale))
        Log::addWarn("QTXCANv2: joint CurrentScale not found!");
    // A missing scale becomes 0.0, replacing the 1.0 that ReadJoints set beforehand. That 1.0
    // therefore survives just on axes that reading did not get to or that failed on their gear
    // values.
    axis.m_CurrentScale = std::isnan(currentScale) ? 0.0 : currentScale;
    const float currentZero = OptionalFloat(joint, "CurrentZero");
    if (std::isnan(currentZero))
        Log::addWarn("QTXCANv2: joint CurrentZero not found!");
    axis.m_CurrentZero = std::isnan(currentZero) ? 0.0 : currentZero;

    axis.m_CheckReady = XmlUtils::QueryBool(joint, "CheckReady", false);
    const int protocolVersion = XmlUtils::QueryInt(joint, "ProtocolVersion", -1);
    // The numbering differs from the bus attribute ParameterInterfaceVersion: here 2 selects V2
    // and 3 selects V3, whereas there 0 selects V2 and 2 selects V3.
    axis.m_ProtocolVersion = protocolVersion == 2 ? QTXCANVersion::V2
        : protocolVersion == 3                    ? QTXCANVersion::V3
                                                  : fallback;

    Log::instance()->addInternal(LogLevel::INFO,
                                 "   Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf - GearPlay %.3lf - "
                                 "GearPlayInc %.3lf - TempScale "
                                 "%.3lf - TempZero %.3lf - CurrentScale %.3lf - CurrentZero %.3lf - Protocol %s",
                                 j, axis.m_CanId.ToString().c_str(), axis.m_GearScale, axis.m_GearZero,
                                 static_cast<double>(axis.m_GearPlay), static_cast<double>(axis.m_GearPlayInc),
                                 static_cast<double>(axis.m_TempScale), static_cast<double>(axis.m_TempZero),
                                 axis.m_CurrentScale, axis.m_CurrentZero,
                                 QTXCANVersionToString(axis.m_ProtocolVersion).c_str());
    return true;
}

// The "Base" element's module; none without one. An identifier that is
// unreadable or out of range falls back to 1.
std::shared_ptr<BaseModuleCanV2> ReadBaseModule(const tinyxml2::XMLElement& bus)
{
    const tinyxml2::XMLElement* baseElement = bus.FirstChildElement("Base");
    if (baseElement == nullptr)
        return nullptr;
    int id = 1;
    try {
        // ReadInt throws before the assignment, so id is still 1 in both handlers. An unparsable
        // ID is logged as an error; an absent one silently takes the default.
        id = XmlUtils::ReadInt(*baseElement, "ID");
    } catch (const XmlUtils::XMLAttribParseException&) {
        Log::addError("Base module defined but could not parse CAN ID, using default ID");
    } catch (const XmlUtils::XMLAttribNotFoundException&) {
    }
    // Checked before the cast to unsigned below, which would turn a negative ID into a huge
    // identifier.
    if (!IsValidModuleCanId(id)) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "QTXCANv2: Base module CAN ID %d out of range (0 to %d), using default ID", id,
                                     HardwareProtocol::MaxModuleCanId);
        id = 1;
    }
    auto base = std::make_shared<BaseModuleCanV2>(CanId(static_cast<unsigned>(id)));
    Log::instance()->addInternal(LogLevel::INFO, "   Base: CAN ID %s", base->m_CanId.ToString().c_str());
    return base;
}

} // namespace

void HardwareProtocolQTXCANV2::Init(const std::string& robotName, const std::string& robotType,
                                    const std::string& robotFilePath)
{
    m_RobotName = robotName;
    m_RobotType = robotType;
    ReadConfigFile(robotFilePath);
    // The callback is set after the configuration has been read, and also when reading failed,
    // since ReadConfigFile returns no result. It captures this, so the object must outlive any use
    // of the callback by the interface.
    m_Interface->SetReceiveCallback([this](const CanMessage& message) { return ReceiveCallback(message); });
}

void HardwareProtocolQTXCANV2::ReadConfigFile(const std::string& path)
{
    Log::addInfo("Reading robot config file for HardwareProtocol QTXCAN...");
    Configuration::ConfigFile file(FilePrefix, LogLevel::ERROR);
    // When loading fails nothing is applied and the members keep their present values.
    if (LoadRobotFile(path, file))
        ReadConfig(file.Document());
}

void HardwareProtocolQTXCANV2::ReadConfig(const tinyxml2::XMLDocument& document)
{
    // An incomplete robot file: the FATAL line, the reason, serious failure.
    const Configuration::ConfigFile file(FilePrefix);
    const tinyxml2::XMLElement* robot = nullptr;
    // Also yields the enclosing robot element, which ReadReferencing needs because "Referencing"
    // is a child of it and not of the bus element.
    const tinyxml2::XMLElement* bus = FindBusConfiguration(document, file, robot);
    if (bus == nullptr)
        return;
    if (!ReadBusSettings(*bus, file))
        return;
    if (!ReadJoints(*bus, file))
        return;
    ReadReferencing(*robot, *bus, file);
}

bool HardwareProtocolQTXCANV2::ReadBusSettings(const tinyxml2::XMLElement& bus, const Configuration::ConfigFile& file)
{
    const float gapMs = XmlUtils::QueryFloat(bus, "GapMS", -1.0f);
    // Written as a negated comparison so that NaN fails as well. The default of -1 makes a missing
    // attribute fail the same way as a negative one, while a gap of 0 is allowed.
    if (!(gapMs >= 0) || !std::isfinite(gapMs)) {
        file.Fail("attribute GapMS not found in line BusConfiguration of robot ini file!",
                  "65 Robot ini file not complete");
        return false;
    }
    int cycleMs = 0;
    int frames = 0;
    // A gap that does not fit is logged but is not fatal: the previous m_GapMS stays and the
    // remaining settings are still read.
    if (GapsFitInCycle(bus, gapMs, cycleMs, frames))
        m_GapMS = gapMs;
    else
        // A wait of that length inside the tick stops the cycle.
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "QTXCANv2: GapMS %g too large: %d frames per cycle do not fit in %d ms, GapMS "
                                     "%.1f kept",
                                     static_cast<double>(gapMs), frames, cycleMs, static_cast<double>(m_GapMS));
    Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: GapMS: %.1f", static_cast<double>(m_GapMS));

    // Any value other than 0 or 2, or no attribute, leaves m_Version as it was.
    const int parameterInterface = XmlUtils::QueryInt(bus, "ParameterInterfaceVersion", -1);
    if (parameterInterface == 0)
        m_Version = QTXCANVersion::V2;
    else if (parameterInterface == 2)
        m_Version = QTXCANVersion::V3;
    Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: Fallback ParameterInterfaceVersion: %s",
                                 QTXCANVersionToString(m_Version).c_str());

    // Absent or 0: no dump. The ring is allocated at once, so its size is
    // bounded.
    unsigned dumpSize = 0;
    // The raw text is tested first so that an absent attribute stays quiet. Text that is no number
    // gives -1 and is reported like a size out of range: 200000 logs an error and leaves the dump
    // size at 0.
    if (const char* dumpText = bus.Attribute("CanDumpSize")) {
        const int size = XmlUtils::QueryInt(bus, "CanDumpSize", -1);
        if (size >= 0 && size <= MaxCanDumpSize)
            dumpSize = static_cast<unsigned>(size);
        else
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "QTXCANv2: CanDumpSize %s out of range (1 to %d), message dump off", dumpText,
                                         MaxCanDumpSize);
    }
    m_Interface->SetMessageDumpSize(dumpSize);
    m_LogAbsEnc = XmlUtils::QueryBool(bus, "LogAbsEnc", false);
    const int ignoreErrors = XmlUtils::QueryInt(bus, "IgnoreErrors", -1);
    // A missing or negative value keeps the current m_IgnoreErrors.
    if (ignoreErrors >= 0)
        m_IgnoreErrors = ignoreErrors;

    const std::string behaviour = StringUtils::ToLower(XmlUtils::QueryString(bus, "DOutBehavior", ""));
    // The matching row's index is stored, so "ReEnable" is lowered to "reenable" and stores 3.
    // Unknown or absent text matches no row and keeps the current behaviour, which the log line
    // below then shows.
    for (int j = 0; j < 4; ++j)
        if (behaviour == DOutKeywords[j].keyword)
            m_DOutBehavior = j;
    // m_DOutBehavior is used as an index without a check, so it must stay within 0 to 3.
    const DOutKeyword& inForce = DOutKeywords[m_DOutBehavior.load()];
    Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: DOut behavior \"%s\"%s", inForce.keyword,
                                 inForce.description);
    return true;
}

bool HardwareProtocolQTXCANV2::ReadJoints(const tinyxml2::XMLElement& bus, const Configuration::ConfigFile& file)
{
    const int count = ReadJointCount(bus, file);
    if (count < 0)
        return false;

    // The new robot axes are filled in here and published as a whole, also
    // after a failure (axes not reached keep their provisional identifier).
    std::vector<AxisPtr> axes;
    axes.reserve(static_cast<std::size_t>(count));
    for (int j = 0; j < count; ++j) {
        // Provisional identifiers are spaced by 16: axes 0, 1 and 2 start with 0, 16 and 32.
        // m_Version must already hold the bus setting at this point.
        auto axis = std::make_shared<AxisModuleCanV2>(CanId(16u * static_cast<unsigned>(j)), JointErrorCode::ModuleDead,
                                                      m_Version);
        axis->m_ControlMode = AxisModule::Position;
        axis->m_CurrentScale = 1.0;
        axes.push_back(std::move(axis));
    }
    // Copying, changing and publishing happen under one lock, so a change made by another holder
    // of m_Mutex cannot be lost in between. The vector is copied but the axis objects are shared
    // with it, so they must not be written after this call without regard to other users.
    auto install = [&](BasePtr base) {
        std::lock_guard lock(m_Mutex);
        std::shared_ptr<ModuleLists> lists = CopyLists();
        lists->m_RobotAxes = axes;
        lists->m_BaseModule = std::move(base);
        PublishLists(std::move(lists));
    };
    // Publishes the axes as far as they were read, keeping the present base module, before the
    // failure is reported. Both loops of control that use it must return at once afterwards, as
    // ReadJoint and the caller below do.
    const JointFailure failure = [&](const std::string& text, const char* reason) {
        install(GetBaseModule());
        file.Fail(text, reason);
    };

    Log::instance()->addInternal(LogLevel::INFO, "Protocol QTXCANV2: %d joints:", count);
    for (int j = 0; j < count; ++j) {
        AxisModuleCanV2& axis = *axes[static_cast<std::size_t>(j)];
        int id = -1;
        const tinyxml2::XMLElement* joint = FindJoint(bus, j, id, failure);
        if (joint == nullptr)
            return false;
        axis.m_CanId = CanId(static_cast<unsigned>(id));
        if (!ReadJoint(*joint, j, m_Version, axis, failure))
            return false;
    }
    // The base is read after every joint has succeeded. Without a "Base" element this installs a
    // null pointer, which removes an earlier base module from the lists.
    install(ReadBaseModule(bus));
    return true;
}

void HardwareProtocolQTXCANV2::ReadReferencing(const tinyxml2::XMLElement& robot, const tinyxml2::XMLElement& bus,
                                               const Configuration::ConfigFile& file)
{
    const tinyxml2::XMLElement* referencing = robot.FirstChildElement("Referencing");
    if (referencing == nullptr) {
        // The axes are already published by now, so this failure does not undo them, and the
        // "SequencedEnable" setting below is not read.
        file.Fail(file.MissingLine("Referencing"), "72 Robot ini file not complete");
        return;
    }
    m_ReferencingMandatory = XmlUtils::QueryBool(*referencing, "Mandatory", true);
    Log::addInfo(m_ReferencingMandatory ? "QTXCANv2: Referencing mandatory: true"
                                        : "QTXCANv2: Referencing mandatory: false");

    // Without this element the flag keeps its current value; with the element but no ByReadyFlag
    // attribute it is set to false.
    if (const tinyxml2::XMLElement* sequenced = bus.FirstChildElement("SequencedEnable")) {
        m_SequencedEnableByReadyFlag = XmlUtils::QueryBool(*sequenced, "ByReadyFlag", false);
        if (m_SequencedEnableByReadyFlag)
            Log::addInfo("QTXCANv2: Sequenced motor enable by ready flag is enabled");
    }
}

} // namespace Zorvan::Hardware
