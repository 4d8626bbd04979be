/*
 * Turns kinematic state codes into texts and carries them in exceptions. One table supplies both a
 * readable text and a log code; the base exception looks up the readable text on construction, and
 * derived classes append the joint and values to it or replace it. The concrete classes return
 * their fixed code from GetErrorCode, so handlers need not parse the message. Joint indices are
 * zero-based in the code and one-based in the messages.
 */
#include "kinematics/KinematicState.h"

#include "core/StringUtils.h"

namespace Zorvan {
namespace Kinematic {

namespace {

// Both pointers refer to string literals, so entries own nothing and the table can be constexpr.
struct StateText {
    int code;
    const char* text;
    const char* log;
};

// Rows are found by code, not by position, so their order is free. Log codes need not be unique:
// both joint limit states log "ERROR-JointLimit", and only the readable text separates min from
// max.
constexpr StateText kStateTexts[] = {
    {KinOK, "No error", "KinOK"},
    {General, "General error", "ERROR-General"},
    {LinkageLimited, "Ball joints limited in linkage", "ERROR-LinkageLimited"},
    {JointLimitMin, "Joint limit min reached", "ERROR-JointLimit"},
    {JointLimitMax, "Joint limit max reached", "ERROR-JointLimit"},
    {JointDiffMin, "Joint difference min reached", "ERROR-ErrJointDiffMin"},
    {JointDiffMax, "Joint difference max reached", "ERROR-ErrJointDiffMax"},
    {JointRollover, "Joint rollover", "ERROR-ErrJointRollover"},
    {KinCenter, "Center singularity", "ERROR-KinCenter"},
    {KinReach, "Out of reach", "ERROR-KinReach"},
    {KinWrist, "Wrist singularity", "ERROR-KinWrist"},
    {KinWorkSpace, "Out of working space", "ERROR-KinWorkSpace"},
    {Singularity, "Singularity", "ERROR-Singularity"},
    {Trilateration, "Trilateration error", "ERROR-Trilateration"},
    {VBoxXPos, "Virtual box violated in X+", "ERROR-VBoxX+"},
    {VBoxXNeg, "Virtual box violated in X-", "ERROR-VBoxX-"},
    {VBoxYPos, "Virtual box violated in Y+", "ERROR-VBoxY+"},
    {VBoxYNeg, "Virtual box violated in Y-", "ERROR-VBoxY-"},
    {VBoxZPos, "Virtual box violated in Z+", "ERROR-VBoxZ+"},
    {VBoxZNeg, "Virtual box violated in Z-", "ERROR-VBoxZ-"},
    {JointNAN, "NAN value in joint position", "ERROR-JointNAN"},
    {Velocity, "Velocity limit exceeded", "ERROR-Velocity"},
    {VariableNotFound, "Variable not found", "ERROR-VariableNotFound"},
    {BrakeActive, "Brake active", "ERROR-BrakeActive"},
    // The only error whose log code has no "ERROR-" prefix.
    {MotionNotAllowed, "Motion not allowed", "MotionNotAllowed"},
};

// The chosen text of a code in the table, else the prefix and the number.
std::string Lookup(int code, const char* StateText::*column, const char* unknownPrefix)
{
    // The member pointer selects the column, so one loop serves both translations. An unlisted
    // code still gives usable output: if 999 has no row, the results are "Error 999" and
    // "ERROR-999".
    for (const StateText& entry : kStateTexts)
        if (entry.code == code)
            return entry.*column;
    return unknownPrefix + std::to_string(code);
}

} // namespace

// The cast selects the int overload; without it the function would call itself without end.
std::string TranslateKinError(KinematicState state) { return TranslateKinError(static_cast<int>(state)); }

std::string TranslateKinError(int state) { return Lookup(state, &StateText::text, "Error "); }

std::string TranslateKinErrorLog(KinematicState state) { return TranslateKinErrorLog(static_cast<int>(state)); }

std::string TranslateKinErrorLog(int state) { return Lookup(state, &StateText::log, "ERROR-"); }

// The text is built here rather than in what(), which lets derived constructors extend or
// overwrite m_Message and leaves what() nothing to allocate.
KinematicException::KinematicException(KinematicState state) : m_Message(TranslateKinError(state)) {}

// The pointer refers to the exception's own string, so copy the text if it has to outlive the
// exception.
const char* KinematicException::what() const noexcept { return m_Message.c_str(); }

KinematicState KinematicException::GetErrorCode() const { return General; }

// Takes the code once and uses it for both the constructor and GetErrorCode, so message and code
// cannot drift apart. Base must be the direct base class and accept a state. It suits only
// exceptions without further data; those with a joint or values are written out below.
#define ZORVAN_FIXED_CODE_EXCEPTION(Class, Base, Code)                                                                 \
    Class::Class() : Base(Code) {}                                                                                     \
    KinematicState Class::GetErrorCode() const { return Code; }

ZORVAN_FIXED_CODE_EXCEPTION(CenterSingularityException, KinematicException, KinCenter)
ZORVAN_FIXED_CODE_EXCEPTION(WristSingularityException, KinematicException, KinWrist)
ZORVAN_FIXED_CODE_EXCEPTION(OutOfWorkingSpace, KinematicException, KinWorkSpace)
ZORVAN_FIXED_CODE_EXCEPTION(GenericSingularity, KinematicException, Singularity)
ZORVAN_FIXED_CODE_EXCEPTION(TrilaterationException, KinematicException, Trilateration)
ZORVAN_FIXED_CODE_EXCEPTION(MotionNotAllowedException, KinematicException, MotionNotAllowed)
ZORVAN_FIXED_CODE_EXCEPTION(VirtualBoxExceptionXPos, VirtualBoxException, VBoxXPos)
ZORVAN_FIXED_CODE_EXCEPTION(VirtualBoxExceptionXNeg, VirtualBoxException, VBoxXNeg)
ZORVAN_FIXED_CODE_EXCEPTION(VirtualBoxExceptionYPos, VirtualBoxException, VBoxYPos)
ZORVAN_FIXED_CODE_EXCEPTION(VirtualBoxExceptionYNeg, VirtualBoxException, VBoxYNeg)
ZORVAN_FIXED_CODE_EXCEPTION(VirtualBoxExceptionZPos, VirtualBoxException, VBoxZPos)
ZORVAN_FIXED_CODE_EXCEPTION(VirtualBoxExceptionZNeg, VirtualBoxException, VBoxZNeg)

#undef ZORVAN_FIXED_CODE_EXCEPTION

JointLocatedException::JointLocatedException(KinematicState state, char axis, int joint)
    : KinematicException(state), m_Joint(joint), m_Axis(axis)
{
    // A negative joint means the place is unknown and the text stays general. Axis 'A' with joint
    // 2 appends " in A3".
    if (joint >= 0)
        m_Message += StringUtils::Format(" in %c%d", axis, joint + 1);
}

LinkageLimitedException::LinkageLimitedException(char axis, int joint)
    : JointLocatedException(LinkageLimited, axis, joint)
{
}

KinematicState LinkageLimitedException::GetErrorCode() const { return LinkageLimited; }

// The -1 suppresses the location, so the 'a' never reaches the message, which stays "Out of
// reach".
OutOfReachException::OutOfReachException() : JointLocatedException(KinReach, 'a', -1) {}

OutOfReachException::OutOfReachException(char axis, int joint) : JointLocatedException(KinReach, axis, joint) {}

KinematicState OutOfReachException::GetErrorCode() const { return KinReach; }

JointNANException::JointNANException(char axis, int joint) : JointLocatedException(JointNAN, axis, joint) {}

KinematicState JointNANException::GetErrorCode() const { return JointNAN; }

// Only stores the data and adds nothing to the message, since the comparison sign depends on the
// derived class.
JointLimitException::JointLimitException(KinematicState state, char axis, int joint, float value, float limit)
    : KinematicException(state), m_Joint(joint), m_Axis(axis), m_Value(value), m_Limit(limit)
{
}

JointMinException::JointMinException(char axis, int joint, float value, float limit)
    : JointLimitException(JointLimitMin, axis, joint, value, limit)
{
    // Axis 'A', joint 1, value -95.04 and limit -90 give "Joint limit min reached in A2 (-95.0 <
    // -90.0)".
    m_Message += StringUtils::Format(" in %c%d (%.1f < %.1f)", axis, joint + 1, value, limit);
}

KinematicState JointMinException::GetErrorCode() const { return JointLimitMin; }

JointMaxException::JointMaxException(char axis, int joint, float value, float limit)
    : JointLimitException(JointLimitMax, axis, joint, value, limit)
{
    // One decimal can hide a small overrun: 170.04 against 170 prints as "(170.0 > 170.0)". The
    // unrounded numbers remain in m_Value and m_Limit.
    m_Message += StringUtils::Format(" in %c%d (%.1f > %.1f)", axis, joint + 1, value, limit);
}

KinematicState JointMaxException::GetErrorCode() const { return JointLimitMax; }

// The message stays the plain "Joint rollover"; axis, joint and values are kept in the members
// alone.
JointRolloverException::JointRolloverException(char axis, int joint, float value, float limit)
    : JointLimitException(JointRollover, axis, joint, value, limit)
{
}

KinematicState JointRolloverException::GetErrorCode() const { return JointRollover; }

VelocityLimitExceededException::VelocityLimitExceededException(const std::string& message, double limit,
                                                               double requested, bool cartesian, bool extraFlag)
    : KinematicException(Velocity), m_Limit(limit), m_Requested(requested), m_Cartesian(cartesian),
      m_ExtraFlag(extraFlag)
{
    // Replaces the general text set by the base constructor instead of extending it, so the
    // message passed in must be complete.
    m_Message = message;
}

// The factories pair each wording with its flag: cartesian is false here and true for the two
// below. For "A2", 100 and 120.46 the text is "Axis A2 exceeded velocity limit 100.0, requested
// 120.5".
VelocityLimitExceededException VelocityLimitExceededException::FromJoint(const std::string& axisName, double limit,
                                                                         double requested)
{
    return VelocityLimitExceededException(StringUtils::Format("Axis %s exceeded velocity limit %.1f, requested %.1f",
                                                              axisName.c_str(), limit, requested),
                                          limit, requested, false, false);
}

VelocityLimitExceededException VelocityLimitExceededException::FromTranslation(double limit, double requested)
{
    return VelocityLimitExceededException(
        StringUtils::Format("Translation exceeded velocity limit %.1f mm/s, requested %.1f mm/s", limit, requested),
        limit, requested, true, false);
}

// Sets the same flags as FromTranslation, so only the message tells an orientation overrun from a
// translation one. The limit here is in degrees per second, not mm/s.
VelocityLimitExceededException VelocityLimitExceededException::FromOrientation(double limit, double requested)
{
    return VelocityLimitExceededException(
        StringUtils::Format("Orientation exceeded velocity limit %.1f \u00b0/s, requested %.1f \u00b0/s", limit,
                            requested),
        limit, requested, true, false);
}

KinematicState VelocityLimitExceededException::GetErrorCode() const { return Velocity; }

VariableNotFoundException::VariableNotFoundException(const std::string& name)
    : KinematicException(VariableNotFound), m_Name(name)
{
    // The name goes into the text, so "speed" gives "Variable 'speed' not found"; m_Name keeps it
    // separately for handlers.
    m_Message = "Variable '" + name + "' not found";
}

KinematicState VariableNotFoundException::GetErrorCode() const { return VariableNotFound; }

} // namespace Kinematic
} // namespace Zorvan
