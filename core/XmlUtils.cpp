#include "core/XmlUtils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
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

bool ParseInt(const char* text, int& value)
{
    if (text == nullptr)
        return false;
    errno = 0;
    char* end = nullptr;
    long result = std::strtol(text, &end, 10);
    if (end == text)
        return false;
    // A number that does not fit is refused rather than wrapped to some
    // other value.
    if (errno == ERANGE || result < INT_MIN || result > INT_MAX)
        return false;
    value = static_cast<int>(result);
    return true;
}

namespace {

template <typename T>
bool ParseReal(const char* text, T& value, T (*convert)(const char*, char**))
{
    if (text == nullptr)
        return false;
    char* end = nullptr;
    T result = convert(text, &end);
    if (end == text)
        return false;
    value = result;
    return true;
}

} // namespace

bool ParseFloat(const char* text, float& value)
{
    return ParseReal<float>(text, value, std::strtof);
}

bool ParseDouble(const char* text, double& value)
{
    return ParseReal<double>(text, value, std::strtod);
}

bool ParseBool(const char* text, bool& value)
{
    if (text == nullptr)
        return false;
    // An integer of any size: true when any of its digits is not zero.
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '+' || *p == '-')
        ++p;
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        bool nonZero = false;
        for (; std::isdigit(static_cast<unsigned char>(*p)); ++p)
            nonZero = nonZero || *p != '0';
        value = nonZero;
        return true;
    }
    if (strcasecmp(text, "true") == 0) {
        value = true;
        return true;
    }
    if (strcasecmp(text, "false") == 0) {
        value = false;
        return true;
    }
    return false;
}

namespace {

template <typename T>
T Query(const tinyxml2::XMLElement& element, const std::string& name, T fallback, bool (*parse)(const char*, T&))
{
    T value = fallback;
    if (!parse(element.Attribute(name.c_str()), value))
        return fallback;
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
    return Query(element, name, fallback, ParseInt);
}

float QueryFloat(const tinyxml2::XMLElement& element, const std::string& name, float fallback)
{
    return Query(element, name, fallback, ParseFloat);
}

double QueryDouble(const tinyxml2::XMLElement& element, const std::string& name, double fallback)
{
    return Query(element, name, fallback, ParseDouble);
}

bool QueryBool(const tinyxml2::XMLElement& element, const std::string& name, bool fallback)
{
    return Query(element, name, fallback, ParseBool);
}

std::string QueryString(const tinyxml2::XMLElement& element, const std::string& name, const std::string& fallback)
{
    const char* text = element.Attribute(name.c_str());
    return text != nullptr ? std::string(text) : fallback;
}

int ReadInt(const tinyxml2::XMLElement& element, const std::string& name)
{
    return Read(element, name, ParseInt);
}

float ReadFloat(const tinyxml2::XMLElement& element, const std::string& name)
{
    return Read(element, name, ParseFloat);
}

double ReadDouble(const tinyxml2::XMLElement& element, const std::string& name)
{
    return Read(element, name, ParseDouble);
}

bool ReadBool(const tinyxml2::XMLElement& element, const std::string& name)
{
    return Read(element, name, ParseBool);
}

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
