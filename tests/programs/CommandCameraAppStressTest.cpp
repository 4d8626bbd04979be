// The cycle running Camera and App commands in a loop while the camera
// registry replaces the camera, an app thread answers calls, and the
// program is reloaded while a call is pending (the ThreadSanitizer build
// runs it longer: ZORVAN_CAMERA_APP_STRESS_SECONDS).

#include "CommandTestSupport.h"

#include "programs/ProgramMemory.h"
#include "programs/commands/AppCallLink.h"
#include "programs/commands/CommandApp.h"
#include "programs/commands/CommandCamera.h"

#include "core/Configuration.h"
#include "vision/CameraManager.h"
#include "vision/CameraSimulated.h"

#include "support/StressDuration.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::Camera::CameraManager;
using Zorvan::Programs::AppCall;
using Zorvan::Programs::AppCallLink;
using Zorvan::Programs::CommandApp;
using Zorvan::Programs::CommandCamera;

// Calls are answered "done" by the app's own thread.
class AnsweringLink : public AppCallLink {
public:
    Prepared PrepareCall(const std::string& app, const std::shared_ptr<Zorvan::Configuration::Configuration>&) override
    {
        auto call = std::make_shared<AppCall>();
        call->m_App = app;
        call->m_Function = "pick";
        return {Preparation::Ready, call, ""};
    }
    AppState GetAppState(const std::string&) const override { return AppState::Running; }
    void StartCall(const AppCall&, Completion completion) override
    {
        std::lock_guard lock(m_Mutex);
        m_Pending.push_back(std::move(completion));
    }
    bool ApplyQueuedWrites(Zorvan::Programs::ProgramMemory&) override { return true; }
    // [tests] Answers the oldest pending call; false when none.
    bool AnswerOne()
    {
        Completion completion;
        {
            std::lock_guard lock(m_Mutex);
            if (m_Pending.empty())
                return false;
            completion = std::move(m_Pending.front());
            m_Pending.pop_front();
        }
        completion(0, "");
        return true;
    }

private:
    std::mutex m_Mutex;
    std::deque<Completion> m_Pending;
};

class CameraAppStressTest : public CommandTest {};

TEST_F(CameraAppStressTest, CycleRegistryAppThreadAndReloads)
{
    CameraManager& cameras = CameraManager::Instance();
    cameras.StopUpdater();
    const auto addCamera = [&cameras](float x) {
        auto* camera = new Zorvan::Camera::CameraSimulated("cam1");
        camera->m_position = {x, 0, 0};
        cameras.Add(camera);
        cameras.ApplyPending();
    };
    addCamera(1);
    auto link = std::make_shared<AnsweringLink>();
    Zorvan::Programs::SetAppCallLink(link);
    DataTypes::RobotState pose;
    SetPosition("p1", pose);
    SetNumber("c1", 0);

    const auto readApp = [&] {
        auto command = std::make_shared<CommandApp>();
        SetUp(*command);
        Read(*command, "<App Nr=\"1\" App=\"DemoApp\" Name=\"pick\"/>");
        command->m_Successor1 = 0;
        command->Init();
        return command;
    };
    auto camera = std::make_shared<CommandCamera>();
    SetUp(*camera);
    ASSERT_TRUE(Read(*camera, "<Camera CameraName=\"cam1\" VarTargetPos=\"p1\" VarModelClass=\"c1\"/>"));

    const auto duration = StressDuration("ZORVAN_CAMERA_APP_STRESS_SECONDS", 1000ms);
    std::atomic<bool> stop{false};
    std::thread registry([&] {
        for (float x = 2; !stop.load(); x += 1)
            addCamera(x);
    });
    std::thread app([&] {
        while (!stop.load())
            if (!link->AnswerOne())
                std::this_thread::yield();
    });

    int done = 0;
    int reloads = 0;
    auto command = readApp();
    const auto end = std::chrono::steady_clock::now() + duration;
    // At least the duration, and until what is asserted below has happened
    // (a loaded machine may answer no call within the duration).
    const auto cap = end + std::chrono::minutes(3);
    const auto seen = [&] {
        Zorvan::Programs::MemoryPosition p1;
        return done > 0 && Memory().TryGetVariable("p1", p1) && p1.m_State.tcp.GetTranslation().x >= 1.0f;
    };
    while (std::chrono::steady_clock::now() < end || (!seen() && std::chrono::steady_clock::now() < cap)) {
        EXPECT_EQ(camera->EvaluateLogic(kCycleMs, &m_Cycle), camera->m_Successor1);
        const int code = command->EvaluateLogic(kCycleMs, &m_Cycle);
        if (code == 0)
            ++done;
        // Now and then the program is reloaded with a call pending: the old
        // command goes, its completion still comes.
        if (code == Command::STAY && (done + reloads) % 7 == 3) {
            command = readApp();
            ++reloads;
        }
    }
    stop.store(true);
    registry.join();
    app.join();
    while (link->AnswerOne()) {
    }
    Zorvan::Programs::SetAppCallLink(nullptr);
    cameras.Clear();
    cameras.ApplyPending();
    EXPECT_GT(done, 0);
    EXPECT_GE(Memory().GetVariable("p1").m_State.tcp.GetTranslation().x, 1.0f);
}

} // namespace
} // namespace ZorvanTest
