#pragma once
// The CRI server manager as the benchmarks that measure it beside its
// clients use it: started once on a free port with its watchdog off, and
// loopback clients that read everything it sends (busy ones also send an
// ALIVEJOG every millisecond).

#include "cri/CRIRobotBinding.h"
#include "cri/CRIServerManager.h"
#include "robot/RobotMaster.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanBench {

// [setup] The process's manager on robot, started; returns once it listens.
inline Zorvan::CRIServerManager& StartManager(std::shared_ptr<Zorvan::RobotMaster> robot)
{
    Zorvan::CRIServerManager* instance = Zorvan::CRIServerManager::Instance();
    instance->m_IgnoreTimeout = true;
    instance->Init(Zorvan::BindCRIRobot(std::move(robot)), {}, {}, 0, false);
    instance->Start();
    while (instance->m_Port.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return *instance;
}

// True once the manager lists count connections, all running (10 s at most).
inline bool WaitForConnections(Zorvan::CRIServerManager& manager, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto connections = manager.GetInstances();
        if (connections.size() == count &&
            std::all_of(connections.begin(), connections.end(), [](const auto& c) { return c->IsRunning(); }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Clients connected one after another (the manager's last connection is
// the newest client); the destructor closes them and waits until the
// manager has let them go.
class ManagerClients {
public:
    ManagerClients(Zorvan::CRIServerManager& manager, int count, bool busy = false) : m_Manager(manager), m_Busy(busy)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(manager.m_Port.load()));
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_Fds.push_back(fd);
            WaitForConnections(manager, static_cast<std::size_t>(i + 1));
        }
        m_Thread = std::thread([this] { Run(); });
    }
    ~ManagerClients()
    {
        m_Stop = true;
        m_Thread.join();
        for (int fd : m_Fds)
            ::close(fd);
        WaitForConnections(m_Manager, 0);
    }
    ManagerClients(const ManagerClients&) = delete;
    ManagerClients& operator=(const ManagerClients&) = delete;

private:
    void Run()
    {
        static const std::string alive = "CRISTART 1 ALIVEJOG 0 0 0 0 0 0 0 0 0 CRIEND";
        std::vector<pollfd> descriptors;
        for (int fd : m_Fds)
            descriptors.push_back({fd, POLLIN, 0});
        std::vector<char> buffer(65536);
        auto nextAlive = std::chrono::steady_clock::now();
        while (!m_Stop) {
            ::poll(descriptors.data(), descriptors.size(), 1);
            for (const pollfd& descriptor : descriptors)
                if (descriptor.revents & POLLIN)
                    ::recv(descriptor.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (m_Busy && std::chrono::steady_clock::now() >= nextAlive) {
                for (int fd : m_Fds)
                    ::send(fd, alive.data(), alive.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                nextAlive += std::chrono::milliseconds(1);
            }
        }
    }

    Zorvan::CRIServerManager& m_Manager;
    const bool m_Busy;
    std::vector<int> m_Fds;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

} // namespace ZorvanBench
