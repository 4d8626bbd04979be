#pragma once
// An operator request for the main loop. The local operator inputs (console,
// status display) and the active CRI connection each keep one pending
// request; the main loop takes each source's request once per pass and
// carries them out in turn on the main thread. Code 0 means no request;
// codes without a name here do nothing.

namespace Zorvan {

struct OperatorCommand {
    enum Code : int {
        None = 0,
        StartProgram = 2,
        PauseProgram = 3,
        StopProgram = 4,
        DeleteProgram = 5,
        ReplayModeSingle = 7,
        ReplayModeRepeat = 8,
        ReplayModeStep = 9,
        Reset = 10,
        EnableMotors = 11,
        DisableMotors = 12,
        SetJointsToZero = 13,
        ToggleMotionMode = 14,
        ReferenceJoint = 15,
        ReferenceAllJoints = 16,
        AlignMotors = 17,
        MotionTypeJoint = 21,
        MotionTypeCartBase = 22,
        MotionTypeCartTool = 23,
        MotionTypePlatform = 24,
        DOutOn = 31,
        DOutOff = 32,
        SetOverride = 33,
        StartMission = 41,
        PauseMission = 42,
        StopMission = 43,
        AddLinearCommand = 50,
        JogResetOnly51 = 51,
        AddJointCommand = 52,
        JogResetOnly53 = 53,
        AddWaitCommand = 54,
        AddGripperCommand = 55,
        AddDIOCommand = 56,
        JogResetOnly57 = 57,
        StartProgramSingle = 61,
        StartProgramRepeat = 62,
        Ignored70 = 70,
        Ignored71 = 71,
        ShowNextProgram = 80,
        ShowPreviousProgram = 81,
        LoadShownProgram = 82,
        JogResetOnly83 = 83,
        SendShownProgramName = 84,
        Shutdown = 99,
        CANDump = 100,
        StartPositionLogging = 101,
        StopPositionLogging = 102,
    };

    int code = None;
    int parameter = 0;
    float value = 0.0f;
};

} // namespace Zorvan
