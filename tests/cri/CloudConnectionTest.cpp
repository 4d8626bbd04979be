// The cloud link as a new user sets it up: a CRI client sends the
// connection settings, the client connects to the broker (mosquitto over
// TLS, started by the test), the project file keeps the credentials
// encrypted, and a restart connects again from the project file.

#include "ConfigTestSupport.h"

#include "project/ProjectManager.h"
#include "vision/CloudRobotBinding.h"
#include "vision/MqttBrokerRig.h"

#include <gtest/gtest.h>

namespace ZorvanTest {
namespace {

class CloudEndToEndTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        m_Broker.Start();
        m_OldBinary = Zorvan::StateSingleton::Instance().m_BinaryPath;
        Zorvan::StateSingleton::Instance().m_BinaryPath = m_Bin.Path();
        std::filesystem::copy_file(m_Broker.CA(), m_Bin / "ISRG_Root_X1.pem");
        m_Cloud->SetServerURI(BrokerURI());
        m_Project->SetCloud(m_Cloud);
    }
    void TearDown() override
    {
        m_Cloud->SetEnabled(false);
        Zorvan::StateSingleton::Instance().m_BinaryPath = m_OldBinary;
        ConfigTest::TearDown();
    }
    std::string BrokerURI() const { return "ssl://localhost:" + std::to_string(m_Broker.Port()); }

    TempDir m_Bin{"bin"};
    TempDir m_BrokerFolder{"broker"};
    MqttBroker m_Broker{m_BrokerFolder};
    std::filesystem::path m_OldBinary;
};

TEST_F(CloudEndToEndTest, ACRIClientConnectsTheCloudTheProjectKeepsItEncryptedAndARestartConnectsAgain)
{
    AskActive(std::string("CONFIG SetCloudConnection true \"robot-9\" \"") + MqttBroker::User + "\" \"" +
              MqttBroker::Password + "\"");
    const std::string connected = "CONFIG Cloud True True True \"robot-9\" \"\" \"\" \"\" \"\"";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Strings reply;
    while (std::chrono::steady_clock::now() < deadline) {
        reply = AskPassive("CONFIG GetCloud");
        if (reply == Strings{connected})
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(reply, Strings{connected}) << "within 5 s";

    m_Project->UpdateConfiguration(m_Robot, true);
    const std::string saved = ReadWholeFile(m_ProjectFile);
    EXPECT_NE(saved.find("Credentials=\"" + m_Cloud->GetEncryptedCredentials() + "\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("Active=\"True\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find(MqttBroker::Password), std::string::npos);

    // A restart: the old process's client ends, a new one reads the file.
    m_Cloud->SetEnabled(false);
    auto cloud = std::make_shared<Zorvan::Cloud::MqttClient>(Zorvan::Cloud::BindCloudRobot(m_Robot));
    cloud->SetServerURI(BrokerURI());
    auto project = std::make_shared<Zorvan::ProjectManager>("Data/Projects/Test.prj");
    project->SetCloud(cloud);
    project->ReadProjectFile(m_Robot);
    EXPECT_EQ(cloud->GetClientId(), "robot-9");
    EXPECT_TRUE(cloud->IsEnabled());
    const auto again = std::chrono::steady_clock::now() + 10s;
    while (!cloud->IsConnected() && std::chrono::steady_clock::now() < again)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(cloud->IsConnected());
    cloud->SetEnabled(false);
}

} // namespace
} // namespace ZorvanTest
