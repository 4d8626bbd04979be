#pragma once
// What the commands ask of the interpreter that runs them: its run state, a
// pause, a stop, dropping the planned path (Pause, Stop) and its kind (Store,
// MatrixDefinition); they lie below the interpreter and never include it.
// The interpreter implements it and hands itself to every command it sets
// up (Command::SetInterpreter); a command without one does only its own part.
//
// Threads: [tick] all of them, called from EvaluateLogic on the control
// cycle that runs the interpreter.

#include <string>

namespace Zorvan::Programs {

class InterpreterControl {
public:
    // The interpreter's run states and the stop reason the commands use.
    static constexpr int RUN_STATE_PAUSED = 0;
    static constexpr int RUN_STATE_STOPPED = 1;
    static constexpr int RUN_STATE_RUNNING = 2;
    static constexpr int STOP_REASON_PROGRAM = 4;

    // 2 running, 1 stopped (no current command), 0 paused.
    virtual int GetRunState() const = 0;
    virtual void Pause(int stopReason) = 0;
    virtual void Stop(int stopReason, const std::string& text) = 0;
    // Marks the planned path as stale so that motion is planned afresh.
    virtual void SetPathUnavailable() = 0;
    // The interpreter runs the logic program (Store and MatrixDefinition
    // keep what they make then).
    virtual bool IsLogicInterpreter() const = 0;

protected:
    ~InterpreterControl() = default;
};

} // namespace Zorvan::Programs
