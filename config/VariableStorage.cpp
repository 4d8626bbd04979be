// The persistent user variables of the state object and their storage file
// "variableStorage.xml": written by hand line by line, read with tinyxml2.

#include "config/StateSingleton.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace Zorvan {

namespace {

using Logging::LogLevel;

// Plain range tests instead of std::isalpha, whose answer depends on the locale and which must not
// be given a negative char.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Numbers are written in their shortest form that reads back to the same
// value (so 0.1 stays "0.1" and 1234.5678 is not rounded); the reader
// takes fixed and exponent notation alike.
template <typename T>
void AppendNumber(std::string& out, T value)
{
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so 64 leave ample room. to_chars ignores the locale, so the decimal sign is a point on every
    // system.
    char buffer[64];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminating NUL; result.ptr marks the end of the number.
    out.append(buffer, result.ptr);
}

// name="value"
template <typename T>
void AppendAttribute(std::string& out, const char* name, T value)
{
    // Nothing is escaped here, so the name must already be a valid XML name. Callers pass fixed
    // names or names that IsValidPersistentVariableName accepts.
    out += name;
    out += "=\"";
    AppendNumber(out, value);
    out += '"';
}

// The order is part of the code: the read casts the index in this array to SystemVar, so entry i
// must belong to the enumerator with value i.
const char* const kSystemVariableNames[4] = {"UpTimeComplete", "UpTimeLast", "UpTimeEnabled", "UpTimeMotion"};
const char* const kPoseNames[6] = {"X", "Y", "Z", "A", "B", "C"};
// The index of a name is the index in targetJointPos, for writing and reading alike.
const char* const kJointNames[9] = {"A1", "A2", "A3", "A4", "A5", "A6", "E1", "E2", "E3"};

} // namespace

// A variable's name becomes an XML attribute name (numbers) or element name (positions), so the
// rule is a subset of what XML allows there. "count_1" and "_x.2" pass; "1count", "my var" and the
// empty name do not. PartsGood and PartsBad are excluded because the file holds them as attributes
// of the same element, and XML forbids an attribute twice.
bool StateSingleton::IsValidPersistentVariableName(const std::string& name)
{
    if (name.empty() || !(IsAsciiLetter(name[0]) || name[0] == '_'))
        return false;
    for (char c : name)
        if (!(IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '-' || c == '.'))
            return false;
    // Names beginning with "xml" are reserved by XML but well-formed: every
    // reader takes them and older files hold them.
    return name != "PartsGood" && name != "PartsBad";
}

namespace {

// Touches no shared state, so callers run it before they take m_Mutex and the log call happens
// outside the lock.
bool CheckName(const std::string& name)
{
    if (StateSingleton::IsValidPersistentVariableName(name))
        return true;
    Log::instance()->addInternal(LogLevel::ERROR,
                                 "StateSingleton: Persistent variable name \"%s\" refused: it must begin with a letter "
                                 "or '_' and hold only letters, digits, '_', '-' or '.'",
                                 name.c_str());
    return false;
}

// Compares the two parts that BuildVariableStorageText writes. A state that differs elsewhere
// would give the same file, so it neither replaces the stored one nor queues a write.
bool SameStoredPosition(const DataTypes::RobotState& a, const DataTypes::RobotState& b)
{
    return a.tcp == b.tcp && a.targetJointPos == b.targetJointPos;
}

} // namespace

bool StateSingleton::SetPersistentUserNumVar(const std::string& name, double value)
{
    if (!CheckName(name))
        return false;
    std::lock_guard lock(m_Mutex);
    // try_emplace leaves an existing value alone and reports through created whether the name is
    // new. Setting 5 over a stored 5 therefore queues nothing, while 6 over 5 does; programs that
    // set the same value in a loop cause no file work.
    auto [it, created] = m_NumberVariables.try_emplace(name, value);
    if (created || it->second != value) {
        it->second = value;
        m_WriteQueued.store(true);
    }
    return true;
}

bool StateSingleton::SetPersistentUserPosVar(const std::string& name, DataTypes::RobotState state)
{
    if (!CheckName(name))
        return false;
    std::lock_guard lock(m_Mutex);
    auto it = m_PositionVariables.find(name);
    if (it == m_PositionVariables.end()) {
        m_PositionVariables.emplace(name, std::move(state));
        m_WriteQueued.store(true);
    } else if (!SameStoredPosition(it->second, state)) {
        it->second = std::move(state);
        m_WriteQueued.store(true);
    }
    return true;
}

bool StateSingleton::ChangePersistentUserVarName(const std::string& oldName, const std::string& newName)
{
    // A unique_lock, because the lock is given up in the middle for CheckName and its log line.
    std::unique_lock lock(m_Mutex);
    auto number = m_NumberVariables.find(oldName);
    auto position = m_PositionVariables.find(oldName);
    if (number == m_NumberVariables.end() && position == m_PositionVariables.end())
        return false;
    // Stands after the look-up, so an unknown name gives false even when both names are equal. For
    // a known one there is nothing to change or write.
    if (oldName == newName)
        return true;
    lock.unlock();
    if (!CheckName(newName))
        return false;
    lock.lock();
    // Looked up again: another thread may have changed the maps meanwhile.
    if (auto it = m_NumberVariables.find(oldName); it != m_NumberVariables.end()) {
        const double value = it->second;
        m_NumberVariables.erase(it);
        // An existing number under the new name is replaced: with a = 3 and b = 7, renaming a to b
        // leaves b = 3.
        m_NumberVariables.insert_or_assign(newName, value);
    } else if (auto pos = m_PositionVariables.find(oldName); pos != m_PositionVariables.end()) {
        // The state is moved out first, because erase destroys the map entry that holds it.
        DataTypes::RobotState state = std::move(pos->second);
        m_PositionVariables.erase(pos);
        m_PositionVariables.insert_or_assign(newName, std::move(state));
    } else {
        return false;
    }
    m_WriteQueued.store(true);
    return true;
}

bool StateSingleton::DeletePersistentVariable(const std::string& name)
{
    {
        std::lock_guard lock(m_Mutex);
        // The || stops at the first hit: when both maps hold the name, this call removes the
        // number and a second call the position.
        if (m_NumberVariables.erase(name) > 0 || m_PositionVariables.erase(name) > 0) {
            m_WriteQueued.store(true);
            return true;
        }
    }
    Log::instance()->addInternal(LogLevel::ERROR,
                                 "StateSingleton: Could not delete variable \"%s\". Variable not in memory! ",
                                 name.c_str());
    return false;
}

void StateSingleton::DeletePersistentUserVars()
{
    std::lock_guard lock(m_Mutex);
    m_NumberVariables.clear();
    m_PositionVariables.clear();
    // Queued even when both maps were empty already; StoredFile then drops the write if the text
    // is unchanged.
    m_WriteQueued.store(true);
}

// Appends to names without clearing it, numbers first and then positions, both in key order. The
// result counts the variables and not the length of the vector, so the two differ when the caller
// passes a vector with content.
int StateSingleton::GetPersistentVarNames(std::vector<std::string>& names) const
{
    std::lock_guard lock(m_Mutex);
    for (const auto& entry : m_NumberVariables)
        names.push_back(entry.first);
    for (const auto& entry : m_PositionVariables)
        names.push_back(entry.first);
    return static_cast<int>(m_NumberVariables.size() + m_PositionVariables.size());
}

std::map<std::string, double> StateSingleton::GetPersistentNumberVariables() const
{
    std::lock_guard lock(m_Mutex);
    return m_NumberVariables;
}

std::map<std::string, DataTypes::RobotState> StateSingleton::GetPersistentPositionVariables() const
{
    std::lock_guard lock(m_Mutex);
    return m_PositionVariables;
}

std::filesystem::path StateSingleton::GetVariableStoragePath() const { return m_RootPath / m_VariableStorageFileName; }

// The caller must hold m_Mutex, since the maps and the part counters are read here without
// locking. The system counters are loaded one by one and need no lock.
std::string StateSingleton::BuildVariableStorageText() const
{
    auto counter = [this](SystemVar var) { return m_SystemVars[static_cast<std::size_t>(var)].load(); };
    std::string text;
    text += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    text += "<!-- Storage for Zorvan persistent system and user variable -->\n";
    text += "<Data>\n";
    // Large enough for both fixed lines: even with eleven characters for each number (-2147483648)
    // they stay far below 1024, so snprintf does not cut them.
    char line[1024];
    std::snprintf(line, sizeof line,
                  "<SystemVariables UpTimeComplete=\"%d\" UpTimeLast=\"%d\" UpTimeEnabled=\"%d\" UpTimeMotion=\"%d\" "
                  "ProgramStarts=\"%d\" PlatformDist=\"%d\"/>\n",
                  counter(SystemVar::UpTimeComplete), counter(SystemVar::UpTimeLast), counter(SystemVar::UpTimeEnabled),
                  counter(SystemVar::UpTimeMotion), counter(SystemVar::ProgramStarts),
                  counter(SystemVar::PlatformDist));
    text += line;
    std::snprintf(line, sizeof line,
                  "<JointDirChanges J1=\"%d\" J2=\"%d\" J3=\"%d\" J4=\"%d\" J5=\"%d\" J6=\"%d\" J7=\"%d\" J8=\"%d\" "
                  "J9=\"%d\"/>\n",
                  counter(SystemVar::JointDirChangesJ1), counter(SystemVar::JointDirChangesJ2),
                  counter(SystemVar::JointDirChangesJ3), counter(SystemVar::JointDirChangesJ4),
                  counter(SystemVar::JointDirChangesJ5), counter(SystemVar::JointDirChangesJ6),
                  counter(SystemVar::JointDirChangesJ7), counter(SystemVar::JointDirChangesJ8),
                  counter(SystemVar::JointDirChangesJ9));
    text += line;

    text += "<UserVariables ";
    AppendAttribute(text, "PartsGood", m_PartsGood);
    text += ' ';
    AppendAttribute(text, "PartsBad", m_PartsBad);
    text += ' ';
    for (const auto& [name, value] : m_NumberVariables) {
        // Tested again before output, because a single malformed name would make the whole file
        // unreadable, and the next start would put it aside with the variables in it.
        if (!IsValidPersistentVariableName(name))
            continue;
        AppendAttribute(text, name.c_str(), value);
        text += ' ';
    }
    text += "/>\n";

    // Without positions the element is left out, which the read takes as having none.
    if (!m_PositionVariables.empty()) {
        text += "<UserPositionVariables>\n";
        for (const auto& [name, state] : m_PositionVariables) {
            if (!IsValidPersistentVariableName(name))
                continue;
            text += "\t<";
            text += name;
            const DataTypes::Vector3 translation = state.tcp.GetTranslation();
            float abc[3] = {0.0f, 0.0f, 0.0f};
            // The rotation is stored as three angles and not as a matrix; the read hands them to
            // SetABC to build it again.
            state.tcp.GetABCDeg(&abc[0], &abc[1], &abc[2]);
            // Kept as float on purpose of the output form: AppendNumber then finds the shortest
            // text for a float. The float 0.1 gives "0.1", whereas widened to double it would give
            // 0.10000000149011612.
            const float pose[6] = {translation.x, translation.y, translation.z, abc[0], abc[1], abc[2]};
            for (std::size_t i = 0; i < 6; ++i) {
                text += ' ';
                AppendAttribute(text, kPoseNames[i], pose[i]);
            }
            for (std::size_t i = 0; i < 9; ++i) {
                text += ' ';
                AppendAttribute(text, kJointNames[i], state.targetJointPos[i]);
            }
            text += " />\n";
        }
        text += "</UserPositionVariables>\n";
    }
    text += "</Data>\n";
    return text;
}

bool StateSingleton::WriteVariablesToStorage()
{
    // Taken before m_Mutex, as in the read, and held to the end of the write, so that a text built
    // earlier cannot overwrite a later one.
    std::lock_guard storage(m_StorageMutex);
    const std::filesystem::path path = GetVariableStoragePath();
    // Cleared before the maps are read: a change made meanwhile queues the
    // next write.
    m_WriteQueued.store(false);
    std::string text;
    {
        // The text is built under the lock as one consistent snapshot. The file is written after
        // its release, so setters do not wait for the disk.
        std::lock_guard lock(m_Mutex);
        // Set on each attempt, also on one whose write then fails.
        m_LastWriteTime = Now();
        text = BuildVariableStorageText();
    }
    if (!m_StorageFile.Write(path, text)) {
        // Still wanted: the main loop retries.
        m_WriteQueued.store(true);
        return false;
    }
    return true;
}

// Merges the file into memory: its entries replace variables of the same name, and others stay. An
// exit before the SystemVariables element has been found leaves the counters and variables as they
// were. Loading queues no write.
void StateSingleton::ReadVariablesFromStorage()
{
    std::lock_guard storage(m_StorageMutex);
    // Comes before the early returns, so that a run without a file counts as having tried to read
    // and may create one later.
    m_StorageFile.ReadStarted();
    const std::filesystem::path path = GetVariableStoragePath();
    Log::instance()->addInternal(LogLevel::INFO, "StateSingleton: Reading persistent variables from %s", path.c_str());

    std::error_code ignored;
    // A project that has not stored variables yet (a fresh copy, the demo)
    // has no file: no fault, but worth a warning, since a file that was
    // lost resets the counters too.
    if (!std::filesystem::is_regular_file(path, ignored)) {
        Log::addWarn("StateSingleton: Variable Storage file not found - reseting persistent variables!");
        return;
    }
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        Log::addError("StateSingleton: Could not read file storage file correctly! Reseting persistent variables!");
        m_StorageFile.KeepAside(path);
        return;
    }
    const tinyxml2::XMLElement* data = document.FirstChildElement("Data");
    if (data == nullptr) {
        Log::addError("StateSingleton: line Data not found in variableStorage file!");
        m_StorageFile.KeepAside(path);
        return;
    }
    const tinyxml2::XMLElement* system = data->FirstChildElement("SystemVariables");
    // This element is required, and its absence puts the whole file aside before a value has been
    // taken over. A missing UserVariables or JointDirChanges element further down costs a log
    // line, and the rest is still used.
    if (system == nullptr) {
        Log::addError("StateSingleton: line SystemVariables not found in variableStorage file!");
        m_StorageFile.KeepAside(path);
        return;
    }

    auto store = [this](SystemVar var, int value) { m_SystemVars[static_cast<std::size_t>(var)].store(value); };
    // Collected over both loops below, so that one copy of the file covers the refused numbers and
    // positions.
    bool refused = false; // entries whose names the system does not store
    // The index doubles as the SystemVar value. UpTimeLast is read like the others, which puts the
    // last run's up-time into the log before it is set to 0 below.
    for (int i = 0; i < 4; ++i) {
        const char* name = kSystemVariableNames[i];
        int value = 0;
        if (XmlUtils::ParseInt(system->Attribute(name), value)) {
            store(static_cast<SystemVar>(i), value);
            Log::instance()->addInternal(LogLevel::INFO, "System Variable: %s = %s", name,
                                         GetHourString(value).c_str());
        } else {
            store(static_cast<SystemVar>(i), 0);
            Log::instance()->addInternal(LogLevel::ERROR, "SystemVariable %s not found: reset to 0!", name);
        }
    }
    // The stored value was the up-time of the run that wrote it.
    store(SystemVar::UpTimeLast, 0);
    // These two carry their enumerators explicitly, as the loop above covers just the first four
    // values, and they are logged as plain numbers instead of hours.
    for (auto [name, var] :
         {std::pair{"ProgramStarts", SystemVar::ProgramStarts}, std::pair{"PlatformDist", SystemVar::PlatformDist}}) {
        int value = 0;
        if (XmlUtils::ParseInt(system->Attribute(name), value)) {
            store(var, value);
            Log::instance()->addInternal(LogLevel::INFO, "System Variable: %s = %d", name, value);
        } else {
            store(var, 0);
            Log::instance()->addInternal(LogLevel::ERROR, "SystemVariable %s not found: reset to 0!", name);
        }
    }

    if (const tinyxml2::XMLElement* user = data->FirstChildElement("UserVariables")) {
        double good = 0.0;
        double bad = 0.0;
        // Parsed into locals, so the lock covers the assignments alone and a counter that cannot
        // be read keeps its present value.
        const bool hasGood = XmlUtils::ParseDouble(user->Attribute("PartsGood"), good);
        const bool hasBad = XmlUtils::ParseDouble(user->Attribute("PartsBad"), bad);
        {
            std::lock_guard lock(m_Mutex);
            if (hasGood)
                m_PartsGood = good;
            if (hasBad)
                m_PartsBad = bad;
        }
        for (const tinyxml2::XMLAttribute* attribute = user->FirstAttribute(); attribute != nullptr;
             attribute = attribute->Next()) {
            const std::string name = attribute->Name();
            // Already handled above. Without this test CheckName would refuse both names, log two
            // errors and cause a needless copy of the file.
            if (name == "PartsGood" || name == "PartsBad")
                continue;
            if (!CheckName(name)) {
                refused = true;
                continue;
            }
            double value = 0.0;
            XmlUtils::ParseDouble(attribute->Value(), value);
            {
                // Locked anew for each entry, so that parsing and logging run without m_Mutex.
                std::lock_guard lock(m_Mutex);
                m_NumberVariables.insert_or_assign(name, value);
            }
            Log::instance()->addInternal(LogLevel::INFO, "StateSingleton: Variable \"%s\" loaded from variable storage",
                                         name.c_str());
        }
    } else {
        Log::addError("LogSingleton: line UserVariables not found in variableStorage file!");
    }

    const tinyxml2::XMLElement* positions = data->FirstChildElement("UserPositionVariables");
    // The element names are the variable names, so the loop takes the children whatever they are
    // called. With no positions element or an empty one the pointer is null and the loop does not
    // run.
    const tinyxml2::XMLElement* position = positions != nullptr ? positions->FirstChildElement() : nullptr;
    if (position == nullptr)
        Log::addInfo("LogSingleton: No user defined position variables found in variableStorage file");
    for (; position != nullptr; position = position->NextSiblingElement()) {
        const std::string name = position->Name();
        if (!CheckName(name)) {
            refused = true;
            continue;
        }
        // Starts from the default state: a missing pose value becomes 0, while a missing joint
        // keeps the default in targetJointPos. An entry with just X="100" is thus accepted.
        DataTypes::RobotState state;
        state.tcp.SetTranslation(XmlUtils::QueryFloat(*position, "X", 0.0f), XmlUtils::QueryFloat(*position, "Y", 0.0f),
                                 XmlUtils::QueryFloat(*position, "Z", 0.0f));
        state.SetABC(XmlUtils::QueryFloat(*position, "A", 0.0f), XmlUtils::QueryFloat(*position, "B", 0.0f),
                     XmlUtils::QueryFloat(*position, "C", 0.0f));
        for (std::size_t i = 0; i < 9; ++i)
            state.targetJointPos[i] = XmlUtils::QueryFloat(*position, kJointNames[i], state.targetJointPos[i]);
        {
            std::lock_guard lock(m_Mutex);
            m_PositionVariables.insert_or_assign(name, std::move(state));
        }
        Log::instance()->addInternal(LogLevel::INFO,
                                     "StateSingleton: Positionvariable \"%s\" loaded from variable storage",
                                     name.c_str());
    }

    if (const tinyxml2::XMLElement* changes = data->FirstChildElement("JointDirChanges")) {
        static const char* const kNames[9] = {"J1", "J2", "J3", "J4", "J5", "J6", "J7", "J8", "J9"};
        int values[9];
        for (int i = 0; i < 9; ++i) {
            // Relies on the nine enumerators being consecutive: i = 3 must give JointDirChangesJ4,
            // the counter that the writer stores as "J4".
            const auto var = static_cast<SystemVar>(static_cast<int>(SystemVar::JointDirChangesJ1) + i);
            int value = 0;
            // Unlike the counters above, one that cannot be parsed is not reset but keeps its
            // value.
            if (XmlUtils::ParseInt(changes->Attribute(kNames[i]), value))
                store(var, value);
            // Read back from the store, so the log line shows the value in effect, whether it came
            // from the file or was there before.
            values[i] = GetSystemVar(var);
        }
        Log::instance()->addInternal(LogLevel::INFO, "System Variable: DirectionChanges = %d %d %d %d %d %d %d %d %d",
                                     values[0], values[1], values[2], values[3], values[4], values[5], values[6],
                                     values[7], values[8]);
    } else {
        Log::addError("StateSingleton: line JointDirChanges not found in variableStorage file!");
    }
    // The next write would drop the refused entries: the file as it was
    // stays beside it.
    if (refused)
        m_StorageFile.KeepCopy(path);
}

} // namespace Zorvan
