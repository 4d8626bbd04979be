// The action stream's costs, each beside its peer in the same run:
// - a call's round trip (StartAppFunction, a C++ app on the stream
//   answering done, the callback) beside a bare bidirectional gRPC echo of
//   one message on a server of the same service, p50 and p99 and their
//   ratio; with the sender only polling every 5 ms and with it woken at
//   once;
// - the cycle's side of the App command (registry state, starting a call,
//   applying queued writes) while the app has stopped reading with calls
//   and UI updates waiting, beside the same against an app that reads:
//   p99 and maximum per pass, and their ratio.

#include "apps/AppCommandLink.h"
#include "apps/AppManager.h"

#include "core/Configuration.h"
#include "programs/ProgramMemory.h"

#include "support/AllocationCounter.h"
#include "support/PythonScenario.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Zorvan::Apps::App;
using Zorvan::Apps::AppManager;

int FreePort() { return ZorvanTest::FreeLoopbackPort(); }

// A working folder of the benchmark's own (the manager keeps Data below
// it); the old one is back when it goes.
struct WorkingFolder {
    WorkingFolder() : old(std::filesystem::current_path()) { std::filesystem::current_path(root.Path()); }
    ~WorkingFolder() { std::filesystem::current_path(old); }
    ZorvanTest::TempDir root{"bench-actions"};
    std::filesystem::path old;
};

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::unique_ptr<zorvanapp::ZorvanApp::Stub> Connect(int port)
{
    const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    channel->WaitForConnected(std::chrono::system_clock::now() + 30s);
    return zorvanapp::ZorvanApp::NewStub(channel);
}

// A bare server of the same service: the action stream echoes every
// action as one event.
class EchoService final : public zorvanapp::ZorvanApp::Service {
public:
    grpc::Status RecieveActions(grpc::ServerContext*,
                                grpc::ServerReaderWriter<zorvanapp::Event, zorvanapp::AppAction>* stream) override
    {
        zorvanapp::AppAction action;
        zorvanapp::Event event;
        event.mutable_function()->set_name("pick");
        while (stream->Read(&action)) {
            event.mutable_function()->set_call_id(action.done_functions_size() > 0 ? action.done_functions(0) : 0);
            stream->Write(event);
        }
        return grpc::Status::OK;
    }
};

// An app on the stream that answers every call done at once.
class AnsweringApp {
public:
    AnsweringApp(zorvanapp::ZorvanApp::Stub& stub, const std::string& app)
    {
        m_Stream = stub.RecieveActions(&m_Context);
        zorvanapp::AppAction hello;
        hello.set_app_name(app);
        m_Stream->Write(hello);
        m_Thread = std::thread([this] {
            zorvanapp::Event event;
            zorvanapp::AppAction answer;
            while (m_Stream->Read(&event)) {
                if (!event.has_function())
                    continue;
                answer.Clear();
                answer.add_done_functions(event.function().call_id());
                m_Stream->Write(answer);
            }
        });
    }
    ~AnsweringApp()
    {
        m_Context.TryCancel();
        m_Thread.join();
        m_Stream->Finish();
    }

private:
    grpc::ClientContext m_Context;
    std::unique_ptr<grpc::ClientReaderWriter<zorvanapp::AppAction, zorvanapp::Event>> m_Stream;
    std::thread m_Thread;
};

void BM_CallRoundTripBesideEcho(benchmark::State& state)
{
    const bool wake = state.range(0) != 0;
    const WorkingFolder folder;
    AppManager manager;
    manager.SetSenderWakesAtOnce(wake);
    const std::shared_ptr<App> app = manager.AddApp("Bench");
    manager.EnableApp("Bench");
    manager.StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, {}, {});
    const auto stub = Connect(manager.GetPort());
    AnsweringApp answering(*stub, "Bench");
    while (app->m_ConnectionCount.load() == 0)
        std::this_thread::sleep_for(1ms);

    EchoService echo;
    grpc::ServerBuilder builder;
    int echoPort = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &echoPort);
    builder.RegisterService(&echo);
    const std::unique_ptr<grpc::Server> echoServer = builder.BuildAndStart();
    const auto echoStub = Connect(echoPort);
    grpc::ClientContext echoContext;
    const auto echoStream = echoStub->RecieveActions(&echoContext);

    const auto call = std::make_shared<zorvanapp::AppFunction>();
    call->set_name("pick");
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::vector<double> ours, peer;
    zorvanapp::AppAction action;
    zorvanapp::Event event;
    std::int64_t id = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        done = false;
        app->StartAppFunction(call, [&](App::AppFunctionResult, const std::string&) {
            std::lock_guard lock(mutex);
            done = true;
            answered.notify_one();
        });
        {
            std::unique_lock lock(mutex);
            answered.wait(lock, [&] { return done; });
        }
        const double oursSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        action.clear_done_functions();
        action.add_done_functions(++id);
        echoStream->Write(action);
        echoStream->Read(&event);
        const double peerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        ours.push_back(oursSeconds);
        peer.push_back(peerSeconds);
        state.SetIterationTime(oursSeconds + peerSeconds);
    }
    echoStream->WritesDone();
    echoStream->Finish();
    echoServer->Shutdown();
    state.counters["ours_p50_us"] = Percentile(ours, 0.5) * 1e6;
    state.counters["ours_p99_us"] = Percentile(ours, 0.99) * 1e6;
    state.counters["echo_p50_us"] = Percentile(peer, 0.5) * 1e6;
    state.counters["echo_p99_us"] = Percentile(peer, 0.99) * 1e6;
    state.counters["ratio_p50"] = Percentile(ours, 0.5) / Percentile(peer, 0.5);
    state.counters["ratio_p99"] = Percentile(ours, 0.99) / Percentile(peer, 0.99);
}
BENCHMARK(BM_CallRoundTripBesideEcho)
    ->ArgName("wake")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

// The cycle's side of the App command, one pass: the app's state, a call
// started (every 64th pass, answered or dropped later) and the queued
// writes applied.
struct CyclePass {
    Zorvan::Apps::AppCommandLink& link;
    Zorvan::Programs::ProgramMemory& memory;
    const Zorvan::Programs::AppCall& call;
    int pass = 0;
    double Run()
    {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(link.GetAppState("Bench"));
        if (pass++ % 64 == 0) {
            try {
                link.StartCall(call, [](int, const std::string&) {});
            } catch (const std::runtime_error&) {
                // The queue of a stalled app is full: the program would end.
            }
        }
        link.ApplyQueuedWrites(memory);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

void BM_CycleSideStalledBesideReadingApp(benchmark::State& state)
{
    const WorkingFolder folder;
    std::filesystem::create_directories("Data/Apps/Bench");
    std::ofstream("Data/Apps/Bench/zvapp.xml")
        << "<?xml version=\"1.0\"?>\n<App name=\"Bench\" version=\"1\"><function name=\"pick\">"
           "<parameter name=\"count\" type=\"int64\"/></function></App>\n";
    std::ofstream("Data/Apps/Bench/ui.xml")
        << "<?xml version=\"1.0\"?>\n<ui><textbox name=\"t\"/><checkbox name=\"c\"/></ui>\n";
    AppManager manager;
    manager.LoadApps();
    const std::shared_ptr<App> app = manager.GetApp("Bench");
    manager.EnableApp("Bench");
    // Enabling starts the app's monitor; with no executable it idles.
    manager.StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, {}, {});
    Zorvan::Apps::AppCommandLink link(manager);
    Zorvan::Programs::ProgramMemory memory;
    tinyxml2::XMLDocument document;
    document.Parse("<App Nr=\"1\" App=\"Bench\" Name=\"pick\" Param_count=\"3\"/>");
    const auto element = Zorvan::Configuration::Configuration::InitFromXML(document.RootElement(), 0);
    const auto prepared = link.PrepareCall("Bench", element);
    const auto stub = Connect(manager.GetPort());

    // The stalled app: one stream that never reads; a thread floods it
    // with UI changes (large texts) while the passes start calls.
    grpc::ClientContext stalledContext;
    auto stalled = stub->RecieveActions(&stalledContext);
    zorvanapp::AppAction hello;
    hello.set_app_name("Bench");
    stalled->Write(hello);
    while (app->m_ConnectionCount.load() == 0)
        std::this_thread::sleep_for(1ms);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        zorvanapp::AppUIElement text;
        text.set_element_name("t");
        int i = 0;
        while (!stop.load()) {
            text.mutable_state()->mutable_textfield_state()->set_current_text(std::string(64 * 1024, 'a' + i++ % 26));
            app->SaveUIChange(text);
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto measure = [&](int passes) {
        CyclePass pass{link, memory, *prepared.call};
        std::vector<double> times;
        times.reserve(static_cast<std::size_t>(passes));
        for (int i = 0; i < passes; ++i) {
            times.push_back(pass.Run());
            std::this_thread::sleep_for(100us);
        }
        return times;
    };
    std::vector<double> stalledTimes, readingTimes;
    for (auto _ : state) {
        const auto start = Clock::now();
        stalledTimes = measure(2000);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const std::size_t queued = app->GetQueuedEventCount();
    stop.store(true);
    flood.join();
    stalledContext.TryCancel();
    stalled->Finish();
    app->AbortRunningFunctions();
    {
        AnsweringApp reading(*stub, "Bench");
        while (app->m_ConnectionCount.load() == 0)
            std::this_thread::sleep_for(1ms);
        readingTimes = measure(2000);
    }
    state.counters["stalled_p99_us"] = Percentile(stalledTimes, 0.99) * 1e6;
    state.counters["stalled_max_us"] = Percentile(stalledTimes, 1.0) * 1e6;
    state.counters["reading_p99_us"] = Percentile(readingTimes, 0.99) * 1e6;
    state.counters["reading_max_us"] = Percentile(readingTimes, 1.0) * 1e6;
    state.counters["ratio_p99"] = Percentile(stalledTimes, 0.99) / Percentile(readingTimes, 0.99);
    state.counters["calls_queued"] = static_cast<double>(queued);
}
BENCHMARK(BM_CycleSideStalledBesideReadingApp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
