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
    // once), and every answer was read by the controller's reader. Only
    // while the end Open returned is open; false after limit.
    bool WaitDrained(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void Run();
    void Send(const Zorvan::Hardware::CanMessage& frame);

    std::shared_ptr<TestCanBus> m_Bus;
    std::mutex m_SendMutex;
    std::atomic<int> m_Socket{-1};
    std::atomic<int> m_ControllerEnd{-1};
    std::atomic<bool> m_Handling{false}; // a frame taken from the socket and not yet answered
    std::atomic<bool> m_Stop{false};
    std::atomic<unsigned long> m_FramesRead{0};
    std::thread m_Thread;
};

} // namespace ZorvanTest
