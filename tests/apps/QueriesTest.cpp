// The app interface's queries against the simulated arm from a C++ client:
// the published TCP and state, forward and inverse kinematics with their
// kinematic codes, values that are no numbers, and no robot.

#include "AppsTestSupport.h"

#include "apps/AppConversions.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace ZorvanTest {
namespace {

// Asks the app interface over a real gRPC channel and compares the answers with what the robot
// itself publishes. SetUp serves the manager, installs the app "Ask" that the requests name and
// connects the stub; Forward and Inverse wrap the two translations, and Published reads the state
// straight from the robot as the reference. A kinematic failure comes back as a code inside an OK
// answer, while a missing robot or an unknown app shows in the gRPC status. The tests therefore
// check the two separately.
class QueriesTest : public AppsRobotTest {
protected:
    void SetUp() override
    {
        AppsRobotTest::SetUp();
        Serve();
        AddApp("Ask");
        const auto channel =
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
        // A fatal failure in SetUp keeps the test body from running, so no test gets to use a stub
        // that was never made.
        ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
        stub = zorvanapp::ZorvanApp::NewStub(channel);
        DrainRelay();
    }
    // Sends the joints as given, also fewer than six or none. Only the transport is checked here;
    // the caller judges the kinematic code.
    zorvanapp::JointToCartResponse Forward(const std::vector<double>& joints)
    {
        zorvanapp::JointToCartRequest request;
        request.set_app_name("Ask");
        for (double j : joints)
            request.add_joints(j);
        grpc::ClientContext context;
        zorvanapp::JointToCartResponse response;
        EXPECT_TRUE(stub->TranslateJointToCart(&context, request, &response).ok());
        return response;
    }
    // The joints are the ones the inverse starts from, not a target. The angles a, b and c travel
    // as x, y and z of the orientation.
    zorvanapp::CartToJointResponse Inverse(const std::vector<double>& joints, double x, double y, double z, double a,
                                           double b, double c)
    {
        zorvanapp::CartToJointRequest request;
        request.set_app_name("Ask");
        for (double j : joints)
            request.add_joints(j);
        request.mutable_position()->set_x(x);
        request.mutable_position()->set_y(y);
        request.mutable_position()->set_z(z);
        request.mutable_orientation()->set_x(a);
        request.mutable_orientation()->set_y(b);
        request.mutable_orientation()->set_z(c);
        grpc::ClientContext context;
        zorvanapp::CartToJointResponse response;
        EXPECT_TRUE(stub->TranslateCartToJoint(&context, request, &response).ok());
        return response;
    }
    // Reads anew on each call, so two calls may give states of different cycles. Tests that need
    // the pose and the angles of one moment keep the returned copy.
    DataTypes::RobotState Published()
    {
        DataTypes::RobotState state;
        robot->UpdateRobotState(state);
        return state;
    }

    const std::vector<double> home{0, -20, 30, 0, 45, 0};
    std::unique_ptr<zorvanapp::ZorvanApp::Stub> stub;
};

TEST_F(QueriesTest, MotionStateShowsTheRunnersAndThePositionInterface)
{
    grpc::ClientContext context;
    zorvanapp::GetMotionStateRequest request;
    request.set_app_name("Ask");
    zorvanapp::MotionState state;
    ASSERT_TRUE(stub->GetMotionState(&context, request, &state).ok());
    EXPECT_TRUE(state.request_successful());
    EXPECT_EQ(state.motion_ipo().runstate(), zorvanapp::NOT_RUNNING);
    EXPECT_EQ(state.logic_ipo().runstate(), zorvanapp::NOT_RUNNING);
    EXPECT_EQ(state.position_interface().is_enabled(), robot->IsPositionInterfaceStarted());
    EXPECT_EQ(state.position_interface().port(), static_cast<unsigned>(robot->GetPositionInterfacePort()));
}

TEST_F(QueriesTest, TcpAndStateAreThePublishedOnes)
{
    // Before the first cycle there is no state to compare with.
    ASSERT_TRUE(robot->WaitForNewRobotState(2s));
    grpc::ClientContext tcpContext;
    zorvanapp::GetTCPRequest tcpRequest;
    tcpRequest.set_app_name("Ask");
    zorvanapp::Matrix44 tcp;
    ASSERT_TRUE(stub->GetTCP(&tcpContext, tcpRequest, &tcp).ok());
    zorvanapp::Matrix44 expectedTcp;
    Zorvan::Utils::convert_to_grpc_type(Published().tcp, expectedTcp);
    // Byte equality holds because both sides go through the same conversion and the arm stands
    // still between the answer and the second reading.
    EXPECT_EQ(tcp.SerializeAsString(), expectedTcp.SerializeAsString());

    grpc::ClientContext stateContext;
    zorvanapp::RobotStateRequest stateRequest;
    stateRequest.set_app_name("Ask");
    zorvanapp::RobotState state;
    ASSERT_TRUE(stub->GetRobotState(&stateContext, stateRequest, &state).ok());
    zorvanapp::RobotState expected;
    Zorvan::Utils::convert_to_grpc_type(Published(), expected, robot->GetHardwareProtocol());
    // Fatal, since the loop below indexes all nine: six robot joints and three external axes.
    ASSERT_EQ(state.joints_size(), 9);
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(state.joints(k).position().position(), expected.joints(k).position().position(), 1e-3);
    EXPECT_EQ(state.tcp().SerializeAsString(), expected.tcp().SerializeAsString());
    EXPECT_EQ(state.douts_size(), 64);
}

TEST_F(QueriesTest, ForwardAndInverseKinematicsWithTheirCodes)
{
    // The arm stands at its home joints: their pose is the published TCP
    // (once the cycle has published its first state).
    ASSERT_TRUE(WaitFor([&] {
        const DataTypes::RobotState state = Published();
        // Written as a negated less-than so that a NaN joint also counts as not there yet; a plain
        // greater-than would let it through.
        for (std::size_t j = 0; j < home.size(); ++j)
            if (!(std::fabs(state.actualJointPos[j] - home[j]) < 1e-3))
                return false;
        return true;
    }));
    const auto atHome = Forward(home);
    EXPECT_EQ(atHome.kinematicstate(), zorvanapp::KINEMATIC_NORMAL);
    ASSERT_EQ(atHome.position().data_size(), 16);
    const DataTypes::Matrix44 tcp = Published().tcp;
    zorvanapp::Matrix44 published;
    Zorvan::Utils::convert_to_grpc_type(tcp, published);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(atHome.position().data(i), published.data(i), 1e-3) << i;

    // An empty joint list is not refused: it still yields a full matrix of 16 values.
    const auto zero = Forward({});
    EXPECT_EQ(zero.kinematicstate(), zorvanapp::KINEMATIC_NORMAL);
    EXPECT_EQ(zero.position().data_size(), 16);

    const auto beyond = Forward({1000, 0, 0, 0, 0, 0});
    // Either limit code will do; the test fixes that 1000 is outside the range of the first joint,
    // not which end is reported.
    EXPECT_TRUE(beyond.kinematicstate() == zorvanapp::KINEMATIC_ERROR_JOINT_LIMIT_MIN ||
                beyond.kinematicstate() == zorvanapp::KINEMATIC_ERROR_JOINT_LIMIT_MAX)
        << beyond.kinematicstate();
    // The position has to be unset, so that a client can tell a failure from a matrix of zeros.
    EXPECT_FALSE(beyond.has_position());

    const auto unreachable = Inverse(home, 1e6, 0, 0, 0, 0, 0);
    EXPECT_EQ(unreachable.kinematicstate(), zorvanapp::KINEMATIC_ERROR_OUT_OF_REACH);
    EXPECT_EQ(unreachable.joints_size(), 0);

    // The inverse of the home pose, taken forward again, lands on it.
    const DataTypes::RobotState state = Published();
    // Compared by pose and not by joints, because several joint sets can reach one pose and the
    // inverse may pick another than home.
    const auto solved = Inverse(home, tcp(0, 3), tcp(1, 3), tcp(2, 3), state.a, state.b, state.c);
    ASSERT_EQ(solved.kinematicstate(), zorvanapp::KINEMATIC_NORMAL);
    ASSERT_EQ(solved.joints_size(), 9);
    const auto again = Forward(std::vector<double>(solved.joints().begin(), solved.joints().end()));
    // Read row by row, 3, 7 and 11 are the last column of the first three rows, so this compares
    // x, y and z and leaves the rotation out.
    for (int i : {3, 7, 11})
        EXPECT_NEAR(again.position().data(i), published.data(i), 1e-3) << i;
}

TEST_F(QueriesTest, ValuesThatAreNoNumbersGetTheNanCode)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Forward({0, nan}).kinematicstate(), zorvanapp::KINEMATIC_ERROR_JOINT_NAN);
    EXPECT_EQ(Forward({inf}).kinematicstate(), zorvanapp::KINEMATIC_ERROR_JOINT_NAN);
    // Finite as a double but far beyond the range of a float, and it gets the same code as
    // infinity.
    EXPECT_EQ(Forward({1e300}).kinematicstate(), zorvanapp::KINEMATIC_ERROR_JOINT_NAN);
    EXPECT_EQ(Inverse(home, nan, 0, 500, 0, 0, 0).kinematicstate(), zorvanapp::KINEMATIC_ERROR_JOINT_NAN);
    EXPECT_EQ(Inverse({nan}, 300, 0, 500, 0, 0, 0).kinematicstate(), zorvanapp::KINEMATIC_ERROR_JOINT_NAN);
    // Asks only that no joints come back for an infinite angle; the code is left open.
    EXPECT_EQ(Inverse(home, 300, 0, 500, 0, inf, 0).joints_size(), 0);
}

TEST_F(QueriesTest, StatisticsWaitForQueuedCounterWritesAtMostASecond)
{
    const auto statistics = [&](bool reset) {
        zorvanapp::StatisticsRequest request;
        request.set_app_name("Ask");
        request.set_reset_parts_counter(reset);
        grpc::ClientContext context;
        zorvanapp::StatisticsResponse response;
        EXPECT_TRUE(stub->GetStatistics(&context, request, &response).ok());
        return response;
    };
    // ASSERT_TRUE returns from the lambda alone, so after a failed write the test goes on and the
    // checks that follow fail as well.
    const auto write = [&](double value) {
        zorvanapp::ProgramVariable variable;
        variable.set_name("#parts-good");
        variable.set_number(value);
        ASSERT_TRUE(manager->SetVariable(variable));
    };
    write(5);
    // The write is only queued by SetVariable. Waiting until the cycle has stored the 5 makes sure
    // that the reset has something to clear.
    ASSERT_TRUE(WaitFor([&] { return Zorvan::StateSingleton::Instance().GetPartsGood() == 5; }));
    const auto reset = statistics(true);
    // The answer to a resetting request already carries the cleared counters, not the values from
    // before.
    EXPECT_EQ(reset.parts_good(), 0);
    EXPECT_EQ(reset.parts_bad(), 0);
    EXPECT_EQ(reset.robot_axis_direction_changes_size(), 6);
    EXPECT_EQ(reset.external_axis_direction_changes_size(), 3);
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "AppManager: Resetting parts counters"));

    // Queued while the cycle runs: answered once the cycle applied it.
    write(7);
    // No wait in the test this time: the handler itself has to hold its answer until the queued 7
    // is stored.
    EXPECT_EQ(statistics(false).parts_good(), 7);

    // A cycle that no longer applies the writes: answered from the stored
    // counters after a second on the manager's clock (its pauses move a
    // fake clock instead of sleeping).
    Zorvan::Apps::UnbindProgramMemory(*robot);
    // Set up after the unbinding and in force to the end of the test, so the request below runs
    // into its deadline without real waiting.
    const FakeDeadlineClock deadline(*manager);
    write(9);
    // The 9 is still queued, so the last value stored, 7, is the answer, and the call succeeds all
    // the same.
    EXPECT_EQ(statistics(false).parts_good(), 7);
    // The pauses must add up to the full wait and overshoot it by less than 10 ms: with a wait of
    // 1000, a sum of 1000 passes and 1010 does not.
    EXPECT_GE(deadline.PausedMs(), Zorvan::Apps::AppManager::PendingReadWait.count());
    EXPECT_LT(deadline.PausedMs(), Zorvan::Apps::AppManager::PendingReadWait.count() + 10);
    // Exactly one warning, which also shows that the earlier requests for 5 and 7 did not run out
    // of time.
    EXPECT_EQ(Count(Lines(LogLevel::WARN),
                    "AppManager: Parts counter writes of app 'Ask' still pending; statistics "
                    "answered from the stored counters"),
              1);
}

// The same handlers from the Python stubs an app uses.
TEST_F(QueriesTest, PythonAppCommandsAndAsks)
{
    std::filesystem::create_directories(std::filesystem::current_path() / "Data" / "Programs");
    const auto lines = RunPython(R"(
channel, stub = connect(PORT)
stub.EnableMotors(pb.EnableMotorsRequest(app_name='Ask', enable=True))
say('override', stub.SetVelocityOverride(pb.SetVelocityOverrideRequest(app_name='Ask', velocity_override=150)).velocity_override)
pose = stub.TranslateJointToCart(pb.JointToCartRequest(app_name='Ask', joints=[0, -20, 30, 0, 45, 0]))
say('pose', pose.kinematicState, len(pose.position.data))
far = stub.TranslateCartToJoint(pb.CartToJointRequest(app_name='Ask', position=pb.Vector3(x=1e6)))
say('far', far.kinematicState, len(far.joints))
listing = stub.ListFiles(pb.ListFilesRequest(app_name='Ask', path='../x'))
say('list', listing.success, listing.error)
print(status_of(lambda: stub.ListFiles(pb.ListFilesRequest(app_name='Nobody', path=''))), flush=True)
)",
                                 port);
    // An override of 150 is held to 100. Kinematic codes arrive in Python as plain numbers, 0 for
    // the pose and 22 for the target at x = 1e6. A bad path is told inside the answer, while an
    // app that is not installed gets a CANCELLED status.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"override 100.0", "pose 0 16", "far 22 0",
                                        "list False first path segment is '..'",
                                        "CANCELLED app is not installed or enabled"}));
    // The script prints nothing for EnableMotors, so its effect is checked on the robot.
    EXPECT_TRUE(robot->GetHardwareProtocol()->IsMotorsEnabled());
}

TEST_F(QueriesTest, WithoutRobotTheStateIsEmptyAndTranslationsAreCancelled)
{
    // The fixture still holds the robot itself; dropping the link is enough for the manager to
    // find none.
    link.reset();
    grpc::ClientContext stateContext;
    zorvanapp::RobotStateRequest stateRequest;
    stateRequest.set_app_name("Ask");
    zorvanapp::RobotState state;
    ASSERT_TRUE(stub->GetRobotState(&stateContext, stateRequest, &state).ok());
    EXPECT_EQ(state.joints_size(), 0);

    zorvanapp::JointToCartRequest forward;
    forward.set_app_name("Ask");
    grpc::ClientContext forwardContext;
    zorvanapp::JointToCartResponse forwardResponse;
    const grpc::Status status = stub->TranslateJointToCart(&forwardContext, forward, &forwardResponse);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(status.error_message(), "robot master not available");
    // The whole list is compared, so the state query before it must not have logged an error: only
    // the translation reports the missing robot.
    EXPECT_EQ(Lines(LogLevel::ERROR),
              std::vector<std::string>{"AppManager: Joint-To-Cart conversion requested but RobotMaster is invalid"});
}

} // namespace
} // namespace ZorvanTest
