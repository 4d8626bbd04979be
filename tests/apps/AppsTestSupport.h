#pragma once
// The app-interface tests' rig: a root folder with the robot fixtures, the
// simulated six-axis arm (one external axis) on its own 4 ms timer, an app
// manager serving it on a free loopback port, and python3 scenarios that
// talk to it through stubs generated from the schema for this test.

#include "SourcePaths.h"
#include "apps/AppManager.h"
#include "apps/AppRobotBinding.h"

#include "config/StateSingleton.h"
#include "core/ExternalAxis.h"
#include "core/Process.h"
#include "core/Timer.h"
#include "hardware/HardwareProtocol.h"
#include "robot/RobotMaster.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/PythonScenario.h"
#include "support/ScopedPath.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ZorvanTest {

using namespace std::chrono_literals;
using Zorvan::Logging::LogLevel;

inline int FreePort() { return FreeLoopbackPort(); }

// A free base port with the next count ports free as well.
inline int FreePortRange(int count)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int base = FreePort();
        if (base + count > 65535)
            continue;
        bool free = true;
        for (int p = base; p < base + count && free; ++p) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(p));
            free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
        }
        if (free)
            return base;
    }
    ADD_FAILURE() << "no free port range";
    return 0;
}

// The app manager's deadline clock made a fake one for its lifetime: the
// manager's pauses move it instead of sleeping and are summed up.
class FakeDeadlineClock {
public:
    explicit FakeDeadlineClock(Zorvan::Apps::AppManager& manager) : m_Manager(manager)
    {
        m_Manager.SetDeadlineClock(m_Clock.Function(), [this](std::chrono::milliseconds pause) {
            m_PausedMs += pause.count();
            m_Clock.Advance(pause);
        });
    }
    ~FakeDeadlineClock() { m_Manager.SetDeadlineClock({}, {}); }
    FakeDeadlineClock(const FakeDeadlineClock&) = delete;
    FakeDeadlineClock& operator=(const FakeDeadlineClock&) = delete;
    std::int64_t PausedMs() const { return m_PausedMs.load(); }

private:
    Zorvan::Apps::AppManager& m_Manager;
    FakeClock m_Clock;
    std::atomic<std::int64_t> m_PausedMs{0};
};

// The pause between two looks of a wait: short at first, then longer, so
// that a long wait does not wake the test every few milliseconds (on a
// loaded machine such a waker kept a child the test waited for from
// running until the wait gave up).
class WaitPause {
public:
    void operator()()
    {
        std::this_thread::sleep_for(m_Pause);
        m_Pause = std::min(m_Pause * 2, std::chrono::milliseconds(20));
    }

private:
    std::chrono::milliseconds m_Pause{1};
};

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = 10000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    WaitPause pause;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pause();
    }
    return true;
}

// The Python stubs of the schema, generated into the working folder.
inline std::string PythonStubs()
{
    const std::filesystem::path folder = std::filesystem::current_path() / "py-stubs";
    if (!std::filesystem::exists(folder / "zorvanapp_pb2_grpc.py")) {
        std::filesystem::create_directories(folder);
        System::Process protoc;
        System::ProcessOptions options;
        options.pipeStderr = true;
        protoc.Start("protoc",
                     {"protoc", "-I", ZORVAN_APP_PROTO_DIR, "--python_out=" + folder.string(),
                      "--grpc_python_out=" + folder.string(),
                      "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin", "zorvanapp.proto"},
                     options);
        std::string out, err;
        EXPECT_TRUE(protoc.Wait(60s, &out, &err));
        EXPECT_EQ(protoc.ExitCode(), 0) << err;
    }
    return folder.string();
}

// A python3 scenario running beside the test: app_client is imported and
// PORT holds the server's port. A scenario that got to its end leaves at
// once: gRPC's Python library can hang in the interpreter's exit while its
// call threads wind down (seen once in some hundred runs, after the
// scenario had said all it had to).
class PythonClient : public PythonScenario {
public:
    PythonClient(const std::string& scenario, int port)
        : PythonScenario("import os, sys, time, threading, signal\n"
                         "sys.path.insert(0, '" +
                             PythonStubs() +
                             "')\n"
                             "sys.path.insert(0, '" ZORVAN_SOURCE_DIR "/tests/apps')\n"
                             "from app_client import *\n"
                             "PORT = " +
                             std::to_string(port) + "\n",
                         scenario + "\nsys.stdout.flush()\nsys.stderr.flush()\nos._exit(0)\n")
    {
    }
};

inline std::vector<std::string> RunPython(const std::string& scenario, int port)
{
    return PythonClient(scenario, port).Finish();
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

inline int Count(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// Threads of this process now.
inline int ThreadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Puts /usr/bin first on PATH for the test ("python3" is Debian's).
class DebianPath : public ScopedPath {
public:
    DebianPath() : ScopedPath(Before("/usr/bin")) {}
};

// Log lines gathered while waiting for one of them.
class LogWatch {
public:
    // Waits until a line of level equal to text has come; every entry
    // drained on the way is kept.
    bool WaitForLine(LogLevel level, const std::string& text, std::chrono::milliseconds timeout = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        WaitPause pause;
        for (;;) {
            Collect();
            if (Count(level, text) > 0)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pause();
        }
    }
    void Collect()
    {
        for (RelayedEntry& entry : DrainRelay())
            m_Entries.push_back(std::move(entry));
    }
    int Count(LogLevel level, const std::string& text) const
    {
        int count = 0;
        for (const RelayedEntry& entry : m_Entries)
            count += entry.level == level && entry.text == text;
        return count;
    }
    std::vector<std::string> Texts(LogLevel level) const { return TextsOf(m_Entries, level); }

private:
    std::vector<RelayedEntry> m_Entries;
};

// No child of this process is left, running or unreaped.
inline bool NoChildLeft()
{
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Open descriptors of this process now.
inline int DescriptorCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A manager of its own (not the process's instance) with its registry.
class AppsTest : public SeriousFailTest {
protected:
    void TearDown() override
    {
        manager.reset();
        SeriousFailTest::TearDown();
    }
    // An app named name, enabled or not.
    std::shared_ptr<Zorvan::Apps::App> AddApp(const std::string& name, bool enabled = true)
    {
        auto app = manager->AddApp(name);
        if (enabled)
            manager->EnableApp(name);
        return app;
    }
    static std::vector<std::string> Lines(LogLevel level) { return TextsOf(DrainRelay(), level); }

    std::unique_ptr<Zorvan::Apps::AppManager> manager = std::make_unique<Zorvan::Apps::AppManager>();
};

// The app server against the simulated arm of Arm6.xml with one external
// axis, running on its own 4 ms timer.
class AppsRobotTest : public AppsTest {
protected:
    void SetUp() override
    {
        AppsTest::SetUp();
        m_OldRoot = Zorvan::StateSingleton::Instance().m_RootPath;
        Zorvan::StateSingleton::Instance().m_RootPath = m_Root.Path();
        std::filesystem::copy(TestDataPath("robot/Data"), m_Root / "Data", std::filesystem::copy_options::recursive);
        robot = std::make_shared<Zorvan::RobotMaster>(0, false);
        robot->SetTimerPrecision(Zorvan::Timer::TimerPrecision::Simulation);
        // Away from the arm's singularities.
        robot->SetHomePos({0, -20, 30, 0, 45, 0, 0, 0, 0});
        robot->Init("TestRobot", "Arm6", "Arm6.xml");
        ASSERT_FALSE(SeriousFail()) << Reason();
        Zorvan::Hardware::ExternalAxis axis;
        axis.m_Number = 0;
        axis.m_CanId = 112;
        axis.m_GearScale = 100;
        axis.m_VelMax = 80;
        axis.m_Acc = 200;
        robot->SetExternalAxis(axis);
        robot->GetHardwareProtocol()->Connect();
        robot->GetHardwareProtocol()->m_ReferencingMandatory = false;
        robot->FinishInit(true);
        link = std::make_shared<Zorvan::Apps::AppRobotBinding>(robot);
        DrainRelay();
    }
    void TearDown() override
    {
        if (robot)
            Zorvan::Apps::UnbindProgramMemory(*robot);
        manager.reset();
        link.reset();
        robot.reset();
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        AppsTest::TearDown();
    }

    // Serves on a free port; the cycle applies the queued writes. The
    // streams wait for the cycle's publications, or with waitForState.
    void Serve(std::function<bool(std::chrono::nanoseconds)> waitForState = {})
    {
        Zorvan::RobotMaster* const self = robot.get();
        if (!waitForState)
            waitForState = [self](std::chrono::nanoseconds timeout) { return self->WaitForNewRobotState(timeout); };
        manager->StartGrpcServer(
            "127.0.0.1", FreePort(), [self](DataTypes::RobotState& state) { self->UpdateRobotState(state); },
            std::move(waitForState),
            [self](std::string_view name) { return self->GetProgramMemory().GetVariable(name); }, link, {});
        ASSERT_NE(manager->GetPort(), -1);
        Zorvan::Apps::BindProgramMemory(*manager, *robot);
        port = manager->GetPort();
    }

    TempDir m_Root{"root"};
    std::filesystem::path m_OldRoot;
    std::shared_ptr<Zorvan::RobotMaster> robot;
    std::shared_ptr<Zorvan::Apps::AppRobotLink> link;
    int port = 0;
};

} // namespace ZorvanTest
