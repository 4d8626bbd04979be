// The motion requests of the app interface against the simulated arm: the
// motion and logic programs loaded, positioned, started, paused and stopped
// for the app, the position-interface server switched, and one-command moves
// that the arm follows to their targets, in the base and in a user frame;
// from a C++ client and from the Python stubs an app uses.

#include "AppsTestSupport.h"

#include "config/UserFramesSingleton.h"
#include "programs/IPO.h"
#include "support/SocketSupport.h"

#include <grpcpp/grpcpp.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace ZorvanTest {
namespace {

using Zorvan::Programs::IPO;

constexpr const char* LongProgram = R"(<?xml version="1.0" encoding="UTF-8"?>
<Program>
  <Wait Nr="1" Type="Time" Seconds="60"/>
  <Wait Nr="2" Type="Time" Seconds="60"/>
  <Wait Nr="3" Type="Time" Seconds="60"/>
</Program>
)";

class MotionArmTest : public AppsRobotTest {
protected:
    void SetUp() override
    {
        AppsRobotTest::SetUp();
        const std::filesystem::path programs = m_Root / "Data" / "Programs";
        std::filesystem::create_directories(programs);
        std::ofstream(programs / "main.xml") << LongProgram;
        std::ofstream(programs / "logic.xml") << LongProgram;
        std::ofstream(m_Root / "Data" / "outside.xml") << LongProgram;
        Serve();
        AddApp("Mover");
        const auto channel =
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
        ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s));
        stub = zorvanapp::ZorvanApp::NewStub(channel);
        DrainRelay();
    }
    void TearDown() override
    {
        if (robot) {
            robot->GetIPO().Stop(IPO::USER, "");
            robot->GetLogicIPO().Stop(IPO::USER, "");
            robot->GetMoveToIPO().Stop(IPO::USER, "");
            robot->StopPositionInterface();
        }
        AppsRobotTest::TearDown();
    }

    zorvanapp::MotionState Motion(zorvanapp::MotionInterpolatorRequest request)
    {
        request.set_app_name("Mover");
        grpc::ClientContext context;
        zorvanapp::MotionState state;
        EXPECT_TRUE(stub->SetMotionInterpolator(&context, request, &state).ok());
        return state;
    }
    zorvanapp::MotionState Move(zorvanapp::MoveToRequest request)
    {
        request.set_app_name("Mover");
        grpc::ClientContext context;
        zorvanapp::MotionState state;
        const grpc::Status status = stub->MoveTo(&context, request, &state);
        EXPECT_TRUE(status.ok()) << status.error_message() << " " << status.error_details();
        return state;
    }
    DataTypes::RobotState Published()
    {
        DataTypes::RobotState state;
        robot->UpdateRobotState(state);
        return state;
    }
    // Waits until the move-to runner has ended its run.
    bool MoveDone()
    {
        return WaitFor([&] { return robot->GetMoveToIPO().GetRunState() != IPO::RUNNING; }, 30s);
    }
    void EnableMotors()
    {
        robot->EnableMotors(true);
        ASSERT_TRUE(WaitFor([&] { return robot->GetHardwareProtocol()->IsMotorsEnabled(); }));
        // The cycle gates motion on the hardware state it saw last: a move
        // started before it has seen the drives enabled stops at once.
        ASSERT_TRUE(WaitFor([&] {
            const std::string state = robot->GetWorkingState().hardwareStateString;
            return state == "NoError" || state == "operation_enabled";
        }));
    }
    static zorvanapp::MoveToRequest::MoveToCart Cart(float x, float y, float z, const DataTypes::RobotState& at)
    {
        zorvanapp::MoveToRequest::MoveToCart cart;
        cart.mutable_position()->set_x(x);
        cart.mutable_position()->set_y(y);
        cart.mutable_position()->set_z(z);
        cart.mutable_orientation()->set_x(at.a);
        cart.mutable_orientation()->set_y(at.b);
        cart.mutable_orientation()->set_z(at.c);
        cart.set_velocity(100);
        return cart;
    }
    static double Distance(const DataTypes::RobotState& state, float x, float y, float z)
    {
        return std::hypot(state.tcp(0, 3) - x, state.tcp(1, 3) - y, state.tcp(2, 3) - z);
    }

    std::unique_ptr<zorvanapp::ZorvanApp::Stub> stub;
};

TEST_F(MotionArmTest, MotionProgramLoadedStartedPausedAndStoppedForTheApp)
{
    zorvanapp::MotionInterpolatorRequest load;
    load.set_main_program("main.xml");
    auto state = Motion(load);
    EXPECT_TRUE(state.request_successful());
    EXPECT_EQ(state.motion_ipo().main_program_name(), "main.xml");
    EXPECT_EQ(state.motion_ipo().runstate(), zorvanapp::NOT_RUNNING);

    // Replay mode 3 is no mode: single.
    zorvanapp::MotionInterpolatorRequest replay;
    replay.set_replay_mode(zorvanapp::ReplayMode(3));
    EXPECT_EQ(Motion(replay).motion_ipo().replay_mode(), zorvanapp::SINGLE);
    EXPECT_EQ(robot->GetIPO().m_ReplayMode.load(), IPO::SINGLE);

    zorvanapp::MotionInterpolatorRequest run;
    run.set_runstate(zorvanapp::RUNNING);
    state = Motion(run);
    EXPECT_TRUE(state.request_successful());
    EXPECT_EQ(state.motion_ipo().runstate(), zorvanapp::RUNNING);
    // The cycle sees it running.
    ASSERT_TRUE(robot->WaitForNewRobotState(2s));
    ASSERT_TRUE(robot->WaitForNewRobotState(2s));

    zorvanapp::MotionInterpolatorRequest pause;
    pause.set_runstate(zorvanapp::PAUSED);
    EXPECT_EQ(Motion(pause).motion_ipo().runstate(), zorvanapp::PAUSED);
    // The app's reason still stands after the cycle has seen the pause.
    ASSERT_TRUE(robot->WaitForNewRobotState(2s));
    ASSERT_TRUE(robot->WaitForNewRobotState(2s));
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::APP);
    EXPECT_EQ(static_cast<int>(IPO::APP), 11);

    // Positioned at the second command (paused), then stopped by the app.
    zorvanapp::MotionInterpolatorRequest at;
    at.mutable_start_at()->set_command(1);
    state = Motion(at);
    EXPECT_TRUE(state.request_successful());
    EXPECT_EQ(state.motion_ipo().current_command_idx(), 1);
    EXPECT_EQ(state.motion_ipo().runstate(), zorvanapp::PAUSED);
    zorvanapp::MotionInterpolatorRequest stop;
    stop.set_runstate(zorvanapp::NOT_RUNNING);
    EXPECT_EQ(Motion(stop).motion_ipo().runstate(), zorvanapp::NOT_RUNNING);
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::APP);

    // A name leading out of the program folder is refused before anything
    // is unloaded; the start does not follow.
    zorvanapp::MotionInterpolatorRequest outside;
    outside.set_main_program("../outside.xml");
    outside.set_runstate(zorvanapp::RUNNING);
    state = Motion(outside);
    EXPECT_FALSE(state.request_successful());
    EXPECT_EQ(state.motion_ipo().main_program_name(), "main.xml");
    EXPECT_EQ(state.motion_ipo().runstate(), zorvanapp::NOT_RUNNING);
    EXPECT_EQ(Count(Lines(LogLevel::ERROR), "AppManager: Could not load motion program '../outside.xml'"), 1);

    // A program that cannot be loaded: false, nothing runs.
    zorvanapp::MotionInterpolatorRequest missing;
    missing.set_main_program("missing.xml");
    missing.set_runstate(zorvanapp::RUNNING);
    state = Motion(missing);
    EXPECT_FALSE(state.request_successful());
    EXPECT_EQ(state.motion_ipo().runstate(), zorvanapp::NOT_RUNNING);
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    EXPECT_EQ(Count(Lines(LogLevel::ERROR), "AppManager: Could not load motion program 'missing.xml'"), 1);

    // "" unloads.
    Motion(load);
    zorvanapp::MotionInterpolatorRequest unload;
    unload.set_main_program("");
    state = Motion(unload);
    EXPECT_TRUE(state.request_successful());
    EXPECT_FALSE(robot->GetIPO().IsProgramLoaded());
    EXPECT_EQ(state.motion_ipo().program_count(), 0u);
}

// With the motors off the app's start is refused as CRI and Modbus refuse
// it, through the same checks: no success, the robot master's reason in
// the reply, the program loaded but not running, then or later. Enabled,
// the same request starts it.
TEST_F(MotionArmTest, AProgramStartWithTheMotorsOffIsRefusedWithTheReason)
{
    robot->EnableMotors(false);
    ASSERT_TRUE(WaitFor([&] { return robot->GetWorkingState().hardwareStateString != "NoError"; }));
    DrainRelay();
    zorvanapp::MotionInterpolatorRequest run;
    run.set_main_program("main.xml");
    run.set_runstate(zorvanapp::RUNNING);
    zorvanapp::MotionState state = Motion(run);
    EXPECT_FALSE(state.request_successful());
    EXPECT_EQ(state.refusal(), "not enabled");
    EXPECT_EQ(state.motion_ipo().main_program_name(), "main.xml");
    EXPECT_EQ(state.motion_ipo().runstate(), zorvanapp::NOT_RUNNING);
    const std::vector<std::string> errors = Lines(LogLevel::ERROR);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& line) {
                                return line.rfind("Can not start program, not enabled", 0) == 0;
                            }),
              1)
        << testing::PrintToString(errors);
    ASSERT_TRUE(robot->WaitForNewRobotState(2s));
    ASSERT_TRUE(robot->WaitForNewRobotState(2s));
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::STOPPED);

    EnableMotors();
    state = Motion(run);
    EXPECT_TRUE(state.request_successful());
    EXPECT_FALSE(state.has_refusal());
    EXPECT_EQ(state.motion_ipo().runstate(), zorvanapp::RUNNING);
}

TEST_F(MotionArmTest, LogicProgramNeedsANameAndStartsWithIt)
{
    const auto logic = [&](std::optional<std::string> name) {
        zorvanapp::LogicInterpolatorRequest request;
        request.set_app_name("Mover");
        if (name)
            request.set_main_program(*name);
        grpc::ClientContext context;
        zorvanapp::MotionState state;
        EXPECT_TRUE(stub->SetLogicInterpolator(&context, request, &state).ok());
        return state;
    };
    auto state = logic(std::nullopt);
    EXPECT_FALSE(state.request_successful());
    EXPECT_FALSE(robot->GetLogicIPO().IsProgramLoaded());

    state = logic("logic.xml");
    EXPECT_TRUE(state.request_successful());
    EXPECT_EQ(state.logic_ipo().main_program_name(), "logic.xml");
    EXPECT_EQ(state.logic_ipo().runstate(), zorvanapp::RUNNING);

    state = logic(std::nullopt);
    EXPECT_FALSE(state.request_successful());
    EXPECT_EQ(state.logic_ipo().runstate(), zorvanapp::RUNNING);
}

TEST_F(MotionArmTest, PositionInterfaceServerStartedUsedAndStopped)
{
    robot->SetPositionInterfacePort(static_cast<unsigned>(FreePort()));
    const auto position = [&](bool enabled, bool inUse) {
        zorvanapp::PositionInterfaceRequest request;
        request.set_app_name("Mover");
        request.set_is_enabled(enabled);
        request.set_is_in_use(inUse);
        grpc::ClientContext context;
        zorvanapp::MotionState state;
        EXPECT_TRUE(stub->SetPositionInterface(&context, request, &state).ok());
        EXPECT_TRUE(state.request_successful());
        return state.position_interface();
    };
    // The answer waits for the listener's outcome: it shows the server open.
    auto state = position(true, false);
    EXPECT_TRUE(state.is_enabled());
    EXPECT_FALSE(state.is_in_use());
    EXPECT_TRUE(robot->IsPositionInterfaceStarted());
    // In use only while a client streams: the cycle hands the motion back
    // as soon as none is connected.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(robot->GetPositionInterfacePort()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(WaitFor([&] { return robot->GetPositionInterface().IsAvailable(); }));
    state = position(true, true);
    EXPECT_TRUE(state.is_enabled());
    EXPECT_TRUE(state.is_in_use());
    ASSERT_TRUE(robot->WaitForNewRobotState(2s));
    EXPECT_TRUE(robot->IsPositionInterfaceInUse());
    state = position(false, true);
    ::close(fd);
    EXPECT_FALSE(state.is_enabled());
    EXPECT_FALSE(robot->IsPositionInterfaceStarted());
}

// A server that cannot listen (its port taken) is not answered as started,
// and is not switched into use: that would only stop a running program.
TEST_F(MotionArmTest, APositionInterfaceThatCannotListenIsRefused)
{
    unsigned port = 0;
    const int occupant = ListenOnFreePort(port);
    ASSERT_GE(occupant, 0);
    robot->SetPositionInterfacePort(port);
    robot->UsePositionInterface(false);
    zorvanapp::MotionInterpolatorRequest run;
    run.set_main_program("main.xml");
    run.set_runstate(zorvanapp::RUNNING);
    ASSERT_TRUE(Motion(run).request_successful());
    const auto position = [&](bool inUse) {
        zorvanapp::PositionInterfaceRequest request;
        request.set_app_name("Mover");
        request.set_is_enabled(true);
        request.set_is_in_use(inUse);
        grpc::ClientContext context;
        zorvanapp::MotionState state;
        EXPECT_TRUE(stub->SetPositionInterface(&context, request, &state).ok());
        return state;
    };
    for (const bool inUse : {false, true}) {
        SCOPED_TRACE(inUse);
        const zorvanapp::MotionState state = position(inUse);
        EXPECT_FALSE(state.request_successful());
        EXPECT_FALSE(state.position_interface().is_enabled());
        EXPECT_FALSE(state.position_interface().is_in_use());
        EXPECT_FALSE(robot->IsPositionInterfaceInUse());
    }
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::RUNNING) << "the program runs on";
    // The port free again: the next request starts the server.
    ::close(occupant);
    const zorvanapp::MotionState state = position(false);
    EXPECT_TRUE(state.request_successful());
    EXPECT_TRUE(state.position_interface().is_enabled());
}

TEST_F(MotionArmTest, MoveToReachesJointAndCartesianTargets)
{
    EnableMotors();
    // Seven robot joints: the seventh is not E1.
    const std::array<double, 6> target{10, -10, 40, 5, 30, 15};
    zorvanapp::MoveToRequest joint;
    auto* values = joint.mutable_joint();
    for (double value : target)
        values->add_robot_joints(value);
    values->add_robot_joints(50);
    values->set_velocity(50);
    auto state = Move(joint);
    EXPECT_TRUE(state.request_successful());
    ASSERT_TRUE(MoveDone());
    const DataTypes::RobotState reached = Published();
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(reached.actualJointPos[i], target[i], 1e-3) << i;
    EXPECT_NEAR(reached.actualJointPos[6], 0.0, 1e-3);

    // Cartesian without a frame: in the base.
    const float x = reached.tcp(0, 3) + 20, y = reached.tcp(1, 3) - 15, z = reached.tcp(2, 3) + 10;
    zorvanapp::MoveToRequest base;
    *base.mutable_cart() = Cart(x, y, z, reached);
    EXPECT_TRUE(Move(base).request_successful());
    ASSERT_TRUE(MoveDone());
    EXPECT_LT(Distance(Published(), x, y, z), 1e-3);

    // In a user frame with its origin at (-100, -50, 0) and the base's axes:
    // frame coordinates are 100 and 50 mm larger than base ones.
    Zorvan::UserFramesSingleton::Instance()->DefineUserFrame("apptable",
                                                             DataTypes::UserFrame({-100, -50, 0}, {0, -50, 0},
                                                                                  {-100, 50, 0}));
    zorvanapp::MoveToRequest framed;
    *framed.mutable_cart() = Cart(x + 100, y + 50 + 20, z, reached);
    framed.mutable_cart()->set_frame("apptable");
    const bool framedMoved = Move(framed).request_successful();
    const bool framedDone = MoveDone();
    Zorvan::UserFramesSingleton::Instance()->DeleteUserFrame("apptable");
    ASSERT_TRUE(framedMoved);
    ASSERT_TRUE(framedDone);
    const DataTypes::RobotState inFrame = Published();
    EXPECT_LT(Distance(inFrame, x, y + 20, z), 1e-3);

    // Relative to the tool: a frame given is not looked at (an unknown one
    // would fail the move).
    zorvanapp::MoveToRequest tool;
    *tool.mutable_cart_relative_tool() = Cart(0, 0, 10, inFrame);
    tool.mutable_cart_relative_tool()->mutable_orientation()->set_x(0);
    tool.mutable_cart_relative_tool()->mutable_orientation()->set_y(0);
    tool.mutable_cart_relative_tool()->mutable_orientation()->set_z(0);
    tool.mutable_cart_relative_tool()->set_frame("nosuchframe");
    EXPECT_TRUE(Move(tool).request_successful());
    ASSERT_TRUE(MoveDone());
    EXPECT_NEAR(Distance(Published(), inFrame.tcp(0, 3), inFrame.tcp(1, 3), inFrame.tcp(2, 3)), 10.0, 1e-3);

    zorvanapp::MoveToRequest stop;
    stop.mutable_stop();
    EXPECT_TRUE(Move(stop).request_successful());
    EXPECT_TRUE(Lines(LogLevel::ERROR).empty());
}

TEST_F(MotionArmTest, TargetsThatAreNoNumbersMoveNothing)
{
    EnableMotors();
    const DataTypes::RobotState before = Published();
    zorvanapp::MoveToRequest joint;
    joint.mutable_joint()->add_robot_joints(std::numeric_limits<double>::quiet_NaN());
    joint.mutable_joint()->set_velocity(50);
    EXPECT_FALSE(Move(joint).request_successful());
    zorvanapp::MoveToRequest cart;
    *cart.mutable_cart() = Cart(std::numeric_limits<float>::infinity(), 0, 300, before);
    EXPECT_FALSE(Move(cart).request_successful());
    EXPECT_FALSE(robot->GetMoveToIPO().IsProgramLoaded());
    EXPECT_FALSE(robot->GetMoveToIPO().IsReplayRunning());
    EXPECT_EQ(Count(Lines(LogLevel::WARN),
                    "AppManager: MoveTo request from app 'Mover' holds a value that is no number; not moved"),
              2);
    ASSERT_TRUE(robot->WaitForNewRobotState(2s));
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(Published().targetJointPos[i], before.targetJointPos[i]) << i;
}

// The same requests from the Python stubs an app uses.
TEST_F(MotionArmTest, PythonAppMovesAndStops)
{
    EnableMotors();
    const auto lines = RunPython(R"(
channel, stub = connect(PORT)
slow = pb.MoveToRequest(app_name='Mover', joint=pb.MoveToRequest.MoveToJoint(robot_joints=[5], velocity=0.0005))
print(status_of(lambda: stub.MoveTo(slow)), flush=True)
go = stub.MoveTo(pb.MoveToRequest(app_name='Mover', joint=pb.MoveToRequest.MoveToJoint(robot_joints=[5, -20, 30, 0, 45, 0], velocity=40)))
say('moving', go.request_successful, go.move_to_ipo.runstate)
while stub.GetMotionState(pb.GetMotionStateRequest(app_name='Mover')).move_to_ipo.runstate == pb.RUNNING:
    time.sleep(0.01)
say('logic', stub.SetLogicInterpolator(pb.LogicInterpolatorRequest(app_name='Mover')).request_successful)
say('stop', stub.MoveTo(pb.MoveToRequest(app_name='Mover', stop=pb.MoveToRequest.MoveToStop())).request_successful)
)",
                                 port);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"CANCELLED velocity must be larger than 0.001", "moving True 1", "logic False",
                                        "stop True"}));
    EXPECT_NEAR(Published().actualJointPos[0], 5.0, 1e-3);
}

} // namespace
} // namespace ZorvanTest
