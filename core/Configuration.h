#pragma once
// A plain tree of named nodes built from XML: each node has an element's tag
// name, its attributes as text parameters and its child elements as
// sub-configurations. Built once, then only read; reading from several
// threads at once is safe while nobody changes the tree. Sub-trees are shared
// pointers, so a node handed out stays valid as long as someone holds it.

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLNode;
}

namespace Zorvan {
namespace Configuration {

class Configuration {
public:
    class ConfigurationException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Not a ConfigurationException: catch both (or std::runtime_error).
    class ParameterNotFoundException : public std::runtime_error {
    public:
        ParameterNotFoundException(const std::string& parameter, const Configuration& configuration);
        // Configuration "<name>" does not contain parameter "<parameter>"!
        static std::string CreateErrorMessage(const std::string& parameter, const Configuration& configuration);
        const std::string& GetParameterName() const { return m_ParameterName; }

    private:
        std::string m_ParameterName;
    };

    // Nothing throws this (a missing child gives an empty list); only its
    // message builder is offered.
    class ConfigurationNotFoundException {
    public:
        static std::string CreateErrorMessage(const std::string& subConfig, const Configuration& configuration);
    };

    Configuration(std::string name, uint32_t depth);

    // An element becomes a named node; null, a document or any other node an
    // unnamed one. Child elements follow in document order at depth + 1.
    static std::shared_ptr<Configuration> InitFromXML(const tinyxml2::XMLNode* node, uint32_t depth);
    // The unnamed root at depth 0 whose children are the document's top-level
    // elements. Throws ConfigurationException when the file cannot be read.
    static std::shared_ptr<Configuration> LoadFromXMLFile(const std::string& path);

    // Every child of that name in document order; empty when there is none.
    std::vector<std::shared_ptr<Configuration>> GetSubConfig(const std::string& name) const;

    // FromString<T> of the parameter's text; ParameterNotFoundException when
    // absent, conversion errors pass through. T: std::string, int, long,
    // float, double, bool.
    template <typename T>
    T GetParameter(const std::string& parameterName) const;

    std::string name;
    uint32_t depth;
    std::map<std::string, std::string> parameters;
    std::multimap<std::string, std::shared_ptr<Configuration>> subConfigs;
};

// Text conversions of parameters:
// int / long: base 10 from the start ("12abc" is 12), std::invalid_argument
//   "stoi"/"stol" without a digit, std::out_of_range when too large;
// float / double: strtof / strtod rules, "stof"/"stod";
// bool: "true"/"1" and "false"/"0" in any letter case, anything else throws
//   std::invalid_argument: "<text>" is not convertable to boolean.
template <typename T>
T FromString(const std::string& text);
template <>
std::string FromString<std::string>(const std::string& text);
template <>
int FromString<int>(const std::string& text);
template <>
long FromString<long>(const std::string& text);
template <>
float FromString<float>(const std::string& text);
template <>
double FromString<double>(const std::string& text);
template <>
bool FromString<bool>(const std::string& text);

template <typename T>
T Configuration::GetParameter(const std::string& parameterName) const
{
    auto it = parameters.find(parameterName);
    if (it == parameters.end())
        throw ParameterNotFoundException(parameterName, *this);
    return FromString<T>(it->second);
}

// Prints the node and its children, indented by depth.
std::ostream& operator<<(std::ostream& stream, const Configuration& configuration);

// Text of a tinyxml2 error code (XMLDocument::ErrorID()); codes are mapped by
// meaning, so the texts do not depend on how the library numbers them.
std::string XMLErrorToString(int code);

} // namespace Configuration
} // namespace Zorvan
