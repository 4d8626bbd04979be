#pragma once
// Configuration record of one external axis (E1 to E3), read from the
// project file and handed to the hardware protocol and the kinematic. It
// lives in core because both the kinematics and the hardware layer use it.

#include <string>

namespace Zorvan::Hardware {

class ExternalAxis {
public:
    enum ExternalAxisKinematic { Dependent = 0, Independent = 1 };
    enum JointMode { Velocity = 2, Position = 4, Torque = 10 };
    enum ControllerType { Stepper = 0, BLDC = 1, Other = 2 };

    int m_Number = 0;
    std::string m_Type;
    ExternalAxisKinematic m_Kinematic = Dependent;
    JointMode m_MotionMode = Position;
    int m_CanId = 0;
    double m_GearScale = 0;
    double m_Min = -1000;
    double m_Max = 1000;
    double m_VelMax = 0;
    double m_Acc = 0;
    double m_AccInc = 0;
    float m_TempScale = 0.3125f;
    float m_TempZero = -25.6f;
    float m_CurrentScale = 1.0f;
    float m_CurrentZero = 0;
    ControllerType m_ControllerType = Stepper;
    bool m_HasName = false;
    std::string m_Name;
    int m_DirectionAngleToY = 0;
    double m_Lz0 = 0;
    double m_Dir = 1.0;
    double m_Offset = 0;

    static ExternalAxisKinematic KinematicFromString(const std::string& text);
    static std::string KinematicToString(ExternalAxisKinematic kinematic);
    static JointMode MotionModeFromString(const std::string& text);
    static std::string MotionModeToString(int mode);
    static ControllerType ControllerTypeFromString(const std::string& text);
    static std::string ControllerTypeToString(int type);

    // Sets the controller type from the temperature scale (0.01 BLDC,
    // 0.3125 Stepper, anything else Other).
    void DetectControllerType();

    bool operator==(const ExternalAxis& other) const = default;

    // "ID=1, CAN-ID=64, Mode=Position, Type=Dependent, Min=-1000, Max=1000"
    std::string ToString() const;
};

} // namespace Zorvan::Hardware
