#pragma once
// The app-interface tests' rig: a root folder with the robot fixtures, the
// simulated six-axis arm (one external axis) on its own 4 ms timer, an app
// manager serving it on a free loopback port, and python3 scenarios that
// talk to it through stubs generated from the schema for this test.

#include "apps/AppManager.h"
#include "apps/AppRobotBinding.h"

#include "config/StateSingleton.h"
#include "core/ExternalAxis.h"
#include "core/Process.h"
#include "core/Timer.h"
#include "hardware/HardwareProtocol.h"
#include "robot/RobotMaster.h"

#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanTest {

using namespace std::chrono_literals;
using Zorvan::Logging::LogLevel;

// A loopback port nobody listens on at this moment.
inline int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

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

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = 10000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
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
// PORT holds the server's port.
class PythonClient {
public:
    PythonClient(const std::string& scenario, int port)
    {
        const std::string prelude = "import os, sys, time, threading, signal\n"
                                    "sys.path.insert(0, '" +
            PythonStubs() +
            "')\n"
            "sys.path.insert(0, '" ZORVAN_SOURCE_DIR "/tests/apps')\n"
            "from app_client import *\n"
            "PORT = " +
            std::to_string(port) + "\n";
        System::ProcessOptions options;
        options.pipeStderr = true;
        m_Process.Start("/usr/bin/python3", {"python3", "-c", prelude + scenario}, options);
    }
    // Its output lines once it has ended; a failure of the scenario fails
    // the test with python's error text.
    std::vector<std::string> Finish(std::chrono::seconds timeout = 60s)
    {
        std::string out, err;
        const bool ended = m_Process.Wait(timeout, &out, &err);
        if (!ended)
            m_Process.Terminate();
        EXPECT_TRUE(ended) << "python client did not end; stderr:\n" << err;
        EXPECT_EQ(m_Process.ExitCode(), 0) << "python client failed:\n" << err;
        std::vector<std::string> lines;
        std::size_t begin = 0;
        for (std::size_t end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1)
            lines.push_back(out.substr(begin, end - begin));
        return lines;
    }
    // The next line the scenario printed (it must flush), within timeout.
    std::string ReadLine(std::chrono::milliseconds timeout = 30000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const std::size_t end = m_Buffer.find('\n'); end != std::string::npos) {
                std::string line = m_Buffer.substr(0, end);
                m_Buffer.erase(0, end + 1);
                return line;
            }
            if (!m_Process.ReadStdout(m_Buffer) || std::chrono::steady_clock::now() > deadline) {
                if (m_Buffer.find('\n') != std::string::npos)
                    continue;
                return "<no line>";
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    System::Process& Process() { return m_Process; }

private:
    System::Process m_Process;
    std::string m_Buffer;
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
        robot->m_TimerPrecision = Zorvan::Timer::TimerPrecision::Simulation;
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

    // Serves on a free port; the cycle applies the queued writes.
    void Serve()
    {
        Zorvan::RobotMaster* const self = robot.get();
        manager->StartGrpcServer(
            "127.0.0.1", FreePort(), [self](DataTypes::RobotState& state) { self->UpdateRobotState(state); },
            [self](std::chrono::nanoseconds timeout) { return self->WaitForNewRobotState(timeout); },
            [self](std::string_view name) { return self->m_ProgramMemory.GetVariable(name); }, link, {});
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
