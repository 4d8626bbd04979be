// The main loop as the process runs it (live system, demo project, CRI
// server manager) while the disk holds one of the loop's writes: STATUS
// keeps reaching the client, and the write lands once the disk takes it.

#include "DemoData.h"
#include "JogClient.h"

#include "app/ConsoleRobotBinding.h"
#include "app/Display4DS.h"
#include "app/Gamepad.h"
#include "app/MainLoop.h"
#include "app/MainLoopLive.h"
#include "app/OperatorSlot.h"
#include "app/ProcessGlobals.h"
#include "config/StateSingleton.h"
#include "core/FileReplace.h"
#include "cri/CRIRobotBinding.h"
#include "cri/CRIServerManager.h"
#include "project/ProjectManager.h"
#include "robot/RobotMaster.h"

#include "support/FakeClock.h"
#include "support/Gate.h"
#include "support/SeriousFailTest.h"
#include "support/WaitForEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;

class MainLoopSavesTest : public DemoDataTest {
protected:
    void TearDown() override
    {
        Filesystem::SetWriteFault({});
        Zorvan::CRIServerManager::ResetInstance();
        DemoDataTest::TearDown();
    }

    // The loop passes on its own thread while the disk holds the write of
    // file (a name in the working folder's tree).
    void HoldWriteBesideTheLoop(const char* file);
};

void MainLoopSavesTest::HoldWriteBesideTheLoop(const char* file)
{
    auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    auto project = std::make_shared<Zorvan::ProjectManager>("Data/Projects/Corvane.prj");
    ASSERT_EQ(project->ReadProjectFile(robot), 0) << Reason();
    robot->FinishInit(false);
    robot->tick();
    // Both writes are due at the loop's first housekeeping.
    Zorvan::StateSingleton::Instance().ReadVariablesFromStorage();
    Zorvan::StateSingleton::Instance().QueueWriteVariables();
    FakeClock projectClock;
    project->SetClock(projectClock.Function());
    project->QueueUpdateProjectFile();
    projectClock.Advance(Zorvan::ProjectManager::SaveAfterFirstRequest + 1s);

    // The disk takes the write only when the test lets it.
    Gate disk;
    std::atomic<bool> replaced{false};
    Filesystem::SetWriteFault([&](const std::string& target, Filesystem::WriteStep step, std::size_t, std::size_t&) {
        if (std::filesystem::path(target).filename() != file)
            return 0;
        if (step == Filesystem::WriteStep::Create)
            disk.Enter();
        if (step == Filesystem::WriteStep::Replace)
            replaced = true;
        return 0;
    });

    Zorvan::CRIServerManager& manager = *Zorvan::CRIServerManager::Instance();
    manager.Init(Zorvan::BindCRIRobot(robot), project, {}, 0, false);
    manager.m_IgnoreTimeout.store(true);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    manager.StartCRIServer(pair[0], 1);
    std::atomic<int> status{0};
    JogClient watcher(pair[1], [&status](std::string_view payload) {
        if (payload.starts_with("STATUS "))
            ++status;
    });

    Zorvan::OperatorSlot console;
    std::atomic<bool> stop{false};
    FakeClock loopClock;
    auto system =
        std::make_unique<Zorvan::LiveMainLoopSystem>(Zorvan::BindConsoleRobot(robot), project, Zorvan::Display(),
                                                     Zorvan::PkgJoystick::Joystick::Instance());
    Zorvan::MainLoop loop(*system, console, stop);
    loop.SetClock(loopClock.Function());
    loop.Start();
    loopClock.Advance(Zorvan::MainLoop::HousekeepingPeriod + 1s);
    std::thread passes([&] {
        while (!stop.load())
            loop.Pass();
    });
    // Whatever fails below, the disk lets go and the loop ends.
    struct Ending {
        Gate& disk;
        std::atomic<bool>& stop;
        std::thread& passes;
        ~Ending()
        {
            disk.Release();
            stop = true;
            passes.join();
        }
    } ending{disk, stop, passes};

    ASSERT_TRUE(disk.WaitEntered()) << "the loop never wrote " << file;
    const int held = status.load();
    EXPECT_TRUE(WaitForEvent([&] { return status.load() >= held + 3; }, 30s))
        << "STATUS stopped while the disk held the write";
    EXPECT_FALSE(replaced.load()) << "the write was still held";

    disk.Release();
    EXPECT_TRUE(WaitForEvent([&] { return replaced.load() && system->AreSavesIdle(); }))
        << file << " was not written once the disk took it";
}

// Each of the loop's writes, held by the disk: the persistent variables
// (due every second) and the project (debounced; a Modbus or CRI change asks
// for it).
TEST_F(MainLoopSavesTest, StatusKeepsReachingTheClientWhileTheDiskHoldsAWrite)
{
    for (const char* file : {"variableStorage.xml", "Corvane.prj"}) {
        SCOPED_TRACE(file);
        HoldWriteBesideTheLoop(file);
        Filesystem::SetWriteFault({});
        Zorvan::CRIServerManager::ResetInstance();
    }
}

} // namespace
} // namespace ZorvanTest
