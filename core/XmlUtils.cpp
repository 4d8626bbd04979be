#include "core/XmlUtils.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace XmlUtils {

XMLAttribNotFoundException::XMLAttribNotFoundException(const std::string& attribute)
    : XMLException("Could not find attribute '" + attribute + "'")
{
}

XMLAttribParseException::XMLAttribParseException(const std::string& attribute)
    : XMLException("Could not parse attribute '" + attribute + "'")
{
}

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The text without the blanks around it, as [begin, end).
void Trim(const char* text, const char*& begin, const char*& end)
{
    begin = text;
    while (IsBlank(*begin))
        ++begin;
    end = begin + std::strlen(begin);
    while (end > begin && IsBlank(end[-1]))
        --end;
}

// An optional sign and at least one decimal digit, nothing else.
bool IsInteger(const char* begin, const char* end)
{
    if (begin < end && (*begin == '+' || *begin == '-'))
        ++begin;
    if (begin == end)
        return false;
    for (; begin < end; ++begin)
        if (!std::isdigit(static_cast<unsigned char>(*begin)))
            return false;
    return true;
}

// Digits with an optional sign, fraction and exponent: what strtod would
// otherwise also read as "nan", "inf" or a hexadecimal number is refused
// before it gets there.
bool IsDecimal(const char* begin, const char* end)
{
    if (begin == end)
        return false;
    for (const char* p = begin; p < end; ++p) {
        const char c = *p;
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E')
            return false;
    }
    return true;
}

template <typename T>
bool ParseReal(const char* text, T& value, T (*convert)(const char*, char**))
{
    if (text == nullptr)
        return false;
    const char* begin = nullptr;
    const char* end = nullptr;
    Trim(text, begin, end);
    if (!IsDecimal(begin, end))
        return false;
    char* stop = nullptr;
    const T result = convert(begin, &stop);
    // The whole number, finite in T (an overflow is infinite; an underflow
    // is a tiny finite value and stays).
    if (stop != end || !std::isfinite(result))
        return false;
    value = result;
    return true;
}

} // namespace

bool ParseInt(const char* text, int& value)
{
    if (text == nullptr)
        return false;
    const char* begin = nullptr;
    const char* end = nullptr;
    Trim(text, begin, end);
    if (!IsInteger(begin, end))
        return false;
    errno = 0;
    char* stop = nullptr;
    const long result = std::strtol(begin, &stop, 10);
    // A number that does not fit is refused rather than wrapped to some
    // other value.
    if (stop != end || errno == ERANGE || result < INT_MIN || result > INT_MAX)
        return false;
    value = static_cast<int>(result);
    return true;
}

bool ParseFloat(const char* text, float& value) { return ParseReal<float>(text, value, std::strtof); }

bool ParseDouble(const char* text, double& value) { return ParseReal<double>(text, value, std::strtod); }

bool ParseBool(const char* text, bool& value)
{
    if (text == nullptr)
        return false;
    const char* begin = nullptr;
    const char* end = nullptr;
    Trim(text, begin, end);
    // An integer of any size: true when any of its digits is not zero.
    if (IsInteger(begin, end)) {
        bool nonZero = false;
        for (const char* p = begin; p < end; ++p)
            nonZero = nonZero || (*p >= '1' && *p <= '9');
        value = nonZero;
        return true;
    }
    const std::string word(begin, end);
    if (strcasecmp(word.c_str(), "true") == 0) {
        value = true;
        return true;
    }
    if (strcasecmp(word.c_str(), "false") == 0) {
        value = false;
        return true;
    }
    return false;
}

namespace {

// A present attribute that does not convert: one warning naming it, so
// that a value of the file never vanishes silently behind the fallback.
void WarnMalformed(const tinyxml2::XMLElement& element, const std::string& name, const char* text, const char* kind)
{
    Zorvan::Log::addWarn(
        StringUtils::Format("XML: attribute '%s' of element %s (line %d) is not %s: \"%s\"; the previous value stays",
                            name.c_str(), element.Name(), element.GetLineNum(), kind, text));
}

template <typename T>
T Query(const tinyxml2::XMLElement& element, const std::string& name, T fallback, bool (*parse)(const char*, T&),
        const char* kind)
{
    const char* text = element.Attribute(name.c_str());
    if (text == nullptr)
        return fallback;
    T value = fallback;
    if (!parse(text, value)) {
        WarnMalformed(element, name, text, kind);
        return fallback;
    }
    return value;
}

template <typename T>
T Read(const tinyxml2::XMLElement& element, const std::string& name, bool (*parse)(const char*, T&))
{
    const char* text = element.Attribute(name.c_str());
    if (text == nullptr)
        throw XMLAttribNotFoundException(name);
    T value{};
    if (!parse(text, value))
        throw XMLAttribParseException(name);
    return value;
}

} // namespace

int QueryInt(const tinyxml2::XMLElement& element, const std::string& name, int fallback)
{
    return Query(element, name, fallback, ParseInt, "a whole number");
}

float QueryFloat(const tinyxml2::XMLElement& element, const std::string& name, float fallback)
{
    return Query(element, name, fallback, ParseFloat, "a finite number");
}

double QueryDouble(const tinyxml2::XMLElement& element, const std::string& name, double fallback)
{
    return Query(element, name, fallback, ParseDouble, "a finite number");
}

bool QueryBool(const tinyxml2::XMLElement& element, const std::string& name, bool fallback)
{
    return Query(element, name, fallback, ParseBool, "a boolean");
}

std::string QueryString(const tinyxml2::XMLElement& element, const std::string& name, const std::string& fallback)
{
    const char* text = element.Attribute(name.c_str());
    return text != nullptr ? std::string(text) : fallback;
}

int ReadInt(const tinyxml2::XMLElement& element, const std::string& name) { return Read(element, name, ParseInt); }

float ReadFloat(const tinyxml2::XMLElement& element, const std::string& name)
{
    return Read(element, name, ParseFloat);
}

double ReadDouble(const tinyxml2::XMLElement& element, const std::string& name)
{
    return Read(element, name, ParseDouble);
}

bool ReadBool(const tinyxml2::XMLElement& element, const std::string& name) { return Read(element, name, ParseBool); }

std::string ReadString(const tinyxml2::XMLElement& element, const std::string& name)
{
    const char* text = element.Attribute(name.c_str());
    if (text == nullptr)
        throw XMLAttribNotFoundException(name);
    return text;
}

tinyxml2::XMLNode* DeepCopy(const tinyxml2::XMLNode& node, tinyxml2::XMLDocument& target)
{
    // Children are cloned in document order and appended one after another.
    return node.DeepClone(&target);
}

tinyxml2::XMLNode* DeepCopy(const tinyxml2::XMLDocument& source, tinyxml2::XMLDocument& target)
{
    if (&source == &target)
        return target.RootElement(); // clearing would destroy the source
    target.Clear();
    const tinyxml2::XMLElement* root = source.RootElement();
    if (root == nullptr)
        return nullptr;
    tinyxml2::XMLNode* copy = DeepCopy(*root, target);
    if (copy != nullptr)
        target.InsertFirstChild(copy);
    return copy;
}

} // namespace XmlUtils
