#pragma once
// A CRI connection on the server end of a loopback pair, its client end
// kept for the benchmark: the watchdog is off, so a busy machine cannot
// close it mid-run. Set the connection up through `server` between
// construction and Start; the destructor stops it and closes the client.

#include "bench/LoopbackBench.h"

#include "cri/CRIRobotBinding.h"
#include "cri/CRIServer.h"
#include "robot/RobotMaster.h"

#include <memory>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanBench {

struct CRIBenchConnection {
    std::unique_ptr<Zorvan::CRIServer> server;
    int client = -1;

    explicit CRIBenchConnection(std::shared_ptr<Zorvan::RobotMaster> robot, unsigned number = 1)
    {
        const auto [serverFd, clientFd] = LoopbackPair();
        client = clientFd;
        server = std::make_unique<Zorvan::CRIServer>(number, Zorvan::BindCRIRobot(std::move(robot)),
                                                     std::weak_ptr<Zorvan::ProjectManager>(),
                                                     std::weak_ptr<Zorvan::Cloud::MqttClient>(), serverFd);
        server->SetIgnoreTimeout(true);
    }
    ~CRIBenchConnection()
    {
        server->StopServer();
        ::close(client);
    }
    CRIBenchConnection(const CRIBenchConnection&) = delete;
    CRIBenchConnection& operator=(const CRIBenchConnection&) = delete;

    void Start() { server->StartServer(); }

    // Sends one request and reads up to the end of the reply frame.
    void RoundTrip(const std::string& request)
    {
        SendAll(client, request);
        char chunk[4096];
        std::string received;
        while (received.find('\n') == std::string::npos) {
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            received.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

} // namespace ZorvanBench
