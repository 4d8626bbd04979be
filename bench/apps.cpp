// The app interface's costs.
// - The robot-state stream over loopback with publications back to back,
//   beside a bare server of the same service that streams one prebuilt
//   RobotState, batches interleaved in one run: messages per second and
//   the handler thread's CPU per message of each, and their ratio.
// - The conversion into a stream's reused message: time and allocations.
// - UpdateProgramMemory, empty and applying 100 number and 10 position
//   writes to existing variables: time and allocations.
// - The control cycle of the simulated arm with 0 and with 5 streams open:
//   tick p99 and maximum, and heap allocations on the timer thread.
// - Unary round trips (GetRobotState, TranslateCartToJoint) with one and
//   four clients beside a bare server answering prebuilt replies (ratio).
// - The cycle's tick p99 with four clients looping TranslateCartToJoint
//   against none.

#include "SourcePaths.h"
#include "apps/AppConversions.h"
#include "apps/AppManager.h"
#include "apps/AppRobotBinding.h"

#include "config/StateSingleton.h"
#include "core/ExternalAxis.h"
#include "core/Timer.h"
#include "hardware/HardwareProtocol.h"
#include "programs/ProgramMemory.h"
#include "robot/RobotMaster.h"

#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"
#include "support/IdleAppRobotLink.h"
#include "support/PythonScenario.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int FreePort() { return ZorvanTest::FreeLoopbackPort(); }

// CPU time the calling thread has used so far, which leaves out time spent blocked or asleep. Only
// differences between two readings on the same thread mean anything.
double ThreadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds and nanoseconds are joined into one value: 2 s and 500000000 ns give 2.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A fixed state with joint j at 10 * j, so joint 3 holds 30, and targets equal to the actual
// positions. Both servers of the stream benchmark and the conversion benchmark start from it,
// which keeps their work comparable.
DataTypes::RobotState SampleState()
{
    DataTypes::RobotState state;
    for (std::size_t j = 0; j < 9; ++j) {
        state.actualJointPos[j] = 10.0f * static_cast<float>(j);
        state.targetJointPos[j] = state.actualJointPos[j];
    }
    state.dIns[3] = true;
    state.hardwareStateString = "NoError";
    return state;
}

// CPU of the handler thread per message: the handler calls Sample once per
// message on its own thread.
struct HandlerCpu {
    std::atomic<double> seconds{0.0};
    std::atomic<long> messages{0};
    void Sample()
    {
        // The last reading belongs to the thread and not to the object, because CPU clocks of two
        // threads can't be subtracted. The value -1 marks a thread that has not sampled yet; its
        // first call only sets the starting point.
        thread_local double last = -1.0;
        const double now = ThreadCpuSeconds();
        // Differences of 0.1 s of CPU or more are dropped together with their message, so one
        // outlier can't distort the mean. Readings of 0.500000 and 0.500020 add 20 us and one
        // message.
        if (last >= 0.0 && now > last && now - last < 0.1) {
            seconds.store(seconds.load() + (now - last));
            messages.fetch_add(1);
        }
        // Updated even when the difference was dropped, so the next message is measured from here
        // and does not inherit the gap.
        last = now;
    }
};

// A bare server of the same service: one prebuilt message, written until
// the client cancels.
class BareService final : public zorvanapp::ZorvanApp::Service {
public:
    explicit BareService(HandlerCpu& cpu) : m_Cpu(cpu)
    {
        // The conversion happens once here, so the write loop pays for neither fetching nor
        // converting a state.
        Zorvan::Utils::convert_to_grpc_type(SampleState(), m_Message, nullptr);
    }
    grpc::Status GetRobotStateStream(grpc::ServerContext* context, const zorvanapp::RobotStateRequest*,
                                     grpc::ServerWriter<zorvanapp::RobotState>* writer) override
    {
        while (!context->IsCancelled()) {
            m_Cpu.Sample();
            // Write returns false once the call is broken, which ends the loop even if the
            // cancellation has not been seen yet.
            if (!writer->Write(m_Message))
                break;
        }
        return grpc::Status::OK;
    }

private:
    // Held by reference, so the counter object must outlive the service and its handler threads.
    HandlerCpu& m_Cpu;
    zorvanapp::RobotState m_Message;
};

// Every look at the publication count finds a new publication.
class BackToBackLink : public ZorvanTest::IdleAppRobotLink {
public:
    // fetch_add returns the old value, so the looks give 1, 2, 3 and so on, and no two looks see
    // the same count, even from different threads. The counter is mutable because the overridden
    // method is const.
    std::uint64_t GetPublicationCount() const override { return m_Count.fetch_add(1) + 1; }

private:
    mutable std::atomic<std::uint64_t> m_Count{0};
};

// Reads count messages from a new stream, then cancels it; the seconds it
// took.
double ReadStream(zorvanapp::ZorvanApp::Stub& stub, int count)
{
    grpc::ClientContext context;
    zorvanapp::RobotStateRequest request;
    request.set_app_name("Bench");
    // The clock starts before the call is opened, so the opening is part of the result, while the
    // cancelling and draining below are not.
    const auto start = Clock::now();
    auto reader = stub.GetRobotStateStream(&context, request);
    zorvanapp::RobotState message;
    // A stream that ends early also ends the loop, and the time then covers fewer than count
    // messages.
    for (int i = 0; i < count && reader->Read(&message); ++i) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The bare server writes until it is cancelled, so without this the draining loop below would
    // not end.
    context.TryCancel();
    // Messages already on their way are read and thrown away until Read fails; Finish expects that
    // nothing is left to read.
    while (reader->Read(&message)) {
    }
    reader->Finish();
    return seconds;
}

void BM_StateStreamBesideBareServer(benchmark::State& state)
{
    constexpr int kMessages = 2000;
    // Declared before the manager and the bare service, so they are destroyed after the handlers
    // that write into them.
    HandlerCpu oursCpu, bareCpu;

    Zorvan::Apps::AppManager manager;
    manager.AddApp("Bench");
    manager.EnableApp("Bench");
    const DataTypes::RobotState sample = SampleState();
    auto link = std::make_shared<BackToBackLink>();
    // The state callback only copies a ready sample and the wait callback returns true at once.
    // Together with the link's ever new publication count, this leaves the handler nothing to wait
    // for, so the stream runs as fast as the server can send.
    manager.StartGrpcServer(
        "127.0.0.1", FreePort(),
        [&](DataTypes::RobotState& out) {
            oursCpu.Sample();
            out = sample;
        },
        [](std::chrono::nanoseconds) { return true; }, {}, link, {});

    BareService bare(bareCpu);
    grpc::ServerBuilder builder;
    const int barePort = FreePort();
    builder.AddListeningPort("127.0.0.1:" + std::to_string(barePort), grpc::InsecureServerCredentials());
    builder.RegisterService(&bare);
    const std::unique_ptr<grpc::Server> bareServer = builder.BuildAndStart();

    const auto ours = zorvanapp::ZorvanApp::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(manager.GetPort()), grpc::InsecureChannelCredentials()));
    const auto theirs = zorvanapp::ZorvanApp::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(barePort), grpc::InsecureChannelCredentials()));
    // A channel connects on first use. These short reads open both connections before anything is
    // measured.
    ReadStream(*ours, 100);
    ReadStream(*theirs, 100);
    // The warm-up messages were sampled too, so the counters are cleared before the measured
    // batches.
    oursCpu.seconds = 0.0;
    oursCpu.messages = 0;
    bareCpu.seconds = 0.0;
    bareCpu.messages = 0;

    double oursSeconds = 0.0, bareSeconds = 0.0;
    for (auto _ : state) {
        // Both servers get one batch in each iteration, so a slow phase of the machine falls on
        // both and hardly shifts the ratio.
        bareSeconds += ReadStream(*theirs, kMessages);
        oursSeconds += ReadStream(*ours, kMessages);
        state.SetIterationTime(oursSeconds);
    }
    const double batches = static_cast<double>(state.iterations());
    // With 10 iterations, each rate covers 10 * 2000 = 20000 messages.
    state.counters["ours_msgs_per_s"] = batches * kMessages / oursSeconds;
    state.counters["bare_msgs_per_s"] = batches * kMessages / bareSeconds;
    // Divided by the messages the handler sampled and not by those the client asked for, because a
    // server can write further messages before it notices the cancel. The lower bound of 1 avoids
    // a division by zero when nothing was sampled.
    const double oursCpuUs = oursCpu.seconds.load() / static_cast<double>(std::max(1L, oursCpu.messages.load())) * 1e6;
    const double bareCpuUs = bareCpu.seconds.load() / static_cast<double>(std::max(1L, bareCpu.messages.load())) * 1e6;
    state.counters["ours_cpu_us_per_msg"] = oursCpuUs;
    state.counters["bare_cpu_us_per_msg"] = bareCpuUs;
    state.counters["cpu_ratio"] = bareCpuUs > 0 ? oursCpuUs / bareCpuUs : 0.0;
    // Calls still open at the deadline are cancelled, so the shutdown can't hang on a stream that
    // has not ended.
    bareServer->Shutdown(std::chrono::system_clock::now() + 2s);
}
BENCHMARK(BM_StateStreamBesideBareServer)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ConvertRobotStateReused(benchmark::State& state)
{
    const DataTypes::RobotState sample = SampleState();
    zorvanapp::RobotState message;
    // The first conversion lets the message allocate its inner storage outside the measurement, so
    // the timed conversions show the cost of a message that is being reused.
    Zorvan::Utils::convert_to_grpc_type(sample, message, nullptr);
    std::size_t allocations = 0;
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        // Created inside the body and read right after the conversion, so nothing else in the loop
        // is counted.
        const ZorvanTest::AllocationCounter counter;
        Zorvan::Utils::convert_to_grpc_type(sample, message, nullptr);
        allocations += counter.Count();
        benchmark::DoNotOptimize(message);
    });
    // This is the sum over all conversions of the run and not a value per conversion.
    state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_ConvertRobotStateReused)->UseManualTime();

zorvanapp::ProgramVariable Number(const std::string& name, double value)
{
    zorvanapp::ProgramVariable variable;
    variable.set_name(name);
    variable.set_number(value);
    return variable;
}

void BM_UpdateProgramMemory(benchmark::State& state)
{
    // Argument 0 leaves the queue empty and measures what a pass costs with nothing to do;
    // argument 1 applies the 110 writes of the batch.
    const bool writes = state.range(0) != 0;
    Zorvan::Programs::ProgramMemory memory;
    Zorvan::Apps::PendingVariables queue;
    std::vector<zorvanapp::ProgramVariable> batch;
    DataTypes::RobotState pose;
    for (int i = 0; i < 100; ++i) {
        // The variables are created before the measurement, so the timed updates find each name
        // and do not have to add it.
        memory.SetVariableSingle("number" + std::to_string(i), 0.0, true, false);
        batch.push_back(Number("number" + std::to_string(i), i));
    }
    for (int i = 0; i < 10; ++i) {
        memory.SetVariablePos("position" + std::to_string(i), pose, true, Zorvan::Programs::StoreContentType::Both,
                              false);
        zorvanapp::ProgramVariable variable;
        variable.set_name("position" + std::to_string(i));
        // Each position write carries both forms, six joint values and a cartesian matrix, to
        // match the variables stored above with both contents.
        auto* both = variable.mutable_position()->mutable_both();
        for (int j = 0; j < 6; ++j)
            both->mutable_robot_joints()->add_joints(j);
        Zorvan::Utils::convert_to_grpc_type(DataTypes::Matrix44(), *both->mutable_cartesian());
        batch.push_back(variable);
    }
    std::size_t allocations = 0;
    double worst = 0.0;
    for (auto _ : state) {
        // Queueing stands before the counter and the clock, so only the applying is measured. The
        // queue is refilled in each iteration, because an update is meant to find the whole batch
        // waiting.
        if (writes)
            for (const auto& variable : batch)
                queue.SetVariable(variable);
        ZorvanTest::AllocationCounter counter;
        const auto start = Clock::now();
        queue.UpdateProgramMemory(memory);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        allocations += counter.Count();
        // The framework reports the mean; the slowest single pass is kept separately, since one
        // long pass is what would disturb a control cycle.
        worst = std::max(worst, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["worst_us"] = worst * 1e6;
}
BENCHMARK(BM_UpdateProgramMemory)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The caller check with 50 registered apps while another thread enables and
// disables one of them, beside a bare look-up in a map of the same size
// under a shared lock: time per call, allocations per call.
void BM_IsAppRequestValidBesideBareLookup(benchmark::State& state)
{
    const bool bare = state.range(0) != 0;
    Zorvan::Apps::AppManager manager;
    // Holds the same App objects as the manager, so both variants end at the same data and differ
    // only in the way to it.
    std::map<std::string, std::shared_ptr<Zorvan::Apps::App>, std::less<>> map;
    std::shared_mutex mapMutex;
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) {
        // Starting at 100 gives the names App100 to App149, all of the same length, so no name is
        // cheaper to compare because it is shorter.
        names.push_back("App" + std::to_string(100 + i));
        map[names.back()] = manager.AddApp(names.back());
        manager.EnableApp(names.back());
    }
    // The measured calls do not ask for this app, so the names they check stay enabled while the
    // toggling goes on beside them.
    manager.AddApp("Toggled");
    std::atomic<bool> stop{false};
    // Runs in both variants, so its load on the processor weighs on the bare look-up as well.
    std::thread toggler([&] {
        while (!stop.load()) {
            manager.EnableApp("Toggled");
            manager.DisableApp("Toggled");
        }
    });
    std::size_t allocations = 0;
    ZorvanBench::TimeBatches(state, static_cast<int>(names.size()), [&](int i) {
        const std::string& name = names[static_cast<std::size_t>(i)];
        const ZorvanTest::AllocationCounter counter;
        if (bare) {
            // No code takes this mutex exclusively, so the bare variant shows the price of an
            // uncontended shared lock plus the search.
            std::shared_lock lock(mapMutex);
            // The result is used without a check against end(), because each name in the list was
            // put into the map above.
            const auto found = map.find(name);
            benchmark::DoNotOptimize(found->second->m_Running.load());
        } else {
            benchmark::DoNotOptimize(manager.IsAppRequestValid(name));
        }
        allocations += counter.Count();
    });
    // The thread uses the manager and the flag by reference, so it must be stopped and joined
    // before they are destroyed.
    stop.store(true);
    toggler.join();
    state.counters["allocations_per_call"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * ZorvanBench::kBatch);
}
BENCHMARK(BM_IsAppRequestValidBesideBareLookup)->ArgName("bare")->Arg(0)->Arg(1)->UseManualTime();

// The control cycle of the simulated arm while streams are open.
class CycleProbe {
public:
    // Reserved up front so that push_back on the timer thread does not allocate, which would show
    // up in the very number being measured. Clearing the vector in Record keeps this capacity.
    CycleProbe() { m_Ticks.reserve(100000); }
    void Observe(Zorvan::SteadyTime start, Zorvan::SteadyTime end)
    {
        // One counter on the timer thread for the whole run: the
        // allocations between two observations are the tick's.
        thread_local const ZorvanTest::AllocationCounter counter;
        // Set from the counter on the thread's first observation, so that observation adds zero
        // allocations.
        thread_local std::size_t seen = counter.Count();
        // Read before the lock and the push, so the value stands for the tick and not for the
        // bookkeeping that follows.
        const std::size_t now = counter.Count();
        std::lock_guard lock(m_Mutex);
        // At full capacity further ticks are left out, with their allocations, and the vector does
        // not grow. At a 4 ms cycle a 3 s recording holds about 750 ticks, far below the limit.
        if (m_Recording && m_Ticks.size() < m_Ticks.capacity()) {
            m_Ticks.push_back(std::chrono::duration<double>(end - start).count());
            // With 40 allocations seen at the last observation and 43 now, this tick adds 3.
            m_Allocations += now - seen;
        }
        // Moved on even while not recording; otherwise the first recorded tick would be charged
        // with everything allocated since the last recording.
        seen = now;
    }
    // Switching on discards the previous recording; switching off keeps the data, so Result is
    // read after Record(false).
    void Record(bool on)
    {
        std::lock_guard lock(m_Mutex);
        m_Recording = on;
        if (on) {
            m_Ticks.clear();
            m_Allocations = 0;
        }
    }
    // p99, maximum (s) and allocations of what was recorded.
    std::tuple<double, double, std::size_t> Result()
    {
        std::lock_guard lock(m_Mutex);
        std::vector<double> sorted = m_Ticks;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty())
            return {0.0, 0.0, 0};
        // The integer index stays below the size for any count above zero: 750 ticks give 750 * 99
        // / 100 = 742, the eighth largest value, and a single tick gives index 0.
        return {sorted[sorted.size() * 99 / 100], sorted.back(), m_Allocations};
    }

private:
    std::mutex m_Mutex;
    std::vector<double> m_Ticks;
    std::size_t m_Allocations = 0;
    bool m_Recording = false;
};

// The simulated arm on its 4 ms timer with the app server serving it to
// the app "Bench"; probe (when given) sees every tick.
struct ServedArm {
    explicit ServedArm(CycleProbe* probe)
    {
        std::filesystem::copy(std::filesystem::path(ZORVAN_TEST_DATA_DIR) / "robot/Data", root / "Data",
                              std::filesystem::copy_options::recursive);
        // The root path is shared by the whole process and must point to the copied data before
        // the robot is built and initialised. Two of these arms alive at once would share the path
        // set last.
        Zorvan::StateSingleton::Instance().m_RootPath = root.Path();
        robot = std::make_shared<Zorvan::RobotMaster>(0, false);
        robot->SetTimerPrecision(Zorvan::Timer::TimerPrecision::Simulation);
        robot->SetHomePos({0, -20, 30, 0, 45, 0, 0, 0, 0});
        robot->Init("BenchRobot", "Arm6", "Arm6.xml");
        // The observer keeps a bare pointer, so the probe must outlive the arm; the benchmarks
        // declare the probe first for this reason.
        if (probe != nullptr)
            robot->SetTickObserver([probe](Zorvan::SteadyTime s, Zorvan::SteadyTime e) { probe->Observe(s, e); });
        robot->GetHardwareProtocol()->Connect();
        robot->GetHardwareProtocol()->m_ReferencingMandatory = false;
        robot->FinishInit(true);
        link = std::make_shared<Zorvan::Apps::AppRobotBinding>(robot);
        manager = std::make_unique<Zorvan::Apps::AppManager>();
        manager->AddApp("Bench");
        manager->EnableApp("Bench");
        // The server callbacks capture a plain pointer, so they do not share ownership of the
        // robot. In return the manager has to go before the robot, which the destructor takes care
        // of.
        Zorvan::RobotMaster* const self = robot.get();
        manager->StartGrpcServer(
            "127.0.0.1", FreePort(), [self](DataTypes::RobotState& out) { self->UpdateRobotState(out); },
            [self](std::chrono::nanoseconds timeout) { return self->WaitForNewRobotState(timeout); }, {}, link, {});
        Zorvan::Apps::BindProgramMemory(*manager, *robot);
    }
    // The order matters: the binding is undone while manager and robot both exist, then the
    // manager goes, because its callbacks point into the robot. The observer is cleared before the
    // last steps, and the robot's own reference is dropped at the end.
    ~ServedArm()
    {
        Zorvan::Apps::UnbindProgramMemory(*robot);
        manager.reset();
        robot->SetTickObserver({});
        link.reset();
        robot.reset();
    }
    std::unique_ptr<zorvanapp::ZorvanApp::Stub> NewStub() const
    {
        return zorvanapp::ZorvanApp::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(manager->GetPort()), grpc::InsecureChannelCredentials()));
    }

    // Declared first, so it exists before the constructor body copies into it and is destroyed
    // after the members that work in the folder.
    ZorvanTest::TempDir root{"bench-root"};
    std::shared_ptr<Zorvan::RobotMaster> robot;
    std::shared_ptr<Zorvan::Apps::AppRobotLink> link;
    std::unique_ptr<Zorvan::Apps::AppManager> manager;
};

void BM_TickWithStreams(benchmark::State& state)
{
    CycleProbe probe;
    ServedArm arm(&probe);
    const auto stub = arm.NewStub();

    // Opens the given number of streams, lets them settle, records for 3 s and closes them again.
    // With 0 streams the two vectors stay empty and the same timing gives the idle figure.
    const auto measure = [&](int streams) {
        std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
        std::vector<std::thread> readers;
        for (int i = 0; i < streams; ++i) {
            // Each context is held by pointer, so its address stays valid for the reader thread
            // when the vector grows.
            contexts.push_back(std::make_unique<grpc::ClientContext>());
            readers.emplace_back([&stub, context = contexts.back().get()] {
                zorvanapp::RobotStateRequest request;
                request.set_app_name("Bench");
                auto reader = stub->GetRobotStateStream(context, request);
                zorvanapp::RobotState message;
                // The content is thrown away; reading without pause keeps the stream flowing until
                // the cancel makes Read fail.
                while (reader->Read(&message)) {
                }
                reader->Finish();
            });
        }
        // Half a second for the streams to open, so their start-up does not fall into the
        // recording.
        std::this_thread::sleep_for(500ms);
        probe.Record(true);
        std::this_thread::sleep_for(3s);
        // Recording stops before the streams are cancelled, so closing them does not count either.
        probe.Record(false);
        for (auto& context : contexts)
            context->TryCancel();
        for (auto& reader : readers)
            reader.join();
        return probe.Result();
    };
    for (auto _ : state) {
        const auto [idleP99, idleMax, idleAllocations] = measure(0);
        const auto [busyP99, busyMax, busyAllocations] = measure(5);
        // The time reported for the iteration is the p99 tick with 5 streams, not how long the
        // measurement ran.
        state.SetIterationTime(busyP99);
        state.counters["p99_us_0_streams"] = idleP99 * 1e6;
        state.counters["p99_us_5_streams"] = busyP99 * 1e6;
        state.counters["max_us_0_streams"] = idleMax * 1e6;
        state.counters["max_us_5_streams"] = busyMax * 1e6;
        // p99 is 0 when no tick was recorded, and the ratio is then given as 0 to avoid the
        // division.
        state.counters["p99_ratio"] = idleP99 > 0 ? busyP99 / idleP99 : 0.0;
        state.counters["allocations_0_streams"] = static_cast<double>(idleAllocations);
        state.counters["allocations_5_streams"] = static_cast<double>(busyAllocations);
    }
}
BENCHMARK(BM_TickWithStreams)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// A translation request for the arm's published pose, started at its home
// joints.
zorvanapp::CartToJointRequest PublishedPoseRequest(Zorvan::RobotMaster& robot)
{
    // Gives the arm up to 2 s to publish a state, so that the pose read next comes from a running
    // cycle.
    robot.WaitForNewRobotState(2s);
    DataTypes::RobotState published;
    robot.UpdateRobotState(published);
    zorvanapp::CartToJointRequest request;
    request.set_app_name("Bench");
    // The same six values the served arm is given as its home position; changing one place means
    // changing the other.
    for (double joint : {0.0, -20.0, 30.0, 0.0, 45.0, 0.0})
        request.add_joints(joint);
    // The translation stands in the fourth column of the matrix, rows 0 to 2.
    request.mutable_position()->set_x(published.tcp(0, 3));
    request.mutable_position()->set_y(published.tcp(1, 3));
    request.mutable_position()->set_z(published.tcp(2, 3));
    request.mutable_orientation()->set_x(published.a);
    request.mutable_orientation()->set_y(published.b);
    request.mutable_orientation()->set_z(published.c);
    return request;
}

// A bare server of the same service answering the two unary requests with
// prebuilt replies.
class BareUnaryService final : public zorvanapp::ZorvanApp::Service {
public:
    BareUnaryService(zorvanapp::RobotState state, zorvanapp::CartToJointResponse joints)
        : m_State(std::move(state)), m_Joints(std::move(joints))
    {
    }
    grpc::Status GetRobotState(grpc::ServerContext*, const zorvanapp::RobotStateRequest*,
                               zorvanapp::RobotState* response) override
    {
        *response = m_State;
        return grpc::Status::OK;
    }
    grpc::Status TranslateCartToJoint(grpc::ServerContext*, const zorvanapp::CartToJointRequest*,
                                      zorvanapp::CartToJointResponse* response) override
    {
        *response = m_Joints;
        return grpc::Status::OK;
    }

private:
    // Several handler threads read the replies at the same time without a lock, which works
    // because they do not change after construction.
    const zorvanapp::RobotState m_State;
    const zorvanapp::CartToJointResponse m_Joints;
};

// Unary round trips (GetRobotState, or TranslateCartToJoint solving on its
// own kinematic copy) against the simulated arm's server, beside the bare
// server answering the same request with the reply ours gave; one or four
// clients, each on its own channel, batches interleaved: calls per second
// of each, their ratio and the slowest call of each.
void BM_UnaryBesideBareServer(benchmark::State& state)
{
    const bool translate = state.range(0) != 0;
    const int clients = static_cast<int>(state.range(1));
    constexpr int kCallsPerClient = 200;
    // No probe is installed, since this benchmark times calls and not ticks.
    ServedArm arm(nullptr);
    const zorvanapp::CartToJointRequest translation = PublishedPoseRequest(*arm.robot);
    zorvanapp::RobotStateRequest stateRequest;
    stateRequest.set_app_name("Bench");

    using Stubs = std::vector<std::unique_ptr<zorvanapp::ZorvanApp::Stub>>;
    Stubs ours, bare;
    for (int i = 0; i < clients; ++i)
        ours.push_back(arm.NewStub());
    zorvanapp::RobotState stateReply;
    zorvanapp::CartToJointResponse jointsReply;
    {
        // A ClientContext serves one call only, so each of the two requests gets its own.
        grpc::ClientContext a, b;
        ours[0]->GetRobotState(&a, stateRequest, &stateReply);
        ours[0]->TranslateCartToJoint(&b, translation, &jointsReply);
    }
    // The bare server repeats the real replies, so both servers send messages of the same content
    // and the ratio shows the work behind them.
    BareUnaryService service(stateReply, jointsReply);
    grpc::ServerBuilder builder;
    const int barePort = FreePort();
    builder.AddListeningPort("127.0.0.1:" + std::to_string(barePort), grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    const std::unique_ptr<grpc::Server> bareServer = builder.BuildAndStart();
    for (int i = 0; i < clients; ++i)
        bare.push_back(zorvanapp::ZorvanApp::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(barePort), grpc::InsecureChannelCredentials())));

    // One batch: every client makes its calls; the seconds it took and the
    // slowest call.
    const auto batch = [&](Stubs& stubs, double& worst) {
        // One slot per client: each thread writes only its own element, so no lock is needed, and
        // the slots are compared after the join.
        std::vector<double> slowest(stubs.size(), 0.0);
        std::vector<std::thread> threads;
        // The batch time includes starting and joining the threads, for both servers alike.
        const auto start = Clock::now();
        for (std::size_t c = 0; c < stubs.size(); ++c)
            threads.emplace_back([&, c] {
                for (int i = 0; i < kCallsPerClient; ++i) {
                    grpc::ClientContext context;
                    // The context is created before the clock starts, so the slowest call covers
                    // the call and its response object only.
                    const auto begin = Clock::now();
                    if (translate) {
                        zorvanapp::CartToJointResponse response;
                        stubs[c]->TranslateCartToJoint(&context, translation, &response);
                    } else {
                        zorvanapp::RobotState response;
                        stubs[c]->GetRobotState(&context, stateRequest, &response);
                    }
                    slowest[c] = std::max(slowest[c], std::chrono::duration<double>(Clock::now() - begin).count());
                }
            });
        for (auto& thread : threads)
            thread.join();
        worst = std::max(worst, *std::max_element(slowest.begin(), slowest.end()));
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    double oursWorst = 0.0, bareWorst = 0.0;
    // One unmeasured batch each opens the connections; the worst values are reset afterwards,
    // because a first call that has to connect would otherwise stay the slowest.
    batch(ours, oursWorst);
    batch(bare, bareWorst);
    oursWorst = bareWorst = 0.0;
    double oursSeconds = 0.0, bareSeconds = 0.0;
    for (auto _ : state) {
        bareSeconds += batch(bare, bareWorst);
        const double seconds = batch(ours, oursWorst);
        oursSeconds += seconds;
        // Wall time divided by all calls of the batch: 0.4 s with 4 clients gives 0.4 / 800 = 500
        // us. With several clients this is the inverse of the throughput and not the duration of a
        // single call.
        state.SetIterationTime(seconds / (kCallsPerClient * clients));
    }
    const double calls = static_cast<double>(state.iterations()) * kCallsPerClient * clients;
    state.counters["ours_calls_per_s"] = calls / oursSeconds;
    state.counters["bare_calls_per_s"] = calls / bareSeconds;
    // Both sides made the same number of calls, so the inverted times equal the ratio of the
    // rates: 1.0 s bare against 1.25 s ours gives 0.8.
    state.counters["ratio"] = bareSeconds > 0 ? bareSeconds / oursSeconds : 0.0;
    state.counters["ours_worst_us"] = oursWorst * 1e6;
    state.counters["bare_worst_us"] = bareWorst * 1e6;
    bareServer->Shutdown(std::chrono::system_clock::now() + 2s);
}
BENCHMARK(BM_UnaryBesideBareServer)
    ->ArgNames({"translate", "clients"})
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({1, 1})
    ->Args({1, 4})
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);

// The control cycle of the simulated arm with none and with four clients
// looping TranslateCartToJoint (each call solves on its own copy of the
// kinematic): tick p99 and maximum, their ratio, and heap allocations on
// the timer thread.
void BM_TickWithTranslations(benchmark::State& state)
{
    CycleProbe probe;
    ServedArm arm(&probe);
    const zorvanapp::CartToJointRequest translation = PublishedPoseRequest(*arm.robot);
    const auto measure = [&](int clients) {
        // The threads use this flag and the counter by reference, so they are joined before the
        // lambda returns.
        std::atomic<bool> stop{false};
        std::atomic<long> calls{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, stub = std::shared_ptr(arm.NewStub())] {
                while (!stop.load()) {
                    grpc::ClientContext context;
                    zorvanapp::CartToJointResponse response;
                    stub->TranslateCartToJoint(&context, translation, &response);
                    // Counted after the call has returned, so a call still under way is not
                    // included.
                    calls.fetch_add(1);
                }
            });
        std::this_thread::sleep_for(500ms);
        probe.Record(true);
        // The count is read at the start of the recording and again at its end, so calls from the
        // settling time stay out of the rate.
        const long before = calls.load();
        std::this_thread::sleep_for(3s);
        probe.Record(false);
        const long made = calls.load() - before;
        // Calls are not cancelled here: each client finishes its current one, sees the flag and
        // leaves the loop.
        stop.store(true);
        for (auto& thread : threads)
            thread.join();
        // Divided by the 3 s of recording: 1500 calls give 500 per second. This constant must
        // follow the sleep above if that changes.
        return std::make_pair(probe.Result(), made / 3.0);
    };
    for (auto _ : state) {
        const auto [idle, idleCalls] = measure(0);
        const auto [busy, busyCalls] = measure(4);
        const auto [idleP99, idleMax, idleAllocations] = idle;
        const auto [busyP99, busyMax, busyAllocations] = busy;
        // As in the stream benchmark, the reported time is the p99 tick under load and not the
        // length of the run.
        state.SetIterationTime(busyP99);
        state.counters["p99_us_0_clients"] = idleP99 * 1e6;
        state.counters["p99_us_4_clients"] = busyP99 * 1e6;
        state.counters["max_us_0_clients"] = idleMax * 1e6;
        state.counters["max_us_4_clients"] = busyMax * 1e6;
        state.counters["p99_ratio"] = idleP99 > 0 ? busyP99 / idleP99 : 0.0;
        state.counters["translations_per_s_4_clients"] = busyCalls;
        state.counters["allocations_0_clients"] = static_cast<double>(idleAllocations);
        state.counters["allocations_4_clients"] = static_cast<double>(busyAllocations);
    }
}
BENCHMARK(BM_TickWithTranslations)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

} // namespace
