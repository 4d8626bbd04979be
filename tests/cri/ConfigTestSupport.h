#pragma once
// The CONFIG tests' fixture: the simulated gantry of the CRI tests with a
// project manager on a small project file, a cloud client that records
// what it is told, a Modbus binding that records its calls, and an active
// and a passive client on shared-owned connections.

#include "CRITestSupport.h"
#include "cri/CRIRobotBinding.h"

#include "cri/CRIModbusControl.h"
#include "project/ProjectManager.h"
#include "support/KnownDeviceIdentity.h"
#include "vision/CameraManager.h"
#include "vision/CloudRobotBinding.h"
#include "vision/MqttClient.h"

#include <map>

namespace ZorvanTest {

// The cloud client with its calls recorded (texts, never the password).
class RecordingCloud : public Zorvan::Cloud::MqttClient {
public:
    using MqttClient::MqttClient;
    void SetEnabled(bool enabled) override
    {
        Record(std::string("SetEnabled ") + (enabled ? "true" : "false"));
        MqttClient::SetEnabled(enabled);
    }
    void SetClientId(const std::string& id) override
    {
        Record("SetClientId " + id);
        MqttClient::SetClientId(id);
    }
    void SetCredentials(const std::string& user, const std::string& password) override
    {
        Record("SetCredentials " + user);
        MqttClient::SetCredentials(user, password);
    }
    void ClearCredentials() override
    {
        Record("ClearCredentials");
        MqttClient::ClearCredentials();
    }
    void SetRobotName(const std::string& name) override
    {
        Record("SetRobotName " + name);
        MqttClient::SetRobotName(name);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard lock(m_CallsMutex);
        return std::exchange(m_Calls, {});
    }

private:
    void Record(const std::string& call)
    {
        std::lock_guard lock(m_CallsMutex);
        m_Calls.push_back(call);
    }
    std::mutex m_CallsMutex;
    std::vector<std::string> m_Calls;
};

// The Modbus server as the CRI keywords see it, calls recorded.
class RecordingModbus : public Zorvan::CRIModbusControl {
public:
    int GetPort() const override { return port; }
    unsigned GetMaxConnections() const override { return maxConnections; }
    bool IsLoggingEnabled() const override { return logging; }
    void SetPort(int value) override
    {
        calls.push_back("SetPort " + std::to_string(value));
        port = value;
    }
    void SetMaxConnections(unsigned value) override
    {
        calls.push_back("SetMaxConnections " + std::to_string(value));
        maxConnections = value;
    }
    void SetLoggingEnabled(bool value) override
    {
        calls.push_back(std::string("SetLoggingEnabled ") + (value ? "true" : "false"));
        logging = value;
    }
    void Restart() override { calls.push_back("Restart"); }
    void Stop() override { calls.push_back("Stop"); }

    int port = 502;
    unsigned maxConnections = 5;
    bool logging = false;
    std::vector<std::string> calls;
};

class ConfigTest : public CRITest {
protected:
    void SetUp() override
    {
        CRITest::SetUp();
        std::filesystem::create_directories(m_Root / "Data/Projects");
        m_ProjectFile = m_Root.WriteFile("Data/Projects/Test.prj",
                                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                         "<ProjectFile>\n"
                                         "  <Robot Name=\"TestRobot\" Type=\"CRIGantry.xml\"/>\n"
                                         "  <Environment>\n"
                                         "    <Viewport xPos=\"1\"/>\n"
                                         "  </Environment>\n"
                                         "</ProjectFile>\n");
        m_Project = std::make_shared<Zorvan::ProjectManager>(m_ProjectFile.string());
        m_Cloud = std::make_shared<RecordingCloud>(Zorvan::Cloud::BindCloudRobot(m_Robot));
        m_Modbus = std::make_shared<RecordingModbus>();
        Zorvan::CRIModbusControl::Install(m_Modbus);
        // The clearing is applied here, not by the manager's updater during
        // a test, so its log line is drained with the set-up's.
        Zorvan::Camera::CameraManager::Instance().Read(nullptr);
        Zorvan::Camera::CameraManager::Instance().ApplyPending();
        m_Active = OpenShared(m_ActiveConnection, 1);
        m_ActiveConnection->SetActive(true, false);
        m_Passive = OpenShared(m_PassiveConnection, 2);
        ASSERT_TRUE(m_ActiveConnection->IsActive());
        m_Active->Ping();
        m_Passive->Ping();
        DrainRelay();
    }
    void TearDown() override
    {
        m_Active.reset();
        m_Passive.reset();
        m_Shared.clear();
        Zorvan::CRIModbusControl::Install(nullptr);
        Zorvan::Camera::CameraManager::Instance().ApplyPending();
        Zorvan::Camera::CameraManager::Instance().Read(nullptr);
        CRITest::TearDown();
    }

    // A started connection with the project manager and the cloud client,
    // owned by a shared pointer as the server manager owns it.
    std::unique_ptr<Client> OpenShared(Zorvan::CRIServer*& connection, unsigned number)
    {
        const int clientFd = m_Listener.Connect();
        const int serverFd = m_Listener.Accept();
        EXPECT_GE(serverFd, 0);
        auto shared =
            std::make_shared<Zorvan::CRIServer>(number, Zorvan::BindCRIRobot(m_Robot), m_Project, m_Cloud, serverFd);
        shared->SetClock(m_StillClock.Function());
        shared->SkipConfigurationBurst();
        shared->StartServer();
        EXPECT_TRUE(WaitFor([&] { return shared->GetWatchdog() == Zorvan::CRIServer::WatchdogReload; }));
        connection = shared.get();
        m_Shared.push_back(std::move(shared));
        return std::make_unique<Client>(clientFd);
    }

    // The payloads one request brought (the ping shows it was handled).
    static std::vector<std::string> Ask(Client& client, const std::string& body, int id = 5)
    {
        client.SendFrame(id, body);
        std::vector<std::string> payloads;
        for (const Frame& frame : client.Ping())
            payloads.push_back(frame.payload);
        return payloads;
    }
    std::vector<std::string> AskActive(const std::string& body) { return Ask(*m_Active, body); }
    std::vector<std::string> AskPassive(const std::string& body) { return Ask(*m_Passive, body); }

    // Whether a project save was requested since the last call (the
    // request is taken without writing the file).
    bool TakeSave()
    {
        const bool pending = m_Project->IsSavePending();
        m_Project->UpdateConfiguration(nullptr, true);
        return pending;
    }

    // Texts of one level logged since the last call, without the line
    // that TakeSave causes.
    static std::vector<std::string> Lines(Zorvan::Logging::LogLevel level)
    {
        std::vector<std::string> lines = Logged(level);
        std::erase(lines, std::string("ProjectManager: Error while updating project file: no robot master"));
        return lines;
    }

    // The cloud client's default id comes from the fixture host's identity.
    KnownDeviceIdentity m_Identity;
    std::filesystem::path m_ProjectFile;
    std::shared_ptr<Zorvan::ProjectManager> m_Project;
    std::shared_ptr<RecordingCloud> m_Cloud;
    std::shared_ptr<RecordingModbus> m_Modbus;
    std::vector<std::shared_ptr<Zorvan::CRIServer>> m_Shared;
    Zorvan::CRIServer* m_ActiveConnection = nullptr;
    Zorvan::CRIServer* m_PassiveConnection = nullptr;
    std::unique_ptr<Client> m_Active;
    std::unique_ptr<Client> m_Passive;
};

using Strings = std::vector<std::string>;
using Level = Zorvan::Logging::LogLevel;

} // namespace ZorvanTest
