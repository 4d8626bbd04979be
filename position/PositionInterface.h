#pragma once
// The position interface: a TCP server for one client that streams target
// positions ("MSGSTART Pos J .. E .. C .. MSGEND", answered "OK",
// "ERROR FORMAT" or "ERROR UNKNOWN", a target too fast to follow or out of
// reach "ERROR VELOCITY A1" or "ERROR REACH", a target while the stream is
// not the arm's motion source "ERROR INACTIVE"; "QUIT" ends the connection)
// and reads back the robot's commanded position, published once per control
// cycle (every 200 ms while no cycle runs). The robot master owns one
// instance, feeds it every cycle's state, tells it whether its stream is the
// motion source (SetInUse) and, while position-interface control is on and
// a client is connected, takes the cycle's joints from GetJoints.
//
// Listens on any IPv4 address, default port 3940 (the robot master sets the
// CRI port + 20), without authentication: a client moves the robot only
// while a CRI client or an app has switched position-interface control on.
//
// Threads. [tick] SetCurrentPosition and GetJoints run on the control cycle:
// bounded, no allocation in steady state. SetCurrentPosition waits for no
// lock; GetJoints takes the interpolator's locks, which other threads hold
// only for a copy or a pointer swap, never across I/O or an allocation.
// [front end] Start, Stop, SetPort, SetPublishCycleTime and SetKinematics
// run on start-up and front-end threads (they may block and log; not from
// the interface's own threads). [listener] the listener thread accepts,
// reads, frames and parses (Consume, Parse, ParsePosition are public for
// tests and benchmarks, which call them on their own thread while the
// server is stopped). [publisher] the publisher thread sends the position.
// [setup] SetClock before Start.
//
// The client descriptor: the listener accepts and closes it; replies
// (listener) and publications (publisher) share one send lock, under which
// the descriptor is read and closed, so neither thread ever writes to a
// closed or reused number. A send that cannot finish its frame shuts the
// connection down, and the listener then closes it.

#include "position/FrameBuffer.h"
#include "position/Interpolator.h"

#include "core/RobotState.h"
#include "core/SnapshotPublisher.h"
#include "core/Vector3.h"
#include "kinematics/RobotKinematic.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Zorvan::Network::PositionInterface {

class PositionInterface {
public:
    using JointArray = Kinematic::JointArray;
    using ClockFunction = Interpolator::ClockFunction;

    static constexpr unsigned DefaultPort = 3940;
    static constexpr unsigned DefaultPublishCycleTimeMs = 20;
    // Bytes read from the client at a time.
    static constexpr std::size_t ReadChunk = 256;
    // Poll period of the listener and wait of the publisher: how soon each
    // sees the stop flag.
    static constexpr int ListenerPollMs = 250;
    static constexpr int PublisherWaitMs = 200;

    // Stopped, port 3940, position all zero. Without a kinematic GetJoints
    // returns the commanded joints until SetKinematics hands one over.
    explicit PositionInterface(std::unique_ptr<Kinematic::RobotKinematic> kinematic = nullptr);
    // Stop, then the interpolator and its kinematic go.
    ~PositionInterface();
    PositionInterface(const PositionInterface&) = delete;
    PositionInterface& operator=(const PositionInterface&) = delete;

    // [front end] Stop, then the listener and the publisher thread start;
    // returns once the listener has opened its socket or failed to: true
    // when the server listens (a failed start ends both threads by itself).
    bool Start();
    // [front end] Sets the stop flag and joins both threads (each sees it
    // within its poll or wait period); the listener closes both sockets.
    void Stop();
    // [front end] 1..65535: stored, and a running listener restarts on the
    // new port; anything else is logged and changes nothing.
    void SetPort(unsigned port);
    unsigned GetPort() const { return m_Port.load(); }
    // [front end] Kept and logged only: the publisher follows the cycle.
    void SetPublishCycleTime(unsigned milliseconds);
    unsigned GetPublishCycleTime() const { return m_PublishCycleTimeMs.load(); }
    // [front end] Hands a new kinematic clone to the interpolator between
    // two cycles; the one it replaces is destroyed here, after the swap.
    void SetKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic);
    // [setup] Time source of the arrival stamps and the playback.
    void SetClock(ClockFunction clock);

    // [any] True while the listener socket is open.
    bool IsRunning() const { return m_ListenerSocket.load() >= 0; }
    // [any] True while a client is connected.
    bool IsAvailable() const { return m_ClientSocket.load() >= 0 && !m_ClientDropped.load(); }
    // [any] Targets waiting in the interpolator.
    std::size_t GetQueuedTargets() const { return m_Interpolator.GetQueueSize(); }
    float GetAverageIntervalMs() const { return m_Interpolator.GetAverageIntervalMs(); }

    // [tick] Takes the cycle's commanded joints, TCP position and A, B, C
    // for the publisher and wakes it; tells the interpolator a cycle passed.
    // Waits for nothing: a publisher still sending or copying an older
    // position never holds the cycle, and every cycle's position is the
    // newest it finds when it looks next.
    void SetCurrentPosition(const DataTypes::RobotState& state);
    // [tick] The cycle's joints from the interpolator; its kinematic
    // exceptions pass on to the caller.
    JointArray GetJoints(const DataTypes::RobotState& state);
    // [tick] The kinematic state of a frame refused on arrival since the
    // last call (Interpolator::Offer), else 0.
    int TakeRefusal() { return m_Interpolator.TakeRefusal(); }

    // [any, tick] Whether the stream is the arm's motion source, as its
    // owner says at every switch and every cycle: not while control is off
    // (not switched on, switched off, taken over by a program, a move-to or
    // the shutdown). A target that comes then is answered "ERROR INACTIVE"
    // and not queued: nothing would ever follow it. (While motion is only
    // held, the drives off or no motion allowed, a queued target is
    // followed once motion is let through again.) The first target after
    // that begins the stream anew (Interpolator::BeginStream), judged from
    // where the arm stands then, not from a target before. Without a word
    // the stream is in use (an interface without an owner, in tests and
    // tools).
    void SetInUse(bool inUse);

    // [listener] Frames received bytes and parses every complete frame.
    void Consume(std::string_view chunk);
    // [listener] "Pos..." a target, "QUIT" closes the connection, anything
    // else is answered "ERROR UNKNOWN".
    void Parse(std::string_view body);
    // [listener] Queues a target and answers "OK"; "ERROR FORMAT" for a
    // body it cannot read; "ERROR INACTIVE" while the stream is not in use
    // (SetInUse); "ERROR VELOCITY <joint>" or "ERROR REACH" for a target
    // the arrival judgement refuses (Interpolator::Offer). Only a target
    // answered "OK" is queued.
    void ParsePosition(std::string_view body);

private:
    friend struct PositionInterfaceTestAccess;
    struct Position {
        JointArray joints{};
        DataTypes::Vector3 tcp{};
        std::array<float, 3> abc{};
    };

    bool StartLocked();
    void StopLocked();
    bool OpenListenerSocket();
    void CloseListenerSocket();
    // [listener] only.
    void CloseClientSocket();
    // Accepts a waiting connection: it becomes the client unless another is
    // still connected (one that has left is served to its end and closed
    // first), else it is closed at once.
    void AcceptClient(char (&buffer)[ReadChunk]);
    // Serves and closes the client when it has left; nothing when it has not.
    void ServeLeftClient(char (&buffer)[ReadChunk]);
    void ServeClient(short events, char (&buffer)[ReadChunk]);
    // One read of the client's bytes into Consume (errors and the client's
    // end close it); false when the receive time-out ran out first.
    bool ReadClient(char (&buffer)[ReadChunk]);
    // Sends one whole frame to the client; false when none is connected or
    // the frame could not go out.
    bool Send(std::string_view body);
    void PublishCurrentPosition(const Position& position);
    // One pass of the listener that polls: the client's events, then a
    // connection waiting on the listening socket.
    void PollPass(char (&buffer)[ReadChunk]);
    // Tells opened whether the listener socket opened, before serving.
    void Listener(std::promise<bool>& opened);
    void Publisher();

    std::atomic<unsigned> m_PublishCycleTimeMs{DefaultPublishCycleTimeMs};
    std::atomic<unsigned> m_Port{DefaultPort};

    // The cycle's position for the publisher: the cycle never waits for it
    // and no cycle's position is skipped (the publisher is its only reader,
    // so a free slot is always left); its count tells the publisher a cycle
    // from its time-out.
    SnapshotPublisher<Position> m_Published;

    // Serialises Start, Stop and SetPort.
    std::mutex m_ControlMutex;
    std::atomic<bool> m_Stop{true};
    std::thread m_ListenerThread;
    std::thread m_PublisherThread;

    std::atomic<int> m_ListenerSocket{-1};
    // Written by the listener only, under m_SendMutex.
    std::atomic<int> m_ClientSocket{-1};
    // Set when the connection was shut down (a failed send, QUIT, an error)
    // and is waiting for the listener to close it; no frame goes out then.
    std::atomic<bool> m_ClientDropped{false};
    // One frame at a time on the connection; the descriptor is closed only
    // while it is held.
    std::mutex m_SendMutex;
    std::string m_Frame;

    // The owner's word (SetInUse), and how often the stream went out of
    // use: the listener begins a new stream at the first target after
    // (m_OutOfUseSeen).
    std::atomic<bool> m_InUse{true};
    std::atomic<std::uint32_t> m_OutOfUse{0};

    // [listener]
    FrameBuffer m_Buffer;
    std::uint32_t m_OutOfUseSeen = 0;

    Interpolator m_Interpolator;
};

} // namespace Zorvan::Network::PositionInterface
