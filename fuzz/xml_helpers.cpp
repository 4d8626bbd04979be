// The XML helpers: every attribute of every element of the input document
// read as each kind of value, queried and required.

#include "FuzzTarget.h"

#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <exception>

namespace {

// Works depth first: an element's own attributes go through the helpers before its children are
// visited. The parsed values are thrown away, since only the calls themselves matter here.
void Visit(const tinyxml2::XMLElement& element, int depth)
{
    for (const tinyxml2::XMLAttribute* attribute = element.FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next()) {
        const char* name = attribute->Name();
        int i = 0;
        float f = 0;
        double d = 0;
        bool b = false;
        XmlUtils::ParseInt(attribute->Value(), i);
        XmlUtils::ParseFloat(attribute->Value(), f);
        XmlUtils::ParseDouble(attribute->Value(), d);
        XmlUtils::ParseBool(attribute->Value(), b);
        XmlUtils::QueryInt(element, name, 0);
        XmlUtils::QueryFloat(element, name, 0.0f);
        XmlUtils::QueryDouble(element, name, 0.0);
        XmlUtils::QueryBool(element, name, false);
        XmlUtils::QueryString(element, name, "");
        // One try block covers all five reads, so the first that throws skips the rest for this
        // attribute, and the loop goes on with the next.
        try {
            XmlUtils::ReadInt(element, name);
            XmlUtils::ReadFloat(element, name);
            XmlUtils::ReadDouble(element, name);
            XmlUtils::ReadBool(element, name);
            XmlUtils::ReadString(element, name);
        } catch (const std::exception&) {
        }
    }
    // Bounds the recursion. The check follows the attribute loop, so an element at depth 65 still
    // has its attributes read, but its children are not visited.
    if (depth > 64)
        return;
    for (const tinyxml2::XMLElement* child = element.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        Visit(*child, depth + 1);
}

} // namespace

ZORVAN_FUZZ_ENTRY(xml_helpers)
{
    tinyxml2::XMLDocument document;
    // The length is passed because the input has no terminating NUL. Empty or malformed input ends
    // the run here.
    if (document.Parse(reinterpret_cast<const char*>(data), size) != tinyxml2::XML_SUCCESS)
        return 0;
    // tinyxml2 accepts several top-level elements, so each is walked as its own tree from depth 0.
    for (const tinyxml2::XMLElement* element = document.FirstChildElement(); element != nullptr;
         element = element->NextSiblingElement())
        Visit(*element, 0);
    return 0;
}
