/*
 * Turns an app's description into an App object, and program commands into typed calls of the
 * functions it declares. ReadDescription picks the section; FromConfig checks the name, gathers
 * executables and function templates and hands them to the constructor, which keys them in maps.
 * AppFunctionInstanceFromConfig later copies a template and fills the copy from text, so the
 * templates stay as loaded. A refused name yields no app, while a refused executable or a function
 * lacking a required attribute is logged and left out. The reported interface version is separate
 * state under its own mutex.
 */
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

namespace Zorvan::Apps {

using Logging::LogLevel;
using Value = zorvanapp::AppFunction_Parameter::ValueCase;

namespace {

// An app name travels in CRI words and names the backup archive: one plain
// name, no separators, no control characters, not "." or "..".
bool IsPlainName(const std::string& name)
{
    // An empty name passes this function; NameProblem refuses it beforehand.
    if (name == "." || name == "..")
        return false;
    // Where char is signed, the bytes of a UTF-8 letter (0x80 and up) are negative; without the
    // cast they would compare below 0x20 and the name would be refused.
    for (const char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Leaves type untouched when the keyword is unknown, so the caller must look at the result first.
// Matching is case-sensitive, and "int" is the same type as "int64".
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
    // strtoll sets errno on a range error but does not clear it on success, so an ERANGE left by
    // an earlier call would make a good number look out of range.
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    // end stays at begin when no digits were found, as for "mm" or an empty text. "3000000000"
    // fits a long long but lies above INT_MAX, so it is refused here and value keeps its old
    // content.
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
    // ERANGE may also report underflow, hence the second test: "1e400" becomes infinity and is
    // refused, while "1e-400" comes out as zero or close to it and is accepted.
    if (end == begin || (errno == ERANGE && std::isinf(parsed)))
        return false;
    value = parsed;
    return true;
}

} // namespace

// The exceptions keep the name, and where there is one the expected type, beside the text, so that
// a catcher need not take the message apart.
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

// Only the app's name goes into the message and no reference to the app is kept, so the exception
// may outlive it.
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
            // The key is a copy of its own, independent of the template whose ownership moves into
            // the map.
            const std::string key = function->name();
            m_Functions.emplace(key, std::move(function));
        }
    for (const auto& path : executables)
        if (m_Processes.find(path) == m_Processes.end()) {
            // With an error code, a path that cannot be examined counts as not existing instead of
            // throwing out of the constructor.
            std::error_code error;
            // The entry is built in place by operator[], because Process holds an atomic and can
            // be neither copied nor moved.
            m_Processes[path].exists = std::filesystem::exists(path, error);
        }
    SetProcessOwner(AppProcessOwner::Detached());
}

// Both maps stay empty here, so such an app has no function to call and no executable to
// supervise.
App::App(std::string name, std::filesystem::path folder) : App(std::move(name), "", "", {}, {}, std::move(folder)) {}

// The monitor thread works on the members, so it must be joined before they go; destroying a
// std::thread that is still joinable would also terminate the whole program.
App::~App() { Stop(); }

std::shared_ptr<App> App::FromConfig(const std::shared_ptr<Configuration::Configuration>& appConfig,
                                     const std::filesystem::path& folder)
{
    const std::string name = appConfig->GetParameter<std::string>("name");
    // Checked before anything else is read, as the name is used in the log lines below. Callers
    // must expect the null pointer.
    if (const std::string problem = NameProblem(name); !problem.empty()) {
        Log::instance()->addInternal(LogLevel::ERROR, problem);
        return nullptr;
    }
    // For attributes that may be absent: vendor and version become empty texts, where GetParameter
    // would raise.
    const auto optional = [&](const char* key) {
        const auto found = appConfig->parameters.find(key);
        return found == appConfig->parameters.end() ? std::string() : found->second;
    };

    std::vector<std::filesystem::path> executables;
    for (const auto& executable : appConfig->GetSubConfig("executable")) {
        // The try sits inside the loop, so a bad entry costs only itself: of three executables
        // with the second refused, the app loads with two.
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
        // Only a missing attribute is caught, and it drops the whole function.
        // ParameterInvalidName passes through and ends the loading of the app.
        try {
            functions.push_back(FunctionFromConfig(function));
        } catch (const Configuration::Configuration::ParameterNotFoundException& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Error while loading function from app \"%s\" (\"%s\"): %s",
                                         name.c_str(), folder.c_str(), e.what());
        }
    }
    // The templates are held by unique_ptr and cannot be copied, hence the move.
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
    // A missing file, a folder of that name and a path that cannot be examined all end in this one
    // message, since the error code keeps filesystem_error from being thrown.
    if (!std::filesystem::is_regular_file(description, error))
        throw std::runtime_error("Did not find \"zvapp.xml\".");
    const auto tree = Configuration::Configuration::LoadFromXMLFile(description.string());
    const auto sections = tree->GetSubConfig("App");
    if (sections.size() != 1)
        throw std::runtime_error("No \"App\" tag in \"zvapp.xml\".");
    return sections.front();
}

// A template stores each parameter's type as the value member that is set, not in a field of its
// own. The values are placeholders that AppFunctionInstanceFromConfig overwrites in its copy.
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
        // Comes before the type is parsed, so a reserved name raises even when its type is
        // unknown.
        for (const std::string_view reserved : INVALID_PARAM_NAMES)
            if (name == reserved)
                throw ParameterInvalidName(name);
        Value value{};
        // An unknown type drops this parameter alone. The test must precede add_parameters, or the
        // template would keep an entry without a type, which every call would then refuse.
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
        // Setting even a default value matters: it selects the oneof member that value_case()
        // reads back later. For the message types, the mutable_ accessor selects it without
        // filling in any content.
        switch (value) {
        case zorvanapp::AppFunction_Parameter::kBoolValue: entry.set_bool_value(false); break;
        case zorvanapp::AppFunction_Parameter::kInt64Value: entry.set_int64_value(0); break;
        case zorvanapp::AppFunction_Parameter::kDoubleValue: entry.set_double_value(0.0); break;
        case zorvanapp::AppFunction_Parameter::kStringValue: entry.set_string_value(""); break;
        case zorvanapp::AppFunction_Parameter::kVector3Value: entry.mutable_vector3_value(); break;
        // Only kCartesianValue can arrive here, since ParseType yields no type beyond these six.
        default: entry.mutable_cartesian_value(); break;
        }
    }
    return function;
}

// For an int64 parameter "speed", the text "12mm" under "Param_speed" becomes 12, "fast" becomes 0
// with a warning, and no such entry at all raises ParameterMissing.
std::shared_ptr<zorvanapp::AppFunction>
App::AppFunctionInstanceFromConfig(const std::shared_ptr<Configuration::Configuration>& commandConfig) const
{
    const std::string name = commandConfig->GetParameter<std::string>("Name");
    const auto found = m_Functions.find(name);
    if (found == m_Functions.end())
        throw FunctionNotDefined(name, *this);
    // Copying a protobuf message copies its nested parameters too, so filling this call changes
    // neither the template nor other calls.
    auto call = std::make_shared<zorvanapp::AppFunction>(*found->second);
    for (zorvanapp::AppFunction_Parameter& parameter : *call->mutable_parameters()) {
        const Value type = parameter.value_case();
        const auto text = commandConfig->parameters.find("Param_" + parameter.name());
        const bool convertible = type == zorvanapp::AppFunction_Parameter::kBoolValue ||
            type == zorvanapp::AppFunction_Parameter::kInt64Value ||
            type == zorvanapp::AppFunction_Parameter::kDoubleValue ||
            type == zorvanapp::AppFunction_Parameter::kStringValue;
        // Vector3 and cartesian parameters can be declared but not read from text, so a function
        // with one cannot be called this way. This comes before the test for a missing text, so
        // the type is reported either way.
        if (!convertible)
            throw ParameterInvalidType(parameter.name(), type);
        // Must stay ahead of the switch, which dereferences text.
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
        // Only strings are left after the convertible test; they are taken as they stand, so
        // parsed stays true.
        default: parameter.set_string_value(text->second); break;
        }
        // Unlike a missing text, an unreadable one does not stop the call, which goes on with
        // false or 0.
        if (!parsed)
            Log::instance()->addInternal(LogLevel::WARN,
                                         "Could not parse parameter '%s' for function '%s' of app '%s': Using default "
                                         "value",
                                         parameter.name().c_str(), name.c_str(), m_Name.c_str());
    }
    return call;
}

// The pointer stays owned by the app and must not be used after the app is gone; null means that
// no such function is declared.
const zorvanapp::AppFunction* App::GetFunction(const std::string& name) const
{
    const auto found = m_Functions.find(name);
    return found == m_Functions.end() ? nullptr : found->second.get();
}

std::vector<std::string> App::GetFunctionNames() const
{
    std::vector<std::string> names;
    // The map gives the names in sorted order, not in the order of the description.
    for (const auto& [name, function] : m_Functions)
        names.push_back(name);
    return names;
}

std::string App::GetConfigurationXml() const
{
    const std::filesystem::path file = m_Folder / CONFIG_FILE_NAME;
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    // Inserting a stream buffer that yields no characters sets failbit, so an empty file raises
    // just like one that could not be opened.
    if (!stream || !(text << stream.rdbuf()))
        throw std::runtime_error("Could not read app configuration file \"" + file.string() + "\"");
    return text.str();
}

void App::UpdateAPIVersion(int major, int minor, int patch)
{
    std::lock_guard lock(m_ApiMutex);
    // The tuples compare major first, then minor, then patch. Reports of 15.1.0, 15.0.2 and 16.0.0
    // in turn leave 15.0.2.
    const bool lower = std::tie(major, minor, patch) < std::tie(m_ApiMajor, m_ApiMinor, m_ApiPatch);
    // The first report has to be stored whatever its numbers: compared with the initial 0.0.0 it
    // would not be lower, and without the flag it would be lost.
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
    // 14.9.7 is compatible because its major number already decides, while 15.0.3 fails on the
    // patch number.
    return !m_ApiReported || std::tie(m_ApiMajor, m_ApiMinor, m_ApiPatch) <= std::make_tuple(15, 0, 2);
}

bool App::GetAPIVersion(int& major, int& minor, int& patch) const
{
    // One lock spans all three reads, so a report arriving meanwhile cannot mix numbers of two
    // versions. Without a report the outputs are set to 0.
    std::lock_guard lock(m_ApiMutex);
    major = m_ApiMajor;
    minor = m_ApiMinor;
    patch = m_ApiPatch;
    return m_ApiReported;
}

} // namespace Zorvan::Apps
