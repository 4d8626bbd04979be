/*
 * Moves the arm to nine joint values, given either as numbers in the XML element or as the name of
 * a position variable. Reading only stores the values or the name; GetTargetPosition resolves them
 * at planning time, adds the program's joint offset and hands out the motion parameters. A
 * variable or offset changed between loading and planning therefore takes effect.
 */
#include "programs/commands/CommandJoint.h"

#include "programs/MemoryPosition.h"
#include "programs/ProgramOffsets.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cstdio>
#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

// Only the pointers are kept, so both offset arrays must outlive the command. A null joint offset
// is allowed and means no shift.
CommandJoint::CommandJoint(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset)
    : m_ProgramJointOffset(programJointOffset), m_ProgramCartOffset(programCartOffset)
{
    m_TypeName = "CommandJoint";
}

CommandJoint::CommandJoint(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                           const std::array<float, 9>& joints)
    : CommandJoint(programJointOffset, programCartOffset)
{
    m_Target.targetJointPos = joints;
}

std::string CommandJoint::ToString() const
{
    const auto& j = m_Target.targetJointPos;
    char buffer[256];
    std::snprintf(buffer, sizeof buffer,
                  "Command Joint %1.1f %1.1f %1.1f %1.1f %1.1f %1.1f Ext %1.1f %1.1f %1.1f - Pre: %d - Succ: %d %d %d",
                  double(j[0]), double(j[1]), double(j[2]), double(j[3]), double(j[4]), double(j[5]), double(j[6]),
                  double(j[7]), double(j[8]), m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    return buffer;
}

void CommandJoint::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        // Reset before the attribute is looked up, so an element without Source counts as
        // numerical, even if this object was read as a variable command before. The comparison
        // below ignores case because the text is lower-cased.
        m_Source = "numerical";
        if (const char* source = element->Attribute("Source"))
            m_Source = ToLowerCase(source);
        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        const float velPercent = XmlUtils::QueryFloat(*element, "velPercent", 0.0f);
        const float acc = XmlUtils::QueryFloat(*element, "acc", 50.0f);
        const float smooth = XmlUtils::QueryFloat(*element, "smooth", 20.0f);
        const char* abort = element->Attribute("AbortCondition");
        const char* variable = element->Attribute("VariableName");
        // The abort condition is the one attribute required for both sources; speed, acceleration
        // and smoothing fall back to 0, 50 and 20. Nothing but m_Source has been changed when this
        // check fails.
        if (abort == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandJoint, incomplete arguments");
            return;
        }
        m_VelPercent = velPercent;
        m_Acc = acc;
        m_Smooth = smooth;
        m_AbortCondition = abort;

        if (m_Source == "numerical") {
            // The order of the names fixes the array layout: a1 to a6 go to indices 0 to 5 and e1
            // to e3 to indices 6 to 8. An absent axis attribute gives 0, not the current joint
            // value.
            static const char* const names[9] = {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2", "e3"};
            for (std::size_t i = 0; i < 9; ++i)
                m_Target.targetJointPos[i] = XmlUtils::QueryFloat(*element, names[i], 0.0f);
            m_Valid = true;
            if (!quiet) {
                const auto& j = m_Target.targetJointPos;
                Log::instance()->addInternal(
                    LogLevel::INFO,
                    "   Nr. %d: Joint %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf  ExtJoints %.1lf %.1lf %.1lf  with vel "
                    "%.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                    nr, double(j[0]), double(j[1]), double(j[2]), double(j[3]), double(j[4]), double(j[5]),
                    double(j[6]), double(j[7]), double(j[8]), double(m_VelPercent), double(m_Acc), double(m_Smooth),
                    m_AbortCondition.c_str());
            }
        } else if (m_Source == "variable") {
            if (variable == nullptr) {
                m_Valid = false;
                return;
            }
            // Only the name is stored; whether the variable exists and holds a position is found
            // out when the motion is planned.
            m_VariableName = ToLowerCase(variable);
            m_Valid = true;
            if (!quiet)
                Log::instance()->addInternal(
                    LogLevel::INFO,
                    "   Nr. %d: JointbyVar %s with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s", nr,
                    m_VariableName.c_str(), double(m_VelPercent), double(m_Acc), double(m_Smooth),
                    m_AbortCondition.c_str());
        } else {
            Log::addError("ERROR: could not read Joint cmd, wrong source type!");
            m_Valid = false;
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read Joint command: %s", e.what());
    }
}

// The start state is ignored, since the joint target is absolute and does not depend on where the
// arm stands.
void CommandJoint::GetTargetPosition(DataTypes::RobotState*, DataTypes::RobotState* target, float& vel,
                                     float& velPercent, float& acc, float& smooth)
{
    if (target == nullptr)
        throw std::invalid_argument("CommandJoint: no target state");
    if (m_Source == "variable") {
        MemoryPosition variable;
        GetVariableFromProgramMemory(m_VariableName, &variable);
        // The type is checked before m_State is used, so a variable of another kind ends planning
        // with an exception and leaves *target untouched.
        if (variable.m_Type != MemoryPosition::TypePosition)
            throw std::runtime_error("variable must be a position variable");
        *target = variable.m_State;
    } else {
        *target = m_Target;
    }
    // The program offset shifts every joint target of the program.
    if (m_ProgramJointOffset != nullptr) {
        // The offset is added to the copy in *target, not to m_Target or the variable, so planning
        // the same command repeatedly does not add it up. With a1 at 30 and an offset of 5 the
        // result is 35 each time.
        const std::array<float, 9> offset = LoadOffsets(*m_ProgramJointOffset);
        for (std::size_t i = 0; i < 9; ++i)
            target->targetJointPos[i] += offset[i];
    }
    // Comes after the offset, so that an offset entry for a joint the robot lacks is covered as
    // well.
    EliminateNonexistentJoints(target->targetJointPos);
    HandOutMotionParameters(vel, velPercent, acc, smooth);
}

int CommandJoint::EvaluateAbortCondition(int, DataTypes::RobotState* state)
{
    // The condition text is passed along with its evaluator, which tokenises again only if the
    // text differs from the prepared one.
    return EvaluateAbort(m_AbortEvaluator, m_AbortCondition, state);
}

} // namespace Zorvan::Programs
