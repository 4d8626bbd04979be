// Motion requests, translations and statistics from four looping clients
// while the cycle runs and a fifth switches the position interface; the
// robot master's last outside references are dropped while they still
// loop, and it is gone once they stop. Run in the ThreadSanitizer build with ZORVAN_APPS_STRESS_SECONDS set
// for a longer run: once over gRPC (its libraries' reports suppressed, see
// tsan.supp) and once calling the handlers directly, so that the
// handlers, the link and the robot are checked without suppressions.

#include "AppsTestSupport.h"

#include "support/StressDuration.h"

#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

namespace ZorvanTest {
namespace {

// One request of each kind; each answers its status.
struct Calls {
    // The order of the members is the order of the slots in Run: moveTo counts under 0, motion
    // under 1, translate under 2, statistics under 3 and position under 4. Each is called from one
    // thread only, but all five at the same time.
    std::function<grpc::Status(const zorvanapp::MoveToRequest&)> moveTo;
    std::function<grpc::Status(const zorvanapp::MotionInterpolatorRequest&)> motion;
    std::function<grpc::Status(const zorvanapp::CartToJointRequest&)> translate;
    std::function<grpc::Status(const zorvanapp::StatisticsRequest&)> statistics;
    std::function<grpc::Status(const zorvanapp::PositionInterfaceRequest&)> position;
};

// Holds the load that both tests share. SetUp gives the robot a program, running motors and an
// installed app; each test then fills a Calls with its own route to the handlers and passes it to
// Run, so the two routes get the same requests in the same rhythm.
class MotionStressTest : public AppsRobotTest {
protected:
    void SetUp() override
    {
        AppsRobotTest::SetUp();
        // The motion loop names main.xml, so the file is there before any loop starts. The
        // temporary stream closes it at the end of the statement. Its two short waits let the
        // program run through and repeat many times within one run.
        const std::filesystem::path programs = m_Root / "Data" / "Programs";
        std::filesystem::create_directories(programs);
        std::ofstream(programs / "main.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<Program>
  <Wait Nr="1" Type="Time" Seconds="0.05"/>
  <Wait Nr="2" Type="Time" Seconds="0.05"/>
</Program>
)";
        // The switcher turns this interface on and off throughout Run, so it gets a free port
        // instead of a fixed one that another process could hold.
        robot->SetPositionInterfacePort(static_cast<unsigned>(FreePort()));
        robot->EnableMotors(true);
        Serve();
        AddApp("Loop");
        // Worked out while the fixture still holds the robot: Reachable reads the published state
        // through it, and Run lets go of it.
        translation = Reachable();
    }

    // Four clients and the switcher loop; the robot master's last outside
    // references go while they do. Calls that overlap keep it alive between
    // them, so it ends on whichever thread lets go of it last, at the
    // latest when the loops stop.
    void Run(const Calls& calls)
    {
        // The threads use these locals by reference, so Run must not return before the joins. That
        // is why the checks below are EXPECT and not ASSERT: an early return would destroy
        // joinable threads and end the process.
        std::atomic<bool> stop{false};
        // Two counts per client, because calls may fail once the robot is gone: answered grows on
        // an OK status only, made on each call that came back.
        std::array<std::atomic<int>, 5> answered{}, made{};
        const auto count = [&](std::size_t who, const grpc::Status& status) {
            made[who].fetch_add(1);
            if (status.ok())
                answered[who].fetch_add(1);
        };
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            zorvanapp::MoveToRequest move;
            move.set_app_name("Loop");
            for (int n = 0; !stop.load(); ++n) {
                // A cycle of three: two joint moves, then a stop. The first joint goes -5, 5,
                // stop, 5, -5, stop for n = 0 to 5, so a new target often meets a move still under
                // way.
                if (n % 3 == 2) {
                    move.mutable_stop();
                } else {
                    auto* joint = move.mutable_joint();
                    // The message is reused, so without this the request of n = 1 would carry
                    // twelve joint values instead of six.
                    joint->clear_robot_joints();
                    for (double value : {n % 2 ? 5.0 : -5.0, -20.0, 30.0, 0.0, 45.0, 0.0})
                        joint->add_robot_joints(value);
                    joint->set_velocity(80);
                }
                count(0, calls.moveTo(move));
            }
        });
        threads.emplace_back([&] {
            zorvanapp::MotionInterpolatorRequest request;
            request.set_app_name("Loop");
            constexpr std::array<zorvanapp::RunState, 3> states{zorvanapp::RUNNING, zorvanapp::PAUSED,
                                                                zorvanapp::NOT_RUNNING};
            for (int n = 0; !stop.load(); ++n) {
                // Against the three run states this step of four names the program once with each:
                // n = 0 with RUNNING, n = 4 with PAUSED, n = 8 with NOT_RUNNING. The other
                // requests change the state without naming a program.
                if (n % 4 == 0)
                    request.set_main_program("main.xml");
                else
                    request.clear_main_program();
                request.set_runstate(states[static_cast<std::size_t>(n % 3)]);
                // Steps of two and three share no factor, so any six requests in a row hold each
                // run state with both replay modes.
                request.set_replay_mode(n % 2 ? zorvanapp::REPEAT : zorvanapp::SINGLE);
                count(1, calls.motion(request));
            }
        });
        threads.emplace_back([&] {
            while (!stop.load())
                count(2, calls.translate(translation));
        });
        threads.emplace_back([&] {
            zorvanapp::StatisticsRequest request;
            request.set_app_name("Loop");
            for (int n = 0; !stop.load(); ++n) {
                request.set_reset_parts_counter(n % 10 == 0);
                count(3, calls.statistics(request));
            }
        });
        threads.emplace_back([&] {
            zorvanapp::PositionInterfaceRequest request;
            request.set_app_name("Loop");
            for (int n = 0; !stop.load(); ++n) {
                // All four combinations come up within six requests: n = 0 enabled and in use, n =
                // 1 enabled only, n = 2 in use though disabled, n = 5 neither.
                request.set_is_enabled(n % 3 != 2);
                request.set_is_in_use(n % 2 == 0);
                count(4, calls.position(request));
            }
        });

        const auto duration = StressDuration("ZORVAN_APPS_STRESS_SECONDS", 1500ms);
        // Asked while the robot is still held: each of the five must have had at least one OK
        // answer, or the run would prove little about the handlers at work.
        const bool allAnswered = StressUntil(duration, [&] {
            return std::all_of(answered.begin(), answered.end(), [](const auto& n) { return n.load() > 0; });
        });
        // Taken before the reset, since a weak pointer made from an empty one counts as expired at
        // once and the last check would then pass for nothing.
        const std::weak_ptr<Zorvan::RobotMaster> watch = robot;
        // Dereferences the robot, so it has to come before the reset below.
        Zorvan::Apps::UnbindProgramMemory(*robot);
        link.reset();
        robot.reset();
        // Read after the references are dropped. Each client makes one call at a time, so of the
        // 20 further calls at most one had begun before this point: from 300 the loop must reach
        // 320, and at least 19 of those calls start without the fixture's references.
        std::array<int, 5> before{};
        for (std::size_t i = 0; i < before.size(); ++i)
            before[i] = made[i].load();
        // Every loop goes on for a few calls more.
        const bool wentOn = WaitFor([&] {
            for (std::size_t i = 0; i < before.size(); ++i)
                if (made[i].load() < before[i] + 20)
                    return false;
            return true;
        });
        // Joined before the expiry is checked, because a call under way may still hold the robot.
        stop.store(true);
        for (auto& thread : threads)
            thread.join();
        EXPECT_TRUE(allAnswered);
        EXPECT_TRUE(wentOn);
        EXPECT_TRUE(watch.expired());
        DrainRelay();
    }

    // A pose the arm reaches from its home joints.
    zorvanapp::CartToJointRequest Reachable()
    {
        // Without a published state the target below would be built from a pose that is not the
        // arm's.
        EXPECT_TRUE(robot->WaitForNewRobotState(2s));
        DataTypes::RobotState published;
        robot->UpdateRobotState(published);
        zorvanapp::CartToJointRequest request;
        request.set_app_name("Loop");
        for (double joint : {0.0, -20.0, 30.0, 0.0, 45.0, 0.0})
            request.add_joints(joint);
        // Column 3 of the matrix is the translation. The target lies 10 further in x and 10 lower
        // in z with the orientation kept, so x 400 and z 600 would become 410 and 590: close to
        // the start, yet a pose the inverse has to solve for.
        request.mutable_position()->set_x(published.tcp(0, 3) + 10);
        request.mutable_position()->set_y(published.tcp(1, 3));
        request.mutable_position()->set_z(published.tcp(2, 3) - 10);
        request.mutable_orientation()->set_x(published.a);
        request.mutable_orientation()->set_y(published.b);
        request.mutable_orientation()->set_z(published.c);
        return request;
    }

    zorvanapp::CartToJointRequest translation;
};

TEST_F(MotionStressTest, LoopingClientsOverGrpcWhileTheRobotGoes)
{
    // One channel and one stub serve all five threads, which gRPC allows. The context is made anew
    // in each call, since a ClientContext must not be used for a second one.
    const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s));
    const auto stub = zorvanapp::ZorvanApp::NewStub(channel);
    Calls calls;
    calls.moveTo = [&](const zorvanapp::MoveToRequest& request) {
        grpc::ClientContext context;
        zorvanapp::MotionState response;
        return stub->MoveTo(&context, request, &response);
    };
    calls.motion = [&](const zorvanapp::MotionInterpolatorRequest& request) {
        grpc::ClientContext context;
        zorvanapp::MotionState response;
        return stub->SetMotionInterpolator(&context, request, &response);
    };
    calls.translate = [&](const zorvanapp::CartToJointRequest& request) {
        grpc::ClientContext context;
        zorvanapp::CartToJointResponse response;
        return stub->TranslateCartToJoint(&context, request, &response);
    };
    calls.statistics = [&](const zorvanapp::StatisticsRequest& request) {
        grpc::ClientContext context;
        zorvanapp::StatisticsResponse response;
        return stub->GetStatistics(&context, request, &response);
    };
    calls.position = [&](const zorvanapp::PositionInterfaceRequest& request) {
        grpc::ClientContext context;
        zorvanapp::MotionState response;
        return stub->SetPositionInterface(&context, request, &response);
    };
    Run(calls);
}

TEST_F(MotionStressTest, LoopingCallersOfTheHandlersWhileTheRobotGoes)
{
    // The handlers run on the five calling threads themselves, with a bare ServerContext and no
    // channel between, so they overlap just as the loops do.
    Zorvan::Apps::AppManager& handlers = *manager;
    Calls calls;
    calls.moveTo = [&](const zorvanapp::MoveToRequest& request) {
        grpc::ServerContext context;
        zorvanapp::MotionState response;
        return handlers.MoveTo(&context, &request, &response);
    };
    calls.motion = [&](const zorvanapp::MotionInterpolatorRequest& request) {
        grpc::ServerContext context;
        zorvanapp::MotionState response;
        return handlers.SetMotionInterpolator(&context, &request, &response);
    };
    calls.translate = [&](const zorvanapp::CartToJointRequest& request) {
        grpc::ServerContext context;
        zorvanapp::CartToJointResponse response;
        return handlers.TranslateCartToJoint(&context, &request, &response);
    };
    calls.statistics = [&](const zorvanapp::StatisticsRequest& request) {
        grpc::ServerContext context;
        zorvanapp::StatisticsResponse response;
        return handlers.GetStatistics(&context, &request, &response);
    };
    calls.position = [&](const zorvanapp::PositionInterfaceRequest& request) {
        grpc::ServerContext context;
        zorvanapp::MotionState response;
        return handlers.SetPositionInterface(&context, &request, &response);
    };
    Run(calls);
}

} // namespace
} // namespace ZorvanTest
