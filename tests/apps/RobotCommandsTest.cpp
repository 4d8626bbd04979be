// The robot commands of the app interface from a C++ client: what each
// request asks of the robot (a recording link), the refusals without a
// robot, the interface version and dialogs, and the simulated arm itself
// switching its motors, outputs and override.

#include "AppsTestSupport.h"
#include "RecordingLink.h"

#include "support/ExpectThrowText.h"

#include <grpcpp/grpcpp.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace ZorvanTest {
namespace {

using Zorvan::Apps::DialogType;

// The recording server with the dialog hook installed.
class RobotCommandsTest : public RecordingLinkTest {
protected:
    void SetUp() override
    {
        RecordingLinkTest::SetUp();
        // The hook is in place before Serve starts the server, so no request can arrive while it
        // is unset or being assigned.
        manager->m_ShowDialogCallback = [this](const std::string& message, const std::string& title, DialogType type,
                                               const std::string& app) {
            // The type is written as its number, which gives entries such as "Cmd 1 Title: text
            // 1".
            dialogs.push_back(app + " " + std::to_string(static_cast<int>(type)) + " " + title + ": " + message);
        };
        Serve();
    }

    // Filled by the hook while a ShowDialog request is handled and read by the test once the calls
    // have returned.
    std::vector<std::string> dialogs;
};

TEST_F(RobotCommandsTest, EachRequestAsksTheRobotForItsOperations)
{
    // The request is stored as a function so that it is sent inside the loop, one row at a time,
    // and its lines can be told from those of the other rows.
    struct Row {
        const char* name;
        std::function<grpc::Status()> call;
        std::vector<std::string> calls;
    };
    const auto referencing = [&](bool all, bool program, std::vector<unsigned> robotJoints,
                                 std::vector<unsigned> externalJoints) {
        // The arguments are copied into the returned function. It runs long after referencing has
        // returned, when references to these parameters would dangle.
        return [=, this] {
            auto request = Named<zorvanapp::ReferenceJointsRequest>();
            request.set_reference_all(all);
            request.set_referencing_program(program);
            for (unsigned j : robotJoints)
                request.add_reference_robot_joints(j);
            for (unsigned j : externalJoints)
                request.add_reference_external_joints(j);
            // A ClientContext serves a single call, so each request here makes its own.
            grpc::ClientContext context;
            zorvanapp::ReferenceJointsResponse response;
            return stub->ReferenceJoints(&context, request, &response);
        };
    };
    // The referencing rows also fix which field wins. With all set, joint 3 is not referenced on
    // its own. The program flag without all still gives "reference all 0" and drops joint 2. Joint
    // 7 lies beyond the link's six, so it leaves no line, yet the answer stays OK.
    const std::vector<Row> rows = {
        {"enable",
         [&] {
             auto request = Named<zorvanapp::EnableMotorsRequest>();
             request.set_enable(true);
             grpc::ClientContext context;
             zorvanapp::EnableMotorsResponse response;
             return stub->EnableMotors(&context, request, &response);
         },
         {"motors 1"}},
        {"disable",
         [&] {
             // Enable is left unset and arrives as false, hence "motors 0".
             auto request = Named<zorvanapp::EnableMotorsRequest>();
             grpc::ClientContext context;
             zorvanapp::EnableMotorsResponse response;
             return stub->EnableMotors(&context, request, &response);
         },
         {"motors 0"}},
        {"reset",
         [&] {
             grpc::ClientContext context;
             zorvanapp::ResetErrorsResponse response;
             return stub->ResetErrors(&context, Named<zorvanapp::ResetErrorsRequest>(), &response);
         },
         {"reset"}},
        {"joints 0 and 7, external 1", referencing(false, false, {0, 7}, {1}), {"reference A0", "reference E1"}},
        {"all with program", referencing(true, true, {3}, {}), {"reference all 1"}},
        {"all without program", referencing(true, false, {}, {}), {"reference all 0"}},
        {"only the program flag", referencing(false, true, {2}, {}), {"reference all 0"}},
        {"io",
         [&] {
             auto request = Named<zorvanapp::IOStateRequest>();
             auto* din = request.add_dins();
             din->set_id(3);
             din->set_state(zorvanapp::HIGH);
             auto* dout = request.add_douts();
             dout->set_id(5);
             dout->set_state(zorvanapp::HIGH);
             // State and target state differ on purpose: the expected "dout 5 0" shows that the
             // target state is the one carried out. The signal below does the same the other way
             // round, giving "gsig 99 1".
             dout->set_target_state(zorvanapp::LOW);
             auto* gsig = request.add_gsigs();
             gsig->set_id(99);
             gsig->set_state(zorvanapp::LOW);
             gsig->set_target_state(zorvanapp::HIGH);
             grpc::ClientContext context;
             zorvanapp::IOStateResponse response;
             return stub->SetIOState(&context, request, &response);
         },
         {"din 3 1", "dout 5 0", "gsig 99 1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Text(row.call()), "OK");
        // Calls also empties the record, so each row is compared with its own operations only.
        EXPECT_EQ(link->Calls(), row.calls);
    }
}

// Switching the motors, a reset or a referencing that the robot refuses (the arm still
// brakes, the emergency stop) is cancelled with the robot's reason, never
// answered OK.
TEST_F(RobotCommandsTest, MotorsResetAndReferenceTheRobotRefusesAreCancelledWithItsReason)
{
    link->motorsRefusal = "the arm still brakes";
    // Both directions are refused, so switching off is not answered OK either when the robot
    // declines it.
    for (const bool enable : {true, false}) {
        auto request = Named<zorvanapp::EnableMotorsRequest>();
        request.set_enable(enable);
        grpc::ClientContext context;
        zorvanapp::EnableMotorsResponse response;
        EXPECT_EQ(Text(stub->EnableMotors(&context, request, &response)), "1 the arm still brakes");
    }
    grpc::ClientContext context;
    zorvanapp::ResetErrorsResponse response;
    EXPECT_EQ(Text(stub->ResetErrors(&context, Named<zorvanapp::ResetErrorsRequest>(), &response)),
              "1 the arm still brakes");
    // A joint the robot refused to reference; the index beyond the axes is
    // still only skipped, and the others are still tried.
    auto reference = Named<zorvanapp::ReferenceJointsRequest>();
    reference.add_reference_robot_joints(1);
    reference.add_reference_robot_joints(7);
    reference.add_reference_external_joints(0);
    grpc::ClientContext referenceContext;
    zorvanapp::ReferenceJointsResponse referenceResponse;
    EXPECT_EQ(Text(stub->ReferenceJoints(&referenceContext, reference, &referenceResponse)), "1 the arm still brakes");
    // Reference-all the robot refused (the arm moves, the motors are off).
    link->motorsRefusal = "the arm moves";
    auto all = Named<zorvanapp::ReferenceJointsRequest>();
    all.set_reference_all(true);
    grpc::ClientContext allContext;
    EXPECT_EQ(Text(stub->ReferenceJoints(&allContext, all, &referenceResponse)), "1 the arm moves");
    // Nothing has been taken out since the start of the case, so the list covers all requests in
    // order. Refused commands appear in it because the link records before it answers, and joint 7
    // has no line.
    EXPECT_EQ(link->Calls(),
              (std::vector<std::string>{"motors 1", "motors 0", "reset", "reference A1", "reference E0",
                                        "reference all 0"}));
    link->motorsRefusal.clear();
    grpc::ClientContext againContext;
    // The same request, joint 7 included, now succeeds. A skipped index alone is therefore no
    // reason to cancel.
    EXPECT_EQ(Text(stub->ReferenceJoints(&againContext, reference, &referenceResponse)), "OK");
}

// An I/O request the robot cannot carry out (a number beyond its channels,
// an input outside simulation) is cancelled with the reason and changes
// nothing, not even its valid entries: never OK for what did not happen.
TEST_F(RobotCommandsTest, IOStateThatCannotBeSetIsCancelledAndChangesNothing)
{
    // The function adds the one entry that cannot be carried out, and the answer is the whole
    // expected status text.
    struct Row {
        const char* name;
        bool simulation;
        std::function<void(zorvanapp::IOStateRequest&)> add;
        const char* answer;
    };
    // The numbers sit just past the last valid ones, 63 and 99, which are accepted at the end of
    // this case. 2^31 would turn negative as a signed 32-bit integer and slip under an upper
    // limit, so it has to be refused and printed as the unsigned 2147483648.
    const std::vector<Row> rows = {
        {"din 64", true, [](auto& r) { r.add_dins()->set_id(64); }, "1 invalid DIn number 64"},
        {"dout 64", true, [](auto& r) { r.add_douts()->set_id(64); }, "1 invalid DOut number 64"},
        {"gsig 100", true, [](auto& r) { r.add_gsigs()->set_id(100); }, "1 invalid GSig number 100"},
        {"gsig 2^31", true, [](auto& r) { r.add_gsigs()->set_id(0x80000000u); }, "1 invalid GSig number 2147483648"},
        {"din outside simulation", false, [](auto& r) { r.add_dins()->set_id(3); },
         "1 inputs can only be set in simulation"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        link->simulation = row.simulation;
        auto request = Named<zorvanapp::IOStateRequest>();
        // A valid output first: it is not set either.
        request.add_douts()->set_id(5);
        // The bad entry is added after output 5, so a server that carried out entries while still
        // checking them would leave a "dout 5" line.
        row.add(request);
        grpc::ClientContext context;
        zorvanapp::IOStateResponse response;
        EXPECT_EQ(Text(stub->SetIOState(&context, request, &response)), row.answer);
        EXPECT_EQ(link->Calls(), std::vector<std::string>{});
    }
    // Outputs and signals need no simulation.
    link->simulation = false;
    auto request = Named<zorvanapp::IOStateRequest>();
    // The highest valid numbers, with neither state nor target state set. Both are carried out as
    // 0.
    request.add_douts()->set_id(63);
    request.add_gsigs()->set_id(99);
    grpc::ClientContext context;
    zorvanapp::IOStateResponse response;
    EXPECT_EQ(Text(stub->SetIOState(&context, request, &response)), "OK");
    EXPECT_EQ(link->Calls(), (std::vector<std::string>{"dout 63 0", "gsig 99 0"}));
}

TEST_F(RobotCommandsTest, OverrideAndTargetVelocitiesAnswerWhatIsInForce)
{
    // The value sent and the override the response has to report.
    struct Row {
        float value;
        float answer;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The link limits to 0 to 100, so 150 has to come back as 100 and -5 as 0. 42 shows that a
    // value within the range passes unchanged.
    for (const Row& row : std::vector<Row>{{150, 100}, {-5, 0}, {42, 42}}) {
        auto request = Named<zorvanapp::SetVelocityOverrideRequest>();
        request.set_velocity_override(row.value);
        grpc::ClientContext context;
        zorvanapp::SetVelocityOverrideResponse response;
        ASSERT_TRUE(stub->SetVelocityOverride(&context, request, &response).ok());
        EXPECT_EQ(response.velocity_override(), row.answer) << row.value;
    }

    // E1 runs in velocity mode, E2 in position mode; NaN and infinity
    // never reach the robot.
    auto request = Named<zorvanapp::TargetVelocityRequest>();
    request.set_velocity_e1(30);
    // E2 has two grounds for being left out, NaN and position mode. E3 gets infinity and lies
    // beyond the two axes the link reports.
    request.set_velocity_e2(nan);
    request.set_velocity_e3(std::numeric_limits<float>::infinity());
    grpc::ClientContext context;
    zorvanapp::TargetVelocityResponse response;
    ASSERT_TRUE(stub->SetTargetVelocity(&context, request, &response).ok());
    // The three overrides of the loop are still in the record, as nothing took them out. Of the
    // three velocities only the one for E1 follows.
    EXPECT_EQ(link->Calls(), (std::vector<std::string>{"override", "override", "override", "velocity E1 30"}));
    ASSERT_TRUE(response.has_velocity_e1());
    EXPECT_EQ(response.velocity_e1(), 30);
    // Presence is checked rather than the value, since an unset velocity would read as 0 and look
    // like a standing axis.
    EXPECT_FALSE(response.has_velocity_e2());
    EXPECT_FALSE(response.has_velocity_e3());
    // Two warnings for three velocities: E1 is accepted without one.
    EXPECT_EQ(Lines(LogLevel::WARN).size(), 2u);
}

TEST_F(RobotCommandsTest, CapabilitiesKeepTheLowestVersionAndWarnWhenTooNew)
{
    AddApp("Old");
    AddApp("New");
    const auto report = [&](const std::string& app, int major) {
        // Named would fill in "Cmd", but here the app differs from call to call.
        zorvanapp::CapabilitiesRequest request;
        request.set_app_name(app);
        // Minor and patch stay unset and count as 0, which is why the warning below reads 16.0.0.
        request.set_api_version_major(major);
        grpc::ClientContext context;
        zorvanapp::CapabilitiesResponse response;
        return Text(stub->SetCapabilities(&context, request, &response));
    };
    EXPECT_EQ(report("Old", 15), "OK");
    // The version kept for "Old" remains the lower 15, so reporting 16 afterwards raises no
    // warning.
    EXPECT_EQ(report("Old", 16), "OK");
    EXPECT_TRUE(Lines(LogLevel::WARN).empty());
    int major = 0, minor = 0, patch = 0;
    manager->GetApp("Old")->GetAPIVersion(major, minor, patch);
    EXPECT_EQ(major, 15);
    // "New" has no lower version on record, so the same 16 that passed for "Old" now gives the
    // warning. The request itself is still answered OK.
    EXPECT_EQ(report("New", 16), "OK");
    EXPECT_EQ(Lines(LogLevel::WARN),
              std::vector<std::string>{
                  "AppManager: App 'New' uses incompatible API version 16.0.0 (please update your robot control)"});
}

TEST_F(RobotCommandsTest, DialogsReachTheHookWithTheirType)
{
    const auto show = [&](bool message, int type) {
        auto request = Named<zorvanapp::ShowDialogRequest>();
        // Without a message dialog the request names no kind of dialog at all, which is the
        // unsupported case.
        if (message) {
            auto* dialog = request.mutable_message_dialog();
            // The cast lets a number without an enumerator, such as 7, travel in the request.
            dialog->set_type(static_cast<zorvanapp::ShowDialogRequest::DialogType>(type));
            dialog->set_title("Title");
            dialog->set_message("text " + std::to_string(type));
        }
        grpc::ClientContext context;
        zorvanapp::ShowDialogResponse response;
        return Text(stub->ShowDialog(&context, request, &response));
    };
    // An unsupported dialog is answered OK and leaves only an ERROR line. The hook is not called,
    // as the final list holds just the three message dialogs.
    EXPECT_EQ(show(false, 0), "OK");
    EXPECT_EQ(Lines(LogLevel::ERROR),
              std::vector<std::string>{"AppManager: App 'Cmd' requested showing an unsupported dialog to the user."});
    for (int type : {1, 2, 7})
        EXPECT_EQ(show(true, type), "OK");
    // Type 7 reaches the hook as 0, while its text still tells which request it came from.
    EXPECT_EQ(dialogs, (std::vector<std::string>{"Cmd 1 Title: text 1", "Cmd 2 Title: text 2", "Cmd 0 Title: text 7"}));
}

// Nothing done is never answered OK: without the robot every command,
// target velocities included, is cancelled with its ERROR line.
TEST_F(RobotCommandsTest, WithoutRobotEachCommandIsCancelled)
{
    // The server is already running with this link. The case relies on the fixture being its last
    // owner, so that dropping the pointer here takes the robot away from the server.
    link.reset();
    struct Row {
        // The name as the log line spells it, which need not be the name of the call:
        // ReferenceJoints is logged as "ReferenceJoint".
        const char* request;
        std::function<grpc::Status()> call;
    };
    const std::vector<Row> rows = {
        {"EnableMotors",
         [&] {
             grpc::ClientContext context;
             zorvanapp::EnableMotorsResponse response;
             return stub->EnableMotors(&context, Named<zorvanapp::EnableMotorsRequest>(), &response);
         }},
        {"ResetErrors",
         [&] {
             grpc::ClientContext context;
             zorvanapp::ResetErrorsResponse response;
             return stub->ResetErrors(&context, Named<zorvanapp::ResetErrorsRequest>(), &response);
         }},
        {"ReferenceJoint",
         [&] {
             grpc::ClientContext context;
             zorvanapp::ReferenceJointsResponse response;
             return stub->ReferenceJoints(&context, Named<zorvanapp::ReferenceJointsRequest>(), &response);
         }},
        {"SetIOState",
         [&] {
             grpc::ClientContext context;
             zorvanapp::IOStateResponse response;
             return stub->SetIOState(&context, Named<zorvanapp::IOStateRequest>(), &response);
         }},
        {"GetMotionState",
         [&] {
             grpc::ClientContext context;
             zorvanapp::MotionState response;
             return stub->GetMotionState(&context, Named<zorvanapp::GetMotionStateRequest>(), &response);
         }},
        {"SetVelocityOverride",
         [&] {
             grpc::ClientContext context;
             zorvanapp::SetVelocityOverrideResponse response;
             return stub->SetVelocityOverride(&context, Named<zorvanapp::SetVelocityOverrideRequest>(), &response);
         }},
        {"SetMotionInterpolator",
         [&] {
             grpc::ClientContext context;
             zorvanapp::MotionState response;
             return stub->SetMotionInterpolator(&context, Named<zorvanapp::MotionInterpolatorRequest>(), &response);
         }},
        {"SetLogicInterpolator",
         [&] {
             grpc::ClientContext context;
             zorvanapp::MotionState response;
             return stub->SetLogicInterpolator(&context, Named<zorvanapp::LogicInterpolatorRequest>(), &response);
         }},
        {"SetPositionInterface",
         [&] {
             grpc::ClientContext context;
             zorvanapp::MotionState response;
             return stub->SetPositionInterface(&context, Named<zorvanapp::PositionInterfaceRequest>(), &response);
         }},
        {"MoveTo",
         [&] {
             grpc::ClientContext context;
             zorvanapp::MotionState response;
             return stub->MoveTo(&context, Named<zorvanapp::MoveToRequest>(), &response);
         }},
        {"SetTargetVelocity",
         [&] {
             auto request = Named<zorvanapp::TargetVelocityRequest>();
             // A velocity is set so that there is something to lose: an empty request could not
             // show that the target is dropped.
             request.set_velocity_e1(30);
             grpc::ClientContext context;
             zorvanapp::TargetVelocityResponse response;
             const grpc::Status status = stub->SetTargetVelocity(&context, request, &response);
             // Checked inside the function because the response ends with it. A velocity here
             // would tell the app that a target is in force.
             EXPECT_FALSE(response.has_velocity_e1());
             return status;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        EXPECT_EQ(Text(row.call()), "1 robot master not available");
        // Exactly one line is expected per row, so the lines of earlier rows must already have
        // been taken out when a row is checked.
        EXPECT_EQ(Lines(LogLevel::ERROR),
                  std::vector<std::string>{"AppManager: No RobotMaster in " + std::string(row.request) +
                                           " request from app 'Cmd'"});
    }
}

// The simulated arm: motors, an output switched off by its target state and
// the override.
class ArmCommandsTest : public AppsRobotTest {};

TEST_F(ArmCommandsTest, TheArmFollowsTheCommands)
{
    Serve();
    // The app is added after the server has started, and its name has to match the one set in each
    // request below.
    AddApp("Arm");
    const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
    const auto stub = zorvanapp::ZorvanApp::NewStub(channel);
    const auto protocol = robot->GetHardwareProtocol();
    // The last round switches on again after an off, so both changes are seen and the motors are
    // left enabled for the rest of the case.
    for (const bool enable : {true, false, true}) {
        zorvanapp::EnableMotorsRequest request;
        request.set_app_name("Arm");
        request.set_enable(enable);
        grpc::ClientContext context;
        zorvanapp::EnableMotorsResponse response;
        ASSERT_TRUE(stub->EnableMotors(&context, request, &response).ok());
        // Read straight after the answer without waiting: by the time the call returns OK, the
        // protocol has to show the new state.
        EXPECT_EQ(protocol->IsMotorsEnabled(), enable);
    }
    // Switched on directly at the robot first, so that the request below has an output to switch
    // off.
    robot->SetManualDOut(4, true);
    zorvanapp::IOStateRequest io;
    io.set_app_name("Arm");
    auto* dout = io.add_douts();
    dout->set_id(4);
    dout->set_state(zorvanapp::HIGH);
    // As with the recording link, the target state decides: HIGH in state must not keep the output
    // on.
    dout->set_target_state(zorvanapp::LOW);
    grpc::ClientContext ioContext;
    zorvanapp::IOStateResponse ioResponse;
    ASSERT_TRUE(stub->SetIOState(&ioContext, io, &ioResponse).ok());
    // The output is polled, since the robot state may show the change only some time after the
    // answer.
    EXPECT_TRUE(WaitFor([&] {
        DataTypes::RobotState state;
        robot->UpdateRobotState(state);
        return !state.dOuts[4];
    }));
    zorvanapp::SetVelocityOverrideRequest override;
    override.set_app_name("Arm");
    override.set_velocity_override(150);
    grpc::ClientContext overrideContext;
    zorvanapp::SetVelocityOverrideResponse overrideResponse;
    ASSERT_TRUE(stub->SetVelocityOverride(&overrideContext, override, &overrideResponse).ok());
    // 150 is limited to 100 by the real robot too. The answer and the robot's own value are both
    // checked, so the response cannot merely claim it.
    EXPECT_EQ(overrideResponse.velocity_override(), 100.0f);
    EXPECT_EQ(robot->GetOverride(), 100.0f);
}

} // namespace
} // namespace ZorvanTest
