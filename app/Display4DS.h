#pragma once
// The serial status panel: shows joint positions, error codes and
// temperatures, supply values, program name and state, I/O masks, file names
// and messages, and sends back jog values and key presses. One object per
// process (the main unit's `disp`); `main` connects it once, the main loop
// hands it the newest robot state and takes its jog values and its pending
// operator command every pass.
//
// Threads: [main loop] SetValues, SetStatus, GetCommand, GetJogValues,
// ResetJogValues; [front end] ShowFileName; [setup] Connect (once, from start-up; it starts the
// threads), StartUpdater, StopUpdater; the object's own reader and writer
// threads run a pass every 25 ms (ReadCommands, WriteUpdate). One mutex
// guards the shared members; the reader holds it only while decoding a frame
// it has already read, the writer only while building a frame, never across
// read or write, so a stalled panel never blocks the main loop. Frames are
// built in fixed buffers (no allocation); texts are copied bounded by their
// field.
//
// There is no reconnection: a panel that disappears after Connect leaves
// both threads running, the reader dropping failed reads and the writer
// reporting failed writes (once, then a count every 60 s).
//
// Jog values have an age: the panel sends frames continuously, so one that
// has sent no frame for JogFrameMaxAge, or whose line failed a read, jogs
// nothing any more (the jog ends with the robot's controlled stop, as when
// the operator lets go); a new frame jogs again.

#include "app/Display4DSFrames.h"
#include "core/Clock.h"
#include "core/FilterAverage.h"
#include "core/RobotState.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zorvan {

class Display4DS {
public:
    using Clock = SteadyClock;
    using ClockFunction = Zorvan::ClockFunction;
    using SleepFunction = std::function<void(std::chrono::milliseconds)>;

    static constexpr std::chrono::milliseconds PassInterval{25};
    static constexpr int HandshakeAttempts = 50;
    static constexpr std::chrono::seconds WriteFailureReportInterval{60};
    // Ten reader passes: a few of the panel's frames lost on the line (a
    // split frame is dropped) do not stop a jog, a silent panel stops it
    // within a quarter of a second.
    static constexpr std::chrono::milliseconds JogFrameMaxAge{250};

    // Dead band of the panel's jog bytes, default 30: the robot file's
    // `JogBias`, which the start-up hands over from every robot-file read
    // (app/StartUpRobotBinding.cpp), also while the reader runs.
    static std::atomic<int> jogBias;

    // Not connected, port -1, program name "na", nothing pending, no threads.
    Display4DS();
    virtual ~Display4DS();
    Display4DS(const Display4DS&) = delete;
    Display4DS& operator=(const Display4DS&) = delete;

    // [setup] Opens the named port, else the first candidate that answers;
    // with a port, starts the reader and writer. True when connected.
    bool Connect(const std::string& port);
    // [setup] Opens, configures (raw, 8N1, 115200 Bd) and checks a port: a
    // panel must send the start of an input frame (0xFF 0x00) within 50
    // one-byte reads. The descriptor, or -1 (closed again) with its log line.
    int OpenPort(const std::string& name);
    // [setup] The first of m_PortCandidates that OpenPort accepts, or -1.
    int DetectPort();

    // [main loop] Copies what the position frame shows from the state.
    void SetValues(const DataTypes::RobotState& state);
    // [main loop] Kept; no frame carries it.
    void SetStatus(const std::string& text);
    // [front end, main loop] A file name for its own frame, sent once (after
    // a message that is being shown); the program browser's show-name hook.
    void ShowFileName(const std::string& name);
    // [main loop] Takes the pending command: code (then 0), parameter and
    // value (which stay for the next call).
    void GetCommand(int& code, int& parameter, float& value);
    // [main loop] The values of the last accepted frame, all zero once it is
    // older than JogFrameMaxAge or a read failed after it (logged once).
    std::array<float, 9> GetJogValues();
    void ResetJogValues();

    // [setup] Stops threads that exist, then starts the writer and the reader.
    void StartUpdater();
    // [setup] Stops and joins both threads; the port stays open.
    void StopUpdater();
    // One reader pass: reads up to 17 bytes and decodes a complete input
    // frame; does nothing while not connected.
    void ReadCommands();
    // One writer pass without its sleep: a break, then exactly one frame
    // (message, else file name, else position); nothing while not connected.
    void WriteUpdate();

    bool IsConnected() const { return m_Connected.load(std::memory_order_acquire); }
    int GetReadCalls() const { return m_ReadCalls.load(); }
    int GetBytesWritten() const { return m_BytesWritten.load(); }
    int GetBreaksSent() const { return m_BreaksSent.load(); }
    std::string GetStatus() const;

    // Set-up, before Connect: the time source of the write-failure report
    // and the waits of OpenPort (tests keep both short).
    void SetClock(ClockFunction clock);
    void SetPortSleep(SleepFunction sleep);

    // Ports tried by DetectPort, in this order. Set-up only.
    std::vector<std::string> m_PortCandidates{"/dev/serial0", "/dev/ttyO0", "/dev/ttyO1", "/dev/ttyO2", "/dev/ttyO3"};

private:
    enum class FrameKind { Position, FileName, Message };

    void WriterLoop();
    void ReaderLoop();
    void JoinThreads();
    // Builds the frame this pass sends into the writer's buffers; m_Mutex held.
    FrameKind BuildFrame();
    void ReportWrite(long written, int error);
    // [reader] The line reports a hang-up or an error.
    bool HungUp() const;
    static constexpr int HangUp = -1; // m_ReadError of a hung-up line
    Clock::time_point Now() const;
    void PortSleep(std::chrono::milliseconds duration) const;

    mutable std::mutex m_Mutex;

    // Guarded by m_Mutex.
    Display4DSFrames::PanelValues m_Values;
    int m_Supply = 0;
    int m_Current = 0;
    DataTypes::FilterAverage m_SupplyFilter{5};
    DataTypes::FilterAverage m_CurrentFilter{1};
    int m_ValueByte = 0;
    std::array<bool, Display4DSFrames::OutputCount> m_Inputs{};
    std::array<bool, Display4DSFrames::OutputCount> m_Outputs{};
    bool m_MessagePending = false;
    std::string m_Message;
    bool m_FileNamePending = false;
    std::string m_FileName;
    std::uint64_t m_FileNameSerial = 0; // counts ShowFileName calls
    std::string m_StatusText;
    Display4DSFrames::JogValues m_JogValues{};
    Clock::time_point m_JogFrameTime{}; // of the last accepted frame
    bool m_JogFresh = false; // an accepted frame since the last loss
    int m_ReadError = 0; // errno of a failed read not yet reported
    OperatorCommand m_Command;

    // Written by Connect before the threads start, then only read.
    int m_Port = -1;
    std::atomic<bool> m_Connected{false};

    std::atomic<bool> m_Running{false};
    std::thread m_Writer;
    std::thread m_Reader;
    std::atomic<int> m_ReadCalls{0};
    std::atomic<int> m_BytesWritten{0};
    std::atomic<int> m_BreaksSent{0};

    // The writer's own: texts fetched from the state object and the frames.
    std::string m_FetchedMessage;
    Display4DSFrames::PositionFrame m_PositionFrame{};
    Display4DSFrames::FileNameFrame m_FileNameFrame{};
    Display4DSFrames::MessageFrame m_MessageFrame{};
    bool m_WriteFailing = false;
    int m_FailedWritesUnreported = 0;
    Clock::time_point m_FailureReportTime{};

    ClockFunction m_Clock;
    SleepFunction m_PortSleep;
};

} // namespace Zorvan
