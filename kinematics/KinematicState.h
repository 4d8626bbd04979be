#pragma once
// Result codes of every kinematic computation and the exceptions that carry
// them. The codes are published in the robot state and shown by the front
// ends; the kinematics throw the exceptions by value and callers catch them
// as KinematicException& (or std::exception&).

#include <exception>
#include <string>

namespace Zorvan {
namespace Kinematic {

enum KinematicState : int {
    KinOK = 0,
    General = -1,
    LinkageLimited = 12,
    JointLimitMin = 13,
    JointLimitMax = 14,
    JointDiffMin = 17,
    JointDiffMax = 18,
    JointRollover = 19,
    KinCenter = 21,
    KinReach = 22,
    KinWrist = 23,
    KinWorkSpace = 24,
    Singularity = 25,
    Trilateration = 28,
    VBoxXPos = 30,
    VBoxXNeg = 31,
    VBoxYPos = 32,
    VBoxYNeg = 33,
    VBoxZPos = 34,
    VBoxZNeg = 35,
    JointNAN = 50,
    Velocity = 51,
    VariableNotFound = 61,
    BrakeActive = 98,
    MotionNotAllowed = 99,
};

// User text of a code; "Error <n>" for a value outside the table.
std::string TranslateKinError(KinematicState state);
std::string TranslateKinError(int state);
// Short log code; "ERROR-<n>" for a value outside the table.
std::string TranslateKinErrorLog(KinematicState state);
std::string TranslateKinErrorLog(int state);

class KinematicException : public std::exception {
public:
    // The message is the user text of the state; the code itself comes from
    // the class (GetErrorCode).
    explicit KinematicException(KinematicState state);
    ~KinematicException() override = default;
    const char* what() const noexcept override;
    virtual KinematicState GetErrorCode() const;

protected:
    std::string m_Message;
};

class CenterSingularityException : public KinematicException {
public:
    CenterSingularityException();
    KinematicState GetErrorCode() const override;
};

class WristSingularityException : public KinematicException {
public:
    WristSingularityException();
    KinematicState GetErrorCode() const override;
};

class OutOfWorkingSpace : public KinematicException {
public:
    OutOfWorkingSpace();
    KinematicState GetErrorCode() const override;
};

class GenericSingularity : public KinematicException {
public:
    GenericSingularity();
    KinematicState GetErrorCode() const override;
};

class TrilaterationException : public KinematicException {
public:
    TrilaterationException();
    KinematicState GetErrorCode() const override;
};

// A Cartesian motion on a kinematic that has no inverse (joint-space-only
// robots): "Motion not allowed", code 99.
class MotionNotAllowedException : public KinematicException {
public:
    MotionNotAllowedException();
    KinematicState GetErrorCode() const override;
};

// Common base of the six virtual-box violations.
class VirtualBoxException : public KinematicException {
protected:
    using KinematicException::KinematicException;
};

class VirtualBoxExceptionXPos : public VirtualBoxException {
public:
    VirtualBoxExceptionXPos();
    KinematicState GetErrorCode() const override;
};

class VirtualBoxExceptionXNeg : public VirtualBoxException {
public:
    VirtualBoxExceptionXNeg();
    KinematicState GetErrorCode() const override;
};

class VirtualBoxExceptionYPos : public VirtualBoxException {
public:
    VirtualBoxExceptionYPos();
    KinematicState GetErrorCode() const override;
};

class VirtualBoxExceptionYNeg : public VirtualBoxException {
public:
    VirtualBoxExceptionYNeg();
    KinematicState GetErrorCode() const override;
};

class VirtualBoxExceptionZPos : public VirtualBoxException {
public:
    VirtualBoxExceptionZPos();
    KinematicState GetErrorCode() const override;
};

class VirtualBoxExceptionZNeg : public VirtualBoxException {
public:
    VirtualBoxExceptionZNeg();
    KinematicState GetErrorCode() const override;
};

// An error located at one joint: joint number (0-based within its axis
// group) and axis letter ('A' robot, 'E' external; -1 and 'a' for none).
class JointLocatedException : public KinematicException {
public:
    int GetJoint() const { return m_Joint; }
    char GetAxis() const { return m_Axis; }

protected:
    // Message: the state's text, plus " in <axis><joint + 1>" when joint >= 0.
    JointLocatedException(KinematicState state, char axis, int joint);

    int m_Joint;
    char m_Axis;
};

class LinkageLimitedException : public JointLocatedException {
public:
    LinkageLimitedException(char axis, int joint);
    KinematicState GetErrorCode() const override;
};

class OutOfReachException : public JointLocatedException {
public:
    // Without joint data: "Out of reach", joint -1, axis 'a'.
    OutOfReachException();
    OutOfReachException(char axis, int joint);
    KinematicState GetErrorCode() const override;
};

class JointNANException : public JointLocatedException {
public:
    JointNANException(char axis, int joint);
    KinematicState GetErrorCode() const override;
};

// A joint limit violation with the requested value and the violated limit.
class JointLimitException : public KinematicException {
public:
    int GetJoint() const { return m_Joint; }
    char GetAxis() const { return m_Axis; }
    float GetValue() const { return m_Value; }
    float GetLimit() const { return m_Limit; }

protected:
    JointLimitException(KinematicState state, char axis, int joint, float value, float limit);

    int m_Joint;
    char m_Axis;
    float m_Value;
    float m_Limit;
};

class JointMinException : public JointLimitException {
public:
    // "Joint limit min reached in A2 (-45.3 < -45.0)"
    JointMinException(char axis, int joint, float value, float limit);
    KinematicState GetErrorCode() const override;
};

class JointMaxException : public JointLimitException {
public:
    // "Joint limit max reached in A1 (151.3 > 150.0)"
    JointMaxException(char axis, int joint, float value, float limit);
    KinematicState GetErrorCode() const override;
};

class JointRolloverException : public JointLimitException {
public:
    // The message is always "Joint rollover"; the joint checks pass no joint data.
    JointRolloverException(char axis = 'a', int joint = -1, float value = 0.0f, float limit = 0.0f);
    KinematicState GetErrorCode() const override;
};

class VelocityLimitExceededException : public KinematicException {
public:
    VelocityLimitExceededException(const std::string& message, double limit, double requested, bool cartesian,
                                   bool extraFlag);

    // "Axis A3 exceeded velocity limit 10.0, requested 12.0"
    static VelocityLimitExceededException FromJoint(const std::string& axisName, double limit, double requested);
    // "Translation exceeded velocity limit ... mm/s, requested ... mm/s"
    static VelocityLimitExceededException FromTranslation(double limit, double requested);
    // "Orientation exceeded velocity limit ... °/s, requested ... °/s"
    static VelocityLimitExceededException FromOrientation(double limit, double requested);

    KinematicState GetErrorCode() const override;
    double GetLimit() const { return m_Limit; }
    double GetRequested() const { return m_Requested; }
    // True for the Cartesian builders (translation, orientation).
    bool IsCartesian() const { return m_Cartesian; }
    // Second flag: no builder sets it.
    bool GetExtraFlag() const { return m_ExtraFlag; }

private:
    double m_Limit;
    double m_Requested;
    bool m_Cartesian;
    bool m_ExtraFlag;
};

class VariableNotFoundException : public KinematicException {
public:
    // "Variable '<name>' not found"
    explicit VariableNotFoundException(const std::string& name);
    KinematicState GetErrorCode() const override;
    const std::string& GetName() const { return m_Name; }

private:
    std::string m_Name;
};

} // namespace Kinematic
} // namespace Zorvan
