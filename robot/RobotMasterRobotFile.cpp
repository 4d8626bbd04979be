// Reading the robot master's parts of the robot file and writing the values
// that clients change back into it.

#include "robot/RobotMaster.h"

#include "config/ConfigFile.h"
#include "config/StateSingleton.h"
#include "core/FileReplace.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/KinematicRegistry.h"
#include "kinematics/RobotFile.h"
#include "kinematics/RobotKinematic.h"

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string_view>

namespace Zorvan {

using Logging::LogLevel;
using tinyxml2::XML_SUCCESS;
using tinyxml2::XMLElement;

namespace {

// Without a kinematic no robot file was read, and none is written.
constexpr const char* NoRobotFileRead = "no robot file was read in this run";
// A file that can no longer be read is left as it is (the reason follows).
constexpr const char* NotParsed = "the file as it is cannot be parsed";
constexpr const char* NotRead = "the file as it is cannot be read";
// UpdateConfigurationFile compares this text and NoRobotFileRead as a whole, so WriteRobotFile
// must return them with nothing appended. The two texts above it are matched by their beginning,
// since a reason is added to them.
constexpr const char* NoRobotLine = "the file has no line Robot";

// A null pointer gives an empty string, so the result of Attribute() can be passed straight in and
// a missing attribute simply matches no keyword.
std::string Lower(const char* text)
{
    std::string result = text == nullptr ? "" : text;
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The robot master's elements in the order of the robot file's format.
constexpr std::array<const char*, 11> ElementOrder = {"BusConfiguration", "Kinematic",       "Brake",
                                                      "EStopMonitoring",  "Zorvan",          "PathGeneration",
                                                      "Velocities",       "AccelerationJog", "ZeroTorque",
                                                      "VariableJoints",   "Defaults"};

// The element of that name; when the file has none, a new one where the
// format puts it: after the nearest element of the order that comes before
// it, else before the nearest that follows it, else at the end.
XMLElement* FindOrInsert(tinyxml2::XMLDocument& document, XMLElement& robot, const char* name)
{
    // An existing element is returned where it stands, even if its place does not follow the
    // order.
    if (XMLElement* element = robot.FirstChildElement(name))
        return element;
    // The document owns the new element from here on. It is part of the output once one of the
    // insertions below links it under robot.
    XMLElement* element = document.NewElement(name);
    // For a name outside the order this is end(): the first loop then tries the whole list from
    // its back and the second does not run.
    const auto at = std::find_if(ElementOrder.begin(), ElementOrder.end(),
                                 [name](const char* other) { return std::string_view(other) == name; });
    // Walks from the name's own place towards the front, so the nearest predecessor wins. For
    // "PathGeneration" in a file that has Brake but neither Zorvan nor EStopMonitoring, the new
    // element lands right after Brake.
    for (auto before = at; before != ElementOrder.begin();) {
        --before;
        if (XMLElement* anchor = robot.FirstChildElement(*before))
            return robot.InsertAfterChild(anchor, element)->ToElement();
    }
    // Reached when the file holds none of the elements that come earlier in the order.
    for (auto after = at; after != ElementOrder.end(); ++after) {
        // The element itself is known to be absent, so its own place counts as no anchor and the
        // search moves on to its successors.
        XMLElement* anchor = after == at ? nullptr : robot.FirstChildElement(*after);
        if (anchor == nullptr)
            continue;
        // Inserting after the previous element, not directly before the anchor, leaves a comment
        // written above the anchor next to it.
        if (XMLElement* previous = anchor->PreviousSiblingElement())
            return robot.InsertAfterChild(previous, element)->ToElement();
        // The anchor is the first element under Robot, so the new one becomes the first child.
        return robot.InsertFirstChild(element)->ToElement();
    }
    return robot.InsertEndChild(element)->ToElement();
}

// "A1".."A6", "E1".."E3".
std::string JointLabel(std::size_t joint)
{
    // The index is zero-based over robot joints and external axes together: 0 gives A1, 5 gives
    // A6, 6 gives E1 and 8 gives E3.
    return joint < 6 ? "A" + std::to_string(joint + 1) : "E" + std::to_string(joint - 5);
}

// The tolerance grows with the first value but does not fall below 0.0001: limits near 180 count
// as equal within 0.018, limits near 0.5 within 0.0001. A NaN on either side compares as
// different.
bool SameLimit(float a, float b) { return std::fabs(a - b) <= 1e-4f * std::max(1.0f, std::fabs(a)); }

// This logs and nothing more. The readers carry on with the value they held before the attribute
// was looked up.
void MissingAttribute(const char* attribute, const char* line)
{
    Log::instance()->addInternal(LogLevel::WARN,
                                 "RobotMaster: attribute \"%s\" not found in line \"%s\" of robot ini file!", attribute,
                                 line);
}

// A float attribute, with the missing-attribute warning.
void ReadFloat(const XMLElement& element, const char* attribute, const char* line, float& value)
{
    // The query leaves value untouched when the attribute is missing, so whatever the caller put
    // in beforehand acts as the default.
    if (element.QueryFloatAttribute(attribute, &value) == tinyxml2::XML_NO_ATTRIBUTE)
        MissingAttribute(attribute, line);
}

} // namespace

// Returns 0 on success and a separate code for each stage: 2 file missing, 3 not loadable, 4 no
// Robot root, 5 no BusConfiguration, 6 no Protocol, 7 bad cycle time, 8 no Kinematic, 9 no
// kinematic type. It stops at the first failure, and members set before that point keep their new
// values.
int RobotMaster::ReadConfigFile(const std::string& path)
{
    // Stored before any check, because WriteRobotFile later loads and replaces the file under this
    // same path.
    m_RobotFilePath = path;
    // Every failure: the FATAL line, the numbered reason, serious failure.
    Configuration::ConfigFile file("RobotMaster");
    const Configuration::ConfigFile::LoadFailures failures{.missing = "could not find robot ini file: %s",
                                                           .missingReason = "31 Robot Ini file not found",
                                                           .unloadable =
                                                               "could not read robot ini file XML code correctly: %s",
                                                           .unloadableReason = "32 Robot Ini file not valid"};
    std::error_code error;
    // Looked up before loading so that a failed Load can be split into code 2 (no such file) and
    // code 3 (present but not loadable). The overload with an error code reports trouble as false
    // where the other one would throw.
    const bool exists = std::filesystem::is_regular_file(path, error);
    if (!file.Load(path, failures))
        return exists ? 3 : 2;

    const XMLElement* robot = file.RequireRoot(file.Document(), "Robot", "33 Robot Ini file not complete");
    if (robot == nullptr)
        return 4;
    const XMLElement* bus = file.Require(*robot, "BusConfiguration", "34 Robot Ini file not complete");
    if (bus == nullptr)
        return 5;
    const char* protocol = bus->Attribute("Protocol");
    if (protocol == nullptr) {
        // The member gets a defined protocol name even though the start fails here with code 6.
        m_ProtocolName = "QTXCANV2";
        file.Fail("attribute Protocol not found in line BusConfiguration of robot ini file!",
                  "35 Robot Ini file not complete");
        return 6;
    }
    m_ProtocolName = protocol;
    int cycleMs = 0;
    // A missing value, text that is no integer and anything below 1 end here alike. A value such
    // as 250 passes this test and is refused by the range check that follows, with the same return
    // code but a different reason.
    if (bus->QueryIntAttribute("CycleTimeMS", &cycleMs) != XML_SUCCESS || cycleMs < 1) {
        file.Fail("attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
                  "36 Robot Ini file not complete");
        return 7;
    }
    // A cycle of seconds or more is no control cycle (and overflows the
    // timer's arithmetic).
    if (!file.CheckNumber(*bus, "CycleTimeMS", {1, 100}, "39 Robot Ini file not valid"))
        return 7;
    m_CycleTimeMs = cycleMs;
    // The timer is set after both checks, so it does not receive a period outside 1 to 100 ms from
    // this file.
    m_Timer->SetPeriod(std::chrono::milliseconds(cycleMs));

    int timingMode = 0;
    // The result of the query is ignored on purpose of the default: without the attribute the mode
    // stays 0, which leaves the choice to UpdateTimingMode.
    bus->QueryIntAttribute("TimingMode", &timingMode);
    // Modes 1 and 2 are taken from the file. Any other number, for example 5 or -1, becomes 0 and
    // is then chosen by protocol.
    m_TimingMode = (timingMode == 1 || timingMode == 2) ? timingMode : 0;
    UpdateTimingMode();

    // Both "true" in any letter case and "1" switch it on. A missing attribute becomes an empty
    // string and leaves it off.
    const std::string precise = Lower(bus->Attribute("PreciseTiming"));
    m_PreciseTiming = precise == "true" || precise == "1";
    if (m_PreciseTiming)
        Log::addInfo("RobotMaster: Using precise timing. Warning, this can cause heavy CPU load.");

    const XMLElement* kinematic = file.Require(*robot, "Kinematic", "37 Robot Ini file not complete");
    if (kinematic == nullptr)
        return 8;
    const char* type = kinematic->Attribute("Type");
    if (type == nullptr) {
        file.Fail("attribute \"Type\" not found in line \"Kinematic\" of robot ini file!",
                  "38 Robot Ini file not complete");
        return 9;
    }
    // Must be set before ReadOptionalParts, because ReadVariableJoints looks up the kinematic type
    // by this name.
    m_KinematicType = type;

    ReadOptionalParts(*robot);
    return 0;
}

// Turns the undecided mode 0 into 1 or 2 and leaves a mode set by the file alone. After the first
// call the mode is no longer 0, so a second call does not choose again, even if the protocol name
// has changed.
void RobotMaster::UpdateTimingMode()
{
    // Matches the first seven characters, case included, so every protocol name that begins with
    // "CANopen" gets mode 1. "QTXCANV2" gets mode 2, and so does a name shorter than seven
    // characters.
    if (m_TimingMode == 0)
        m_TimingMode = m_ProtocolName.compare(0, 7, "CANopen") == 0 ? 1 : 2;
    Log::instance()->addInternal(LogLevel::INFO, "RobotMaster: Timing mode: Mode %d", m_TimingMode);
}

// None of these readers can fail the start: they return nothing and fall back to defaults or to
// the values already held, most often with a log line.
void RobotMaster::ReadOptionalParts(const XMLElement& robot)
{
    ReadBrake(robot);
    ReadEStop(robot);
    ReadZorvan(robot);
    ReadPathGeneration(&robot);
    ReadVelocities(robot);
    ReadAccelerationJog(robot);
    ReadZeroTorque(robot);
    ReadVariableJoints(robot);
    ReadDefaults(robot);
}

// The brake is active when m_BrakeDOut holds a channel of 0 or more; -1 stands for no brake.
void RobotMaster::ReadBrake(const XMLElement& robot)
{
    // Cleared first, so each early return below leaves the brake switched off, also when the file
    // is read again.
    m_BrakeDOut.store(-1);
    const XMLElement* brake = robot.FirstChildElement("Brake");
    if (brake == nullptr) {
        Log::addWarn("RobotMaster: line \"Brake\" not found in robot ini file!");
        return;
    }
    bool active = false;
    if (brake->QueryBoolAttribute("Active", &active) == tinyxml2::XML_NO_ATTRIBUTE)
        Log::addError("RobotMaster: attribute \"Active\" not found in line \"Brake\" of robot ini file!");
    if (!active) {
        Log::addInfo("RobotMaster: Brake NOT activated.");
        return;
    }
    // Starts from the current delay, so a line without DelayMS keeps it. The delay is stored
    // before the channel is checked and stays even if the channel is refused.
    int delayMs = m_BrakeDelayMs.load();
    brake->QueryIntAttribute("DelayMS", &delayMs);
    m_BrakeDelayMs.store(delayMs);
    // The preset -1 lets a missing attribute fail the same range check as a bad channel number.
    int channel = -1;
    brake->QueryIntAttribute("DOutChannel", &channel);
    // Only a channel of the state's 64 outputs is usable.
    if (channel < 0 || channel >= static_cast<int>(Hardware::HardwareProtocol::DigitalChannels)) {
        Log::addError(
            "RobotMaster: Brake NOT activated! Attribute \"DOutChannel\" not found in line \"Brake\" of robot "
            "ini file!");
        return;
    }
    // Channels are zero-based in the file and in the member, while the log counts from one:
    // DOutChannel 3 is reported as DOut 4.
    m_BrakeDOut.store(channel);
    Log::instance()->addInternal(LogLevel::INFO, "RobotMaster: Brake activated on DOut %d with delay %d ms",
                                 channel + 1, delayMs);
}

// As with the brake output, an input of -1 means that monitoring is off. The writer stores the
// same -1 in DInChannel, so a disabled input reads back as disabled.
void RobotMaster::ReadEStop(const XMLElement& robot)
{
    const XMLElement* estop = robot.FirstChildElement("EStopMonitoring");
    if (estop == nullptr) {
        m_EStopDIn.store(-1);
        return;
    }
    int delayMs = 0;
    // A negative delay is raised to 0. Without a readable Delay the member keeps its value.
    if (estop->QueryIntAttribute("Delay", &delayMs) == XML_SUCCESS)
        m_EStopDelayMs.store(std::max(delayMs, 0));
    // Preset with the current input, so a line that has no DInChannel leaves the input as it was,
    // subject to the check below.
    int channel = m_EStopDIn.load();
    if (estop->QueryIntAttribute("DInChannel", &channel) == XML_SUCCESS)
        m_EStopDIn.store(channel);
    // The cast folds both bounds into one comparison: -1 becomes 4294967295 and is refused just
    // like 64, while 0 to 63 pass.
    if (static_cast<unsigned>(m_EStopDIn.load()) > 63u) {
        m_EStopDIn.store(-1);
        return;
    }
    Log::instance()->addInternal(LogLevel::INFO, "RobotMaster: EStop monitoring enabled, using DIn %d, delay %d ms",
                                 m_EStopDIn.load() + 1, m_EStopDelayMs.load());
}

void RobotMaster::ReadZorvan(const XMLElement& robot)
{
    const XMLElement* zorvan = robot.FirstChildElement("Zorvan");
    // A file that names this element "Mintrel" is read in the same way; "Zorvan" wins if both are
    // present.
    if (zorvan == nullptr)
        zorvan = robot.FirstChildElement("Mintrel");
    if (zorvan == nullptr) {
        Log::addWarn("RobotMaster: line \"Zorvan\" not found in robot ini file!");
        m_DebugMode = false;
        m_IgnoreConsistencyCheck = false;
        return;
    }
    bool debug = false;
    if (zorvan->QueryBoolAttribute("DebugMode", &debug) == tinyxml2::XML_NO_ATTRIBUTE)
        MissingAttribute("DebugMode", "Zorvan");
    m_DebugMode = debug;

    if (const char* port = zorvan->Attribute("DisplayPort"))
        m_DisplayPort = port;
    else
        MissingAttribute("DisplayPort", "Zorvan");

    // Presence is tested first because the attribute is optional: when it is absent nothing is
    // logged and the bias stays, and the warning is kept for text that is no integer.
    if (zorvan->Attribute("JogBias") != nullptr) {
        int bias = 0;
        if (zorvan->QueryIntAttribute("JogBias", &bias) != XML_SUCCESS) {
            Log::addWarn("RobotMaster: Could not parse JogBias value");
        } else {
            m_DisplayJogBias = bias;
            // The hook runs while the mutex is held, so a hook that takes long holds up whoever
            // else waits for that mutex.
            std::lock_guard lock(m_HookMutex);
            if (m_DisplayJogBiasHook)
                m_DisplayJogBiasHook(bias);
        }
    }

    if (const char* button = zorvan->Attribute("FunctionButtonRefAll")) {
        m_FunctionButtonRefAll = button;
        Log::instance()->addInternal(LogLevel::INFO, "RobotMaster: FunctionButtonRefAll set to: %s", button);
    } else {
        Log::addWarn("RobotMaster: attribute \"FunctionButtonRefAll\" (refall, settozero, alignmotors)  not found in "
                     "line \"Zorvan\" of robot ini file. Preset: refall.");
    }

    bool ignore = false;
    if (zorvan->QueryBoolAttribute("IgnoreConsistencyCheck", &ignore) == tinyxml2::XML_NO_ATTRIBUTE) {
        Log::addWarn("RobotMaster: attribute \"IgnoreConsistencyCheck\" (true, false) not found in line \"Zorvan\" of "
                     "robot ini file! Preset: false");
        ignore = false;
    } else {
        Log::addInfo(ignore ? "RobotMaster: flagIgnoreConsistencyCheck set to true"
                            : "RobotMaster: flagIgnoreConsistencyCheck set to false");
    }
    m_IgnoreConsistencyCheck = ignore;
    m_IPO.m_IgnoreConsistencyCheck.store(ignore);
}

// Optimize and SlicingMS go to the shared StateSingleton, the other values to members of the robot
// master.
void RobotMaster::ReadPathGeneration(const XMLElement* robot)
{
    // These two locals carry the defaults, on and 50 ms, and are stored at the end even if the
    // file has no PathGeneration line.
    bool optimize = true;
    int slicingMs = 50;
    const XMLElement* path = robot->FirstChildElement("PathGeneration");
    if (path == nullptr) {
        Log::addWarn("RobotMaster: line \"PathGeneration\" not found in robot ini file!");
    } else {
        if (path->QueryBoolAttribute("Optimize", &optimize) == tinyxml2::XML_NO_ATTRIBUTE)
            MissingAttribute("Optimize", "PathGeneration");
        if (path->QueryIntAttribute("SlicingMS", &slicingMs) == tinyxml2::XML_NO_ATTRIBUTE)
            MissingAttribute("SlicingMS", "PathGeneration");
        // Queried straight into the member, so a missing attribute leaves the look-ahead as it
        // was. WriteConfigDocument writes this value back.
        if (path->QueryIntAttribute("LookAhead", &m_LookAhead) == tinyxml2::XML_NO_ATTRIBUTE)
            MissingAttribute("LookAhead", "PathGeneration");
        // The comparison is exact, letter case included. Any other generator name selects the
        // non-linear choice, and a missing attribute leaves the current one.
        if (const char* generator = path->Attribute("GeneratorType"))
            m_UseLinearPathGenerator = std::string(generator) == "02Linear";
        else
            MissingAttribute("GeneratorType", "PathGeneration");
        ReadFloat(*path, "SmoothDistCart", "PathGeneration", m_SmoothDistCart);
        ReadFloat(*path, "SmoothDistJoint", "PathGeneration", m_SmoothDistJoint);
    }
    StateSingleton& state = StateSingleton::Instance();
    state.m_PathOptimize = optimize;
    state.m_PathSlicingMS = slicingMs;
}

// The three locals start with the default jog velocities and are stored in every case. An
// attribute that fails its check keeps its own default without touching the other two.
void RobotMaster::ReadVelocities(const XMLElement& robot)
{
    float cart = 200.0f;
    float ori = 45.0f;
    float joint = 1.0f;
    const XMLElement* velocities = robot.FirstChildElement("Velocities");
    if (velocities == nullptr) {
        Log::addWarn("RobotMaster: line \"Velocities\" not found in robot file! Using default jog velocities.");
    } else {
        // A value that is not finite would stop jogging without a word.
        const Configuration::ConfigFile file("RobotMaster");
        const Configuration::ConfigFile::Range finite{-std::numeric_limits<double>::infinity(),
                                                      std::numeric_limits<double>::infinity()};
        if (file.CheckNumber(*velocities, "JogCart", finite, "40 Robot Ini file not valid"))
            ReadFloat(*velocities, "JogCart", "Velocities", cart);
        if (file.CheckNumber(*velocities, "JogOri", finite, "40 Robot Ini file not valid"))
            ReadFloat(*velocities, "JogOri", "Velocities", ori);
        if (file.CheckNumber(*velocities, "JogJoint", finite, "40 Robot Ini file not valid"))
            ReadFloat(*velocities, "JogJoint", "Velocities", joint);
    }
    // The file has a single value for all entries of each array, so every entry starts with the
    // same velocity.
    m_JogVelocityCart.fill(cart);
    m_JogVelocityOri.fill(ori);
    m_JogVelocityJoint = joint;
    Log::instance()->addInternal(LogLevel::INFO, "RobotMaster: JogVelocities: JogCart=%.2f, JogOri=%.2f, JogJoint=%.2f",
                                 cart, ori, joint);
}

// Reads the shared accelerations first and then lets single joints override them. Without the line
// the function returns before it changes any member.
void RobotMaster::ReadAccelerationJog(const XMLElement& robot)
{
    const XMLElement* jog = robot.FirstChildElement("AccelerationJog");
    if (jog == nullptr) {
        Log::addWarn("RobotMaster: line \"AccelerationJog\" not found in robot file! Using default mechanism.");
        return;
    }
    const char* line = "AccelerationJog";
    ReadFloat(*jog, "AccelJogJointDegPerSec2", line, m_JogAccelJointDegPerSec2);
    ReadFloat(*jog, "FastDecelJogJointDegPerSec2", line, m_JogFastDecelJointDegPerSec2);
    ReadFloat(*jog, "AccelJogCartMMPerSec2", line, m_JogAccelCartMMPerSec2);
    ReadFloat(*jog, "FastDecelJogCartMMPerSec2", line, m_JogFastDecelCartMMPerSec2);
    ReadFloat(*jog, "AccelJogCartDegPerSec2", line, m_JogAccelCartDegPerSec2);
    ReadFloat(*jog, "FastDecelJogCartDegPerSec2", line, m_JogFastDecelCartDegPerSec2);
    bool active = false;
    if (jog->QueryBoolAttribute("Active", &active) == tinyxml2::XML_NO_ATTRIBUTE)
        MissingAttribute("Active", line);
    m_JogAccelActive = active;

    // The per-joint tables must be filled before the loop, since the loop writes just the entries
    // that the file names. With AccelJogJointDegPerSec2 at 100 and AJJA2 at 50, index 2 holds 50
    // and the others hold 100.
    m_JogAccelPerJoint.fill(m_JogAccelJointDegPerSec2);
    m_JogFastDecelPerJoint.fill(m_JogFastDecelJointDegPerSec2);
    for (int j = 0; j < 9; ++j) {
        // These suffixes count from zero, unlike the labels of JointLabel: A0 to A5 for indices 0
        // to 5 and E0 to E2 for 6 to 8.
        const std::string suffix = j < 6 ? "A" + std::to_string(j) : "E" + std::to_string(j - 6);
        // Overrides are optional, so a missing one is not logged and the shared value stays.
        jog->QueryFloatAttribute(("AJJ" + suffix).c_str(), &m_JogAccelPerJoint[static_cast<std::size_t>(j)]);
        jog->QueryFloatAttribute(("DJJ" + suffix).c_str(), &m_JogFastDecelPerJoint[static_cast<std::size_t>(j)]);
    }
    if (m_JogAccelActive)
        Log::instance()->addInternal(LogLevel::INFO,
                                     "RobotMaster: JogAccelerations/FastDecay: Active=%d Joint=%.2f/%.2f [deg/s2], "
                                     "Cart=%.2f/%.2f [mm/s2], CartOri=%.2f/%.2f [deg/s2]",
                                     1, m_JogAccelJointDegPerSec2, m_JogFastDecelJointDegPerSec2,
                                     m_JogAccelCartMMPerSec2, m_JogFastDecelCartMMPerSec2, m_JogAccelCartDegPerSec2,
                                     m_JogFastDecelCartDegPerSec2);
}

void RobotMaster::ReadZeroTorque(const XMLElement& robot)
{
    const XMLElement* zeroTorque = robot.FirstChildElement("ZeroTorque");
    if (zeroTorque == nullptr) {
        Log::addWarn("RobotMaster: line \"ZeroTorque\" not found in robot file! Disabling Zero Torque mode.");
        return;
    }
    bool any = false;
    for (std::size_t n = 1; n <= 16; ++n) {
        // Accepts "true" in any letter case. Unlike PreciseTiming, "1" does not count, and a
        // missing attribute clears the joint's flag.
        const bool set = Lower(zeroTorque->Attribute(("A" + std::to_string(n)).c_str())) == "true";
        m_ZeroTorqueJoints[n - 1] = set;
        any = any || set;
    }
    if (!any) {
        Log::addInfo("RobotMaster: Zero Torque not enabled for any joint");
        return;
    }
    std::string line = "RobotMaster: Zero Torque mode enabled for joints:";
    for (std::size_t j = 0; j < 9; ++j)
        line += m_ZeroTorqueJoints[j] ? " 1" : " 0";
    Log::addInfo(line);
}

// An unknown kinematic type, or one that has no factory, ends the reading quietly and the lengths
// stay as they are.
void RobotMaster::ReadVariableJoints(const XMLElement& robot)
{
    const XMLElement* lengths = robot.FirstChildElement("VariableJoints");
    if (lengths == nullptr)
        return;
    // Read before the kinematic is built: the names come from a model of
    // the type the file names.
    const Kinematic::KinematicType* type = Kinematic::FindKinematicType(m_KinematicType);
    if (type == nullptr || type->make == nullptr)
        return;
    // The model is a temporary that is destroyed at the end of this statement, so the names it
    // returns must not point into memory it owns.
    const std::array<const char*, 3> names = type->make()->VariableJointNames();
    // A null name means that this kinematic has no length at that place. The index links name and
    // value, here and in WriteConfigDocument.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] != nullptr)
            lengths->QueryDoubleAttribute(names[i], &m_VariableJointLengths[i]);
}

// Collects one configuration per DIO element, keyed by CAN identifier. m_HardwareProtocol must be
// set by the time a DIO element with a valid ID is read, because it supplies the default channel
// counts.
void RobotMaster::ReadDefaults(const XMLElement& robot)
{
    const XMLElement* defaults = robot.FirstChildElement("Defaults");
    if (defaults == nullptr)
        return;
    for (const XMLElement* dio = defaults->FirstChildElement("DIO"); dio != nullptr;
         dio = dio->NextSiblingElement("DIO")) {
        int id = -1;
        // An element whose ID is missing or no integer is skipped, and reading goes on with the
        // next one.
        if (dio->QueryIntAttribute("ID", &id) != XML_SUCCESS)
            continue;
        // A module identifier must be a standard CAN identifier.
        if (id < 0 || id >= static_cast<int>(Hardware::CanId::Count)) {
            Log::instance()
                ->addInternal(LogLevel::WARN,
                              "RobotMaster: DIO default with ID %d ignored, not a CAN identifier (0 to 2047)", id);
            continue;
        }
        // The protocol's counts stand in for whichever of Inputs and Outputs the element leaves
        // out.
        int inputs = m_HardwareProtocol->GetDigitalInputCntDefault();
        int outputs = m_HardwareProtocol->GetDigitalOutputCntDefault();
        dio->QueryIntAttribute("Inputs", &inputs);
        dio->QueryIntAttribute("Outputs", &outputs);
        const Hardware::CanId canId(static_cast<unsigned>(id));
        // A second element with the same ID replaces the first. Negative counts are stored as 0.
        m_DefaultDIOModules[canId] = DIOModuleConfiguration{canId, std::max(inputs, 0), std::max(outputs, 0)};
    }
}

// The update runs at once in the calling thread, so the caller waits until the file is written or
// the write has failed.
void RobotMaster::QueueUpdateRobotFile() { UpdateConfigurationFile(); }

// Writes the live values with no change laid over them. The caller gets no result: a failure shows
// up in the log alone, and a run in which no robot file was read is passed over in silence.
void RobotMaster::UpdateConfigurationFile()
{
    // One writer at a time: CRI connections ask from their own threads.
    std::lock_guard fileLock(m_RobotFileMutex);
    std::string error;
    if (!WriteRobotFile(nullptr, error)) {
        // Compared by prefix because WriteRobotFile appends ": " and the reason. The fixed texts
        // contain no colon, so the substring below starts at that separator and carries the reason
        // into the log line.
        if (error.rfind(NotParsed, 0) == 0 || error.rfind(NotRead, 0) == 0)
            Log::addError("RobotMaster: Updating robot configuration: Could not parse configuration file correctly: " +
                          m_RobotFilePath + error.substr(error.find(':')));
        else if (error == NoRobotLine)
            Log::addError("RobotMaster: line Robot not found in robot configuration file, not updating configuration!");
        else if (error != NoRobotFileRead)
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "RobotMaster: Updating robot configuration: could not write %s: %s",
                                         m_RobotFilePath.c_str(), error.c_str());
        return;
    }
    Log::instance()->addInternal(LogLevel::INFO, "RobotMaster: robot configuration file %s updated",
                                 m_RobotFilePath.c_str());
}

// Both callers hold m_RobotFileMutex. The file is loaded afresh, edited in memory and replaced as
// a whole, so elements that nobody here touches are carried over. Any failure before the final
// replacement leaves the file untouched, with the reason in error.
bool RobotMaster::WriteRobotFile(const RobotFileChange* change, std::string& error)
{
    // The kinematic writes its sections from a clone, so the cycle keeps
    // the live one to itself.
    std::unique_ptr<Kinematic::RobotKinematic> kinematic = CloneKinematic();
    if (!kinematic) {
        error = NoRobotFileRead;
        return false;
    }
    // The new limits go into the clone alone. The live kinematic gets them later, in
    // ChangeRobotFile, once the file has been written.
    if (change != nullptr && change->limits)
        kinematic->SetMinMaxValues(*change->limits);
    const std::string path = m_RobotFilePath;
    tinyxml2::XMLDocument document;
    if (std::string why; !Configuration::ConfigFile::LoadDocument(document, path, why)) {
        // A parser error in the document means that the content is bad; without one the file could
        // not be read at all.
        error = std::string(document.Error() ? NotParsed : NotRead) + ": " + why;
        return false;
    }
    XMLElement* robot = document.FirstChildElement("Robot");
    if (robot == nullptr) {
        error = NoRobotLine;
        return false;
    }
    WriteConfigDocument(document, *robot, *kinematic, change);
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    // CStrSize counts the terminating zero, which must not end up in the file.
    return Filesystem::ReplaceFileContents(path, std::string_view(printer.CStr(), printer.CStrSize() - 1), error);
}

// Returns true when the change must be refused, with the reason in refusal. Values that equal the
// live ones pass even if the file has no place for them, so a client may send the whole table back
// and alter just one joint.
bool RobotMaster::ChangeNotKept(const RobotFileChange& change, std::string& refusal) const
{
    const std::unique_ptr<Kinematic::RobotKinematic> kinematic = CloneKinematic();
    if (!kinematic)
        return false; // the write says why
    if (change.limits) {
        // The file holds the robot joints' limits; a position axis among
        // the external ones keeps its own in its record, which the project
        // file holds (KeepExternalAxisLimits). Any other has no place.
        Kinematic::JointLimits now{};
        kinematic->GetMinMaxValues(now);
        // Joints below this index have their place in the robot file. With four robot joints,
        // indices 4 and 5 are refused when they differ, and 6 to 8 are accepted for external
        // position axes.
        const std::size_t kept = static_cast<std::size_t>(std::clamp(kinematic->m_NumRobotJoints, 0, 6));
        for (std::size_t j = kept; j < now.size(); ++j) {
            if (SameLimit(now[j][0], (*change.limits)[j][0]) && SameLimit(now[j][1], (*change.limits)[j][1]))
                continue;
            if (j >= 6 && ExternalPositionAxis(static_cast<int>(j - 6)))
                continue;
            refusal = JointLabel(j) +
                (j >= 6 ? " is no external position axis of this robot, no file keeps its limits"
                        : " is no joint of kinematic " + kinematic->m_KinematicType +
                         ", the robot file keeps no limits for it");
            return true;
        }
    }
    if (change.variableJoints) {
        const std::array<const char*, 3> names = kinematic->VariableJointNames();
        const std::array<double, 3> now = GetVariableJoints();
        // A length is refused if the kinematic has no name for it and its value differs from the
        // live one. The comparison is exact, so an untouched length must come back bit for bit.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] != nullptr || (*change.variableJoints)[i] == now[i])
                continue;
            refusal = "kinematic " + kinematic->m_KinematicType + " has no gantry length " + std::to_string(i + 1) +
                ", the robot file keeps none";
            return true;
        }
    }
    return false;
}

// Checks first, then writes the file, then makes the values live, and returns true once both are
// done. The file mutex is held throughout, so no other writer gets in between the file and the
// live values.
bool RobotMaster::ChangeRobotFile(const RobotFileChange& change, std::string& refusal)
{
    std::lock_guard fileLock(m_RobotFileMutex);
    // A value the next start would not read back is not acknowledged.
    if (ChangeNotKept(change, refusal)) {
        Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: Robot configuration not changed: %s",
                                     refusal.c_str());
        return false;
    }
    // This block ends before the file is written, which releases both locks and keeps disk access
    // from holding up the cycle. The price is that the answer may be out of date by the time the
    // limits are applied.
    if (change.limits) {
        // A change the cycle would refuse is not written either.
        std::lock_guard config(m_ConfigMutex);
        std::lock_guard cycle(m_CycleMutex);
        // Both mutexes above must be held for this call. It fills refusal itself.
        if (NarrowingRefusedLocked(*change.limits, &refusal))
            return false;
    }
    std::string error;
    if (!WriteRobotFile(&change, error)) {
        // Not live either: a limit the operator narrowed must not hold now
        // and widen again at the next start.
        refusal =
            "could not write robot file " + std::filesystem::path(m_RobotFilePath).filename().string() + ": " + error;
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "RobotMaster: Robot configuration not changed, could not write %s: %s",
                                     m_RobotFilePath.c_str(), error.c_str());
        return false;
    }
    Log::instance()->addInternal(LogLevel::INFO, "RobotMaster: robot configuration file %s updated",
                                 m_RobotFilePath.c_str());
    // The limits are applied before the other values because they can still be refused. At that
    // point brake, lengths and look-ahead are not yet live, so writing the file without a change
    // restores all the old values.
    if (change.limits && !SetMinMaxValues(*change.limits, &refusal)) {
        // The arm began to move while the file was written: the file goes
        // back to what holds.
        if (!WriteRobotFile(nullptr, error))
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "RobotMaster: Updating robot configuration: could not write %s: %s",
                                         m_RobotFilePath.c_str(), error.c_str());
        return false;
    }
    // Done after the live kinematic has accepted the limits, so the axis records do not take over
    // limits that were refused.
    if (change.limits)
        KeepExternalAxisLimits(*change.limits);
    if (change.brake) {
        SetBrakeDOut(change.brake->brakeDOut);
        // An absent delay leaves the live one in force, matching what WriteConfigDocument has put
        // into the file.
        if (change.brake->brakeDelayMs)
            SetBrakeDelayMs(*change.brake->brakeDelayMs);
        SetEStopDIn(change.brake->eStopDIn);
        SetEStopDelayMs(change.brake->eStopDelayMs);
    }
    if (change.variableJoints)
        SetVariableJoints((*change.variableJoints)[0], (*change.variableJoints)[1], (*change.variableJoints)[2]);
    if (change.lookAhead)
        SetLookAhead(*change.lookAhead);
    return true;
}

// Takes the external axis number from zero, which is the joint index minus 6. It locks
// m_CycleMutex itself, and ChangeRobotFile accordingly runs ChangeNotKept before it takes that
// mutex.
bool RobotMaster::ExternalPositionAxis(int n) const
{
    std::lock_guard cycle(m_CycleMutex);
    // A negative number turns into a very large one and fails the size check, so it yields false.
    const std::size_t k = static_cast<std::size_t>(n);
    return k < m_ExternalAxes.size() && m_ExternalAxisActive[k] &&
        m_ExternalAxes[k].m_MotionMode == Hardware::ExternalAxis::Position;
}

// Copies the limits into the records of active position axes and leaves the other records alone.
// External axis k sits at index 6 + k, so the first one takes limits[6].
void RobotMaster::KeepExternalAxisLimits(const Kinematic::JointLimits& limits)
{
    std::lock_guard cycle(m_CycleMutex);
    for (std::size_t k = 0; k < m_ExternalAxes.size(); ++k) {
        Hardware::ExternalAxis& axis = m_ExternalAxes[k];
        if (!m_ExternalAxisActive[k] || axis.m_MotionMode != Hardware::ExternalAxis::Position)
            continue;
        axis.m_Min = limits[6 + k][0];
        axis.m_Max = limits[6 + k][1];
    }
}

// Edits the document in memory; saving it is up to WriteRobotFile. The limits are taken from the
// kinematic passed in, which already carries the changed ones, and the remaining values from the
// members or the change.
void RobotMaster::WriteConfigDocument(tinyxml2::XMLDocument& document, XMLElement& robot,
                                      Kinematic::RobotKinematic& kinematic, const RobotFileChange* change)
{
    // The live values, with the change laid over them.
    RobotFileChange::Brake brakeValues{m_BrakeDOut.load(), m_BrakeDelayMs.load(), m_EStopDIn.load(),
                                       m_EStopDelayMs.load()};
    if (change != nullptr && change->brake) {
        // A brake change replaces the whole set, but its delay may be absent. The live delay is
        // saved first and put back in that case: with 300 ms live and no delay in the change, 300
        // is written.
        const std::optional<int> delay = brakeValues.brakeDelayMs;
        brakeValues = *change->brake;
        if (!brakeValues.brakeDelayMs)
            brakeValues.brakeDelayMs = delay;
    }
    const int lookAhead = change != nullptr && change->lookAhead ? *change->lookAhead : m_LookAhead;
    const std::array<double, 3> values =
        change != nullptr && change->variableJoints ? *change->variableJoints : GetVariableJoints();

    kinematic.UpdateConfigurationFile(&document, &robot);

    XMLElement* brake = robot.FirstChildElement("Brake");
    if (brake == nullptr)
        brake = robot.InsertEndChild(document.NewElement("Brake"))->ToElement();
    const int brakeDOut = brakeValues.brakeDOut;
    // Active is derived from the channel, so the two cannot contradict each other: channel -1 is
    // written as Active "False", which ReadBrake takes as no brake.
    brake->SetAttribute("Active", brakeDOut >= 0 ? "True" : "False");
    brake->SetAttribute("DOutChannel", brakeDOut);
    brake->SetAttribute("DelayMS", static_cast<unsigned>(brakeValues.brakeDelayMs.value_or(0)));

    XMLElement* estop = robot.FirstChildElement("EStopMonitoring");
    // A new element goes directly after Brake, which exists by now because it was added above if
    // need be.
    if (estop == nullptr)
        estop = robot.InsertAfterChild(brake, document.NewElement("EStopMonitoring"))->ToElement();
    estop->SetAttribute("DInChannel", brakeValues.eStopDIn);
    estop->SetAttribute("Delay", static_cast<unsigned>(brakeValues.eStopDelayMs));

    // This name is not part of ElementOrder, so a new element is appended at the end without
    // FindOrInsert.
    XMLElement* minMax = robot.FirstChildElement("SoftwareMinMax");
    if (minMax == nullptr)
        minMax = robot.InsertEndChild(document.NewElement("SoftwareMinMax"))->ToElement();
    Kinematic::JointLimits limits{};
    kinematic.GetMinMaxValues(limits);
    // At most six joints are written here. The limits of external axes do not belong to this
    // element.
    Kinematic::WriteJointLimits(*minMax, limits, std::min(kinematic.m_NumRobotJoints, 6));

    // A file without the element reads the defaults: one is added when a
    // value differs from them, so that the next start reads it back.
    if (robot.FirstChildElement("PathGeneration") != nullptr || lookAhead != DefaultLookAhead)
        FindOrInsert(document, robot, "PathGeneration")->SetAttribute("LookAhead", lookAhead);

    // Null entries mark lengths that this kinematic does not have; they neither cause the element
    // to be added nor get written.
    const std::array<const char*, 3> names = kinematic.VariableJointNames();
    bool lengthsSet = false;
    for (std::size_t i = 0; i < names.size(); ++i)
        lengthsSet = lengthsSet || (names[i] != nullptr && values[i] != 0.0);
    // As with the look-ahead, an existing element is brought up to date, and a missing one is
    // added when a length that the kinematic knows is not 0.
    if (robot.FirstChildElement("VariableJoints") != nullptr || lengthsSet) {
        XMLElement* lengths = FindOrInsert(document, robot, "VariableJoints");
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] != nullptr)
                lengths->SetAttribute(names[i], values[i]);
    }
}

} // namespace Zorvan
