// SYSTEM Shutdown from a CRI client reaches the ordered shutdown through the
// binding the application installs: power-off and reboot run the sequence
// and their command once (latched), a software shutdown ends the process
// with status 0, a passive client reaches nothing. Nothing is powered off:
// the process end and the commands go to recorders.

#include "app/CRIShutdownBinding.h"
#include "app/Shutdown.h"
#include "config/StateSingleton.h"
#include "cri/CRIRobotBinding.h"
#include "cri/CRIServer.h"
#include "cri/CRISystemHooks.h"
#include "robot/RobotMaster.h"

#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"
#include "support/hardware/TestCanBus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>

namespace ZorvanTest {
namespace {

using Zorvan::Shutdown;

class CRIShutdownTest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        Shutdown::Reset();
        m_OldRoot = Zorvan::StateSingleton::Instance().m_RootPath;
        Zorvan::StateSingleton::Instance().m_RootPath = std::filesystem::current_path();
        std::filesystem::copy(TestDataPath("app/Data"), "Data", std::filesystem::copy_options::recursive);
        Zorvan::RobotMaster::SetCanInterfaceFactory([] { return std::make_shared<TestCanBus>(); });
        Shutdown::SetExitFunction([this](int status) {
            m_ExitStatus = status;
            throw std::runtime_error("process ended");
        });
        Shutdown::SetCommandFunction([this](const std::vector<std::string>& arguments) {
            std::lock_guard lock(m_Mutex);
            m_Commands.push_back(arguments);
            return 0;
        });
        Shutdown::SetSleepFunction([](std::chrono::milliseconds) {});

        // An arm on a QTX bus of the tests: power-off and reboot are not
        // refused as in simulation.
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, false);
        m_Robot->Init("TestRobot", "Arm4ms", "Arm4msQtx.xml");
        ASSERT_FALSE(SeriousFail()) << Reason();
        Shutdown::Init({}, m_Robot);
        Zorvan::BindCRIShutdown();
        // The rows need no socket: the frames go to the dispatcher directly.
        m_Connection = std::make_unique<Zorvan::CRIServer>(1, Zorvan::BindCRIRobot(m_Robot),
                                                           std::weak_ptr<Zorvan::ProjectManager>(),
                                                           std::weak_ptr<Zorvan::Cloud::MqttClient>(), -1);
        m_Connection->SetActive(true, false);
        DrainRelay();
    }
    void TearDown() override
    {
        m_Connection.reset();
        Zorvan::CRISystemHooks::ClearShutdownHook();
        Shutdown::Reset();
        m_Robot.reset();
        Zorvan::RobotMaster::SetCanInterfaceFactory({});
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        SeriousFailTest::TearDown();
    }

    void Request(int code)
    {
        std::string frame = "CRISTART 3 SYSTEM Shutdown " + std::to_string(code) + " CRIEND";
        m_Connection->ParseMessage(frame.data(), static_cast<int>(frame.size()));
    }
    std::vector<std::vector<std::string>> Commands()
    {
        std::lock_guard lock(m_Mutex);
        return m_Commands;
    }

    std::shared_ptr<Zorvan::RobotMaster> m_Robot;
    std::unique_ptr<Zorvan::CRIServer> m_Connection;
    std::mutex m_Mutex;
    std::vector<std::vector<std::string>> m_Commands;
    int m_ExitStatus = -1;
    std::filesystem::path m_OldRoot;
};

TEST_F(CRIShutdownTest, PowerOffRunsTheSequenceAndItsCommandOnceThenSoftwareShutdownEndsWithZero)
{
    Request(100);
    ASSERT_EQ(Commands(), (std::vector<std::vector<std::string>>{{"systemctl", "poweroff"}}));
    EXPECT_EQ(Shutdown::GetSequenceCount(), 1);
    // Latched: a second power-off and a reboot after it run nothing.
    Request(100);
    Request(101);
    EXPECT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Shutdown::GetSequenceCount(), 1);
    EXPECT_EQ(m_ExitStatus, -1);

    Request(99);
    EXPECT_EQ(m_ExitStatus, 0);
    EXPECT_EQ(Shutdown::GetSequenceCount(), 2);
}

TEST_F(CRIShutdownTest, RebootRunsItsCommandAndAPassiveClientReachesNothing)
{
    m_Connection->SetActive(false, false);
    for (const int code : {99, 100, 101})
        Request(code);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(Shutdown::GetSequenceCount(), 0);
    EXPECT_EQ(m_ExitStatus, -1);

    m_Connection->SetActive(true, false);
    Request(101);
    EXPECT_EQ(Commands(), (std::vector<std::vector<std::string>>{{"systemctl", "reboot"}}));
    EXPECT_EQ(Shutdown::GetSequenceCount(), 1);
}

} // namespace
} // namespace ZorvanTest
