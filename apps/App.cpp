#include "apps/App.h"

#include "apps/AppTexts.h"

#include "core/Configuration.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "core/StringUtils.h"

#include <tinyxml2.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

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
            m_Processes.emplace(path, Process{std::filesystem::exists(path, error), false});
        }
}

App::App(std::string name, std::filesystem::path folder) : App(std::move(name), "", "", {}, {}, std::move(folder)) {}

App::~App() { Stop(); }

std::shared_ptr<App> App::FromConfig(const std::shared_ptr<Configuration::Configuration>& appConfig,
                                     const std::filesystem::path& folder)
{
    const std::string name = appConfig->GetParameter<std::string>("name");
    if (name.empty()) {
        Log::instance()->addInternal(LogLevel::ERROR, "App name must not be empty");
        return nullptr;
    }
    if (!IsPlainName(name)) {
        Log::instance()->addInternal(LogLevel::ERROR, "App name \"%s\" is not one plain name",
                                     StringUtils::EscapeBackslash(name).c_str());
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
            if (std::filesystem::path(path).has_root_directory() || std::filesystem::path(path).has_root_name())
                throw std::invalid_argument("executable \"" + path + "\" lies outside the app folder");
            executables.push_back(std::filesystem::absolute(Filesystem::JoinInsideResolved(folder, path)));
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

void App::LoadUi(const std::filesystem::path& file)
{
    auto document = std::make_shared<tinyxml2::XMLDocument>();
    std::error_code error;
    if (std::filesystem::is_regular_file(file, error) && document->LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS)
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

void App::AddUpdatedUIElements(zorvanapp::Event& event, SentTimes& sentTimes) const
{
    ForEachSavedUIElement(
        [&](const std::string&, const UIElement& element) { AddNewUpdates(element, sentTimes, event); });
}

void App::Start()
{
    std::lock_guard serial(m_StartStopMutex);
    if (m_MonitorThread.joinable())
        return;
    m_Running.store(true);
    m_MonitorAlive.store(true);
    m_MonitorThread = std::thread([this] { Monitor(); });
}

void App::Stop()
{
    std::lock_guard serial(m_StartStopMutex);
    {
        std::lock_guard lock(m_MonitorMutex);
        m_Running.store(false);
    }
    m_MonitorWake.notify_all();
    if (m_MonitorThread.joinable())
        m_MonitorThread.join();
}

bool App::IsRunning() const { return m_MonitorAlive.load() && m_Running.load(); }

void App::Monitor()
{
    // No executable is supervised yet: the thread only waits for Stop.
    std::unique_lock lock(m_MonitorMutex);
    m_MonitorWake.wait(lock, [this] { return !m_Running.load(); });
    m_MonitorAlive.store(false);
}

} // namespace Zorvan::Apps
