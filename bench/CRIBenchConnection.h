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

    // Sends one request and reads frames until the one whose payload begins
    // with reply (e.g. "CMDACK 7") has come whole; frames before it (status
    // lines, other replies) are skipped. False when the connection ended
    // first.
    bool RoundTrip(const std::string& request, const std::string& reply)
    {
        SendAll(client, request);
        return ReadUntilReply(reply);
    }

    bool ReadUntilReply(const std::string& reply) { return ZorvanBench::ReadUntilReply(client, m_Received, reply); }

private:
    std::string m_Received;
};

} // namespace ZorvanBench
