// The motion requests of the app interface from a C++ client against a
// recording link: what each request asks of the runners and the position
// interface, in which order, what it answers, the refusals of values that
// are no numbers, MoveTo's start retries on a fake clock and the failure
// answers.

#include "AppsTestSupport.h"
#include "RecordingLink.h"

#include "support/FakeClock.h"

#include <grpcpp/grpcpp.h>

#include <array>
#include <functional>
#include <limits>
#include <optional>

namespace ZorvanTest {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

class MotionRequestsTest : public RecordingLinkTest {
protected:
    void SetUp() override
    {
        RecordingLinkTest::SetUp();
        manager->SetMoveToClock(clock.Function(), [this](std::chrono::milliseconds pause) { clock.Advance(pause); });
        Serve();
    }

    // The answer of one request: the status text, or "OK" and whether the
    // request took effect.
    std::string Motion(zorvanapp::MotionInterpolatorRequest request)
    {
        request.set_app_name("Cmd");
        grpc::ClientContext context;
        zorvanapp::MotionState state;
        return Answer(stub->SetMotionInterpolator(&context, request, &state), state);
    }
    std::string Logic(zorvanapp::LogicInterpolatorRequest request)
    {
        request.set_app_name("Cmd");
        grpc::ClientContext context;
        zorvanapp::MotionState state;
        return Answer(stub->SetLogicInterpolator(&context, request, &state), state);
    }
    std::string Position(bool enabled, bool inUse)
    {
        auto request = Named<zorvanapp::PositionInterfaceRequest>();
        request.set_is_enabled(enabled);
        request.set_is_in_use(inUse);
        grpc::ClientContext context;
        zorvanapp::MotionState state;
        return Answer(stub->SetPositionInterface(&context, request, &state), state);
    }
    std::string Move(zorvanapp::MoveToRequest request)
    {
        request.set_app_name("Cmd");
        grpc::ClientContext context;
        zorvanapp::MotionState state;
        return Answer(stub->MoveTo(&context, request, &state), state);
    }
    static std::string Answer(const grpc::Status& status, const zorvanapp::MotionState& state)
    {
        if (!status.ok())
            return Text(status) + (status.error_details().empty() ? "" : " / " + status.error_details());
        return state.request_successful() ? "OK true" : "OK false";
    }

    FakeClock clock;
};

zorvanapp::MotionInterpolatorRequest MotionRequest(std::function<void(zorvanapp::MotionInterpolatorRequest&)> fill)
{
    zorvanapp::MotionInterpolatorRequest request;
    fill(request);
    return request;
}

TEST_F(MotionRequestsTest, MotionInterpolatorLoadsPositionsSetsAndStartsInThatOrder)
{
    using Request = zorvanapp::MotionInterpolatorRequest;
    struct Row {
        const char* name;
        Request request;
        std::string answer;
        std::vector<std::string> calls;
        std::vector<std::string> errors;
    };
    const std::vector<Row> rows = {
        {"only running",
         MotionRequest([](Request& r) { r.set_runstate(zorvanapp::RUNNING); }),
         "OK true",
         {"motion start"},
         {}},
        {"load and start",
         MotionRequest([](Request& r) {
             r.set_main_program("good.xml");
             r.set_runstate(zorvanapp::RUNNING);
         }),
         "OK true",
         {"motion check good.xml", "motion load good.xml", "motion start"},
         {}},
        {"unloadable program starts nothing",
         MotionRequest([](Request& r) {
             r.set_main_program("missing.xml");
             r.set_runstate(zorvanapp::RUNNING);
         }),
         "OK false",
         {"motion check missing.xml", "motion load missing.xml"},
         {"AppManager: Could not load motion program 'missing.xml'"}},
        {"a refused name never reaches the load",
         MotionRequest([](Request& r) {
             r.set_main_program("a b.xml");
             r.set_runstate(zorvanapp::RUNNING);
         }),
         "OK false",
         {"motion check a b.xml"},
         {"AppManager: Could not load motion program 'a b.xml'"}},
        {"empty name unloads",
         MotionRequest([](Request& r) { r.set_main_program(""); }),
         "OK true",
         {"motion unload"},
         {}},
        {"start at the main program",
         MotionRequest([](Request& r) {
             r.set_main_program("good.xml");
             r.mutable_start_at()->set_command(4);
         }),
         "OK true",
         {"motion check good.xml", "motion load good.xml", "motion start at good.xml 4"},
         {}},
        {"start at a named program",
         MotionRequest([](Request& r) {
             r.mutable_start_at()->set_program("sub.xml");
             r.mutable_start_at()->set_command(2);
         }),
         "OK true",
         {"motion start at sub.xml 2"},
         {}},
        {"a failed load does not position",
         MotionRequest([](Request& r) {
             r.set_main_program("missing.xml");
             r.mutable_start_at()->set_command(1);
             r.set_runstate(zorvanapp::PAUSED);
         }),
         "OK false",
         {"motion check missing.xml", "motion load missing.xml", "motion pause"},
         {"AppManager: Could not load motion program 'missing.xml'"}},
        {"replay mode 2",
         MotionRequest([](Request& r) { r.set_replay_mode(zorvanapp::STEP); }),
         "OK true",
         {"motion replay 2"},
         {}},
        {"replay mode 3 is single",
         MotionRequest([](Request& r) { r.set_replay_mode(zorvanapp::ReplayMode(3)); }),
         "OK true",
         {"motion replay 0"},
         {}},
        {"paused",
         MotionRequest([](Request& r) { r.set_runstate(zorvanapp::PAUSED); }),
         "OK true",
         {"motion pause"},
         {}},
        {"not running",
         MotionRequest([](Request& r) { r.set_runstate(zorvanapp::NOT_RUNNING); }),
         "OK true",
         {"motion stop"},
         {}},
        {"an unknown run state stops",
         MotionRequest([](Request& r) { r.set_runstate(zorvanapp::RunState(9)); }),
         "OK true",
         {"motion stop"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Motion(row.request), row.answer);
        EXPECT_EQ(link->Calls(), row.calls);
        EXPECT_EQ(Lines(LogLevel::ERROR), row.errors);
    }

    // A start at refused while a program runs: logged with the request's
    // program name, and the start does not follow.
    link->startAtThrows = true;
    EXPECT_EQ(Motion(MotionRequest([](Request& r) {
                  r.set_main_program("good.xml");
                  r.mutable_start_at()->set_command(3);
                  r.set_runstate(zorvanapp::RUNNING);
              })),
              "OK false");
    EXPECT_EQ(link->Calls(),
              (std::vector<std::string>{"motion check good.xml", "motion load good.xml",
                                        "motion start at good.xml 3"}));
    EXPECT_EQ(Lines(LogLevel::ERROR),
              std::vector<std::string>{
                  "AppManager: Could not start at in motion program 'good.xml' at command 3: program is running"});
}

TEST_F(MotionRequestsTest, LogicInterpolatorNeedsAProgramName)
{
    struct Row {
        const char* name;
        std::optional<std::string> program;
        std::string answer;
        std::vector<std::string> calls;
    };
    const std::vector<Row> rows = {
        {"without a name nothing changes", std::nullopt, "OK false", {}},
        {"empty name unloads", "", "OK true", {"logic unload"}},
        {"a name loads and starts",
         "logic.xml",
         "OK true",
         {"logic check logic.xml", "logic load logic.xml", "logic start"}},
        {"unloadable", "missing.xml", "OK false", {"logic check missing.xml", "logic load missing.xml"}},
        {"refused name", "x y.xml", "OK false", {"logic check x y.xml"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zorvanapp::LogicInterpolatorRequest request;
        if (row.program)
            request.set_main_program(*row.program);
        EXPECT_EQ(Logic(request), row.answer);
        EXPECT_EQ(link->Calls(), row.calls);
    }
    EXPECT_EQ(Count(Lines(LogLevel::ERROR), "AppManager: Could not load logic program 'missing.xml'"), 1);
}

TEST_F(MotionRequestsTest, PositionInterfaceStartsOnceAndSwitchesOnlyWhatDiffers)
{
    struct Row {
        bool enabled, inUse;
        // The server cannot open its listener (its port taken).
        bool cannotListen;
        std::string answer;
        std::vector<std::string> calls;
    };
    const std::vector<Row> rows = {
        {false, true, false, "OK true", {"position stop"}},
        {true, true, false, "OK true", {"position start", "position use 1"}},
        {true, true, false, "OK true", {}},
        {true, false, false, "OK true", {"position use 0"}},
        {false, false, false, "OK true", {"position stop"}},
        // Not started: not answered as done, and not switched into use.
        {true, true, true, "OK false", {"position start"}},
        {true, false, true, "OK false", {"position start"}},
        {true, true, false, "OK true", {"position start", "position use 1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.enabled) + std::to_string(row.inUse) + std::to_string(row.cannotListen));
        link->positionCannotListen = row.cannotListen;
        EXPECT_EQ(Position(row.enabled, row.inUse), row.answer);
        EXPECT_EQ(link->Calls(), row.calls);
    }
}

zorvanapp::MoveToRequest::MoveToJoint Joint(std::vector<double> robot, std::vector<double> external, float velocity,
                                            float acceleration = 100)
{
    zorvanapp::MoveToRequest::MoveToJoint joint;
    for (double value : robot)
        joint.add_robot_joints(value);
    for (double value : external)
        joint.add_external_joints(value);
    joint.set_velocity(velocity);
    joint.set_acceleration(acceleration);
    return joint;
}

zorvanapp::MoveToRequest::MoveToCart Cart(std::array<double, 6> pose, std::optional<std::string> frame,
                                          float velocity = 200, std::vector<double> external = {})
{
    zorvanapp::MoveToRequest::MoveToCart cart;
    cart.mutable_position()->set_x(pose[0]);
    cart.mutable_position()->set_y(pose[1]);
    cart.mutable_position()->set_z(pose[2]);
    cart.mutable_orientation()->set_x(pose[3]);
    cart.mutable_orientation()->set_y(pose[4]);
    cart.mutable_orientation()->set_z(pose[5]);
    for (double value : external)
        cart.add_external_joints(value);
    cart.set_velocity(velocity);
    cart.set_acceleration(50);
    if (frame)
        cart.set_frame(*frame);
    return cart;
}

TEST_F(MotionRequestsTest, MoveToBuildsOneTargetAndStartsIt)
{
    using Request = zorvanapp::MoveToRequest;
    struct Row {
        const char* name;
        std::function<void(Request&)> fill;
        std::string move;
    };
    const std::vector<Row> rows = {
        {"seven robot joints: six used, externals zero-filled",
         [](Request& r) {
             *r.mutable_joint() = Joint({1, 2, 3, 4, 5, 6, 7}, {10}, 50);
         },
         "moveto joint 1 2 3 4 5 6 10 0 0 v 50 a 100"},
        {"four externals: three used",
         [](Request& r) {
             *r.mutable_joint_relative() = Joint({1}, {10, 20, 30, 40}, 5, 0);
         },
         "moveto joint_relative 1 0 0 0 0 0 10 20 30 v 5 a 0"},
        {"cart without frame in the base",
         [](Request& r) {
             *r.mutable_cart() = Cart({1, 2, 3, 4, 5, 6}, {});
         },
         "moveto cart 1 2 3 4 5 6 0 0 0 v 200 a 50 #base"},
        {"cart with an empty frame in the base",
         [](Request& r) {
             *r.mutable_cart() = Cart({1, 2, 3, 4, 5, 6}, "", 200, {7, 8, 9, 10});
         },
         "moveto cart 1 2 3 4 5 6 7 8 9 v 200 a 50 #base"},
        {"cart in a user frame",
         [](Request& r) {
             *r.mutable_cart() = Cart({1, 2, 3, 0, 0, 0}, "table");
         },
         "moveto cart 1 2 3 0 0 0 0 0 0 v 200 a 50 table"},
        {"relative in a user frame",
         [](Request& r) {
             *r.mutable_cart_relative_base() = Cart({0, 0, 5, 0, 0, 0}, "table");
         },
         "moveto cart_relative_base 0 0 5 0 0 0 0 0 0 v 200 a 50 table"},
        {"relative to the tool ignores the frame",
         [](Request& r) {
             *r.mutable_cart_relative_tool() = Cart({0, 0, 5, 0, 0, 0}, "table");
         },
         "moveto cart_relative_tool 0 0 5 0 0 0 0 0 0 v 200 a 50"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Request request;
        row.fill(request);
        EXPECT_EQ(Move(request), "OK true");
        EXPECT_EQ(link->Calls(), (std::vector<std::string>{row.move, "moveto start"}));
    }

    Request stop;
    stop.mutable_stop();
    EXPECT_EQ(Move(stop), "OK true");
    EXPECT_EQ(Move(Request()), "OK true");
    EXPECT_EQ(link->Calls(), (std::vector<std::string>{"moveto stop", "moveto stop"}));
    EXPECT_TRUE(DrainRelay().empty());
}

TEST_F(MotionRequestsTest, MoveToRefusesSlowTargetsAndValuesThatAreNoNumbers)
{
    using Request = zorvanapp::MoveToRequest;
    // Too slow: the status, nothing asked of the robot and no log line.
    for (const auto& fill : std::vector<std::function<void(Request&)>>{
             [](Request& r) { *r.mutable_joint() = Joint({1}, {}, 0.0005f); },
             [](Request& r) { *r.mutable_joint_relative() = Joint({1}, {}, -1); },
             [](Request& r) {
                 *r.mutable_cart() = Cart({1, 2, 3, 0, 0, 0}, {}, 0.0005f);
             },
             [](Request& r) {
                 *r.mutable_cart_relative_tool() = Cart({1, 2, 3, 0, 0, 0}, {}, -Inf);
             },
         }) {
        Request request;
        fill(request);
        EXPECT_EQ(Move(request), "1 velocity must be larger than 0.001");
    }
    EXPECT_TRUE(link->Calls().empty());
    EXPECT_TRUE(DrainRelay().empty());

    // NaN and infinity pass every clamp: refused with a WARN, nothing moved.
    const std::vector<std::function<void(Request&)>> noNumbers = {
        [](Request& r) {
            *r.mutable_joint() = Joint({1, NaN}, {}, 50);
        },
        [](Request& r) { *r.mutable_joint() = Joint({1}, {Inf}, 50); },
        [](Request& r) { *r.mutable_joint_relative() = Joint({1e300}, {}, 50); },
        [](Request& r) { *r.mutable_joint() = Joint({1}, {}, static_cast<float>(NaN)); },
        [](Request& r) { *r.mutable_joint() = Joint({1}, {}, static_cast<float>(Inf)); },
        [](Request& r) { *r.mutable_joint() = Joint({1}, {}, 50, static_cast<float>(NaN)); },
        [](Request& r) {
            *r.mutable_cart() = Cart({NaN, 0, 0, 0, 0, 0}, {});
        },
        [](Request& r) {
            *r.mutable_cart_relative_base() = Cart({0, 0, 0, 0, -Inf, 0}, {});
        },
        [](Request& r) {
            *r.mutable_cart_relative_tool() = Cart({0, 0, 0, 0, 0, 0}, {}, 200, {NaN});
        },
    };
    for (std::size_t i = 0; i < noNumbers.size(); ++i) {
        SCOPED_TRACE(i);
        Request request;
        noNumbers[i](request);
        EXPECT_EQ(Move(request), "OK false");
        EXPECT_TRUE(link->Calls().empty());
        EXPECT_EQ(Lines(LogLevel::WARN),
                  std::vector<std::string>{
                      "AppManager: MoveTo request from app 'Cmd' holds a value that is no number; not moved"});
    }
}

TEST_F(MotionRequestsTest, MoveToTriesTheStartAgainFor60Milliseconds)
{
    zorvanapp::MoveToRequest request;
    *request.mutable_joint() = Joint({1}, {}, 50);
    const auto starts = [&] {
        const auto calls = link->Calls();
        return std::count(calls.begin(), calls.end(), "moveto start");
    };

    // Refused three times, then started: four starts 10 ms apart.
    link->startRefusals = 3;
    const auto before = clock.Now();
    EXPECT_EQ(Move(request), "OK true");
    EXPECT_EQ(starts(), 4);
    EXPECT_EQ(clock.Now() - before, 30ms);

    // Refused throughout: attempts at 0, 10, ..., 60 ms, then false.
    link->startRefusals = 1000;
    EXPECT_EQ(Move(request), "OK false");
    EXPECT_EQ(starts(), 7);
}

TEST_F(MotionRequestsTest, FailuresAnswerCancelledNamingTheRequest)
{
    link->moveToRefused = true;
    zorvanapp::MoveToRequest move;
    *move.mutable_joint() = Joint({1}, {}, 50);
    EXPECT_EQ(Move(move), "1 exception in MoveTo / no MoveTo program loaded");
    EXPECT_EQ(Lines(LogLevel::ERROR),
              std::vector<std::string>{
                  "AppManager: Failed to execute MoveTo request from app 'Cmd': no MoveTo program loaded"});
    link->moveToThrows = true;
    EXPECT_EQ(Move(move), "1 exception in MoveTo / move-to runner broken");

    zorvanapp::MotionInterpolatorRequest motion;
    motion.set_main_program("broken.xml");
    EXPECT_EQ(Motion(motion), "1 exception in SetMotionInterpolator / loader broken");
    zorvanapp::LogicInterpolatorRequest logic;
    logic.set_main_program("broken.xml");
    EXPECT_EQ(Logic(logic), "1 exception in SetLogicInterpolator / loader broken");
    link->positionThrows = true;
    EXPECT_EQ(Position(true, false), "1 exception in SetPositionInterface / port in use");
    EXPECT_EQ(Lines(LogLevel::ERROR),
              (std::vector<std::string>{
                  "AppManager: Failed to execute MoveTo request from app 'Cmd': move-to runner broken",
                  "AppManager: Failed to execute SetMotionInterpolator request from app 'Cmd': loader broken",
                  "AppManager: Failed to execute SetLogicInterpolator request from app 'Cmd': loader broken",
                  "AppManager: Failed to execute SetPositionInterface request from app 'Cmd': port in use"}));
}

} // namespace
} // namespace ZorvanTest
