/*
 * Turns an XML document into a tree of nodes with tinyxml2 and converts the texts kept there into
 * typed values. LoadFromXMLFile parses the file and passes the document to InitFromXML, which
 * calls itself for each child element and copies names and attribute texts, so the finished tree
 * needs nothing from the tinyxml2 document. Values stay text until FromString converts them, so a
 * malformed number shows up when it is read and not when the file is loaded. The stream operator
 * walks the same tree and takes its indentation from depth.
 */
#include "core/Configuration.h"

#include "core/StringUtils.h"

#include <filesystem>
#include <iomanip>
#include <sstream>

#include <tinyxml2.h>

namespace Zorvan {
namespace Configuration {

namespace {

// The unnamed root appears in the message as an empty pair of quotes.
std::string NotFoundMessage(const char* what, const std::string& missing, const Configuration& configuration)
{
    return "Configuration \"" + configuration.name + "\" does not contain " + what + " \"" + missing + "\"!";
}

} // namespace

Configuration::ParameterNotFoundException::ParameterNotFoundException(const std::string& parameter,
                                                                      const Configuration& configuration)
    : std::runtime_error(CreateErrorMessage(parameter, configuration)), m_ParameterName(parameter)
{
}

std::string Configuration::ParameterNotFoundException::CreateErrorMessage(const std::string& parameter,
                                                                          const Configuration& configuration)
{
    return NotFoundMessage("parameter", parameter, configuration);
}

std::string Configuration::ConfigurationNotFoundException::CreateErrorMessage(const std::string& subConfig,
                                                                              const Configuration& configuration)
{
    return NotFoundMessage("sub configuration", subConfig, configuration);
}

Configuration::Configuration(std::string name_, uint32_t depth_) : name(std::move(name_)), depth(depth_) {}

std::shared_ptr<Configuration> Configuration::InitFromXML(const tinyxml2::XMLNode* node, uint32_t depth)
{
    // A document is a node but not an element, so ToElement gives null for it: the name stays
    // empty and no attributes are read, yet its children are still walked below.
    const tinyxml2::XMLElement* element = node != nullptr ? node->ToElement() : nullptr;
    auto configuration = std::make_shared<Configuration>(element != nullptr ? element->Name() : "", depth);
    if (element != nullptr) {
        // Assignment through the map's index means that the last of several equal attribute names
        // would win.
        for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
            configuration->parameters[a->Name()] = a->Value();
    }
    // Null ends here with an empty node, because the loop below dereferences node.
    if (node == nullptr)
        return configuration;
    // Only elements are visited, so comments and the text between tags leave no trace in the tree.
    for (const tinyxml2::XMLElement* child = node->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        // A multimap inserts after equal keys, so equal names keep document order.
        configuration->subConfigs.emplace(child->Name(), InitFromXML(child, depth + 1));
    }
    return configuration;
}

std::shared_ptr<Configuration> Configuration::LoadFromXMLFile(const std::string& path)
{
    // With an error code, absolute reports failure without throwing; the path is then used as it
    // was given.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec)
        absolute = path;
    tinyxml2::XMLDocument document;
    tinyxml2::XMLError error = document.LoadFile(absolute.c_str());
    if (error != tinyxml2::XML_SUCCESS) {
        std::ostringstream message;
        // std::quoted puts a backslash before quotes and backslashes inside the path.
        message << "Could not read config file from path " << std::quoted(absolute.string())
                << ". Error: " << XMLErrorToString(error);
        throw ConfigurationException(message.str());
    }
    // The document is destroyed on return, which is fine because the nodes hold copies of its
    // strings.
    return InitFromXML(&document, 0);
}

std::vector<std::shared_ptr<Configuration>> Configuration::GetSubConfig(const std::string& subName) const
{
    std::vector<std::shared_ptr<Configuration>> result;
    // Equal keys lie next to each other in insertion order, which InitFromXML made the document
    // order. The result shares the nodes with the tree and does not copy them.
    auto range = subConfigs.equal_range(subName);
    for (auto it = range.first; it != range.second; ++it)
        result.push_back(it->second);
    return result;
}

template <>
std::string FromString<std::string>(const std::string& text)
{
    return text;
}

template <>
int FromString<int>(const std::string& text)
{
    // Leading white space and a sign are accepted too: " -7 mm" gives -7.
    return std::stoi(text);
}

template <>
long FromString<long>(const std::string& text)
{
    return std::stol(text);
}

template <>
float FromString<float>(const std::string& text)
{
    return std::stof(text);
}

template <>
double FromString<double>(const std::string& text)
{
    // Exponents such as "1e-3" are accepted, and so are "inf" and "nan"; a caller that needs a
    // finite number has to check for it.
    return std::stod(text);
}

template <>
bool FromString<bool>(const std::string& text)
{
    // The four accepted words give the same answer whatever the default.
    bool withTrue = StringUtils::ParseBool(text, true);
    bool withFalse = StringUtils::ParseBool(text, false);
    // An unknown word such as "yes" comes back as the default both times, so the two results
    // differ, which is how it is told apart from a real false.
    if (withTrue != withFalse)
        throw std::invalid_argument("\"" + text + "\" is not convertable to boolean");
    return withTrue;
}

std::ostream& operator<<(std::ostream& stream, const Configuration& configuration)
{
    // Each level is four columns wide. A node at depth 1 gets two spaces and "- ", so its name
    // starts in column 4, level with its own parameter lines.
    const std::size_t indent = 4 * static_cast<std::size_t>(configuration.depth);
    // The test also keeps indent - 2 from wrapping around at depth 0, since the type is unsigned.
    if (indent > 0)
        stream << std::string(indent - 2, ' ') << "- ";
    stream << configuration.name << '\n';
    // Parameters print sorted by key, as the map holds them, not in document order.
    for (const auto& [key, value] : configuration.parameters)
        stream << std::string(indent, ' ') << "- " << key << '=' << value << '\n';
    if (!configuration.subConfigs.empty()) {
        stream << std::string(indent, ' ') << "sub configs:\n";
        // Children print grouped by name in sorted order; each brings its own depth, so the
        // recursion needs no indentation passed along.
        for (const auto& entry : configuration.subConfigs)
            stream << *entry.second;
    }
    return stream;
}

std::string XMLErrorToString(int code)
{
    // Meanings of tinyxml2's enumeration; the classic one also had "element
    // mismatch" and "identifying tag", which this library never reports.
    switch (code) {
    case tinyxml2::XML_SUCCESS: return "no error";
    case tinyxml2::XML_NO_ATTRIBUTE: return "no attribute found";
    case tinyxml2::XML_WRONG_ATTRIBUTE_TYPE: return "wrong attribute type";
    case tinyxml2::XML_ERROR_FILE_NOT_FOUND: return "file not found";
    case tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED: return "file could not be opened";
    case tinyxml2::XML_ERROR_FILE_READ_ERROR: return "file read error";
    case tinyxml2::XML_ERROR_PARSING_ELEMENT: return "xml parsing error";
    case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE: return "error parsing attribute";
    case tinyxml2::XML_ERROR_PARSING_TEXT: return "error parsing text";
    case tinyxml2::XML_ERROR_PARSING_CDATA: return "error parsing cdata";
    case tinyxml2::XML_ERROR_PARSING_COMMENT: return "error parsing comment";
    case tinyxml2::XML_ERROR_PARSING_DECLARATION: return "error parsing declaration";
    case tinyxml2::XML_ERROR_PARSING_UNKNOWN: return "error parsing";
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT: return "error empty document";
    case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT: return "error mismatched element";
    case tinyxml2::XML_ERROR_PARSING: return "error parsing xml";
    case tinyxml2::XML_CAN_NOT_CONVERT_TEXT: return "can't convert to text";
    case tinyxml2::XML_NO_TEXT_NODE: return "node is not text";
    case tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED: return "xml element depth exceeded";
    // Any code without a case above ends here, so the function returns a text for every int.
    default: return "unknown xml error";
    }
}

} // namespace Configuration
} // namespace Zorvan
