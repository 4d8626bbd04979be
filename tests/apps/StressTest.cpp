// Robot-state streams and variable writers from C++ clients while the cycle
// runs and apps are enabled and disabled, the manager destroyed at the end
// with the streams still open. Run in the ThreadSanitizer build with
// ZORVAN_APPS_STRESS_SECONDS set for a longer run.

#include "AppsTestSupport.h"

#include "support/StressDuration.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <thread>

namespace ZorvanTest {
namespace {

class AppsStressTest : public AppsRobotTest {};

TEST_F(AppsStressTest, StreamsWritersAndEnablingWhileTheCycleRuns)
{
    Serve();
    AddApp("Watcher");
    AddApp("Writer");
    AddApp("Toggled");
    robot->GetProgramMemory().SetVariablePosJoint("pos1", true, 0, -20, 30, 0, 45, 0, 0, 0, 0);
    const auto duration = StressDuration("ZORVAN_APPS_STRESS_SECONDS", 1500ms);
    const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
    const auto stub = zorvanapp::ZorvanApp::NewStub(channel);

    std::atomic<bool> stop{false};
    std::atomic<int> states{0}, reads{0}, refused{0};
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    for (int i = 0; i < 5; ++i)
        contexts.push_back(std::make_unique<grpc::ClientContext>());
    std::vector<std::thread> threads;
    std::vector<grpc::Status> streamEnds(5);
    for (int i = 0; i < 5; ++i)
        threads.emplace_back([&, i] {
            zorvanapp::RobotStateRequest request;
            request.set_app_name("Watcher");
            auto reader = stub->GetRobotStateStream(contexts[static_cast<std::size_t>(i)].get(), request);
            zorvanapp::RobotState state;
            while (reader->Read(&state))
                states.fetch_add(1);
            streamEnds[static_cast<std::size_t>(i)] = reader->Finish();
        });
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            const std::string app = i == 3 ? "Toggled" : "Writer";
            for (int n = 0; !stop.load(); ++n) {
                grpc::ClientContext write;
                zorvanapp::SetProgramVariablesRequest request;
                request.set_app_name(app);
                auto* number = request.add_variables();
                number->set_name("v" + std::to_string(i));
                number->set_number(n);
                auto* component = request.add_variables();
                component->set_name("pos1.a" + std::to_string(i + 1));
                component->set_number(n % 10);
                zorvanapp::SetProgramVariablesResponse response;
                if (!stub->SetProgramVariables(&write, request, &response).ok())
                    refused.fetch_add(1);
                grpc::ClientContext read;
                zorvanapp::ProgramVariablesRequest names;
                names.set_app_name(app);
                names.add_variable_names("v" + std::to_string(i));
                names.add_variable_names("pos1");
                auto reader = stub->GetProgramVariables(&read, names);
                zorvanapp::ProgramVariable variable;
                while (reader->Read(&variable))
                    reads.fetch_add(1);
                reader->Finish();
            }
        });
    threads.emplace_back([&] {
        while (!stop.load()) {
            manager->EnableApp("Toggled");
            std::this_thread::sleep_for(2ms);
            manager->DisableApp("Toggled");
            manager->IsAppRequestValid("Toggled");
            // Disabled as long as enabled, so that writes meet both states.
            std::this_thread::sleep_for(2ms);
        }
    });

    // At least the duration, and until what is asserted below has happened.
    EXPECT_TRUE(StressUntil(duration, [&] { return states.load() > 5 && reads.load() > 0 && refused.load() > 0; }));
    stop.store(true);
    // The writers and the toggler end by themselves; the streams end with
    // the manager.
    for (std::size_t t = 5; t < threads.size(); ++t)
        threads[t].join();
    Zorvan::Apps::UnbindProgramMemory(*robot);
    manager.reset();
    for (std::size_t t = 0; t < 5; ++t)
        threads[t].join();
    for (const grpc::Status& end : streamEnds)
        EXPECT_TRUE(end.ok()) << end.error_message();
    EXPECT_GT(states.load(), 5);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(robot->GetProgramMemory().GetVariableType("v0"), Zorvan::Programs::MemoryPosition::TypeNumber);
}

// The manager's own shared state without gRPC in between (so that the
// ThreadSanitizer build checks it without suppressions): writers queue
// through the manager while the cycle applies, readers read the memory and
// apps are enabled and disabled.
TEST_F(AppsStressTest, QueuedWritesWhileTheCycleAppliesThem)
{
    AddApp("Toggled", false);
    Zorvan::Apps::BindProgramMemory(*manager, *robot);
    robot->GetProgramMemory().SetVariablePosJoint("pos1", true, 0, -20, 30, 0, 45, 0, 0, 0, 0);
    const auto duration = StressDuration("ZORVAN_APPS_STRESS_SECONDS", 1000ms);
    std::atomic<bool> stop{false};
    std::atomic<int> writing{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            zorvanapp::ProgramVariable number, component;
            number.set_name("w" + std::to_string(i));
            component.set_name("pos1.a" + std::to_string(i + 1));
            for (int n = 0; !stop.load(); ++n) {
                number.set_number(n);
                component.set_number(n % 10);
                manager->SetVariable(number);
                manager->SetVariable(component);
                if (n == 0)
                    ++writing;
                if (robot->GetProgramMemory().HasVariable(number.name()))
                    robot->GetProgramMemory().GetVariable(number.name());
            }
        });
    threads.emplace_back([&] {
        while (!stop.load()) {
            manager->EnableApp("Toggled");
            manager->IsAppRequestValid("Toggled");
            manager->DisableApp("Toggled");
        }
    });
    // At least the duration, and until every writer has queued its writes.
    EXPECT_TRUE(StressUntil(duration, [&] { return writing.load() == 4; }));
    stop.store(true);
    for (auto& thread : threads)
        thread.join();
    // Whatever was queued last is applied by the next cycles.
    EXPECT_TRUE(WaitFor([&] { return robot->GetProgramMemory().HasVariable("w3"); }));
    Zorvan::Apps::UnbindProgramMemory(*robot);
    manager.reset();
}

} // namespace
} // namespace ZorvanTest
