/*
 * Loads XML configuration files and checks their elements and number attributes, turning failures
 * into a log line and a serious failure in the state object. Load hands the path to LoadDocument,
 * which reads the text and parses it in two steps, so that a system error and a parse error stay
 * distinguishable. The required lookups and the number checks end in Fail, which writes through
 * Report and then sets the state through FailLogged. Optional merely warns and leaves the state
 * alone. A false or null result is the caller's signal; the reader itself keeps no memory of an
 * earlier failure.
 */
#include "config/ConfigFile.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/StringUtils.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

namespace Zorvan::Configuration {

using tinyxml2::XMLElement;

namespace {

// The text with the path in the place of its "%s".
std::string WithPath(const char* text, const std::string& path)
{
    // Plain replacement, no formatting: the first "%s" gives way to the path, and a text without
    // one comes back unchanged.
    std::string result(text);
    if (const std::size_t at = result.find("%s"); at != std::string::npos)
        result.replace(at, 2, path);
    return result;
}

// The text as a number: strtod over the whole text (blanks around it
// allowed); false when it is no number at all.
bool ParseNumber(const char* text, double& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    // strtod leaves end at the start when it converted nothing, as for "" or "abc". "1.5mm" does
    // convert, but stops at the "m" and fails the test for the end of the text below.
    if (end == text)
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    // strtod gives HUGE_VAL for an overflow such as "1e999": not finite.
    return *end == '\0';
}

// The wording follows the infinite bounds: {0, infinity, exclusive} reads "a number above 0", two
// infinite bounds read "a finite number", {0, 100} reads "a number from 0 to 100".
std::string RangeText(const ConfigFile::Range& range)
{
    if (range.minExclusive && std::isinf(range.max))
        return StringUtils::Format("a number above %g", range.min);
    if (std::isinf(range.min) && std::isinf(range.max))
        return "a finite number";
    return StringUtils::Format("a number from %g to %g", range.min, range.max);
}

} // namespace

bool ConfigFile::CheckNumber(const XMLElement& element, const char* attribute, const Range& range,
                             const char* reason) const
{
    const char* text = element.Attribute(attribute);
    if (text == nullptr)
        return true;
    double value = 0.0;
    const bool number = ParseNumber(text, value);
    // The finite test stands apart from the bounds because max may be infinite: with {0, infinity,
    // exclusive}, "1e999" parses to infinity and would pass the comparison. In that range "0" is
    // refused and "0.5" accepted.
    const bool inside = number && std::isfinite(value) &&
        (range.minExclusive ? value > range.min : value >= range.min) && value <= range.max;
    if (inside)
        return true;
    return Fail(StringUtils::Format("attribute \"%s\" in line \"%s\" of robot ini file must be %s: %s", attribute,
                                    element.Name(), RangeText(range).c_str(), text),
                reason);
}

bool ConfigFile::CheckFiniteNumbers(const XMLElement& element, const char* reason) const
{
    // With both bounds infinite, the finite test in CheckNumber is the one thing left that can
    // refuse a parsed value.
    const Range any{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (const tinyxml2::XMLAttribute* attribute = element.FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next()) {
        double value = 0.0;
        // Text that is no number, such as a name, is skipped; "nan" parses and is then refused
        // with the attribute's own name in the line.
        if (ParseNumber(attribute->Value(), value) && !CheckNumber(element, attribute->Name(), any, reason))
            return false;
    }
    return true;
}

ConfigFile::ConfigFile(std::string prefix, Logging::LogLevel level, char quote, bool announce)
    : m_Prefix(std::move(prefix)), m_Level(level), m_Quote(quote), m_Announce(announce)
{
}

void ConfigFile::Report(const std::string& prefix, const std::string& text, const char* reason) const
{
    // The line goes out before the state changes, so the log shows the cause ahead of anything the
    // state change writes.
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

std::string ConfigFile::NoFileReason(const std::string& path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    // A path through a file also has no regular file at its end, but its error differs from "no
    // such file" and therefore falls through to the message below.
    if (error == std::errc::no_such_file_or_directory || std::filesystem::is_regular_file(status))
        return {};
    if (error)
        return error.message();
    // status succeeded, yet the path is something else than a regular file, such as a folder. It
    // holds no reason then, so a read is tried for the reason it gives; the content is dropped.
    std::string content, reason;
    Filesystem::ReadFile(path, content, reason);
    return reason;
}

bool ConfigFile::LoadDocument(tinyxml2::XMLDocument& document, const std::string& path, std::string& reason)
{
    std::string text;
    if (!Filesystem::ReadFile(path, text, reason))
        return false;
    if (document.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS)
        return true;
    // Starts over, as the string may still hold text from the caller.
    reason.clear();
    if (document.ErrorLineNum() > 0)
        reason = StringUtils::Format("line %d: ", document.ErrorLineNum());
    reason += document.ErrorName();
    // ErrorStr() ends in ": <detail>" after the line number when it has one.
    const char* all = document.ErrorStr();
    // The search for ": " begins at "Line number=", so a colon earlier in the text cannot be taken
    // for the start of the detail. Without a detail nothing is appended.
    if (const char* line = all != nullptr ? std::strstr(all, "Line number=") : nullptr)
        if (const char* detail = std::strstr(line, ": "))
            reason += std::string(", ") + (detail + 2);
    return false;
}

bool ConfigFile::Load(const std::string& path, const LoadFailures& failures)
{
    std::error_code error;
    // The error_code overload does not throw; a path that cannot be examined, or a folder, counts
    // as missing here.
    if (!std::filesystem::is_regular_file(path, error)) {
        Report(failures.missingPrefix != nullptr ? std::string(failures.missingPrefix) : m_Prefix,
               WithPath(failures.missing, path), failures.missingReason);
        // With goOn, a missing file is reported twice: first with missingReason, then, when
        // LoadDocument fails too, with unloadableReason.
        if (!failures.goOn)
            return false;
    }
    std::string reason;
    if (!LoadDocument(m_Document, path, reason)) {
        std::string text = WithPath(failures.unloadable, path);
        // A file that is there and cannot be read is no XML failure: the
        // line says why ("Permission denied"). A parse failure keeps its line.
        if (!m_Document.Error() && std::filesystem::is_regular_file(path, error))
            text += ": " + reason;
        return Fail(text, failures.unloadableReason);
    }
    return true;
}

const XMLElement* ConfigFile::RequireRoot(const tinyxml2::XMLDocument& document, const char* name,
                                          const char* reason) const
{
    // Looks in the document passed in, which need not be m_Document; the prefix and the level are
    // still this reader's. The element belongs to that document and is valid no longer than it.
    const XMLElement* root = document.FirstChildElement(name);
    if (root == nullptr)
        Fail(MissingLine(name), reason);
    return root;
}

const XMLElement* ConfigFile::Require(const XMLElement& parent, const char* name, const char* reason) const
{
    // The first child of that name is taken; further ones go unnoticed.
    const XMLElement* element = parent.FirstChildElement(name);
    if (element == nullptr)
        Fail(MissingLine(name), reason);
    return element;
}

const XMLElement* ConfigFile::Optional(const XMLElement& parent, const char* name) const
{
    const XMLElement* element = parent.FirstChildElement(name);
    // Written as a warning whatever m_Level is, and without a reason to store, so the caller can
    // carry on with its defaults.
    if (element == nullptr)
        Log::addWarn(m_Prefix + ": " + MissingLine(name));
    return element;
}

} // namespace Zorvan::Configuration
