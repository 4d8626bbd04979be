#pragma once
// The base of every mission command: its place in the mission chain, its
// valid, disabled and first-call flags, the common reading of its mission
// element ("Disabled") and the attribute accessors offered to the concrete
// commands.
//
// Threads: ReadXML and the accessors run on the loader's thread [setup,
// front end], before the command joins a mission; Init on the thread that
// starts the mission [front end] while the step does not run it;
// Interpolate on the control cycle [tick] only, while the command is the
// current one. A command is never shared by two missions.

#include "core/XmlUtils.h"

#include <array>
#include <string>

namespace DataTypes {
struct RobotState;
}
namespace tinyxml2 {
class XMLElement;
}
namespace Zorvan::ProgramsPltf {

class IPOPltf;
class MissionRobotLink;

using XMLException = XmlUtils::XMLException;
using XMLAttribNotFoundException = XmlUtils::XMLAttribNotFoundException;
using XMLAttribParseException = XmlUtils::XMLAttribParseException;

class CommandPltf {
public:
    enum CommandTypePltf : int { TARGET = 0, OTHER = 1 };

    // Results of Interpolate.
    static constexpr int CONTINUE = -1;
    static constexpr int MISSION_END = -2;

    CommandPltf() = default;
    explicit CommandPltf(CommandTypePltf type) : m_Type(type) {}
    // Commands live in shared pointers of their own class; the virtual
    // destructor only spares a future caller a wrong delete.
    virtual ~CommandPltf() = default;
    CommandPltf(const CommandPltf&) = delete;
    CommandPltf& operator=(const CommandPltf&) = delete;

    // [front end] Re-arms the command for a fresh execution.
    virtual void Init() { m_FirstCall = true; }
    // [tick] One control-cycle step: -1 go on, an index the next command,
    // -2 the mission ends. The base keeps the mission on itself.
    virtual int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // [any] One line describing the command and its links.
    virtual std::string ToString() const = 0;

    // [setup] "Disabled", then the command's own attributes; a disabled
    // command is read, logged and left invalid.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet);

    // The accessors: Query... fall back on a missing or malformed attribute,
    // Read... throw XMLAttribNotFoundException / XMLAttribParseException.
    static int QueryInt(const tinyxml2::XMLElement& element, const std::string& name, int defaultValue);
    static float QueryFloat(const tinyxml2::XMLElement& element, const std::string& name, float defaultValue);
    static bool QueryBool(const tinyxml2::XMLElement& element, const std::string& name, bool defaultValue);
    static std::string QueryString(const tinyxml2::XMLElement& element, const std::string& name,
                                   const std::string& defaultValue);
    static int ReadInt(const tinyxml2::XMLElement& element, const std::string& name);
    static float ReadFloat(const tinyxml2::XMLElement& element, const std::string& name);
    static bool ReadBool(const tinyxml2::XMLElement& element, const std::string& name);
    static std::string ReadString(const tinyxml2::XMLElement& element, const std::string& name);

    // "Pre: %d - Succ: %d %d %d" of every ToString line.
    std::string LinksText() const;

    IPOPltf* m_Ipo = nullptr; // not owned
    MissionRobotLink* m_Robot = nullptr; // not owned
    CommandTypePltf m_Type = OTHER;
    std::string m_Name;
    bool m_Valid = true;
    int m_Predecessor = -42;
    std::array<int, 3> m_Successors{MISSION_END, MISSION_END, MISSION_END};
    bool m_FirstCall = true;
    bool m_Disabled = false;

protected:
    virtual void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) = 0;
};

} // namespace Zorvan::ProgramsPltf
