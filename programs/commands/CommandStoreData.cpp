/*
 * Turns a Store element into a checked variable name, type and value, and on evaluation writes
 * them to the program memory through one reused record. Parsing and refusing happen while reading,
 * so evaluation only copies fields. m_VariableType selects the branch there, and
 * m_UseCurrentPosition decides whether the pose comes from the program text or from the robot
 * state. The program memory must be set before the first evaluation, which throws without it.
 */
#include "programs/commands/CommandStoreData.h"

#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "programs/commands/InterpreterControl.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandStoreData::CommandStoreData() { m_TypeName = "CommandStoreData"; }

bool CommandStoreData::RunsInLogicInterpreter() const
{
    // Either source is enough: the flag works without an interpreter, and the interpreter's answer
    // works when the flag was not set.
    return m_InLogicProgram || (m_Control != nullptr && m_Control->IsLogicInterpreter());
}

std::string CommandStoreData::ToString() const
{
    char text[1024];
    // The text is cut at 1023 characters, so a very long variable name costs the links at the end
    // and does not overrun the buffer.
    std::snprintf(text, sizeof text, "Command Store %s - Pre: %d - Succ: %d %d %d", m_VariableName.c_str(),
                  m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    return text;
}

void CommandStoreData::ReadXMLSpecific(tinyxml2::XMLElement* element, bool)
{
    try {
        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        const char* type = element->Attribute("Type");
        const char* name = element->Attribute("Name");
        // Checked first because strcmp below must not be given a null pointer.
        if (type == nullptr || name == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandStoreData, incomplete arguments");
            return;
        }
        const char* value = element->Attribute("Value");
        if (std::strcmp(type, "number") == 0) {
            float number = 0.0f;
            m_NumberValue = XmlUtils::ParseFloat(value, number) ? number : 0.0f;
        } else if (std::strcmp(type, "position") == 0) {
            // Without a Value there is nothing to scan: the current state, as
            // for a text that gives fewer than six numbers.
            float p[6];
            // sscanf returns how many numbers it converted: "10 20 30" gives 3 and selects the
            // current position. Text after the sixth number is ignored.
            const int read = value == nullptr
                ? 0
                : std::sscanf(value, "%f %f %f %f %f %f", &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]);
            m_UseCurrentPosition = read != 6;
            if (!m_UseCurrentPosition) {
                for (std::size_t i = 0; i < 6; ++i)
                    m_Pose[i] = p[i];
                float j[9];
                const char* joints = element->Attribute("ValueJoints");
                const int readJoints = joints == nullptr
                    ? 0
                    : std::sscanf(joints, "%f %f %f %f %f %f %f %f %f", &j[0], &j[1], &j[2], &j[3], &j[4], &j[5], &j[6],
                                  &j[7], &j[8]);
                // j is filled only as far as sscanf got, so its values count only when all nine
                // were read; eight numbers give nine zeros, not a mix.
                for (std::size_t i = 0; i < 9; ++i)
                    m_Joints[i] = readJoints == 9 ? j[i] : 0.0f;
            }
        } else {
            m_Valid = false;
            Log::addError("ERROR: could not read StoreData cmd, wrong type!");
            return;
        }
        // Names are folded, so "Speed" and "speed" mean the same variable. The type has already
        // passed the exact comparisons above, so folding it changes nothing.
        m_VariableName = ToLowerCase(name);
        m_VariableType = ToLowerCase(type);
        const char* persistent = element->Attribute("Persistent");
        m_Persistent = persistent != nullptr && std::strcmp(persistent, "true") == 0;
        // An empty text means the name and type are accepted. The persistence check runs only
        // then, so the first reason found is the one reported.
        m_InvalidReason =
            ProgramStoreRefusal(m_VariableName,
                                m_VariableType == "number" ? MemoryPosition::TypeNumber : MemoryPosition::TypePosition);
        // A persistent value whose name the variables file cannot hold would
        // read back during the run and be gone after a restart.
        if (m_InvalidReason.empty() && m_Persistent && !StateSingleton::IsValidPersistentVariableName(m_VariableName))
            m_InvalidReason = "persistent variable name \"" + m_VariableName +
                "\" cannot be kept: it must begin with a letter or '_' and hold only letters, digits, '_', '-' or '.'";
        if (!m_InvalidReason.empty()) {
            m_Valid = false;
            Log::instance()->addInternal(LogLevel::ERROR, "Could not read Store (line %d): %s", element->GetLineNum(),
                                         m_InvalidReason.c_str());
            return;
        }
        // Reached only after every check has passed. A refusal leaves the fields filled so far in
        // place, so they mean something only while m_Valid is true.
        m_Valid = true;

        // Written whatever quiet says.
        Log* log = Log::instance();
        if (m_VariableType == "number")
            log->addInternal(LogLevel::INFO, "   Nr. %d: Store number Variable: %s Value: %lf", nr,
                             m_VariableName.c_str(), static_cast<double>(m_NumberValue));
        else if (m_UseCurrentPosition)
            log->addInternal(LogLevel::INFO, "   Nr. %d: Store position Variable: %s Value: current position", nr,
                             m_VariableName.c_str());
        else
            log->addInternal(LogLevel::INFO,
                             "   Nr. %d: Store position Variable: %s Value: X=%.1lf Y=%.1lf Z=%.1lf A=%.1lf B=%.1lf "
                             "C=%.1lf A1=%.1lf A2=%.1lf A3=%.1lf A4=%.1lf A5=%.1lf A6=%.1lf E1=%.1lf E2=%.1lf "
                             "E3=%.1lf",
                             nr, m_VariableName.c_str(), double(m_Pose[0]), double(m_Pose[1]), double(m_Pose[2]),
                             double(m_Pose[3]), double(m_Pose[4]), double(m_Pose[5]), double(m_Joints[0]),
                             double(m_Joints[1]), double(m_Joints[2]), double(m_Joints[3]), double(m_Joints[4]),
                             double(m_Joints[5]), double(m_Joints[6]), double(m_Joints[7]), double(m_Joints[8]));
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read StoreData command: %s", e.what());
    }
}

int CommandStoreData::EvaluateLogic(int, DataTypes::RobotState* state)
{
    // Missing memory throws, unlike an unknown type further down, which is logged and only ends
    // the program.
    if (m_ProgramMemory == nullptr) {
        Log::addError("ERROR in CMD: memory not initialized!");
        throw std::logic_error("Command: memory not initialized");
    }
    // The record still holds the previous evaluation's values, so each branch that reaches
    // SetVariable has to set type, value and state itself.
    m_Record.m_Name = m_VariableName;
    m_Record.m_IsPersistent = m_Persistent;
    m_Record.m_IsSystem = RunsInLogicInterpreter();
    StoreContentType contentType = StoreContentType::Unchanged;
    if (m_VariableType == "number") {
        m_Record.m_Type = MemoryPosition::TypeNumber;
        m_Record.m_Value = m_NumberValue;
        m_Record.m_State = DataTypes::RobotState();
    } else if (m_VariableType == "position") {
        m_Record.m_Type = MemoryPosition::TypePosition;
        m_Record.m_Value = 0.0;
        // The whole current state is copied first, and an explicit position then replaces only
        // translation, orientation and target joints; the other fields stay those of the robot at
        // this moment. state must not be null here, while a number never touches it.
        m_Record.m_State = *state;
        if (!m_UseCurrentPosition) {
            m_Record.m_State.tcp.SetTranslation(m_Pose[0], m_Pose[1], m_Pose[2]);
            m_Record.m_State.SetABC(m_Pose[3], m_Pose[4], m_Pose[5]);
            m_Record.m_State.targetJointPos = m_Joints;
        }
        contentType = StoreContentType::Both;
    } else {
        Log::addError("ERROR - StoreData: var type not correct!");
        return END_OF_PROGRAM;
    }
    m_ProgramMemory->SetVariable(m_Record, contentType, false);
    return m_Successor1;
}

} // namespace Zorvan::Programs
