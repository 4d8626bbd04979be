#include "apps/App.h"

#include "apps/AppFilePath.h"
#include "apps/AppProcessRecord.h"

#include "apps/AppTexts.h"

#include "core/Configuration.h"
#include "core/FileReplace.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "core/StringUtils.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace Zorvan::Apps {

using Logging::LogLevel;
using Value = zorvanapp::AppFunction_Parameter::ValueCase;

namespace {

// An app name travels in CRI words and names the backup archive: one plain
// name, no separators, no control characters, not "." or "..".
bool IsPlainName(const std::string& name)
{
    if (name == "." || name == "..")
        return false;
    for (const char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool ParseType(const std::string& keyword, Value& type)
{
    static const std::map<std::string, Value, std::less<>> keywords =
        {{"bool", zorvanapp::AppFunction_Parameter::kBoolValue},
         {"int64", zorvanapp::AppFunction_Parameter::kInt64Value},
         {"int", zorvanapp::AppFunction_Parameter::kInt64Value},
         {"double", zorvanapp::AppFunction_Parameter::kDoubleValue},
         {"string", zorvanapp::AppFunction_Parameter::kStringValue},
         {"vector3", zorvanapp::AppFunction_Parameter::kVector3Value},
         {"cartesian", zorvanapp::AppFunction_Parameter::kCartesianValue}};
    const auto found = keywords.find(keyword);
    if (found == keywords.end())
        return false;
    type = found->second;
    return true;
}

// A 32-bit integer from the start of text ("12mm" is 12); false when there
// is none or it lies outside the range.
bool ParseInt(const std::string& text, long long& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    value = parsed;
    return true;
}

// A floating-point number from the start of text; false when there is none
// or it overflows.
bool ParseDouble(const std::string& text, double& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(begin, &end);
    if (end == begin || (errno == ERANGE && std::isinf(parsed)))
        return false;
    value = parsed;
    return true;
}

} // namespace

App::ParameterInvalidName::ParameterInvalidName(const std::string& name)
    : std::invalid_argument("Parameters can not have name '" + name + "'."), m_Name(name)
{
}

App::ParameterMissing::ParameterMissing(const std::string& name, Value type)
    : std::invalid_argument("Parameter '" + name + "' is missing (expected type : '" + Utils::type_to_string(type) +
                            "')."),
      m_Name(name), m_Type(type)
{
}

App::ParameterInvalidType::ParameterInvalidType(const std::string& name, Value type)
    : std::invalid_argument("Parameter '" + name + "' has wrong type (expected type : '" + Utils::type_to_string(type) +
                            "')."),
      m_Name(name), m_Type(type)
{
}

App::FunctionNotDefined::FunctionNotDefined(const std::string& function, const App& app)
    : std::invalid_argument("'" + app.GetName() + "' has no function '" + function + "' defined."), m_Function(function)
{
}

App::App(std::string name, std::string vendor, std::string version,
         const std::vector<std::filesystem::path>& executables, FunctionTemplates functions,
         std::filesystem::path folder, UiXmlState ui)
    : m_Name(std::move(name)), m_Vendor(std::move(vendor)), m_Version(std::move(version)), m_Folder(std::move(folder)),
      m_UiXml(std::move(ui))
{
    for (auto& function : functions)
        if (function && m_Functions.find(function->name()) == m_Functions.end()) {
            const std::string key = function->name();
            m_Functions.emplace(key, std::move(function));
        }
    for (const auto& path : executables)
        if (m_Processes.find(path) == m_Processes.end()) {
            std::error_code error;
            m_Processes[path].exists = std::filesystem::exists(path, error);
        }
}

App::App(std::string name, std::filesystem::path folder) : App(std::move(name), "", "", {}, {}, std::move(folder)) {}

App::~App() { Stop(); }

std::shared_ptr<App> App::FromConfig(const std::shared_ptr<Configuration::Configuration>& appConfig,
                                     const std::filesystem::path& folder)
{
    const std::string name = appConfig->GetParameter<std::string>("name");
    if (const std::string problem = NameProblem(name); !problem.empty()) {
        Log::instance()->addInternal(LogLevel::ERROR, problem);
        return nullptr;
    }
    const auto optional = [&](const char* key) {
        const auto found = appConfig->parameters.find(key);
        return found == appConfig->parameters.end() ? std::string() : found->second;
    };

    std::vector<std::filesystem::path> executables;
    for (const auto& executable : appConfig->GetSubConfig("executable")) {
        try {
            const std::string path = executable->GetParameter<std::string>("path");
            // Packages come from outside and the installer makes these files
            // executable: only files inside the app folder, links followed.
            executables.push_back(std::filesystem::absolute(ExecutableInside(folder, path)));
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Error while loading executable for app \"%s\" (\"%s\"): %s",
                                         name.c_str(), folder.c_str(), e.what());
            Log::instance()->addInternal(LogLevel::ERROR, "Skipping this executable");
        }
    }

    FunctionTemplates functions;
    for (const auto& function : appConfig->GetSubConfig("function")) {
        try {
            functions.push_back(FunctionFromConfig(function));
        } catch (const Configuration::Configuration::ParameterNotFoundException& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Error while loading function from app \"%s\" (\"%s\"): %s",
                                         name.c_str(), folder.c_str(), e.what());
        }
    }
    return std::make_shared<App>(name, optional("vendor"), optional("version"), executables, std::move(functions),
                                 folder);
}

std::string App::NameProblem(const std::string& name)
{
    if (name.empty())
        return "App name must not be empty";
    if (!IsPlainName(name))
        return "App name \"" + StringUtils::EscapeBackslash(name) + "\" is not one plain name";
    return {};
}

std::shared_ptr<Configuration::Configuration> App::ReadDescription(const std::filesystem::path& folder)
{
    const std::filesystem::path description = folder / CONFIG_FILE_NAME;
    std::error_code error;
    if (!std::filesystem::is_regular_file(description, error))
        throw std::runtime_error("Did not find \"zvapp.xml\".");
    const auto tree = Configuration::Configuration::LoadFromXMLFile(description.string());
    const auto sections = tree->GetSubConfig("App");
    if (sections.size() != 1)
        throw std::runtime_error("No \"App\" tag in \"zvapp.xml\".");
    return sections.front();
}

std::unique_ptr<const zorvanapp::AppFunction>
App::FunctionFromConfig(const std::shared_ptr<Configuration::Configuration>& functionConfig)
{
    auto function = std::make_unique<zorvanapp::AppFunction>();
    function->set_name(functionConfig->GetParameter<std::string>("name"));
    if (const auto label = functionConfig->parameters.find("label"); label != functionConfig->parameters.end())
        function->set_label(label->second);
    if (const auto hint = functionConfig->parameters.find("ui_hint"); hint != functionConfig->parameters.end())
        function->set_ui_hint(hint->second);
    for (const auto& parameter : functionConfig->GetSubConfig("parameter")) {
        const std::string type = parameter->GetParameter<std::string>("type");
        const std::string name = parameter->GetParameter<std::string>("name");
        for (const std::string_view reserved : INVALID_PARAM_NAMES)
            if (name == reserved)
                throw ParameterInvalidName(name);
        Value value{};
        if (!ParseType(type, value)) {
            Log::instance()->addInternal(
                LogLevel::ERROR,
                "Error while loading app function from config: unknown type \"%s\" of parameter \"%s\" of function "
                "\"%s\"",
                type.c_str(), name.c_str(), function->name().c_str());
            continue;
        }
        zorvanapp::AppFunction_Parameter& entry = *function->add_parameters();
        entry.set_name(name);
        switch (value) {
        case zorvanapp::AppFunction_Parameter::kBoolValue: entry.set_bool_value(false); break;
        case zorvanapp::AppFunction_Parameter::kInt64Value: entry.set_int64_value(0); break;
        case zorvanapp::AppFunction_Parameter::kDoubleValue: entry.set_double_value(0.0); break;
        case zorvanapp::AppFunction_Parameter::kStringValue: entry.set_string_value(""); break;
        case zorvanapp::AppFunction_Parameter::kVector3Value: entry.mutable_vector3_value(); break;
        default: entry.mutable_cartesian_value(); break;
        }
    }
    return function;
}

std::shared_ptr<zorvanapp::AppFunction>
App::AppFunctionInstanceFromConfig(const std::shared_ptr<Configuration::Configuration>& commandConfig) const
{
    const std::string name = commandConfig->GetParameter<std::string>("Name");
    const auto found = m_Functions.find(name);
    if (found == m_Functions.end())
        throw FunctionNotDefined(name, *this);
    auto call = std::make_shared<zorvanapp::AppFunction>(*found->second);
    for (zorvanapp::AppFunction_Parameter& parameter : *call->mutable_parameters()) {
        const Value type = parameter.value_case();
        const auto text = commandConfig->parameters.find("Param_" + parameter.name());
        const bool convertible = type == zorvanapp::AppFunction_Parameter::kBoolValue ||
            type == zorvanapp::AppFunction_Parameter::kInt64Value ||
            type == zorvanapp::AppFunction_Parameter::kDoubleValue ||
            type == zorvanapp::AppFunction_Parameter::kStringValue;
        if (!convertible)
            throw ParameterInvalidType(parameter.name(), type);
        if (text == commandConfig->parameters.end())
            throw ParameterMissing(parameter.name(), type);
        bool parsed = true;
        switch (type) {
        case zorvanapp::AppFunction_Parameter::kBoolValue:
            try {
                parameter.set_bool_value(Configuration::FromString<bool>(text->second));
            } catch (const std::exception&) {
                parsed = false;
                parameter.set_bool_value(false);
            }
            break;
        case zorvanapp::AppFunction_Parameter::kInt64Value: {
            long long value = 0;
            parsed = ParseInt(text->second, value);
            parameter.set_int64_value(parsed ? value : 0);
            break;
        }
        case zorvanapp::AppFunction_Parameter::kDoubleValue: {
            double value = 0.0;
            parsed = ParseDouble(text->second, value);
            parameter.set_double_value(parsed ? value : 0.0);
            break;
        }
        default: parameter.set_string_value(text->second); break;
        }
        if (!parsed)
            Log::instance()->addInternal(LogLevel::WARN,
                                         "Could not parse parameter '%s' for function '%s' of app '%s': Using default "
                                         "value",
                                         parameter.name().c_str(), name.c_str(), m_Name.c_str());
    }
    return call;
}

const zorvanapp::AppFunction* App::GetFunction(const std::string& name) const
{
    const auto found = m_Functions.find(name);
    return found == m_Functions.end() ? nullptr : found->second.get();
}

std::vector<std::string> App::GetFunctionNames() const
{
    std::vector<std::string> names;
    for (const auto& [name, function] : m_Functions)
        names.push_back(name);
    return names;
}

std::string App::GetConfigurationXml() const
{
    const std::filesystem::path file = m_Folder / CONFIG_FILE_NAME;
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    if (!stream || !(text << stream.rdbuf()))
        throw std::runtime_error("Could not read app configuration file \"" + file.string() + "\"");
    return text.str();
}

void App::UpdateAPIVersion(int major, int minor, int patch)
{
    std::lock_guard lock(m_ApiMutex);
    const bool lower = std::tie(major, minor, patch) < std::tie(m_ApiMajor, m_ApiMinor, m_ApiPatch);
    if (m_ApiReported && !lower)
        return;
    m_ApiReported = true;
    m_ApiMajor = major;
    m_ApiMinor = minor;
    m_ApiPatch = patch;
}

bool App::IsAPIVersionCompatible() const
{
    std::lock_guard lock(m_ApiMutex);
    return !m_ApiReported || std::tie(m_ApiMajor, m_ApiMinor, m_ApiPatch) <= std::make_tuple(15, 0, 2);
}

bool App::GetAPIVersion(int& major, int& minor, int& patch) const
{
    std::lock_guard lock(m_ApiMutex);
    major = m_ApiMajor;
    minor = m_ApiMinor;
    patch = m_ApiPatch;
    return m_ApiReported;
}

namespace {

// One root element, beside it nothing but the declaration, comments and
// DOCTYPE: the reader takes stray text ("a</g>" reads as a document of the
// text "a"), which printed for the operators would be no XML.
bool IsUiDocument(const tinyxml2::XMLDocument& document)
{
    if (document.RootElement() == nullptr)
        return false;
    for (const tinyxml2::XMLNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling())
        if (node->ToText() != nullptr)
            return false;
    return true;
}

} // namespace

void App::LoadUi(const std::filesystem::path& file)
{
    auto document = std::make_shared<tinyxml2::XMLDocument>();
    std::error_code error;
    if (std::filesystem::is_regular_file(file, error) &&
        (document->LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS || !IsUiDocument(*document)))
        document->Clear();
    std::lock_guard lock(m_UiMutex);
    m_UiXml = {std::move(document), file};
}

std::string App::GetXmlUIDefinition() const
{
    std::lock_guard lock(m_UiMutex);
    if (!m_UiXml.document || !m_UiXml.document->FirstChild())
        return "";
    tinyxml2::XMLPrinter printer;
    m_UiXml.document->Print(&printer);
    return printer.CStr();
}

void App::SetUiClock(ClockFunction clock)
{
    std::lock_guard lock(m_UiMutex);
    m_UiClock = std::move(clock);
}

std::deque<tinyxml2::XMLElement*> QueryXmlUIElements(const std::shared_ptr<tinyxml2::XMLDocument>& document,
                                                     const std::string& name)
{
    std::deque<tinyxml2::XMLElement*> found;
    if (name.empty() || !document)
        return found;
    std::vector<tinyxml2::XMLNode*> stack{document.get()};
    while (!stack.empty()) {
        tinyxml2::XMLNode* node = stack.back();
        stack.pop_back();
        if (tinyxml2::XMLElement* element = node->ToElement()) {
            if (const char* n = element->Attribute("name"); n != nullptr && name == n)
                found.push_back(element);
        }
        for (tinyxml2::XMLElement* child = node->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement())
            stack.push_back(child);
    }
    return found;
}

UIElement App::GetAppUIElementFromXML(const std::string& name) const
{
    std::lock_guard lock(m_UiMutex);
    const std::deque<tinyxml2::XMLElement*> matches = QueryXmlUIElements(m_UiXml.document, name);
    if (matches.size() > 1)
        Log::instance()->addInternal(LogLevel::WARN, "UI element name collision in app \"%s\", element name \"%s\"",
                                     m_Name.c_str(), name.c_str());
    if (matches.empty())
        throw std::runtime_error("could not find app UI element \"" + name + "\" in XML UI definition of app \"" +
                                 m_Name + "\"");
    return UIElement(*matches.front(), m_Name, m_UiClock);
}

UIElement& App::GetCurrentUIState(const std::string& name)
{
    if (name.empty())
        throw std::runtime_error("empty app UI element name");
    std::lock_guard lock(m_UiMutex);
    if (const auto found = m_UIElements.find(name); found != m_UIElements.end())
        return found->second;
    return m_UIElements.emplace(name, GetAppUIElementFromXML(name)).first->second;
}

void App::SaveUIChange(const zorvanapp::AppUIElement& update)
{
    const std::string& name = update.element_name();
    if (name.empty())
        return;
    std::lock_guard lock(m_UiMutex);
    if (!m_UiXml.document || m_UiXml.document->Error() || !m_UiXml.document->FirstChild())
        return;
    if (!update.has_state() && !update.has_is_visible()) {
        Log::instance()->addInternal(LogLevel::ERROR, "Received empty ui change (element \"%s\")!  app: \"%s\"",
                                     name.c_str(), m_Name.c_str());
        return;
    }
    try {
        UIElement& element = GetCurrentUIState(name);
        element.ApplyUpdate(update);
        element.ApplyUpdateToXml(update, *m_UiXml.document, QueryXmlUIElements(m_UiXml.document, name));
        NotifyEvents();
    } catch (const std::exception&) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not update UI element \"%s\" for app \"%s\"", name.c_str(),
                                     m_Name.c_str());
    }
}

void App::ForEachSavedUIElement(
    const std::function<void(const std::string& name, const UIElement& element)>& visit) const
{
    std::lock_guard lock(m_UiMutex);
    for (const auto& [name, element] : m_UIElements)
        visit(name, element);
}

bool App::AddCurrentUIState(const std::string& name, SentTimes& /*sentTimes*/, zorvanapp::Event& event) const
{
    std::lock_guard lock(m_UiMutex);
    const auto found = m_UIElements.find(name);
    if (found == m_UIElements.end())
        return false;
    *event.add_ui_updates() = found->second.m_State;
    return true;
}

void App::AddRequestedUIElements(zorvanapp::Event& event, SentTimes& sentTimes,
                                 const zorvanapp::AppAction& action) const
{
    if (action.request_ui_state().empty())
        return;
    event.mutable_ui_updates()->Reserve(event.ui_updates_size() + action.request_ui_state_size());
    for (const std::string& name : action.request_ui_state())
        AddCurrentUIState(name, sentTimes, event);
}

bool App::AddNewUpdates(const UIElement& element, SentTimes& sentTimes, zorvanapp::Event& event) const
{
    std::lock_guard lock(m_UiMutex);
    const std::string& name = element.m_State.element_name();
    if (name.empty())
        return false;
    if (!element.m_LastUpdate.has_state() && !element.m_LastUpdate.has_is_visible())
        return false;
    if (const auto sent = sentTimes.find(name); sent != sentTimes.end() && sent->second >= element.m_LastUpdateTime)
        return false;
    *event.add_ui_updates() = element.m_LastUpdate;
    sentTimes[name] = element.m_LastUpdateTime;
    return true;
}

void App::MarkUIChangeSeen(const std::string& name, SentTimes& sentTimes)
{
    std::lock_guard lock(m_UiMutex);
    // SaveUIChange has built the element; one it refused is not there.
    if (const auto found = m_UIElements.find(name); found != m_UIElements.end())
        sentTimes[name] = found->second.m_LastUpdateTime;
}

void App::AddUpdatedUIElements(zorvanapp::Event& event, SentTimes& sentTimes) const
{
    // A plain loop: every stream runs this often, and a visitor holding
    // three references would allocate on each pass.
    std::lock_guard lock(m_UiMutex);
    for (const auto& [name, element] : m_UIElements)
        AddNewUpdates(element, sentTimes, event);
}

// ---- Supervision -------------------------------------------------------------

namespace {

// What is still read from the pipes of a child found ended (a program it
// left running may keep them open and writing).
constexpr std::size_t DrainSize = 256 * 1024;

std::chrono::nanoseconds RestartDelay(unsigned n)
{
    if (n >= 16)
        return App::RestartDelayCap;
    return std::min<std::chrono::nanoseconds>(App::RestartDelayBase * (1LL << n), App::RestartDelayCap);
}

// The earliest time a down process may be started again.
SteadyTime RestartDue(const App::Process& process)
{
    if (process.restartCount == 0)
        return process.lastStart;
    return process.lastStart + RestartDelay(process.restartCount);
}

int PollMs(std::chrono::nanoseconds wait)
{
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void DrainWake(int fd)
{
    char buffer[64];
    while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

std::string_view trimRight(std::string_view text)
{
    const std::size_t end = text.find_last_not_of(" \t\n\v\f\r");
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::pair<std::deque<std::string>, std::string> splitLines(std::string_view text)
{
    std::deque<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string_view::npos; begin = end + 1)
        lines.emplace_back(trimRight(text.substr(begin, end - begin)));
    return {std::move(lines), std::string(text.substr(begin))};
}

void App::Start()
{
    std::lock_guard serial(m_StartStopMutex);
    if (m_MonitorThread.joinable()) {
        if (m_Running.load())
            return;
        // Asked to stop but never joined.
        m_MonitorThread.join();
    }
    CloseFd(m_WakeFds[0]);
    CloseFd(m_WakeFds[1]);
    if (::pipe2(m_WakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_WakeFds[0] = m_WakeFds[1] = -1;
        Log::instance()->addInternal(LogLevel::WARN, "AppManager: no wake-up pipe for app \"%s\": %s", m_Name.c_str(),
                                     std::strerror(errno));
    }
    m_Running.store(true);
    m_MonitorAlive.store(true);
    m_MonitorThread = std::thread([this] { Monitor(); });
}

void App::RequestStop()
{
    std::lock_guard serial(m_StartStopMutex);
    WakeToStop();
}

void App::WakeToStop()
{
    m_Running.store(false);
    if (m_WakeFds[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_WakeFds[1], &byte, 1);
    }
}

void App::Stop()
{
    // Asked and joined under one hold of the lock: a Start in between would
    // run a new monitor, and the join would wait for it for ever.
    std::lock_guard serial(m_StartStopMutex);
    WakeToStop();
    if (m_MonitorThread.joinable())
        m_MonitorThread.join();
    CloseFd(m_WakeFds[0]);
    CloseFd(m_WakeFds[1]);
}

bool App::IsRunning() const { return m_MonitorAlive.load() && m_Running.load(); }

void App::Monitor()
{
    Log::instance()->addInternal(LogLevel::INFO, "Started monitor thread for App \"%s\".", m_Name.c_str());
    std::vector<pollfd> fds;
    std::vector<Process*> alive;
    while (m_Running.load()) {
        fds.clear();
        alive.clear();
        SteadyTime nextDue = SteadyTime::max();
        SuperviseProcesses(fds, alive, nextDue);
        if (!m_Running.load())
            break;
        // Until the next restart is due (just past it, as a restart needs
        // more than the delay), at most the poll time.
        std::chrono::nanoseconds wait = PollTime;
        if (nextDue != SteadyTime::max())
            wait =
                std::clamp<std::chrono::nanoseconds>(nextDue - ClockNow(m_MonitorClock) + std::chrono::milliseconds(1),
                                                     std::chrono::milliseconds(1), PollTime);
        if (alive.empty()) {
            WaitIdle(wait);
            continue;
        }
        fds.push_back({m_WakeFds[0], POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), PollMs(wait));
        if (ready < 0) {
            if (errno != EINTR)
                Log::instance()->addInternal(LogLevel::ERROR, "AppManager: poll failed: %s", std::strerror(errno));
            continue;
        }
        DrainWake(m_WakeFds[0]);
        std::size_t index = 0;
        for (auto& [path, process] : m_Processes) {
            if (index >= alive.size() || alive[index] != &process)
                continue;
            const std::string exec = path.filename().string();
            if (fds[3 * index].revents != 0)
                LogOutput(process, false, exec);
            if (fds[3 * index + 1].revents != 0)
                LogOutput(process, true, exec);
            ++index;
        }
    }
    StopProcesses();
    UpdateProcessRecord();
    m_MonitorAlive.store(false);
}

void App::UpdateProcessRecord()
{
    if (m_ProcessRecord.empty())
        return;
    std::vector<pid_t> children;
    for (auto& [path, process] : m_Processes)
        if (process.child && process.child->Pid() > 0 && !process.child->HasEnded())
            children.push_back(process.child->Pid());
    std::error_code error;
    std::string reason;
    if (children.empty()) {
        std::filesystem::remove(m_ProcessRecord, error);
        reason = error ? error.message() : "";
    } else {
        std::filesystem::create_directories(m_ProcessRecord.parent_path(), error);
        Filesystem::ReplaceFileContents(m_ProcessRecord, ProcessRecordText(children), reason);
    }
    if (!reason.empty())
        Log::instance()->addInternal(LogLevel::WARN,
                                     "AppManager: Could not update the process record of app \"%s\": %s",
                                     m_Name.c_str(), reason.c_str());
}

void App::SuperviseProcesses(std::vector<pollfd>& fds, std::vector<Process*>& alive, SteadyTime& nextDue)
{
    for (auto& [path, process] : m_Processes) {
        if (!m_Running.load())
            return;
        const std::string exec = path.filename().string();
        try {
            if (!process.child || !process.child->IsRunning()) {
                process.running.store(false);
                if (process.child) {
                    // What it wrote before its end.
                    LogOutput(process, false, exec, DrainSize);
                    LogOutput(process, true, exec, DrainSize);
                    CloseFd(process.exitFd);
                }
                AbortRunningFunctions();
                const SteadyTime now = ClockNow(m_MonitorClock);
                const std::chrono::nanoseconds elapsed = now - process.lastStart;
                if (process.restartCount > 0 && elapsed <= RestartDelay(process.restartCount)) {
                    nextDue = std::min(nextDue, RestartDue(process));
                    sched_yield();
                    continue;
                }
                // A run shorter than 2^n s backs off further, a longer one
                // steps back.
                const bool shortRun =
                    process.restartCount >= 32 || elapsed < std::chrono::seconds(1LL << process.restartCount);
                if (shortRun)
                    ++process.restartCount;
                else if (process.restartCount > 0)
                    --process.restartCount;
                process.lastStart = ClockNow(m_MonitorClock);
                StartProcess(path, process);
                UpdateProcessRecord();
            }
            process.running.store(true);
            alive.push_back(&process);
            fds.push_back({process.child->StdoutFd(), POLLIN, 0});
            fds.push_back({process.child->StderrFd(), POLLIN, 0});
            fds.push_back({process.exitFd, POLLIN, 0});
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Error with executable \"%s\" of app \"%s\": %s",
                                         exec.c_str(), m_Name.c_str(), e.what());
            process.running.store(false);
            nextDue = std::min(nextDue, RestartDue(process));
        }
        sched_yield();
    }
}

void App::StartProcess(const std::filesystem::path& path, Process& process)
{
    std::string address = DefaultInterfaceAddress;
    if (m_InterfacePort) {
        const int port = m_InterfacePort();
        if (port > 0)
            address = "localhost:" + std::to_string(port);
    }
    System::ProcessOptions options;
    options.nullStdin = true;
    options.pipeStdout = true;
    options.pipeStderr = true;
    options.workingDirectory = m_Folder.string();
    // The child ends with the controller, also when the controller is killed.
    options.parentDeathSignal = ParentDeathSignal;
    std::string program = path.string();
    std::vector<std::string> args{program, address};
    if (path.extension() == ".py") {
        program = "python3";
        args = {"python3", "-u", path.string(), address};
    } else {
        // Only the file itself, never a program of the same name on PATH.
        options.searchPath = false;
    }
    if (!process.child)
        process.child = std::make_unique<System::Process>();
    process.child->Start(program, args, options);
    // Where the kernel has none, the poll time-out paces the checks.
    process.exitFd = OpenProcessFd(process.child->Pid());
    Log::instance()->addInternal(LogLevel::INFO, "Started executable \"%s\" of app \"%s\".", path.filename().c_str(),
                                 m_Name.c_str());
}

void App::LogOutput(Process& process, bool errorStream, const std::string& exec, std::size_t limit)
{
    if (!process.child)
        return;
    m_ReadBuffer.clear();
    if (errorStream)
        process.child->ReadStderr(m_ReadBuffer, limit);
    else
        process.child->ReadStdout(m_ReadBuffer, limit);
    if (errorStream)
        LogLines(m_ReadBuffer, exec, process.stderrRest, LogLevel::APP_ERROR);
    else
        LogLines(m_ReadBuffer, exec, process.stdoutRest, LogLevel::APP_INFO);
}

void App::LogLines(std::string_view text, const std::string& exec, std::string& rest, LogLevel level) const
{
    if (text.empty())
        return;
    const auto log = [&](std::string_view line) {
        line = trimRight(line);
        if (!line.empty())
            Log::instance()->addInternal(level, "[app: \"%s\" exec: \"%s\"]: %.*s", m_Name.c_str(), exec.c_str(),
                                         static_cast<int>(line.size()), line.data());
    };
    auto [lines, remainder] = splitLines(text);
    for (std::string& line : lines) {
        if (!rest.empty()) {
            line.insert(0, rest);
            rest.clear();
        }
        log(line);
    }
    rest += remainder;
    // A child that never ends its line is logged in pieces.
    while (rest.size() >= OutputLineCap) {
        log(std::string_view(rest).substr(0, OutputLineCap));
        rest.erase(0, OutputLineCap);
    }
}

void App::WaitIdle(std::chrono::nanoseconds timeout)
{
    if (m_IdleSleep) {
        m_IdleSleep(timeout);
        return;
    }
    pollfd wake{m_WakeFds[0], POLLIN, 0};
    if (::poll(&wake, 1, PollMs(timeout)) > 0)
        DrainWake(m_WakeFds[0]);
}

void App::StopProcesses()
{
    std::vector<std::pair<const std::filesystem::path*, Process*>> stopping;
    for (auto& [path, process] : m_Processes) {
        if (!process.child || process.child->Pid() <= 0)
            continue;
        Log::instance()->addInternal(LogLevel::INFO, "Stopping executable \"%s\" of app \"%s\".",
                                     path.filename().c_str(), m_Name.c_str());
        process.running.store(false);
        process.child->RequestTerminate();
        stopping.emplace_back(&path, &process);
    }
    // One grace for all of them, then SIGKILL for those left.
    const SteadyTime deadline = SteadyClock::now() + m_StopGrace;
    for (auto& [path, process] : stopping) {
        const auto remaining = std::max<std::chrono::nanoseconds>(deadline - SteadyClock::now(), {});
        process->child->Terminate(remaining);
        CloseFd(process->exitFd);
        const std::string exec = path->filename().string();
        LogOutput(*process, false, exec, DrainSize);
        LogOutput(*process, true, exec, DrainSize);
    }
}

// ---- Function calls --------------------------------------------------------------

std::int64_t App::StartAppFunction(const std::shared_ptr<const zorvanapp::AppFunction>& call, FunctionCallback callback)
{
    if (m_ConnectionCount.load() <= 0)
        throw std::runtime_error("app \"" + m_Name + "\" is not connected");
    if (!call || !callback)
        throw std::invalid_argument("app function call without call object or callback");
    auto counter = std::make_unique<EventCounter>();
    *counter->event.mutable_function() = *call;
    std::int64_t id = 0;
    {
        std::lock_guard lock(m_FunctionMutex);
        if (m_Events.size() >= MaxQueuedCalls)
            throw std::runtime_error("app \"" + m_Name + "\" event queue full");
        id = m_NextCallId++;
        counter->event.mutable_function()->set_call_id(id);
        counter->owedTo = m_ActionStreams;
        counter->counted = m_ActionStreams.empty();
        m_RunningFunctions.emplace(id, RunningAppFunction{call, std::move(callback)});
        m_Events.push_back(std::move(counter));
    }
    NotifyEvents();
    return id;
}

void App::NotifyEvents()
{
    m_EventGeneration.fetch_add(1, std::memory_order_acq_rel);
    m_EventsQueued.notify_all();
}

void App::WaitForEvents(std::uint64_t seen, std::chrono::nanoseconds timeout)
{
    std::unique_lock lock(m_WakeMutex);
    m_EventsQueued.wait_for(lock, timeout, [&] { return GetEventGeneration() != seen; });
}

std::size_t App::GetQueuedEventCount()
{
    std::lock_guard lock(m_FunctionMutex);
    return m_Events.size();
}

void App::RegisterActionStream(const void* stream)
{
    std::lock_guard lock(m_FunctionMutex);
    if (m_ActionStreams.insert(stream).second)
        m_ConnectionCount.fetch_add(1);
}

void App::UnregisterActionStream(const void* stream)
{
    std::lock_guard lock(m_FunctionMutex);
    if (m_ActionStreams.erase(stream) == 0)
        return;
    m_ConnectionCount.fetch_sub(1);
    // Calls only this stream still owed leave with it; a stream that
    // joins later gets them no more. One that no stream has received can
    // never be answered: it is aborted, so its caller does not wait for
    // ever.
    std::vector<std::int64_t> unreceived;
    std::erase_if(m_Events, [stream, &unreceived](const std::unique_ptr<EventCounter>& counter) {
        if (counter->counted || counter->owedTo.erase(stream) == 0 || !counter->owedTo.empty())
            return false;
        if (counter->deliveredTo.empty() && counter->event.has_function())
            unreceived.push_back(counter->event.function().call_id());
        return true;
    });
    for (const std::int64_t id : unreceived) {
        const auto found = m_RunningFunctions.find(id);
        if (found == m_RunningFunctions.end())
            continue;
        const RunningAppFunction entry = std::move(found->second);
        m_RunningFunctions.erase(found);
        if (!entry.function.expired())
            entry.callback(ABORTED, "");
    }
}

bool App::IsAppFunctionRunning_Implementation(std::int64_t id)
{
    const auto found = m_RunningFunctions.find(id);
    if (found == m_RunningFunctions.end())
        return false;
    if (!found->second.function.expired())
        return true;
    m_RunningFunctions.erase(found);
    return false;
}

bool App::IsAppFunctionRunning(std::int64_t id)
{
    std::lock_guard lock(m_FunctionMutex);
    return IsAppFunctionRunning_Implementation(id);
}

void App::AnswerFunction(std::int64_t id, AppFunctionResult result, const std::string& reason)
{
    std::lock_guard lock(m_FunctionMutex);
    const auto found = m_RunningFunctions.find(id);
    if (found == m_RunningFunctions.end())
        return;
    // Erased before the callback, so that a throwing callback leaves no
    // entry behind.
    const RunningAppFunction entry = std::move(found->second);
    m_RunningFunctions.erase(found);
    if (!entry.function.expired())
        entry.callback(result, reason);
}

void App::FunctionIsDone(std::int64_t id) { AnswerFunction(id, DONE, ""); }

void App::FunctionIsFailed(std::int64_t id, const std::string& reason) { AnswerFunction(id, FAILED, reason); }

void App::AbortRunningFunctions()
{
    std::lock_guard lock(m_FunctionMutex);
    if (m_RunningFunctions.empty())
        return;
    // A restarted app must not run a call the caller has seen aborted.
    std::erase_if(m_Events, [this](const std::unique_ptr<EventCounter>& counter) {
        return counter->event.has_function() && m_RunningFunctions.count(counter->event.function().call_id()) != 0;
    });
    std::map<std::int64_t, RunningAppFunction> aborted;
    aborted.swap(m_RunningFunctions);
    for (auto& [id, entry] : aborted)
        entry.callback(ABORTED, "");
}

void App::TakeNewEvents(const void* stream, std::vector<zorvanapp::Event>& events)
{
    std::lock_guard lock(m_FunctionMutex);
    const std::size_t streams = static_cast<std::size_t>(std::max(m_ConnectionCount.load(), 1));
    // Every item this stream has not had yet, in queue order: an item other
    // streams still owe stays without holding this stream back.
    for (auto it = m_Events.begin(); it != m_Events.end();) {
        EventCounter& counter = **it;
        if (counter.deliveredTo.insert(stream).second)
            events.push_back(counter.event);
        counter.owedTo.erase(stream);
        const bool complete = counter.counted ? counter.deliveredTo.size() >= streams : counter.owedTo.empty();
        if (complete)
            it = m_Events.erase(it);
        else
            ++it;
    }
}

} // namespace Zorvan::Apps
