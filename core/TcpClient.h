#pragma once
// A small blocking IPv4 TCP client for drivers that talk to outside processes
// (network sensors, camera servers). Every failure becomes a log line with
// the prefix "TCP client: " and a result value; nothing is thrown. No locks:
// each client belongs to the one thread that uses it.

#include <chrono>
#include <cstddef>
#include <string>

namespace Zorvan {

class ITcpClient {
public:
    // Longest line ReadLine collects before it hands the text over without a
    // line feed; the rest follows with the next call.
    static constexpr std::size_t MAX_LINE_LENGTH = 65536;

    virtual ~ITcpClient() = default;

    // [front end]
    virtual bool IsConnected() const = 0;
    virtual bool Connect(const std::string& host, int port) = 0;
    // [front end] The flag has no effect.
    virtual void Disconnect(bool force) = 0;
    // [front end] Sends every byte of data; false (and disconnected) on a failure.
    virtual bool Send(const std::string& data) = 0;

    // [front end] One receive of up to count bytes; empty when none or on a failure.
    virtual std::string Receive(int count);
    // [front end] The bytes up to and including the first line feed (a carriage return
    // before it stays), or what arrived before the connection ended or
    // failed, or MAX_LINE_LENGTH bytes without a line feed. Blocks until one
    // of these happens.
    virtual std::string ReadLine();
    // [front end] One receive into buffer: bytes received, 0 when not connected or the
    // peer closed, negative on a failure.
    virtual int ReadBytes(char* buffer, int size);

    // [front end] True when the socket is readable (data or the peer's close) within the
    // time-out.
    virtual bool DataAvailable(const std::chrono::nanoseconds& timeout) = 0;

    // [front end] One receive call; flags are the socket receive flags (0, or MSG_PEEK
    // to look without taking). An implementation must honour MSG_PEEK:
    // ReadLine peeks ahead to find the line end. The peer's close gives 0 and
    // disconnects, a failure a negative result and disconnects.
    virtual int receive(void* buffer, unsigned size, int flags) = 0;
};

class TcpClient : public ITcpClient {
public:
    TcpClient() = default;
    ~TcpClient() override;
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;

    // Connected means only that a socket is open; the link is not probed.
    bool IsConnected() const override;
    // host: dotted IPv4 address or host name; the low 16 bits of port are
    // used. Blocks as long as the system's connect does. A failed attempt
    // leaves no socket open.
    bool Connect(const std::string& host, int port) override;
    void Disconnect(bool force) override;
    bool Send(const std::string& data) override;
    bool DataAvailable(const std::chrono::nanoseconds& timeout) override;
    int receive(void* buffer, unsigned size, int flags) override;
    // [front end] Up to size bytes that have already arrived, without
    // waiting: their count, or 0 when none are there, when not connected,
    // and also when the peer closed or the receive failed; these two are
    // left for DataAvailable and ReadBytes to report, and nothing is logged.
    // A stream reader takes what is there without a wait first.
    int ReadPending(char* buffer, int size);

private:
    int m_Socket = -1;
};

} // namespace Zorvan
