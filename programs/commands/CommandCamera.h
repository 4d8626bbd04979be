#pragma once
// The camera commands of a program: Camera fetches a camera's latest
// recognition result into a position and a number variable (it never waits
// for one); CameraTrigger asks a camera to recognise now (only the smart
// camera does anything). Both hand on in the same call.
//
// Elements: Camera [Nr 0] CameraName VarTargetPos VarModelClass;
//           CameraTrigger [Nr 0] CameraName.
// Threads: [setup] construction and ReadXML; [tick] EvaluateLogic (one short
// registry lock; the variables are copied into the command's own buffers).

#include "programs/MemoryPosition.h"
#include "programs/commands/Command.h"

#include <string>

namespace Zorvan::Programs {

class CommandCamera : public LogicCommand {
public:
    CommandCamera();
    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // Throws std::invalid_argument "CommandCamera: Camera <name> does not
    // exist" and the program memory's error for a missing variable (then
    // nothing is stored).
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    std::string m_CameraName;
    // Lower-cased.
    std::string m_PosVariable;
    std::string m_ClassVariable;

private:
    MemoryPosition m_Position;
    MemoryPosition m_Class;
};

class CommandCameraTrigger : public LogicCommand {
public:
    CommandCameraTrigger();
    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // Throws std::invalid_argument "CommandCameraTrigger: Camera <name> does
    // not exist".
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    std::string m_CameraName;
};

} // namespace Zorvan::Programs
