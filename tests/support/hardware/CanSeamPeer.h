#pragma once
// The far end of the SocketCAN binding's socket-pair seam: a thread that
// reads the 16-byte frame records the controller writes and hands each to a
// bus of its own (where an emulator answers, as on the test bus), and writes
// every frame injected into that bus back into the socket, where the
// binding's reader receives it. The controller's side runs unchanged: its
// real reader thread, its receive path and hooks.

#include "support/hardware/TestCanBus.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

struct can_frame;

namespace ZorvanTest {

class CanSeamPeer {
public:
    // The opener for CANInterfaceSocketCAN: creates the pair, keeps one end
    // and returns the other (call once per connect).
    int Open();

    CanSeamPeer();
    // Stops the thread and closes the socket.
    ~CanSeamPeer();
    CanSeamPeer(const CanSeamPeer&) = delete;
    CanSeamPeer& operator=(const CanSeamPeer&) = delete;

    // The far end's bus: emulators install their send hook here; Inject
    // sends a frame to the controller.
    TestCanBus& Bus() { return *m_Bus; }
    // Frames read from the controller so far.
    unsigned long FramesRead() const { return m_FramesRead.load(); }
    // Until the seam is quiet, as a bus is within a pause: every frame the
    // controller wrote was read and handed to the bus (whose nodes answer at
    // once), and every answer has been through the controller's receive
    // path, not just off the socket. For the last, an empty frame follows
    // the answers: the reader takes one frame at a time, so once it has
    // taken that one it is done with every answer before it (and drops the
    // empty frame). Only while the end Open returned is open, and not while
    // another thread keeps the bus busy (a tick's SYNCs); false after limit,
    // which only a failing test reaches.
    bool WaitDrained(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    void Run();
    void Send(const Zorvan::Hardware::CanMessage& frame);
    void SendRecord(const can_frame& record);

    std::shared_ptr<TestCanBus> m_Bus;
    std::mutex m_SendMutex;
    std::atomic<int> m_Socket{-1};
    std::atomic<int> m_ControllerEnd{-1};
    std::atomic<bool> m_Handling{false}; // a frame taken from the socket and not yet answered
    std::atomic<bool> m_Stop{false};
    std::atomic<unsigned long> m_FramesRead{0};
    std::atomic<unsigned long> m_FramesSent{0}; // answers to the controller, without the empty frames
    std::thread m_Thread;
};

} // namespace ZorvanTest
