/*
 * Turns a relative motion command into an absolute target for path planning. A constructor or
 * ReadXMLSpecific fills m_Offset and the mode; GetTargetPosition then trims the offset to what the
 * kinematic can do, adds it to the start state and passes the speed outputs on. The start it used
 * stays stored, and the flag set by RestoreStateForResume makes the next planning use it again.
 * m_MoType decides which part of m_Offset counts: all nine joint slots, or the pose together with
 * slots 6 to 8.
 */
#include "programs/commands/CommandRelative.h"

#include "programs/MemoryPosition.h"

#include "config/UserFramesSingleton.h"
#include "core/Log.h"
#include "core/UserFrame.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cstdio>
#include <stdexcept>

namespace Zorvan::Programs {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using Logging::LogLevel;

// Takes ownership of the kinematic, but keeps the two program offset pointers as plain pointers
// that the destructor does not free. The other constructors delegate here, so the type name and
// the frame default are set in one place.
CommandRelative::CommandRelative(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                                 const std::string& userFrame, std::unique_ptr<Kinematic::RobotKinematic> kinematic)
    : m_ProgramJointOffset(programJointOffset), m_ProgramCartOffset(programCartOffset), m_UserFrame(userFrame),
      m_Kinematic(std::move(kinematic))
{
    m_TypeName = "CommandRelative";
    // An empty name is replaced at once, so that the frame lookup in GetTargetPosition has a name
    // to search for.
    if (m_UserFrame.empty())
        m_UserFrame = UserFramesSingleton::BASE_FRAME;
}

CommandRelative::CommandRelative(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                                 const std::array<float, 9>& jointOffsets,
                                 std::unique_ptr<Kinematic::RobotKinematic> kinematic)
    : CommandRelative(programJointOffset, programCartOffset, UserFramesSingleton::BASE_FRAME, std::move(kinematic))
{
    // A delegating constructor cannot initialise members itself, so the cartbase default is
    // overwritten here in the body.
    m_MoType = joint;
    m_Offset.targetJointPos = jointOffsets;
}

CommandRelative::CommandRelative(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                                 const Vector3& position, const Vector3& orientation, std::array<float, 3> externals,
                                 RelMoType type, const std::string& userFrame,
                                 std::unique_ptr<Kinematic::RobotKinematic> kinematic)
    : CommandRelative(programJointOffset, programCartOffset, userFrame, std::move(kinematic))
{
    // The delegated constructor has finished by now, so this throw runs the destructor and the
    // kinematic that was handed over is released.
    if (type == joint)
        throw std::logic_error("called constructor for relative cart motion command but given RelMoType joint");
    m_MoType = type;
    m_Offset.tcp.SetTranslation(position);
    m_Offset.SetABC(orientation.x, orientation.y, orientation.z);
    m_Offset.tcp(3, 3) = 1.0f;
    // The external offsets follow the six robot joints: externals[1], the offset for e2, lands in
    // targetJointPos[7]. Slots 0 to 5 are not read in the Cartesian modes.
    for (std::size_t i = 0; i < 3; ++i)
        m_Offset.targetJointPos[6 + i] = externals[i];
}

CommandRelative::~CommandRelative() = default;

std::string CommandRelative::ToString() const
{
    const auto& j = m_Offset.targetJointPos;
    // snprintf cuts a longer text to 255 characters and still terminates it.
    char buffer[256];
    if (m_MoType == joint) {
        std::snprintf(buffer, sizeof buffer,
                      "Command Joint %1.1f %1.1f %1.1f %1.1f %1.1f %1.1f Ext %1.1f %1.1f %1.1f - Pre: %d - Succ: %d "
                      "%d %d",
                      double(j[0]), double(j[1]), double(j[2]), double(j[3]), double(j[4]), double(j[5]), double(j[6]),
                      double(j[7]), double(j[8]), m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    } else {
        const Vector3 p = m_Offset.tcp.GetTranslation();
        std::snprintf(buffer, sizeof buffer,
                      "Command Relative Pos %1.1f %1.1f %1.1f Ori %1.1f %1.1f %1.1f Ext %1.1f %1.1f %1.1f- Pre: %d - "
                      "Succ: %d %d %d",
                      double(p.x), double(p.y), double(p.z), double(m_Offset.a), double(m_Offset.b), double(m_Offset.c),
                      double(j[6]), double(j[7]), double(j[8]), m_Predecessor, m_Successor1, m_Successor2,
                      m_Successor3);
    }
    return buffer;
}

// The element must not be null, as it is dereferenced straight away. Both required attributes are
// checked before any offset is changed, and quiet suppresses only the closing info line, not the
// errors.
void CommandRelative::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    const tinyxml2::XMLElement& e = *element;
    const int nr = XmlUtils::QueryInt(e, "Nr", 0);
    const float acc = XmlUtils::QueryFloat(e, "acc", 50.0f);
    const float smooth = XmlUtils::QueryFloat(e, "smooth", 20.0f);
    const char* abort = e.Attribute("AbortCondition");
    // Tested before anything is stored: without an AbortCondition only m_Valid changes and the
    // command keeps its former values.
    if (abort == nullptr) {
        m_Valid = false;
        Log::addError("Could not read CommandRelative, incomplete arguments");
        return;
    }
    m_Acc = acc;
    m_Smooth = smooth;
    m_AbortCondition = abort;
    const char* type = e.Attribute("MoType");
    // Acceleration, smoothing and the abort condition have already been replaced at this point;
    // mode, frame and offsets are still the former ones.
    if (type == nullptr) {
        Log::addError("Command Relative: Attribute \"MoType\" not found! Cannot read command!");
        m_Valid = false;
        return;
    }
    m_UserFrame = XmlUtils::QueryString(e, "UserFrame", "");
    if (m_UserFrame.empty())
        m_UserFrame = UserFramesSingleton::BASE_FRAME;

    const std::string kind = ToLowerCase(type);
    const auto read = [&e](const char* name) { return XmlUtils::QueryFloat(e, name, 0.0f); };
    auto& j = m_Offset.targetJointPos;
    if (kind == "joint") {
        m_MoType = joint;
        static const char* const names[9] = {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2", "e3"};
        for (std::size_t i = 0; i < 9; ++i)
            j[i] = read(names[i]);
        // Joint motions take their speed in percent and the other modes in mm/s through m_Vel. The
        // field of the mode not chosen keeps its former value.
        m_VelPercent = read("velPercent");
    } else {
        m_MoType = kind == "cartbase" ? cartbase : carttool;
        // Starts from a newly constructed matrix, so nothing from an earlier read is left in it.
        m_Offset.tcp = Matrix44();
        m_Offset.tcp.SetTranslation(read("x"), read("y"), read("z"));
        m_Offset.SetABC(read("A"), read("B"), read("C"));
        j[6] = read("e1");
        j[7] = read("e2");
        j[8] = read("e3");
        m_Vel = read("vel");
    }
    m_Valid = true;
    if (quiet)
        return;
    if (m_MoType == joint) {
        Log::instance()->addInternal(LogLevel::INFO,
                                     "   Nr. %d: Relative Joint %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf  ExtJoints %.1lf "
                                     "%.1lf %.1lf  with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                                     nr, double(j[0]), double(j[1]), double(j[2]), double(j[3]), double(j[4]),
                                     double(j[5]), double(j[6]), double(j[7]), double(j[8]), double(m_VelPercent),
                                     double(m_Acc), double(m_Smooth), m_AbortCondition.c_str());
        return;
    }
    const Vector3 p = m_Offset.tcp.GetTranslation();
    Log::instance()
        ->addInternal(LogLevel::INFO,
                      m_MoType == cartbase
                          ? "   Nr. %d: Relative CartBase %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf with %.1lf mm/s, "
                            "acc %.1lf%%, smooth %.1lf%%, abortcond %s"
                          : "   Nr. %d: Relative CartTool %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf with %.1lf mm/s, "
                            "acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                      nr, double(p.x), double(p.y), double(p.z), double(m_Offset.a), double(m_Offset.b),
                      double(m_Offset.c), double(m_Vel), double(m_Acc), double(m_Smooth), m_AbortCondition.c_str());
}

// Changes the matrix passed in, not the command, which is why it can be const. Without a kinematic
// the matrix stays as it is.
void CommandRelative::EliminateNonExistentOrientation(Matrix44& m) const
{
    if (!m_Kinematic)
        return;
    if (!m_Kinematic->m_HasOrientation) {
        const Vector3 diagonal = m_Kinematic->GetDefaultOrientation();
        for (int i = 0; i < 3; ++i)
            m(i, i) = diagonal[static_cast<unsigned>(i)];
    }
    // Preset to movable, so an axis is blocked only if the kinematic says so.
    bool moves[3] = {true, true, true};
    m_Kinematic->GetMoveDirections(moves[0], moves[1], moves[2]);
    // Column 3 holds the translation. With z not movable, an offset of (10, 20, 30) becomes (10,
    // 20, 0).
    for (int axis = 0; axis < 3; ++axis)
        if (!moves[axis])
            m(axis, 3) = 0.0f;
}

// Works in four steps: trim the offset, choose the start, add the offset according to the mode,
// write the target. The order matters, because the stored start must be the state before the
// offset is added.
void CommandRelative::GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel,
                                        float& velPercent, float& acc, float& smooth)
{
    // Checked first, so a bad call neither changes the offset nor uses up a resume request.
    if (start == nullptr || target == nullptr)
        throw std::invalid_argument("CommandRelative: no start or target state");
    // Both calls work on m_Offset itself, so a translation set to 0 stays 0 for later plannings
    // and also shows in ToString.
    EliminateNonexistentJoints(m_Offset.targetJointPos);
    EliminateNonExistentOrientation(m_Offset.tcp);

    // Works on a copy: start is not modified, and target is written only at the end, so an error
    // from the frame lookup leaves it as it was.
    DataTypes::RobotState current = *start;
    // Example: joint 1 starts at 10 with an offset of 5, so the target is 15. Paused at 12 and
    // continued, the stored 10 gives 15 again, where the current position would give 17. The
    // stored start is not overwritten in this branch, so a second pause still leads to 15. A
    // request without a stored start is planned like a first pass.
    if (m_ResumeRequested.load() && m_StartStored) {
        // Continued after a pause: from where the interrupted motion began.
        current.tcp = m_StoredStartTcp;
        current.targetJointPos = m_StoredStartJoints;
    } else {
        m_StoredStartJoints = current.targetJointPos;
        m_StoredStartTcp = current.tcp;
        m_StartStored = true;
    }
    // Cleared in both cases, so one request serves one planning and the next pass of a loop takes
    // the robot's current state.
    m_ResumeRequested.store(false);

    const auto& offsets = m_Offset.targetJointPos;
    switch (m_MoType) {
    // Only joint values change; the tcp in the target remains that of the chosen start.
    case joint:
        for (std::size_t i = 0; i < 9; ++i)
            current.targetJointPos[i] += offsets[i];
        break;
    case cartbase: {
        // The pose is expressed in the frame, shifted there and converted back to base. With a
        // frame whose x axis points along base y, an x offset of 10 therefore moves the tool 10
        // along base y.
        const DataTypes::UserFrame frame = UserFramesSingleton::Instance()->GetUserFrame(m_UserFrame);
        Vector3 position, orientation;
        frame.GetPose(current.tcp, position, orientation);
        // The angles are added as seen in the frame, not composed as a
        // rotation about fixed axes.
        Matrix44 moved;
        // Each angle is summed on its own: 30 degrees in the frame plus an offset a of 15 gives
        // 45.
        moved.SetRotationABCDeg(orientation.x + m_Offset.a, orientation.y + m_Offset.b, orientation.z + m_Offset.c);
        moved.SetTranslation(position + m_Offset.tcp.GetTranslation());
        Vector3 basePosition, baseOrientation;
        frame.GetInversePose(moved, basePosition, baseOrientation);
        current.tcp.SetRotationABCDeg(baseOrientation.x, baseOrientation.y, baseOrientation.z);
        current.tcp.SetTranslation(basePosition);
        // The angles in current were copied from the start and would not match the new tcp without
        // this call.
        current.UpdateABC();
        for (std::size_t i = 6; i < 9; ++i)
            current.targetJointPos[i] += offsets[i];
        break;
    }
    // No frame is looked up in this mode, so m_UserFrame has no influence on the result.
    case carttool: {
        m_Offset.UpdateMatrixFromABC();
        // Translation along and rotation about the tool's own axes.
        // current · offset; A * B composes as B·A.
        current.tcp = m_Offset.tcp * current.tcp;
        current.UpdateABC();
        for (std::size_t i = 6; i < 9; ++i)
            current.targetJointPos[i] += offsets[i];
        break;
    }
    }
    *target = current;
    // The four output references are filled through this call; nothing else in this method assigns
    // them.
    HandOutMotionParameters(vel, velPercent, acc, smooth);
}

// Uses the same evaluator and condition text that PrepareConditions works on. The cycle time is
// ignored.
int CommandRelative::EvaluateAbortCondition(int, DataTypes::RobotState* state)
{
    return EvaluateAbort(m_AbortEvaluator, m_AbortCondition, state);
}

} // namespace Zorvan::Programs
