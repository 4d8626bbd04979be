#include "config/ConfigFile.h"

#include "config/StateSingleton.h"
#include "core/StringUtils.h"

#include <filesystem>
#include <system_error>

namespace Zorvan::Configuration {

using tinyxml2::XMLElement;

namespace {

// The text with the path in the place of its "%s".
std::string WithPath(const char* text, const std::string& path)
{
    std::string result(text);
    if (const std::size_t at = result.find("%s"); at != std::string::npos)
        result.replace(at, 2, path);
    return result;
}

} // namespace

ConfigFile::ConfigFile(std::string prefix, Logging::LogLevel level, char quote, bool announce)
    : m_Prefix(std::move(prefix)), m_Level(level), m_Quote(quote), m_Announce(announce)
{
}

void ConfigFile::Report(const std::string& prefix, const std::string& text, const char* reason) const
{
    Log::instance()->addInternal(m_Level, prefix + ": " + text);
    FailLogged(reason);
}

bool ConfigFile::Fail(const std::string& text, const char* reason) const
{
    Report(m_Prefix, text, reason);
    return false;
}

bool ConfigFile::FailLogged(const char* reason) const
{
    if (m_Announce)
        StateSingleton::SetOpModeSeriousFail(reason);
    else
        StateSingleton::SetSeriousFail(reason);
    return false;
}

std::string ConfigFile::MissingLine(const char* name) const
{
    if (m_Quote == '\0')
        return StringUtils::Format("line %s not found in robot ini file!", name);
    return StringUtils::Format("line %c%s%c not found in robot ini file!", m_Quote, name, m_Quote);
}

bool ConfigFile::Load(const std::string& path, const LoadFailures& failures)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        Report(failures.missingPrefix != nullptr ? std::string(failures.missingPrefix) : m_Prefix,
               WithPath(failures.missing, path), failures.missingReason);
        if (!failures.goOn)
            return false;
    }
    if (m_Document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS)
        return Fail(WithPath(failures.unloadable, path), failures.unloadableReason);
    return true;
}

const XMLElement* ConfigFile::RequireRoot(const tinyxml2::XMLDocument& document, const char* name,
                                          const char* reason) const
{
    const XMLElement* root = document.FirstChildElement(name);
    if (root == nullptr)
        Fail(MissingLine(name), reason);
    return root;
}

const XMLElement* ConfigFile::Require(const XMLElement& parent, const char* name, const char* reason) const
{
    const XMLElement* element = parent.FirstChildElement(name);
    if (element == nullptr)
        Fail(MissingLine(name), reason);
    return element;
}

const XMLElement* ConfigFile::Optional(const XMLElement& parent, const char* name) const
{
    const XMLElement* element = parent.FirstChildElement(name);
    if (element == nullptr)
        Log::addWarn(m_Prefix + ": " + MissingLine(name));
    return element;
}

} // namespace Zorvan::Configuration
