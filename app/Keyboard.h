#pragma once
// The console keyboard: an operator types short words and single keys on
// standard input to start, pause and stop the program and the mission,
// reset, enable, reference, zero the joints, toggle the motion mode, change
// the override, jog the first seven joints in steps of 10 %, ask for a CAN
// dump, start and stop position logging, play a test sound, switch the key
// layout, print the help and shut the controller down ("exit").
//
// A reader thread takes one line at a time (newline removed), echoes a
// non-empty one as You entered: "<line>", compares it exactly and with
// case against the words, and pauses 100 ms after every line. Once the
// input has ended every read yields an empty line, so the reader polls every
// 100 ms and otherwise sleeps. An input that has ended or failed is stale:
// the jog values it left go to 0 (logged once), and only a line that comes
// later jogs again.
//
// What it produces goes to the console's operator slot (app/OperatorSlot.h),
// which the main loop reads: a pending command (a newer one overwrites one
// not yet taken) and nine jog values. The slot's fields are atomics; the
// keyboard's own parameter, value, override and layout belong to the
// reader. "exit" runs the ordered software shutdown (app/Shutdown.h), which
// is serialised with every other shutdown request and ends the process.
//
// Echo and help go to the output stream (standard output), not the logger.
//
// Threads: [front end] the reader (KeyboardLoop, HandleLine); [setup]
// construction, the setters and Start; [main loop] ResetJogValues;
// [any] Stop and the getters. PrintHelp writes to the output stream from
// the caller's thread (standard output tolerates that).

#include "app/OperatorSlot.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <thread>

namespace Zorvan {

class KeyboardInput {
public:
    enum Layout : int { German = 0, US = 1 };
    using SleepFunction = std::function<void(std::chrono::milliseconds)>;

    static constexpr std::chrono::milliseconds LinePause{100};
    static constexpr int InitialOverride = 40;
    static constexpr int OverrideStep = 10;
    static constexpr float JogStep = 10.0f;

    // Reads in, writes the echo and the help to out, hands commands and jog
    // values to slot. Starts no thread.
    KeyboardInput(OperatorSlot& slot, std::istream& in, std::ostream& out);
    // Stops and joins the reader thread (which must not be blocked reading).
    virtual ~KeyboardInput();
    KeyboardInput(const KeyboardInput&) = delete;
    KeyboardInput& operator=(const KeyboardInput&) = delete;

    // The process's keyboard on standard input and output with the slot
    // Keys(); created, not started, on first use and never destroyed (its
    // thread may block reading standard input to the end).
    static KeyboardInput& Instance();

    // [setup] The pause after each line (tests; default sleeps, resumed
    // after signals).
    void SetSleepFunction(SleepFunction sleep) { m_Sleep = std::move(sleep); }
    // [setup] Starts the reader thread; a second call does nothing.
    void Start();
    // [any] Ends the reader loop before its next line.
    void Stop() { m_Stop.store(true); }

    // [front end] The reader thread's body: until Stop.
    void KeyboardLoop();
    // [front end] One line as the reader takes it, without the pause.
    void HandleLine(const std::string& line);

    // The help text (begins with two empty lines), to the output stream.
    void PrintHelp();

    // [main loop] All nine jog values to 0.
    void ResetJogValues() { m_Slot.ResetJogValues(); }

    int GetOverride() const { return m_Override.load(); }
    Layout GetLayout() const { return m_Layout.load(); }

private:
    void SetCommand(int code);
    // The read found the input ended or failed: its jog values := 0.
    void InputEnded();
    // The jog key's effect; false when the line is no jog key.
    bool Jog(const std::string& line);
    void Sleep(std::chrono::milliseconds duration);

    OperatorSlot& m_Slot;
    std::istream& m_In;
    std::ostream& m_Out;
    SleepFunction m_Sleep;
    // The parameter and value sent with the next command: only "8" and "0"
    // set the parameter, only "o" and "l" the value.
    int m_Parameter = 0;
    int m_Value = 0;
    std::atomic<int> m_Override{InitialOverride};
    std::atomic<Layout> m_Layout{German};
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

} // namespace Zorvan
