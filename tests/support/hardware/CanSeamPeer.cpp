#include "support/hardware/CanSeamPeer.h"

#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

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
    return ends[0];
}

void CanSeamPeer::Send(const Zorvan::Hardware::CanMessage& frame)
{
    can_frame record{};
    record.can_id = static_cast<canid_t>(frame.GetId().GetValue());
    record.len = static_cast<std::uint8_t>(frame.GetLength());
    std::copy_n(frame.GetData(), 8, record.data);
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
        if (recv(socket, &record, sizeof record, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof record))
            continue;
        ++m_FramesRead;
        m_Bus->WriteMessage(Zorvan::Hardware::CanId(record.can_id & CAN_SFF_MASK), std::min<unsigned>(record.len, 8),
                            record.data);
    }
}

} // namespace ZorvanTest
