/*
 * Holds what the mission commands share: reading the element's "Disabled" flag around the concrete
 * command's own reading, a default cycle step, and the text for the chain links. The attribute
 * accessors only forward to XmlUtils, which gives the commands one set of fallback and exception
 * rules.
 */
#include "missions/CommandPltf.h"

#include "core/Log.h"

#include <cstdio>
#include <iostream>

#include <tinyxml2.h>

namespace Zorvan::ProgramsPltf {

// Reached only by a command that does not override it; it prints a line on every call and never
// hands over to a successor.
int CommandPltf::Interpolate(int, float, DataTypes::RobotState*)
{
    std::cerr << "IpoMotionStd" << std::endl;
    return CONTINUE;
}

void CommandPltf::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    // Quietly: a "Disabled" that is no boolean simply leaves the command enabled.
    bool disabled = false;
    if (XmlUtils::ParseBool(element->Attribute("Disabled"), disabled))
        m_Disabled = disabled;
    ReadXMLSpecific(element, quiet);
    // Checked after ReadXMLSpecific because a concrete command may set m_Valid to true there,
    // which would undo the refusal.
    if (m_Disabled) {
        m_Valid = false;
        Log::addError("Disabled commands are not supported yet, please update the Corvane software!");
    }
}

int CommandPltf::QueryInt(const tinyxml2::XMLElement& element, const std::string& name, int defaultValue)
{
    return XmlUtils::QueryInt(element, name, defaultValue);
}

float CommandPltf::QueryFloat(const tinyxml2::XMLElement& element, const std::string& name, float defaultValue)
{
    return XmlUtils::QueryFloat(element, name, defaultValue);
}

bool CommandPltf::QueryBool(const tinyxml2::XMLElement& element, const std::string& name, bool defaultValue)
{
    return XmlUtils::QueryBool(element, name, defaultValue);
}

std::string CommandPltf::QueryString(const tinyxml2::XMLElement& element, const std::string& name,
                                     const std::string& defaultValue)
{
    return XmlUtils::QueryString(element, name, defaultValue);
}

int CommandPltf::ReadInt(const tinyxml2::XMLElement& element, const std::string& name)
{
    return XmlUtils::ReadInt(element, name);
}

float CommandPltf::ReadFloat(const tinyxml2::XMLElement& element, const std::string& name)
{
    return XmlUtils::ReadFloat(element, name);
}

bool CommandPltf::ReadBool(const tinyxml2::XMLElement& element, const std::string& name)
{
    return XmlUtils::ReadBool(element, name);
}

std::string CommandPltf::ReadString(const tinyxml2::XMLElement& element, const std::string& name)
{
    return XmlUtils::ReadString(element, name);
}

std::string CommandPltf::LinksText() const
{
    // The fixed text takes 16 characters and four ints at most 11 each, so 60 plus the terminator
    // fit.
    char text[96];
    std::snprintf(text, sizeof text, "Pre: %d - Succ: %d %d %d", m_Predecessor, m_Successors[0], m_Successors[1],
                  m_Successors[2]);
    return text;
}

} // namespace Zorvan::ProgramsPltf
