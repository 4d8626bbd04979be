// Bringing the bus up: the NMT command, the connect sequence (heartbeat
// set-up, identification, parameter file, start of all nodes) and closing
// the bus. None of it waits for an answer: fixed pauses give the nodes
// their time, and the answers are decoded on the bus reader meanwhile.

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "config/ConfigFile.h"
#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"

#include <tinyxml2.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace Zorvan::Hardware {

using Logging::LogLevel;
using namespace std::chrono_literals;

namespace {

// Also bounds the time spent asking: up to 32 characters for two texts at 3 ms each, so 192 ms of
// pauses per module in Connect.
constexpr int IdentificationLength = 32; // characters of 0x1008 / 0x100A
constexpr const char* ParameterFileName = "CANopenParameter.xml";

// The whole text as a number in the given base, within [low, high]; a text
// with anything left over ("60ZZ", "4.5") or beyond the range counts as
// absent, so that no half-read number names another object.
bool ParseWhole(const char* text, int base, long long low, long long high, long long& value)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
    // refuse a good number.
    errno = 0;
    const long long parsed = std::strtoll(text, &end, base);
    // strtoll itself skips leading blanks and takes a sign and, in base 16, a "0x" prefix, so
    // "6098" and "0x6098" name the same object. On failure value stays untouched, and callers
    // preset it.
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

// Gives -1 for an absent, malformed or out-of-range attribute. Where the range admits negative
// numbers a written -1 looks the same, which does no harm as long as the caller refuses both.
long long Attribute(const tinyxml2::XMLElement& element, const char* name, int base, long long low, long long high)
{
    long long value = -1;
    ParseWhole(element.Attribute(name), base, low, high, value);
    return value;
}

// The parameter file of a robot type below Data/Robots; false when the type
// would lead elsewhere (a root, a ".." or a link out of the folder), which
// reads as no file. The type comes from the project, which clients edit.
bool ParameterFilePath(const std::string& robotType, std::string& path)
{
    const std::filesystem::path folder = StateSingleton::Instance().m_RootPath / "Data" / "Robots";
    const std::filesystem::path name = std::filesystem::path(robotType) / ParameterFileName;
    // Filled in before the checks, so that the caller can log the path even when it is refused. If
    // the resolving join below throws, this plain form stays.
    path = (folder / name).string();
    // Compared component by component: "a/../b" is refused, while a folder named "a..b" passes.
    for (const std::filesystem::path& part : std::filesystem::path(robotType))
        if (part == "..")
            return false;
    try {
        path = Filesystem::JoinInsideResolved(folder, name.string()).string();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

const char* HardwareProtocolCANopen::NMTFunctionText(std::uint8_t command)
{
    switch (command) {
    case ENTER_OPERATIONAL: return "ENTER_OPERATIONAL";
    case ENTER_STOP: return "ENTER_STOP";
    case ENTER_PREOPERATIONAL: return "ENTER_PREOPERATIONAL";
    case RESET_NODE: return "RESET_NODE";
    case RESET_COMMUNICATION: return "RESET_COMMUNICATION";
    default: return "UNKNOWN";
    }
}

void HardwareProtocolCANopen::SendNMT(CanId node, std::uint8_t command)
{
    const int id = node.GetValue();
    if (id == 0)
        Log::instance()->addInternal(LogLevel::INFO, "CANopen: NMT-Request %s for all devices",
                                     NMTFunctionText(command));
    else
        Log::instance()->addInternal(LogLevel::INFO, "CANopen: NMT-Request %s for device %s", NMTFunctionText(command),
                                     node.ToString().c_str());
    // An NMT frame goes out on CAN id 0 with two bytes, the command and then the node, where node
    // 0 addresses every node. Starting node 5 sends {ENTER_OPERATIONAL, 5}. There is no reply to
    // an NMT command, hence the fixed pause after it.
    const std::uint8_t data[2] = {command, static_cast<std::uint8_t>(id)};
    m_Interface->WriteMessage(CanId(0u), 2, data);
    Wait(50ms);
}

void HardwareProtocolCANopen::Connect()
{
    Log::addInfo("CANopen: connecting");
    // Held for the whole sequence, which lasts well over two seconds. SetJoints and SendSync only
    // try this lock and skip their work meanwhile. The parameter file steps below lock it again on
    // the same thread, so the mutex has to be a recursive one.
    std::lock_guard lock(m_Mutex);
    m_TimeoutCount.store(0);
    // Silence counts from now on; otherwise the quiet time before a reconnect could make the bus
    // watchdog close the new connection.
    m_LastReceiveTimeNs.store(Now().time_since_epoch().count());
    const auto modules = m_Modules.Get();
    modules->ForEachModule([](AxisModuleCanOpen& axis) { axis.ResetForConnect(); },
                           [](DigitalIOModuleCanOpen& module) {
                               module.m_ErrorText.Set("na");
                               module.m_Restarted.store(false);
                           });
    // What each node confirmed before: one that confirms nothing of this
    // connect missed its start-up.
    std::vector<std::pair<CanOpenModule*, std::uint32_t>> confirmed;
    const auto note = [&confirmed](CanOpenModule& module) {
        // The counters are noted before the first SDO goes out, so that a confirmation arriving at
        // any point of the sequence shows as a change. The raw pointers stay valid because the
        // local modules pointer keeps the module lists alive to the end.
        confirmed.emplace_back(&module, module.m_DownloadsConfirmed.load());
    };
    modules->ForEachModule(note, note);

    // An interface that is already open is kept, and the whole sequence still runs over it.
    if (!m_Interface->IsConnected())
        m_Interface->Connect();
    if (!m_Interface->IsConnected()) {
        Log::instance()->addInternal(LogLevel::ERROR, "CANopen: No connection!");
        return;
    }
    Log::addInfo("CANopen: Connection succeeded");
    Wait(100ms);

    modules->ForEachAxis([this](AxisModuleCanOpen& axis) {
        // 0x1017 is the producer heartbeat time in milliseconds. Only the axes are given one here,
        // not the I/O modules.
        m_SDO.SendSDO(axis.m_CanId, 0x1017, 0, static_cast<std::uint32_t>(HeartbeatPeriodMs));
    });
    Wait(5ms);

    // One character per request; a text whose end (its zero) has arrived
    // is asked no more.
    for (int k = 1; k <= IdentificationLength; ++k) {
        auto identify = [this, k](CanOpenModule& module) {
            const std::size_t previous = static_cast<std::size_t>(k - 2);
            // Subindex k carries character k - 1, so the character before it sits at k - 2. For
            // "AB", k = 3 finds 'B' at 1 and asks again, gets the zero, and k = 4 finds that zero
            // at 2 and stops. The test for k == 1 must come first, since k - 2 would wrap to a
            // huge index there.
            if (k == 1 || module.m_DeviceName.At(previous) != '\0') {
                m_SDO.RequestSDO(module.m_CanId, 0x1008, k);
                Wait(3ms);
            }
            if (k == 1 || module.m_SoftwareVersion.At(previous) != '\0') {
                m_SDO.RequestSDO(module.m_CanId, 0x100A, k);
                Wait(3ms);
            }
        };
        modules->ForEachModule(identify, identify);
    }

    modules->ForEachAxis([this](AxisModuleCanOpen& axis) {
        m_SDO.RequestSDO(axis.m_CanId, 0x3202, 0);
        Wait(3ms);
    });
    modules->ForEachAxis([](AxisModuleCanOpen& axis) {
        Log::instance()->addInternal(LogLevel::INFO, "CANopen: Device ID: %s Name: '%s' Firmware '%s'",
                                     axis.m_CanId.ToString().c_str(), axis.m_DeviceName.Get().c_str(),
                                     axis.m_SoftwareVersion.Get().c_str());
    });

    // Done before the nodes are started, as SDOs are already served in the pre-operational state
    // and the drives then start with their parameters in place. A missing or unreadable file is
    // only logged; the connect goes on without it.
    InitCANopenParameterFile(m_RobotType);
    Wait(100ms);

    SendNMT(CanId(0u), ENTER_OPERATIONAL);
    Wait(2s); // the nodes start and send their first PDOs and heartbeats

    // Asked before the statuswords, which leaves the answers time to arrive before the copies are
    // cleared below. An answer decoded after that would bring the old controlword back.
    RequestControlWord();
    Wait(10ms);
    RequestStatusWord();
    Wait(10ms);

    // The controlwords read back are not taken as "was enabled": a
    // reconnect never enables a drive by itself.
    ForEachDrive([](const std::shared_ptr<AxisModuleCanOpen>& drive) { drive->m_ControlWord.store(0); });
    InitProfileMotors(false);
    InitProfileIO();
    for (const auto& [module, before] : confirmed) {
        // One confirmed write is enough to count as present: a counter going from 7 to 8 is fine,
        // 7 and still 7 is a miss. Modules without a node id are left out.
        const bool missed = module->m_CanId.GetValue() > 0 && module->m_DownloadsConfirmed.load() == before;
        module->m_StartUpMissed.store(missed);
        if (missed)
            Log::instance()->addInternal(LogLevel::WARN,
                                         "CANopen: Device %d confirmed nothing while connecting: its configuration is "
                                         "written at the next reset before it may be enabled",
                                         module->m_CanId.GetValue());
    }
}

void HardwareProtocolCANopen::Disconnect()
{
    // This method takes no lock itself; the bus watchdog calls it from SetJoints, which already
    // holds the mutex.
    if (!m_Interface->IsConnected())
        return;
    // The drives do not watch the controller: leave none powered and no
    // velocity axis running (one frame each, no pause: the tick may call
    // this).
    HaltVelocityModeJoints();
    ForEachDrive([this](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        // Judged by the state last reported, and sent while the interface is still open. Nothing
        // waits for the drive to confirm it.
        if (drive->GetDriveState() == AxisModuleCanOpen::DriveState::OperationEnabled)
            SetControlWordApplyState(drive, operation_enabled, switched_on);
    });
    m_Interface->Disconnect();
}

void HardwareProtocolCANopen::RequestStatusWord()
{
    // Blocks for 3 ms per axis, 18 ms for six, so it suits the connect sequence; the cycle asks
    // one drive per tick without a pause instead.
    m_Modules.Get()->ForEachAxis([this](AxisModuleCanOpen& axis) {
        m_SDO.RequestSDO(axis.m_CanId, 0x6041, 0);
        Wait(3ms);
    });
}

void HardwareProtocolCANopen::RequestControlWord()
{
    m_Modules.Get()->ForEachAxis([this](AxisModuleCanOpen& axis) {
        m_SDO.RequestSDO(axis.m_CanId, 0x6040, 0);
        Wait(3ms);
    });
}

void HardwareProtocolCANopen::InitCANopenParameterFile(const std::string& robotType)
{
    if (robotType.empty()) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "CANopen ERROR: Trying to load parameter file but robot type is empty!");
        return;
    }
    {
        // Entries of an earlier connect are not written into a restarted node.
        std::lock_guard lock(m_Mutex);
        m_ParameterEntries.clear();
    }
    std::string path;
    const bool inside = ParameterFilePath(robotType, path);
    Log::addInfo("");
    Log::addInfo("CANopen parameter file: " + path);
    std::error_code error;
    // The error_code form returns false on a file system error instead of throwing. A refused path
    // is not even looked up, because inside is tested first.
    if (!inside || !std::filesystem::is_regular_file(path, error)) {
        Log::instance()->addInternal(LogLevel::ERROR, "ProtocolCANopen: File " + path + " not available!");
        return;
    }
    Configuration::ConfigFile file("ProtocolCANopen", LogLevel::ERROR);
    if (!file.Load(path,
                   {"File %s not available!", "", "could not read parameter file correctly: %s",
                    "80 Could not read CANopen parameters"}))
        return;
    // Reading back follows the writes, so that the answers show what the drives hold afterwards.
    if (ApplyCANopenParameters(file.Document()))
        ReadBackCANopenParameters();
    Log::addInfo("");
}

// False only when the root element is missing. An invalid entry is logged and skipped, and the
// rest of the file still applies.
bool HardwareProtocolCANopen::ApplyCANopenParameters(const tinyxml2::XMLDocument& document)
{
    const tinyxml2::XMLElement* root = document.FirstChildElement("CANopenParameter");
    if (root == nullptr) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "ProtocolCANopen: line CANopenParameter not found in parameter file!");
        return false;
    }
    constexpr long long IntMax = std::numeric_limits<int>::max();
    const auto modules = m_Modules.Get();
    std::lock_guard lock(m_Mutex);
    m_ParameterEntries.clear();
    for (const tinyxml2::XMLElement* entry = root->FirstChildElement("Parameter"); entry != nullptr;
         entry = entry->NextSiblingElement("Parameter")) {
        // The limits only keep the cast to int from cutting the number. A node such as 300 gets
        // through here, is logged as INVALID with its own number and is then skipped.
        const int node = static_cast<int>(Attribute(*entry, "NodeID", 10, -IntMax, IntMax));
        const char* nameText = entry->Attribute("Name");
        const std::string name = nameText != nullptr ? nameText : "n/a";
        // An index or subindex wider than its field would name another object.
        const int index = static_cast<int>(Attribute(*entry, "AdressHex", 16, 0, 0xFFFF));
        const int subIndex = static_cast<int>(Attribute(*entry, "SubAdressHex", 16, 0, 0xFF));
        const int size = static_cast<int>(Attribute(*entry, "SizeInByte", 10, -IntMax, IntMax));
        // Any 32-bit pattern, written as a signed or an unsigned number.
        long long value64 = -1;
        // "-1" and "4294967295" both become 0xFFFFFFFF. Since -1 is a legal value as well as the
        // preset, hasValue alone tells whether one was given.
        const bool hasValue = ParseWhole(entry->Attribute("ValueDec"), 10, std::numeric_limits<int>::min(),
                                         std::numeric_limits<std::uint32_t>::max(), value64);
        const auto value = static_cast<std::uint32_t>(value64);
        const bool valid =
            hasValue && node > 0 && node <= 127 && index > 0 && subIndex >= 0 && (size == 1 || size == 2 || size == 4);
        const ParameterEntry parameter{node, index, subIndex, size, value, name};
        LogParameter(valid ? "" : "INVALID ", parameter);
        if (!valid)
            continue;
        // Kept in file order for RestoreConfiguration, so a later entry for the same object wins
        // there too.
        m_ParameterEntries.push_back(parameter);
        m_SDO.SendSDO(CanId(static_cast<unsigned>(node)), index, subIndex, size, value);
        // A node that is no axis, or not in the project, still gets its SDO; only the copies below
        // are passed over. The check for 1 to 127 above keeps the map index in range.
        if (auto axis = std::dynamic_pointer_cast<AxisModuleCanOpen>(modules->m_IdMap[static_cast<unsigned>(node)])) {
            // The copies are set at once, without waiting for the drive's confirmation. The signed
            // step restores negative numbers: 4294967261 becomes -35, which then fits the 8-bit
            // homing method.
            const auto signedValue = static_cast<std::int32_t>(value);
            if (index == 0x6098)
                axis->m_HomingMethod.store(static_cast<std::int8_t>(signedValue));
            else if (index == 0x607C)
                axis->m_HomeOffset.store(signedValue);
            else if (index == 0x607D && subIndex == 1)
                axis->m_MinPositionLimit.store(signedValue);
            else if (index == 0x607D && subIndex == 2)
                axis->m_MaxPositionLimit.store(signedValue);
            else if (index == 0x3243 && subIndex == 1)
                axis->m_HomingCaptureMode.store(signedValue);
            else if (index == 0x3701)
                axis->m_LimitSwitchErrorOptionCode.store(static_cast<std::int16_t>(signedValue));
        }
        Wait(3ms);
    }
    return true;
}

void HardwareProtocolCANopen::LogParameter(const char* prefix, const ParameterEntry& entry)
{
    // Numbers are shown as converted: an absent index of -1 prints as 0xFFFFFFFF, and a value of
    // 4294967295 as -1.
    Log::instance()->addInternal(LogLevel::INFO, "%sParameter - ID: %d Adr: 0x%04X:0x%02X Size: %d Name: %s Value: %d",
                                 prefix, entry.node, static_cast<unsigned>(entry.index),
                                 static_cast<unsigned>(entry.subIndex), entry.size, entry.name.c_str(),
                                 static_cast<int>(entry.value));
}

void HardwareProtocolCANopen::RestoreConfiguration(CanOpenModule& module)
{
    const int node = module.m_CanId.GetValue();
    // A restart takes precedence over a missed start-up, and only a missed one has its texts asked
    // again.
    const bool missed = module.m_StartUpMissed.load() && !module.m_Restarted.load();
    if (missed)
        Log::instance()->addInternal(LogLevel::INFO,
                                     "CANopen: Device %d missed its start-up: writing its configuration", node);
    else
        Log::instance()->addInternal(LogLevel::INFO, "CANopen: Device %d restarted: writing its configuration again",
                                     node);
    // Taken before the first write, so that AwaitConfirmations can set the confirmations since
    // then against the number of writes. An axis with five entries makes six, the heartbeat
    // included.
    const std::uint32_t before = module.m_DownloadsConfirmed.load();
    unsigned writes = 0;
    if (missed)
        IdentifyAgain(module);
    if (dynamic_cast<AxisModuleCanOpen*>(&module) != nullptr) {
        m_SDO.SendSDO(module.m_CanId, 0x1017, 0, static_cast<std::uint32_t>(HeartbeatPeriodMs));
        ++writes;
        Wait(5ms);
    }
    // Guards the entry list against a connect that refills it, and stays held while the
    // confirmations are awaited, so the cycle skips its exchange until then.
    std::lock_guard lock(m_Mutex);
    for (const ParameterEntry& entry : m_ParameterEntries) {
        if (entry.node != node)
            continue;
        LogParameter("", entry);
        m_SDO.SendSDO(module.m_CanId, entry.index, entry.subIndex, entry.size, entry.value);
        ++writes;
        Wait(3ms);
    }
    // Without the confirmations the flag stays set, and the device still counts as not configured.
    if (AwaitConfirmations(module, before, writes))
        module.m_StartUpMissed.store(false);
}

void HardwareProtocolCANopen::IdentifyAgain(CanOpenModule& module)
{
    for (CanOpenText* text : {&module.m_DeviceName, &module.m_SoftwareVersion}) {
        // A text that has begun to arrive is left alone; only an empty one is asked again.
        if (text->At(0) != '\0')
            continue;
        const int index = text == &module.m_DeviceName ? 0x1008 : 0x100A;
        // Up to the text's terminating zero, as the connect asks.
        for (int k = 1; k <= IdentificationLength; ++k) {
            m_SDO.RequestSDO(module.m_CanId, index, k);
            Wait(3ms);
            // One module is asked in a row here, so the test looks at the character just
            // requested, k - 1, and not at the one before as in Connect. No answer within the
            // pause leaves a zero in place and ends the text as well.
            if (text->At(static_cast<std::size_t>(k - 1)) == '\0')
                break;
        }
    }
}

void HardwareProtocolCANopen::ReadBackCANopenParameters()
{
    m_Modules.Get()->ForEachAxis([this](AxisModuleCanOpen& axis) {
        // These are the objects ApplyCANopenParameters keeps copies of. At 5 ms each an axis takes
        // 20 ms, or 30 ms with extended firmware.
        auto request = [&](int index, int subIndex) {
            m_SDO.RequestSDO(axis.m_CanId, index, subIndex);
            Wait(5ms);
        };
        request(0x6098, 0);
        request(0x607C, 0);
        request(0x607D, 1);
        request(0x607D, 2);
        if (axis.HasExtendedFirmware()) {
            request(0x3701, 0);
            request(0x3243, 1);
        }
    });
}

} // namespace Zorvan::Hardware
