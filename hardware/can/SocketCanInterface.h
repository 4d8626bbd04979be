#pragma once
// The bus driver on Linux SocketCAN: a raw CAN socket bound to "can0"
// (standard 11-bit identifiers, frames up to 8 bytes; bit rate and filters
// are set up outside the system), one reader thread that feeds every
// received frame into CANInterface's receive path, and the writes of the
// protocols and the CAN bridge. Sent frames, read errors and write errors go
// to the message dump.
//
// The socket comes from an opener: in production a PF_CAN socket, in tests
// one end of an AF_UNIX SOCK_SEQPACKET socket pair carrying the same 16-byte
// kernel frame records, so the reader, stop and join, the write-error
// throttling and the dump run unchanged.
//
// Threads: [main loop] Connect and Disconnect (serialised by a lock of
// their own; both wait for a reader that is ending). [tick, any]
// RequestDisconnect: the tick's way to give up the bus, never waiting (the
// reader ends itself and closes the socket; the main loop's next Connect
// joins it). [tick, front end] WriteMessage: one non-blocking
// send per frame under a shared lock that only the reader's final close
// takes exclusively, so a write never reaches a descriptor number that has
// been closed and reused. [bus reader] the receive path and its hooks.

#include "hardware/can/CanInterface.h"
#include "hardware/can/ErrorSeriesThrottle.h"

#include <linux/can.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace Zorvan::Hardware {

class CANInterfaceSocketCAN : public CANInterface {
public:
    static constexpr unsigned TableSize = 2048;
    // Repeated identical connect failures are logged once per this time.
    static constexpr std::chrono::seconds ConnectFailureLogInterval{60};

    // Returns a descriptor that carries whole 16-byte CAN frames, or throws
    // std::runtime_error with the reason. The binding owns the descriptor
    // from then on and closes it.
    using SocketOpener = std::function<int()>;

    // The bus on "can0".
    CANInterfaceSocketCAN();
    explicit CANInterfaceSocketCAN(SocketOpener opener);
    ~CANInterfaceSocketCAN() override;

    using CANInterface::WriteMessage;

    // Stops the reader and waits for it (within 250 ms, or until a hook it
    // runs returns); the reader closes the socket. Nothing when not connected.
    void Disconnect() override;
    // Stops the reader without waiting: disconnected at once, the reader
    // closes the socket when it sees the stop (after a hook it runs returns).
    void RequestDisconnect() override;
    bool IsConnected() const override;
    // The system's text of the error number.
    std::string TranslateErrorCode(int code) const override;
    // [tick, front end] one frame, no retry. Silent while disconnected;
    // failures are throttled INFO lines and a dump entry.
    void WriteMessage(CanId id, unsigned length, const std::uint8_t* data) override;

    // Identifier through the DeviceID check (above INT_MAX throws, as for
    // extended frames), length from the data length code (above 8 throws).
    CanMessage ToCanMessage(const can_frame& frame, TimePoint time) const;

    // The production opener: a raw CAN socket bound to the named interface.
    static int OpenCanSocket(const std::string& interfaceName);
    // Binds a created socket to the named interface; on failure the socket
    // is closed and std::runtime_error thrown (an unknown interface is a
    // failure, not "all interfaces").
    static int BindCanSocket(int socket, const std::string& interfaceName);

    // The socket descriptor; -1 while disconnected.
    int GetSocket() const { return m_Socket.load(); }

    // For tests, before Connect: the reader's longest wait for a frame and
    // its pause after a failed read or while disconnected, in ms (-1: until
    // woken). Waits no test outlives show that a stop ends them.
    void SetWaits(int readWaitMs, int pauseMs)
    {
        m_ReadWaitMs = readWaitMs;
        m_PauseMs = pauseMs;
    }

protected:
    bool ConnectInternal() override;

private:
    using THardwareInterface<CanMessage>::AddMessageToDump;
    // Converts and dumps a frame; a frame that cannot be converted is
    // reported at WARN at most every 15 s, also with the dump off.
    void AddMessageToDump(const can_frame& frame, TimePoint time, bool incoming, int error);

    void ThreadReadLoop();
    void ReadFrame(int socket);
    // Waits until the wake-up descriptor is signalled or the time is over.
    void WaitForWakeUp(int timeoutMs) const;
    void DrainWakeUp() const;
    void CloseSocket();
    void LogConnectFailure(const std::string& line);
    bool InConnectFailureSeries() const;

    const SocketOpener m_Opener;

    std::atomic<bool> m_StopRequested{true};
    std::atomic<bool> m_Connected{false};
    std::atomic<int> m_Socket{-1};
    std::shared_mutex m_SocketMutex; // writes shared, the final close exclusive
    int m_WakeFd = -1; // eventfd: makes the reader see a stop at once
    int m_ReadWaitMs = 250; // longest wait for a frame; bounds the stop latency
    int m_PauseMs = 100;

    std::mutex m_WriteErrorMutex;
    ErrorSeriesThrottle m_WriteErrors; // guarded by m_WriteErrorMutex
    ErrorSeriesThrottle m_ReadErrors; // reader thread only

    std::thread m_ReadThread;
    std::mutex m_ConnectMutex; // serialises Connect and Disconnect

    // Time of the last WARN about a frame that could not be dumped.
    std::atomic<std::int64_t> m_LastDumpErrorLogTimeNs;

    // Connect-failure rate limit (under m_ConnectMutex).
    std::string m_LastConnectFailure;
    TimePoint m_LastConnectFailureLogTime{};
    int m_SuppressedConnectFailures = 0;
};

} // namespace Zorvan::Hardware
