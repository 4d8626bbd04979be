#include "support/hardware/CanSeamPeer.h"

#include <linux/can.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace ZorvanTest {

CanSeamPeer::CanSeamPeer() : m_Bus(std::make_shared<TestCanBus>())
{
    m_Bus->SetRecordSent(false);
    m_Bus->Connect();
    // What the far end's nodes send goes to the controller.
    m_Bus->SetReceiveCallback([this](const Zorvan::Hardware::CanMessage& frame) {
        Send(frame);
        return true;
    });
    m_Thread = std::thread([this] { Run(); });
}

CanSeamPeer::~CanSeamPeer()
{
    m_Stop = true;
    m_Thread.join();
    m_Bus->ClearReceiveCallback();
    const int socket = m_Socket.exchange(-1);
    if (socket >= 0)
        close(socket);
}

int CanSeamPeer::Open()
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error("socketpair failed");
    std::lock_guard lock(m_SendMutex);
    const int old = m_Socket.exchange(ends[1]);
    if (old >= 0)
        close(old);
    m_ControllerEnd.store(ends[0]);
    return ends[0];
}

namespace {

// Bytes written into the socket that its other end has not read yet.
int Unread(int socket)
{
    int bytes = 0;
    return socket >= 0 && ioctl(socket, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

} // namespace

bool CanSeamPeer::WaitDrained(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // Answers sent before the last empty frame.
    unsigned long marked = 0;
    bool markerSent = false;
    for (;;) {
        // In this order: a frame read off the socket is being handled
        // before the queue shows empty, and its answers are written before
        // the handling ends.
        if (Unread(m_ControllerEnd.load()) == 0 && !m_Handling.load() && Unread(m_Socket.load()) == 0) {
            // Quiet, and the empty frame taken: done unless answers came
            // after it (a heartbeat, the answer to a frame that the
            // controller's hook wrote).
            const unsigned long sent = m_FramesSent.load();
            if (markerSent && sent == marked)
                return true;
            marked = sent;
            markerSent = true;
            can_frame empty{};
            empty.can_id = 0x7FF; // no CANopen object's identifier
            SendRecord(empty);
            continue;
        }
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void CanSeamPeer::Send(const Zorvan::Hardware::CanMessage& frame)
{
    can_frame record{};
    record.can_id = static_cast<canid_t>(frame.GetId().GetValue());
    record.len = static_cast<std::uint8_t>(frame.GetLength());
    std::copy_n(frame.GetData(), 8, record.data);
    ++m_FramesSent;
    SendRecord(record);
}

void CanSeamPeer::SendRecord(const can_frame& record)
{
    std::lock_guard lock(m_SendMutex);
    const int socket = m_Socket.load();
    if (socket >= 0)
        (void)send(socket, &record, sizeof record, MSG_NOSIGNAL);
}

void CanSeamPeer::Run()
{
    while (!m_Stop.load()) {
        const int socket = m_Socket.load();
        if (socket < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        pollfd wait{socket, POLLIN, 0};
        if (poll(&wait, 1, 10) <= 0)
            continue;
        if (!(wait.revents & POLLIN)) { // the controller closed its end
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        can_frame record{};
        m_Handling.store(true);
        if (recv(socket, &record, sizeof record, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof record)) {
            ++m_FramesRead;
            m_Bus->WriteMessage(Zorvan::Hardware::CanId(record.can_id & CAN_SFF_MASK),
                                std::min<unsigned>(record.len, 8), record.data);
        }
        m_Handling.store(false);
    }
}

} // namespace ZorvanTest
