/*
 * Shared checks and conversions for the INTERFACE attributes of the gripper classes: a wrong
 * protocol throws, whereas an unreadable attribute is just logged.
 */
#include "kinematics/tools/ToolParameters.h"

#include "core/Log.h"
#include "core/XmlUtils.h"
#include "kinematics/tools/Tool.h"

#include <tinyxml2.h>

namespace Zorvan::Kinematic::Tool {

void RequireProtocol(const std::string& protocol, std::initializer_list<const char*> keywords, const char* errorLine)
{
    // The comparison is exact and m_Protocol is stored in lower case, so keywords must be lower
    // case too.
    for (const char* keyword : keywords)
        if (protocol == keyword)
            return;
    Log::addError(errorLine);
    throw ToolConfigurationException("wrong gripper protocol");
}

void ReadIntParameter(const tinyxml2::XMLElement& interface, const char* name, const char* missingLine, int& value)
{
    if (!XmlUtils::ParseInt(interface.Attribute(name), value))
        Log::addError(missingLine);
}

void ReadFloatParameter(const tinyxml2::XMLElement& interface, const char* name, const char* missingLine, float& value)
{
    if (!XmlUtils::ParseFloat(interface.Attribute(name), value))
        Log::addError(missingLine);
}

int OutputOfChannel(int channel)
{
    if (channel < 0)
        return -1;
    const int output = channel > 0 ? channel - 1 : 0;
    // Channel 64 gives output 63, the last one; channel 65 gives 64 and is rejected as -1.
    return output <= kLastOutput ? output : -1;
}

int ReadChannel(const tinyxml2::XMLElement& interface, const char* name, const char* missingLine)
{
    // A failed read leaves this -1 in place, and OutputOfChannel passes it on as no output.
    int channel = -1;
    ReadIntParameter(interface, name, missingLine, channel);
    return OutputOfChannel(channel);
}

} // namespace Zorvan::Kinematic::Tool
