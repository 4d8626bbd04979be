#pragma once
// The project tests' fixture: a root folder of its own with the robot, tool
// and platform fixtures below Data/, a real robot master, a project manager
// on a fake clock without the pause before saving, and stand-ins that record
// what the manager hands to the subsystems above it (gamepad, Modbus server,
// app manager, cloud client, mission interpreter), all into one call list.

#include "config/StateSingleton.h"
#include "core/FileLogWriter.h"
#include "core/Log.h"
#include "core/Process.h"
#include "navigation/NavigationMaster.h"
#include "platform/SensorMaster.h"
#include "project/ProjectManager.h"
#include "robot/MissionInterpreter.h"
#include "robot/RobotMaster.h"
#include "vision/CameraManager.h"
#include "vision/MqttClient.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tinyxml2.h>

namespace ZorvanTest {

// The calls the stand-ins saw, in order; any thread.
class CallLog {
public:
    // Entries stand in the order in which the threads got the mutex.
    void Add(const std::string& call)
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back(call);
    }
    // Returns a copy made under the lock, so a test can compare it while other threads go on
    // adding.
    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Calls;
    }
    void Clear()
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.clear();
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
};

// The one call log of a test process (the mission interpreter is built by a
// factory without context).
inline CallLog& Calls()
{
    // A static local in an inline function is one object for all translation units, built on first
    // use, and the language makes that first use thread-safe.
    static CallLog log;
    return log;
}

// Keeps just the last loaded name and the repeat flag, so that the getters agree with what was
// set. Nothing ever runs: Start and IsRunning both answer false.
class RecordingMission : public Zorvan::MissionInterpreter {
public:
    void SetControlParams(std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic>) override
    {
        Calls().Add("mission SetControlParams");
    }
    int LoadProgramSynchronous(const std::string& name, bool) override
    {
        // The entry is added before m_Mutex is taken, so the two locks are never held together.
        // Loading "a.xml" logs "mission Load a.xml", after which IsProgramLoaded is true; an empty
        // name is logged too but counts as nothing loaded.
        Calls().Add("mission Load " + name);
        std::lock_guard lock(m_Mutex);
        m_Mission = name;
        return 0;
    }
    void SetRepeat(bool repeat) override
    {
        Calls().Add(std::string("mission SetRepeat ") + (repeat ? "true" : "false"));
        m_Repeat = repeat;
    }
    bool GetRepeat() const override { return m_Repeat; }
    void GetNextPosition(int, float, DataTypes::RobotState*) override {}
    bool Start() override { return false; }
    void Pause(StopReasonPltf) override {}
    void Stop(StopReasonPltf, const std::string&) override {}
    void DeleteAll() override {}
    bool IsProgramLoaded() const override
    {
        std::lock_guard lock(m_Mutex);
        return !m_Mission.empty();
    }
    bool IsRunning() const override { return false; }
    std::string GetLoadedMission() const override
    {
        std::lock_guard lock(m_Mutex);
        return m_Mission;
    }

private:
    mutable std::mutex m_Mutex;
    std::string m_Mission;
    // Atomic because GetRepeat and SetRepeat use it without m_Mutex.
    std::atomic<bool> m_Repeat{false};
};

// Each override logs first and then calls the base class, so the client still holds the values it
// was given and only the record is added.
class RecordingCloud : public Zorvan::Cloud::MqttClient {
public:
    RecordingCloud() : MqttClient(nullptr) {}
    void SetClientId(const std::string& id) override
    {
        Calls().Add("cloud SetClientId " + id);
        MqttClient::SetClientId(id);
    }
    void SetEncryptedCredentials(const std::string& credentials) override
    {
        Calls().Add("cloud SetEncryptedCredentials " + credentials);
        MqttClient::SetEncryptedCredentials(credentials);
    }
    void SetRobotName(const std::string& name) override
    {
        Calls().Add("cloud SetRobotName " + name);
        MqttClient::SetRobotName(name);
    }
    void SetRobotOwner(const std::string& owner) override
    {
        Calls().Add("cloud SetRobotOwner " + owner);
        MqttClient::SetRobotOwner(owner);
    }
    void SetEnabled(bool enabled) override
    {
        Calls().Add(std::string("cloud SetEnabled ") + (enabled ? "true" : "false"));
        MqttClient::SetEnabled(enabled);
    }
    void SetCameraEnvironment(const std::string& camera) override
    {
        Calls().Add("cloud SetCameraEnvironment " + camera);
        MqttClient::SetCameraEnvironment(camera);
    }
    void SetCameraWorkarea(const std::string& camera) override
    {
        Calls().Add("cloud SetCameraWorkarea " + camera);
        MqttClient::SetCameraWorkarea(camera);
    }
};

// The enabled apps the recording app manager reports.
struct AppRecord {
    std::string name;
    bool enabled;
    bool splitScreen;
};

// Runs a program with arguments; its standard output.
inline std::string Run(const std::vector<std::string>& args, int* exitCode = nullptr)
{
    // args must not be empty: its first element is the program to start and also stays in the
    // argument list.
    System::ProcessOptions options;
    options.pipeStdout = true;
    // The error output is collected apart from the standard output, so the returned text holds the
    // latter alone.
    options.pipeStderr = true;
    System::Process process;
    process.Start(args[0], args, options);
    std::string out;
    std::string errors;
    const bool ended = process.Wait(std::chrono::seconds(10), &out, &errors);
    // A program that has not ended within ten seconds gives -1, which a caller comparing with 0
    // sees as a failure.
    if (exitCode != nullptr)
        *exitCode = ended ? process.ExitCode() : -1;
    return out;
}

// xmlstarlet's value of an XPath expression in the file.
inline std::string XPath(const std::filesystem::path& file, const std::string& expression)
{
    return Run({"xmlstarlet", "sel", "-t", "-v", expression, file.string()});
}

// Parses the file without printing the document. A failed check adds the whole file text to the
// message and, being an EXPECT, lets the test continue.
inline void ExpectWellFormed(const std::filesystem::path& file)
{
    int code = -1;
    const std::string out = Run({"xmllint", "--noout", file.string()}, &code);
    EXPECT_EQ(code, 0) << out << "\n" << ReadWholeFile(file);
}

class ProjectTest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
        // The root path belongs to a process-wide singleton, so the old value is kept for
        // TearDown; otherwise later tests would look into this test's folder.
        m_OldRoot = state.m_RootPath;
        state.m_RootPath = m_Root.Path();
        // Tests work on a copy, so saving a project leaves the source fixtures untouched.
        std::filesystem::copy(TestDataPath("project/Data"), m_Root / "Data", std::filesystem::copy_options::recursive);
        // Must be installed before the RobotMaster at the end of SetUp is built, so that it cannot
        // be given another interpreter.
        Zorvan::RobotMaster::SetMissionInterpreterFactory(
            [](Zorvan::RobotMaster&) { return std::make_unique<RecordingMission>(); });
        // The fixture applies the registry's requests itself (and the crash
        // test forks a parent without threads).
        Zorvan::Camera::CameraManager::Instance().StopUpdater();
        ClearCameras();
        // 0 merely stands for "no file writer"; TearDown writes the limit back only if there is
        // one.
        m_OldLineLimit = FileWriter() ? FileWriter()->GetMaxFileLength() : 0;
        // Drops what earlier tests left. Calls made while the robot is built come later and
        // therefore stay in the log.
        Calls().Clear();
        m_Cloud = std::make_shared<RecordingCloud>();
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, false);
    }
    void TearDown() override
    {
        // The manager goes first, while the fixture is whole: its hooks hold this and use
        // m_EnabledApps and the Modbus values, which are declared after m_Manager and would be
        // destroyed before it.
        m_Manager.reset();
        m_Robot.reset();
        if (FileWriter())
            FileWriter()->SetMaxFileLength(m_OldLineLimit);
        ClearCameras();
        Zorvan::RobotMaster::SetMissionInterpreterFactory({});
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        SeriousFailTest::TearDown();
    }

    // The registry applies its requests on its own thread: a test that
    // counts cameras applies them first.
    static void ApplyCameras() { Zorvan::Camera::CameraManager::Instance().ApplyPending(); }
    static void ClearCameras()
    {
        // The read without an element is only a request; with the updater stopped, it takes effect
        // in the ApplyCameras call that follows.
        Zorvan::Camera::CameraManager::Instance().Read(nullptr);
        ApplyCameras();
    }

    // Gives the first file writer among the log's writers, or null if there is none. The log keeps
    // ownership.
    static Zorvan::Logging::FileLogWriter* FileWriter()
    {
        for (const auto& writer : Zorvan::Log::instance()->writers)
            if (auto* file = dynamic_cast<Zorvan::Logging::FileLogWriter*>(writer.get()))
                return file;
        return nullptr;
    }

    std::filesystem::path ProjectPath(const std::string& name) const { return m_Root / ("Data/Projects/" + name); }
    void WriteProject(const std::string& name, const std::string& text) const
    {
        m_Root.WriteFile("Data/Projects/" + name, text);
    }

    // A manager for Data/Projects/<name> with the recording hooks.
    std::unique_ptr<Zorvan::ProjectManager> MakeManager(const std::string& name)
    {
        // The manager gets a path relative to the root set in SetUp, whereas ProjectPath gives the
        // full one. The result must not outlive the fixture, since the hooks capture it.
        auto manager = std::make_unique<Zorvan::ProjectManager>("Data/Projects/" + name);
        manager->SetClock(m_Clock.Function());
        manager->SetSleepFunction([](std::chrono::nanoseconds) {});
        manager->SetCloud(m_Cloud);
        manager->SetJoystickHooks(
            [](const tinyxml2::XMLElement& core) {
                const tinyxml2::XMLElement* config = core.FirstChildElement("Config");
                // A Config with Type "X" logs "joystick FromXml X"; a missing Config and a Config
                // without Type both log "(no config)".
                Calls().Add(std::string("joystick FromXml ") +
                            (config && config->Attribute("Type") ? config->Attribute("Type") : "(no config)"));
            },
            [](int forward, int backward) {
                Calls().Add("joystick SetConveyourDouts " + std::to_string(forward) + " " + std::to_string(backward));
            });
        // The first hook stores what the second hands back, so a save after a read sees the values
        // that were read.
        manager->SetModbusHooks(
            [this](int port, unsigned limit) {
                Calls().Add("modbus " + std::to_string(port) + " " + std::to_string(limit));
                m_ModbusPort = port;
                m_ModbusLimit = limit;
            },
            [this](int& port, unsigned& limit) {
                port = m_ModbusPort;
                limit = m_ModbusLimit;
            });
        // The list is walked at each call, so a test may fill m_EnabledApps after the manager was
        // made.
        manager->SetEnabledAppsHook([this](const Zorvan::ProjectManager::AppVisitor& visit) {
            for (const AppRecord& app : m_EnabledApps)
                visit(app.name, app.enabled, app.splitScreen);
        });
        return manager;
    }

    // Reads Data/Projects/<name> into m_Manager.
    int Read(const std::string& name)
    {
        // A second Read replaces the manager but keeps the same robot, along with whatever the
        // first one set on it.
        m_Manager = MakeManager(name);
        const int result = m_Manager->ReadProjectFile(m_Robot);
        ApplyCameras(); // as the registry's updater would, before anything saves
        return result;
    }

    // Forced save through the debounce entry; true when the file was written.
    bool Save()
    {
        // The update is queued before the forced call so that there is a pending one to write.
        // m_Manager must exist, so Read comes first.
        m_Manager->QueueUpdateProjectFile();
        m_Manager->UpdateConfiguration(m_Robot, true);
        return m_Manager->IsProjectFileUpdateNotificationScheduled();
    }

    static std::vector<std::string> Lines(Zorvan::Logging::LogLevel level) { return TextsOf(DrainRelay(), level); }
    // Compares whole lines: "abc" is not found in a list holding only "abcd", while ContainsPart
    // finds it.
    static bool Contains(const std::vector<std::string>& lines, const std::string& text)
    {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    static bool ContainsPart(const std::vector<std::string>& lines, const std::string& part)
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

    // Declared first and so destroyed last, which keeps the folder object alive longer than the
    // members below it.
    TempDir m_Root{"root"};
    std::filesystem::path m_OldRoot;
    std::uint32_t m_OldLineLimit = 0;
    FakeClock m_Clock;
    std::shared_ptr<RecordingCloud> m_Cloud;
    std::shared_ptr<Zorvan::RobotMaster> m_Robot;
    std::unique_ptr<Zorvan::ProjectManager> m_Manager;
    std::vector<AppRecord> m_EnabledApps;
    // These are the values the getter hook reports until the manager sets others.
    int m_ModbusPort = 502;
    unsigned m_ModbusLimit = 5;
};

} // namespace ZorvanTest
