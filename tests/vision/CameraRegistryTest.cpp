// The camera registry's requests (applied by its updater, hooks run only on
// a change), the cameras' configuration lines and project-file elements,
// and the cloud client's credentials.

#include "vision/CameraManager.h"
#include "vision/Cameras.h"
#include "vision/MqttClient.h"

#include "core/Encryption.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Zorvan::Camera::CameraManager;

class CameraRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry.m_onConfigChanged = [this] { ++changes; };
        registry.m_onSaveRequested = [this] { ++saves; };
    }

    CameraManager registry;
    std::atomic<int> changes{0};
    std::atomic<int> saves{0};
};

Zorvan::Camera::CameraUSB* Usb(const std::string& name, int device)
{
    auto* camera = new Zorvan::Camera::CameraUSB(name, device);
    camera->m_ImageEnabled = true;
    return camera;
}

TEST_F(CameraRegistryTest, TheUpdaterAppliesRequestsAndReportsChanges)
{
    registry.Add(Usb("Front", 1));
    EXPECT_EQ(registry.Get("front"), nullptr); // not on the caller's thread
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!registry.Get("FRONT") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_NE(registry.Get("FRONT"), nullptr);
    while (changes == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(changes.load(), 1);
    EXPECT_EQ(saves.load(), 1);
    EXPECT_EQ(registry.GetCRIConfigStrings(), std::vector<std::string>{"CONFIG Camera 1 USB Front True 1 True"});
}

TEST_F(CameraRegistryTest, ReplaceRemoveClearAndTheProjectElement)
{
    // Each application below is the test's own: the updater would take
    // the queue whenever the machine lets it run first.
    registry.StopUpdater();
    tinyxml2::XMLDocument project;
    project.Parse("<Cameras><HwCamera Type=\"Sim\" Name=\"Old\"/><HwCamera Type=\"USB\" Name=\"front\"/></Cameras>");
    registry.Read(project.RootElement());
    registry.Add(Usb("Front", 1));
    registry.Add(Usb("FRONT", 2)); // same name in another case: replaced
    auto* smart = new Zorvan::Camera::CameraIFMO2D("Smart");
    smart->m_RobotCoordinates = 1;
    registry.Add(smart);
    EXPECT_TRUE(registry.ApplyPending());
    EXPECT_EQ(changes.load(), 1);
    EXPECT_EQ(registry.GetCameraCount(), 3);
    EXPECT_EQ(registry.GetCRIConfigStrings().size(), 2u);
    EXPECT_EQ(registry.GetCRIConfigStrings()[0], "CONFIG Camera 2 USB FRONT True 2 True");

    tinyxml2::XMLDocument out;
    const tinyxml2::XMLElement* cameras = registry.Write(out);
    const tinyxml2::XMLElement* first = cameras->FirstChildElement("HwCamera");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->Attribute("Name"), "Old");
    const tinyxml2::XMLElement* usb = first->NextSiblingElement();
    ASSERT_NE(usb, nullptr);
    EXPECT_STREQ(usb->Attribute("Name"), "FRONT");
    EXPECT_STREQ(usb->Attribute("DeviceNum"), "2");
    const tinyxml2::XMLElement* last = usb->NextSiblingElement();
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->Attribute("Type"), "IFMO2D");
    EXPECT_STREQ(last->Attribute("CoordinateType"), "RobotCoordinates");

    // An unknown name changes nothing: no save, no hook.
    registry.Remove("nobody");
    EXPECT_FALSE(registry.ApplyPending());
    EXPECT_EQ(changes.load(), 1);
    // A camera known only from the project file goes too.
    registry.Remove("old");
    EXPECT_TRUE(registry.ApplyPending());
    EXPECT_EQ(registry.GetCameraCount(), 2);
    registry.Clear();
    EXPECT_TRUE(registry.ApplyPending());
    EXPECT_EQ(registry.GetCameraCount(), 0);
    EXPECT_TRUE(registry.GetCRIConfigStrings().empty());
    registry.Clear();
    EXPECT_FALSE(registry.ApplyPending());
    EXPECT_EQ(changes.load(), 3);
    EXPECT_EQ(saves.load(), 3);
}

TEST(CameraLines, FormatsOfTheThreeKinds)
{
    Zorvan::Camera::CameraBinPicking bin("Bin");
    bin.m_Origin = {1.5f, 2, 3};
    bin.m_ZDistance = 12.25;
    EXPECT_EQ(bin.GetCRIConfigString(4),
              "CONFIG Camera 4 SolutionBinPicking Bin True 127.0.0.1 6000 1.500 2.000 3.000 "
              "0.000 0.000 0.000 0.000 0.000 0.000 12.250 False");
    Zorvan::Camera::CameraSim sim("S");
    EXPECT_EQ(sim.GetCRIConfigString(1), "CONFIG Camera 1 Sim S");
}

TEST(CloudCredentials, StoredEncryptedAndCleared)
{
    Zorvan::Cloud::MqttClient cloud(nullptr);
    int changes = 0;
    cloud.m_onInfoChanged = [&] { ++changes; };
    EXPECT_FALSE(cloud.AreCredentialsSet());
    cloud.SetCredentials("alice", "s3cret-pass");
    EXPECT_TRUE(cloud.AreCredentialsSet());
    EXPECT_FALSE(cloud.IsConnected());
    const std::string stored = cloud.GetEncryptedCredentials();
    EXPECT_EQ(stored.find("s3cret-pass"), std::string::npos);
    std::string user, password;
    bool again = false;
    ASSERT_TRUE(Encryption::DecryptCredentials(stored, "", user, password, again));
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "s3cret-pass");
    cloud.ClearCredentials();
    EXPECT_FALSE(cloud.AreCredentialsSet());
    EXPECT_EQ(changes, 2);
}

} // namespace
