// Construction, the settings, the save request with its debounce, and the
// element edits of CRI clients.

#include "project/ProjectManager.h"

#include "core/FileReplace.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"
#include "project/ProjectRobotBinding.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <utility>

namespace Zorvan {

using Logging::LogLevel;

namespace {

// The path pieces of an element edit; empty for an empty path.
std::vector<std::string> PathPieces(const std::string& path)
{
    // Gives the edits an empty list, which their pieces.empty() check turns into an error before
    // the file is touched.
    if (path.empty())
        return {};
    return StringUtils::SplitIgnoreEscaped(path, '/', false);
}

// An edit's XML text for the log: at most 200 characters, and the value of
// every Credentials attribute masked, since the cloud login never goes to
// the log.
std::string TextForLog(const std::string& xml)
{
    // Cutting comes first, so a masked text can end up slightly longer or shorter than 200
    // characters.
    std::string text = xml.substr(0, 200);
    const std::string key = "Credentials";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size())) {
        // Skips the blanks and the equals sign up to the opening quote. In Credentials="abc" the
        // key ends at 11, the quote is at 12 and the closing one at 16, so 16 - 12 - 1 = 3
        // characters from 13 on are replaced.
        std::size_t quote = text.find_first_not_of(" \t\r\n=", at + key.size());
        if (quote == std::string::npos || (text[quote] != '"' && text[quote] != '\''))
            continue;
        const std::size_t end = text.find(text[quote], quote + 1);
        // The cut at 200 may have removed the closing quote; everything to the end of the text is
        // then masked, so that half a value does not reach the log.
        text.replace(quote + 1, (end == std::string::npos ? text.size() : end) - quote - 1, "***");
    }
    return text;
}

// The element the pieces name from the document down; null when a piece
// names no child element.
tinyxml2::XMLElement* Walk(tinyxml2::XMLDocument& document, const std::vector<std::string>& pieces)
{
    // Starting at the document makes the first piece the root element's name. Where siblings share
    // a name the first one is taken, and an empty list gives null.
    tinyxml2::XMLNode* node = &document;
    tinyxml2::XMLElement* element = nullptr;
    for (const std::string& piece : pieces) {
        element = node->FirstChildElement(piece.c_str());
        if (element == nullptr)
            return nullptr;
        node = element;
    }
    return element;
}

} // namespace

// A null element or name gives the default too, so callers can pass the result of a failed lookup
// straight in.
int QueryIntAttribOrDefault(const tinyxml2::XMLElement* element, const char* name, int defaultValue)
{
    if (element == nullptr || name == nullptr)
        return defaultValue;
    return XmlUtils::QueryInt(*element, name, defaultValue);
}

ProjectManager::ProjectManager(std::string path) : m_ProjectFile(std::move(path)) {}

ProjectManager::~ProjectManager()
{
    // A save held for a start-up that never ended: its callers still get
    // an answer.
    for (const SaveOutcome& done : m_HeldSaveOutcomes)
        done(false, "project manager not available");
}

// ---- Set-up ---------------------------------------------------------------------

void ProjectManager::SetCloud(std::shared_ptr<Cloud::MqttClient> cloud)
{
    // m_DataMutex guards the members, the settings and the save request; m_Mutex serialises work
    // on the project file. Where both are needed m_Mutex is taken first, and the reverse order
    // could deadlock.
    std::lock_guard data(m_DataMutex);
    m_Cloud = std::move(cloud);
}

void ProjectManager::SetJoystickHooks(JoystickConfigHook configure, ConveyorOutputsHook conveyor)
{
    std::lock_guard data(m_DataMutex);
    m_JoystickConfigHook = std::move(configure);
    m_ConveyorOutputsHook = std::move(conveyor);
}

void ProjectManager::SetModbusHooks(ModbusConfigureHook configure, ModbusQueryHook query)
{
    std::lock_guard data(m_DataMutex);
    m_ModbusConfigureHook = std::move(configure);
    m_ModbusQueryHook = std::move(query);
}

void ProjectManager::SetEnabledAppsHook(EnabledAppsHook hook)
{
    std::lock_guard data(m_DataMutex);
    m_EnabledAppsHook = std::move(hook);
}

void ProjectManager::SetClock(ClockFunction clock)
{
    std::lock_guard data(m_DataMutex);
    m_Clock = std::move(clock);
}

void ProjectManager::SetSleepFunction(SleepFunction sleep)
{
    std::lock_guard data(m_DataMutex);
    m_Sleep = std::move(sleep);
}

// Copies the clock under the lock and calls it after the release, so a clock may itself use this
// object. Since the mutex is not recursive, Now must be called before m_DataMutex is taken, as the
// methods below do.
SteadyTime ProjectManager::Now() const
{
    ClockFunction clock;
    {
        std::lock_guard data(m_DataMutex);
        clock = m_Clock;
    }
    return ClockNow(clock);
}

void ProjectManager::Sleep(std::chrono::nanoseconds duration) const
{
    SleepFunction sleep;
    {
        std::lock_guard data(m_DataMutex);
        sleep = m_Sleep;
    }
    // A sleep function that was set replaces the real wait entirely, and runs without the lock so
    // that a long sleep blocks no one.
    if (sleep) {
        sleep(duration);
        return;
    }
    // timespec wants whole seconds and the rest in nanoseconds: 1500 ms becomes 1 s and 500000000
    // ns.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec rest{static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
    // A signal ends nanosleep early and leaves the remaining time in rest, so the loop waits only
    // for what is left. Any other error ends it.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// ---- The save request -----------------------------------------------------------

void ProjectManager::QueueLocked(SteadyTime now)
{
    if (!m_FirstUpdateRequest)
        m_FirstUpdateRequest = now;
    m_LastUpdateRequest = now;
}

// Returns true when saves are held, and the caller must then stop without writing. The request is
// noted both as due, for ReleaseSaves, and in the queue, because UpdateConfiguration writes
// nothing without a queued request. The caller holds m_DataMutex.
bool ProjectManager::HoldLocked(SteadyTime now)
{
    if (!m_SavesHeld)
        return false;
    // Logged for the first held save only; later ones find m_HeldSaveDue already set.
    if (!m_HeldSaveDue)
        Log::addInfo("ProjectManager: Save held until the start-up has loaded the programs");
    m_HeldSaveDue = true;
    QueueLocked(now);
    return true;
}

void ProjectManager::HoldSaves()
{
    std::lock_guard data(m_DataMutex);
    m_SavesHeld = true;
}

void ProjectManager::ReleaseSaves(const std::shared_ptr<RobotMaster>& robot)
{
    bool due = false;
    std::vector<SaveOutcome> waiting;
    {
        std::lock_guard data(m_DataMutex);
        // The hold must be lifted before UpdateConfiguration runs below, or that call would just
        // hold the save again.
        m_SavesHeld = false;
        due = m_HeldSaveDue;
        m_HeldSaveDue = false;
        // Taking the callbacks out under the lock gives each of them one answer, and lets them run
        // later without the lock, free to call back into this object.
        waiting.swap(m_HeldSaveOutcomes);
    }
    if (!due && waiting.empty())
        return;
    std::string failure;
    // One write answers all the waiting callers with the same result, however many saves were
    // held.
    const bool written = UpdateConfiguration(robot, true, &failure);
    for (const SaveOutcome& done : waiting)
        done(written, failure);
}

// Calls done exactly once on the direct way, before returning; while saves are held it is stored
// and answered by ReleaseSaves or the destructor. With no request queued, UpdateConfiguration
// reports true without writing, so a caller that needs a write must have queued one.
void ProjectManager::SaveThen(const std::shared_ptr<RobotMaster>& robot, SaveOutcome done)
{
    const SteadyTime now = Now();
    {
        std::lock_guard data(m_DataMutex);
        if (HoldLocked(now)) {
            m_HeldSaveOutcomes.push_back(std::move(done));
            return;
        }
    }
    std::string failure;
    const bool written = UpdateConfiguration(robot, true, &failure);
    done(written, failure);
}

void ProjectManager::QueueUpdateProjectFile()
{
    const SteadyTime now = Now();
    std::lock_guard data(m_DataMutex);
    QueueLocked(now);
}

void ProjectManager::RequeueSave()
{
    const SteadyTime now = Now();
    std::lock_guard data(m_DataMutex);
    // A request that arrived during the save stands as it is.
    if (!m_LastUpdateRequest)
        QueueLocked(now);
}

bool ProjectManager::IsSavePending() const
{
    std::lock_guard data(m_DataMutex);
    return m_FirstUpdateRequest.has_value();
}

// Writes the file if a queued request is due. True also covers the cases with nothing to do now:
// no request, not yet due, held, or another save running. With force the call waits for a running
// save and ignores the waiting times.
bool ProjectManager::UpdateConfiguration(const std::shared_ptr<RobotMaster>& robot, bool force, std::string* failure)
{
    const SteadyTime now = Now();
    // Locking is deferred because the two kinds of call differ: a forced one blocks, a periodic
    // one gives up at once and leaves its request queued for the next call.
    std::unique_lock save(m_Mutex, std::defer_lock);
    if (force)
        save.lock();
    else if (!save.try_lock())
        return true;
    {
        std::lock_guard data(m_DataMutex);
        if (!m_FirstUpdateRequest || !m_LastUpdateRequest)
            return true;
        if (m_SavesHeld) {
            // A forced save during the hold is marked as due so that ReleaseSaves makes it up; an
            // unforced one just stays queued.
            if (force)
                HoldLocked(now);
            return true;
        }
        // Either limit is enough. The time since the last request lets a burst of changes settle
        // into one save, while the time since the first keeps a steady stream of changes from
        // postponing the save for good.
        if (!force && !(now - *m_FirstUpdateRequest > SaveAfterFirstRequest) &&
            !(now - *m_LastUpdateRequest > SaveAfterLastRequest))
            return true;
        // Requests that arrive during the save start a new round.
        m_FirstUpdateRequest.reset();
        // Clearing both before the write is what lets RequeueSave tell a newer request from the
        // one being served.
        m_LastUpdateRequest.reset();
    }
    if (!robot) {
        Log::addError("ProjectManager: Error while updating project file: no robot master");
        if (failure != nullptr)
            *failure = "no robot master";
        return false;
    }
    bool written = false;
    // The lock on m_Mutex is still held here, but m_DataMutex has been released, so settings can
    // change while the file is written.
    const int result = UpdateProjectFileLocked(*BindProjectRobot(*robot), written, failure);
    if (written)
        m_ProjectFileUpdated.store(true);
    else if (result == 7)
        RequeueSave();
    return written;
}

// Goes straight to the save, without looking for a queued request or the waiting times, and blocks
// until a running save is done. A held save returns 0 although nothing has been written yet; a
// missing robot returns 7.
int ProjectManager::UpdateProjectFile(const std::shared_ptr<RobotMaster>& robot)
{
    const SteadyTime now = Now();
    std::lock_guard save(m_Mutex);
    {
        std::lock_guard data(m_DataMutex);
        if (HoldLocked(now))
            return 0;
    }
    if (!robot) {
        Log::addError("ProjectManager: Error while updating project file: no robot master");
        return 7;
    }
    bool written = false;
    const int result = UpdateProjectFileLocked(*BindProjectRobot(*robot), written);
    if (written)
        m_ProjectFileUpdated.store(true);
    return result;
}

// Asking also clears the flag: exchange reads and resets it in one step, so of several callers
// just one sees a given notification.
bool ProjectManager::IsProjectFileUpdateNotificationScheduled() { return m_ProjectFileUpdated.exchange(false); }

void ProjectManager::ScheduleProjectFileUpdateNotification() { m_ProjectFileUpdated.store(true); }

// Takes m_DataMutex through GetProjectFilePath, so the caller must not hold it. The edits below
// call it with m_Mutex held, which keeps two writers apart.
bool ProjectManager::WriteDocument(const tinyxml2::XMLDocument& document, std::string& error) const
{
    tinyxml2::XMLPrinter printer(nullptr, false);
    document.Print(&printer);
    // CStrSize counts the terminating zero, which must not land in the file. The view points into
    // the printer's buffer and is valid only while printer lives.
    const std::string_view text(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));
    return Filesystem::ReplaceFileContents(GetProjectFilePath(), text, error);
}

// ---- Settings -----------------------------------------------------------------

void ProjectManager::Change(const std::function<bool(Settings&)>& change)
{
    const SteadyTime now = Now();
    std::lock_guard data(m_DataMutex);
    // The callback runs under m_DataMutex, so it must not call a getter or setter of this object.
    // Its return value decides whether a save is queued; edit and request become visible together.
    if (change(m_Settings))
        QueueLocked(now);
}

namespace {

// Fills the whole array: with two names given, the entries from index 2 on are emptied, and names
// beyond N are dropped.
template <std::size_t N>
void AssignNames(std::array<std::string, N>& target, const std::vector<std::string>& names)
{
    for (std::size_t i = 0; i < N; ++i)
        target[i] = i < names.size() ? names[i] : std::string();
}

} // namespace

void ProjectManager::SetInputNames(const std::vector<std::string>& names)
{
    // Queues a save even when the names are the same as before, unlike the setters that go through
    // Replace.
    Change([&](Settings& s) {
        AssignNames(s.m_InputNames, names);
        return true;
    });
}

void ProjectManager::SetOutputNames(const std::vector<std::string>& names)
{
    Change([&](Settings& s) {
        AssignNames(s.m_OutputNames, names);
        return true;
    });
}

void ProjectManager::SetGSigNames(const std::vector<std::string>& names)
{
    Change([&](Settings& s) {
        AssignNames(s.m_GSigNames, names);
        return true;
    });
}

void ProjectManager::SetDIOVisibility(std::uint64_t inputs, std::uint64_t outputs)
{
    Change([&](Settings& s) {
        s.m_DInVisible = inputs;
        s.m_DOutVisible = outputs;
        return true;
    });
}

void ProjectManager::SetGSigVisibility(std::uint64_t high, std::uint64_t low)
{
    Change([&](Settings& s) {
        s.m_GSigVisibleHigh = high;
        s.m_GSigVisibleLow = low;
        return true;
    });
}

void ProjectManager::SetGroundPlate(double x1, double x2, double y1, double y2, double z)
{
    // Each pair is sorted, so the corners may come in any order: x1 = 500 and x2 = -500 are stored
    // as -500 and 500. GetGroundPlate relies on this for its minimum and maximum.
    const std::array<double, 5> plate{std::min(x1, x2), std::max(x1, x2), std::min(y1, y2), std::max(y1, y2), z};
    Log::instance()->addInternal(LogLevel::INFO, "Setting ground plate size: x: %.1f - %.1f, y: %.1f - %.1f, z: %.1f",
                                 plate[0], plate[1], plate[2], plate[3], plate[4]);
    Change([&](Settings& s) {
        s.m_GroundPlate = plate;
        return true;
    });
}

void ProjectManager::GetGroundPlate(double& xMin, double& xMax, double& yMin, double& yMax, double& z) const
{
    // One lock for all five values, so they belong to the same plate even if another thread sets a
    // new one meanwhile.
    std::lock_guard data(m_DataMutex);
    const std::array<double, 5>& plate = m_Settings.m_GroundPlate;
    xMin = plate[0];
    xMax = plate[1];
    yMin = plate[2];
    yMax = plate[3];
    z = plate[4];
}

void ProjectManager::SetRobotOffset(double x, double y, double z, double rz, double ry, double rx)
{
    Change([&](Settings& s) {
        // The rotations are stored as rz, ry, rx, and GetRobotOffset reads them by index in that
        // order; change both together.
        s.m_RobotOffset = {x, y, z, rz, ry, rx};
        return true;
    });
}

void ProjectManager::GetRobotOffset(double& x, double& y, double& z, double& rz, double& ry, double& rx) const
{
    std::lock_guard data(m_DataMutex);
    const std::array<double, 6>& offset = m_Settings.m_RobotOffset;
    x = offset[0];
    y = offset[1];
    z = offset[2];
    rz = offset[3];
    ry = offset[4];
    rx = offset[5];
}

namespace {

// Takes the member by reference so that it is read only once the lock is held; by value, the copy
// would be made before. The return value is a copy made under the lock.
template <typename T>
T Locked(std::mutex& mutex, const T& member)
{
    std::lock_guard lock(mutex);
    return member;
}

// Reports whether the value really changed. Passed on to Change, this keeps a repeated setting of
// the same value from queuing a save.
bool Replace(bool& member, bool value)
{
    if (member == value)
        return false;
    member = value;
    return true;
}

} // namespace

void ProjectManager::SetShowGripperButtons(bool show)
{
    Change([&](Settings& s) { return Replace(s.m_ShowGripperButtons, show); });
}

void ProjectManager::SetModbusEnabled(bool enabled)
{
    Change([&](Settings& s) { return Replace(s.m_ModbusEnabled, enabled); });
}

void ProjectManager::SetModbusLoggingEnabled(bool enabled)
{
    Change([&](Settings& s) { return Replace(s.m_ModbusLoggingEnabled, enabled); });
}

void ProjectManager::SetViewportCamera(float xPos, float yPos, float zPos, float yRot, float zRot, float pivotDistance)
{
    const std::array<float, 6> camera{xPos, yPos, zPos, yRot, zRot, pivotDistance};
    Change([&](Settings& s) {
        // The comparison is exact, so even a tiny camera movement counts as a change; the waiting
        // times of the save gather a series of them.
        if (s.m_ViewportCamera == camera)
            return false;
        s.m_ViewportCamera = camera;
        return true;
    });
}

void ProjectManager::SetRobotName(const std::string& name)
{
    // Carries the result out of the callback, so that the log is written after the lock is
    // released and only for a new name.
    bool changed = false;
    Change([&](Settings& s) {
        changed = s.m_InfoRobotName != name;
        if (changed)
            s.m_InfoRobotName = name;
        return changed;
    });
    if (changed)
        Log::instance()->addInternal(LogLevel::INFO, "Changing robot name to \"%s\"", name.c_str());
}

void ProjectManager::SetConfigAuthor(const std::string& author)
{
    bool changed = false;
    Change([&](Settings& s) {
        changed = s.m_ConfigAuthor != author;
        if (changed)
            s.m_ConfigAuthor = author;
        return changed;
    });
    if (changed)
        Log::instance()->addInternal(LogLevel::INFO, "Changing configuration author to \"%s\"", author.c_str());
}

void ProjectManager::SetGamepadConfiguration(const std::string& xml)
{
    const SteadyTime now = Now();
    std::lock_guard data(m_DataMutex);
    // Kept outside Settings, hence no call to Change. The changed flag is raised even for
    // identical text, and a save is queued each time.
    m_GamepadConfiguration = xml;
    m_GamepadConfigurationChanged = true;
    QueueLocked(now);
}

// Hands out the text in either case and returns whether it was new since the last call. Clearing
// the flag under the same lock ensures that a configuration set afterwards raises it again.
bool ProjectManager::TakeGamepadConfiguration(std::string& xml)
{
    std::lock_guard data(m_DataMutex);
    xml = m_GamepadConfiguration;
    const bool changed = m_GamepadConfigurationChanged;
    m_GamepadConfigurationChanged = false;
    return changed;
}

void ProjectManager::RestoreGamepadConfiguration(const std::string& xml)
{
    std::lock_guard data(m_DataMutex);
    // A configuration set since the take is newer and must not be overwritten by the returned one.
    // No save is queued here, only the flag is raised again.
    if (m_GamepadConfigurationChanged)
        return;
    m_GamepadConfiguration = xml;
    m_GamepadConfigurationChanged = true;
}

// ---- Getters ----------------------------------------------------------------------

ProjectManager::Settings ProjectManager::GetSettings() const
{
    std::lock_guard data(m_DataMutex);
    // A copy of all settings from one moment. Several single getters in a row lock separately and
    // can mix values from before and after a change.
    return m_Settings;
}

std::string ProjectManager::GetProgramFile() const { return Locked(m_DataMutex, m_Settings.m_ProgramFile); }
std::string ProjectManager::GetFileLogic() const { return Locked(m_DataMutex, m_Settings.m_FileLogic); }
float ProjectManager::GetOverride() const { return Locked(m_DataMutex, m_Settings.m_Override); }
bool ProjectManager::GetRepeat() const { return Locked(m_DataMutex, m_Settings.m_Repeat); }
std::string ProjectManager::GetMissionFile() const { return Locked(m_DataMutex, m_Settings.m_MissionFile); }
bool ProjectManager::GetMissionRepeat() const { return Locked(m_DataMutex, m_Settings.m_MissionRepeat); }
bool ProjectManager::IsModbusEnabled() const { return Locked(m_DataMutex, m_Settings.m_ModbusEnabled); }
bool ProjectManager::IsModbusLoggingEnabled() const { return Locked(m_DataMutex, m_Settings.m_ModbusLoggingEnabled); }
bool ProjectManager::IsPositionInterfaceEnabled() const
{
    return Locked(m_DataMutex, m_Settings.m_PositionInterfaceEnabled);
}
std::string ProjectManager::GetGamepadConfiguration() const { return Locked(m_DataMutex, m_GamepadConfiguration); }
bool ProjectManager::IsGamepadConfigurationChanged() const
{
    return Locked(m_DataMutex, m_GamepadConfigurationChanged);
}
// Locks m_DataMutex like the other getters, so code that already holds it must not call this.
std::string ProjectManager::GetProjectFilePath() const { return Locked(m_DataMutex, m_ProjectFile); }

std::map<std::string, ProjectManager::AppConfigEntries> ProjectManager::GetAppConfig() const
{
    std::lock_guard data(m_DataMutex);
    return m_Settings.m_AppConfig;
}

std::string ProjectManager::GetProjectFileName() const
{
    return std::filesystem::path(GetProjectFilePath()).filename().string();
}

// ---- Element edits ------------------------------------------------------------------

bool ProjectManager::UpdateElement(const std::string& path, const std::string& xml)
{
    // The path names the parent, not the element itself: the root of xml replaces the parent's
    // first child of the same name, or is added if there is none. Only the file is edited;
    // m_Settings stays as it is.
    const std::vector<std::string> pieces = PathPieces(path);
    if (pieces.empty()) {
        Log::addError("ProjectManager: Can not update XML element: empty path");
        return false;
    }
    // Parsed before the lock is taken, so malformed text is refused without holding up a save.
    tinyxml2::XMLDocument replacement;
    if (replacement.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS || replacement.RootElement() == nullptr) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "ProjectManager: Can not update XML element: could not parse new XML: \"%s\"",
                                     TextForLog(xml).c_str());
        return false;
    }

    // Held from the read to the write, so no save can come in between and have its result
    // overwritten by this older copy.
    std::lock_guard save(m_Mutex);
    tinyxml2::XMLDocument document;
    if (document.LoadFile(GetProjectFilePath().c_str()) != tinyxml2::XML_SUCCESS) {
        Log::addError("ProjectManager: Can not update XML element, could not read file");
        return false;
    }
    tinyxml2::XMLElement* target = Walk(document, pieces);
    if (target == nullptr) {
        Log::instance()->addInternal(LogLevel::ERROR, "ProjectManager: Can not update XML, path '%s' does not exist",
                                     path.c_str());
        return false;
    }
    // A tinyxml2 node belongs to the document that created it and cannot be inserted into another,
    // so the new element is first copied into the loaded one.
    tinyxml2::XMLElement* copy = XmlUtils::DeepCopy(*replacement.RootElement(), document)->ToElement();
    const std::string name = copy->Name();
    if (tinyxml2::XMLElement* old = target->FirstChildElement(name.c_str()))
        target->DeleteChild(old);
    // The element goes in front of its siblings, whatever position the old one had.
    target->InsertFirstChild(copy);

    std::string error;
    if (!WriteDocument(document, error)) {
        Log::instance()->addInternal(LogLevel::ERROR, "ProjectManager: Can not update XML element \"%s\": %s",
                                     name.c_str(), error.c_str());
        return false;
    }
    Log::instance()->addInternal(LogLevel::INFO, "ProjectManager: XML element \"%s\" updated", name.c_str());
    return true;
}

bool ProjectManager::RemoveElement(const std::string& path)
{
    // Unlike in UpdateElement, the path names the element to be removed itself.
    const std::vector<std::string> pieces = PathPieces(path);
    if (pieces.empty()) {
        Log::addError("ProjectManager: Can not remove XML element: empty path");
        return false;
    }
    std::lock_guard save(m_Mutex);
    tinyxml2::XMLDocument document;
    if (document.LoadFile(GetProjectFilePath().c_str()) != tinyxml2::XML_SUCCESS) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "ProjectManager: Can not remove XML element \"%s\", could not read file",
                                     path.c_str());
        return false;
    }
    tinyxml2::XMLElement* target = Walk(document, pieces);
    if (target == nullptr)
        return false;
    // Walk starts below the document, so a found element has a parent. DeleteChild frees target,
    // which is why the messages below take the name from pieces.
    target->Parent()->DeleteChild(target);

    std::string error;
    if (!WriteDocument(document, error)) {
        Log::instance()->addInternal(LogLevel::ERROR, "ProjectManager: Can not remove XML element \"%s\": %s",
                                     pieces.back().c_str(), error.c_str());
        return false;
    }
    Log::instance()->addInternal(LogLevel::INFO, "ProjectManager: XML element \"%s\" removed", pieces.back().c_str());
    return true;
}

} // namespace Zorvan
