// The circular motion command: its element, the arc it plans from the start
// (three-point and angle forms, user frames, variables, what the robot
// cannot do), and resuming a paused arc.

#include "CommandTestSupport.h"

#include "programs/commands/CommandCircular.h"

#include "kinematics/RobotKinematicCartesian.h"

#include "support/ExpectThrowText.h"

#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;
using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;
constexpr double kPi = std::numbers::pi;

// A Circular element: every attribute with a value, changed or removed
// (an empty value) through the map.
std::string CircularXml(const std::map<std::string, std::string>& changes = {})
{
    // Started from the origin, these points give a half circle that is easy to check by hand:
    // through (100, 100) to (200, 0), with centre (100, 0) and radius 100. Many expected values
    // below rest on it.
    std::map<std::string, std::string> attributes = {
        {"AbortCondition", "false"},
        {"Nr", "4"},
        {"vel", "50"},
        {"acc", "40"},
        {"smooth", "0"},
        {"useAngle", "false"},
        {"angle", "0"},
        {"Source", "numerical"},
        {"p1x", "100"},
        {"p1y", "100"},
        {"p1z", "0"},
        {"p2x", "200"},
        {"p2y", "0"},
        {"p2z", "0"},
        {"a", "0"},
        {"b", "0"},
        {"c", "0"},
        {"e1", "0"},
        {"e2", "0"},
        {"e3", "0"},
    };
    // A name that is not in the list yet is added, which is how UserFrame or an upper-case A gets
    // in. Removing a name that is not there changes nothing.
    for (const auto& [name, value] : changes) {
        if (value.empty())
            attributes.erase(name);
        else
            attributes[name] = value;
    }
    std::string xml = "<Circular";
    // Values are written as they are, without escaping, so a change must not contain quotes or
    // markup characters.
    for (const auto& [name, value] : attributes)
        xml += " " + name + "=\"" + value + "\"";
    return xml + "/>";
}

float Distance(const Vector3& a, const Vector3& b) { return (a - b).Length(); }

class CommandCircularTest : public CommandTest {
protected:
    // For elements that are expected to be valid; the element is printed if it is refused. Tests
    // of refusals build the command themselves. The command takes over the kinematic, and without
    // one it gets a null pointer.
    std::shared_ptr<CommandCircular> Circular(const std::map<std::string, std::string>& changes = {},
                                              std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = nullptr)
    {
        auto command = std::make_shared<CommandCircular>("ignored", std::move(kinematic));
        EXPECT_TRUE(Read(*command, CircularXml(changes), true)) << CircularXml(changes);
        return SetUp(command);
    }
    // Plans from a start given in base coordinates with all angles zero. Speed, acceleration and
    // smoothing land in the members below, where a test can look at them afterwards. If planning
    // throws, the exception passes through to the caller.
    RobotState Plan(CommandCircular& command, const Vector3& start = {})
    {
        RobotState from = PositionState(start.x, start.y, start.z, 0, 0, 0);
        RobotState target;
        command.GetTargetPosition(&from, &target, m_Vel, m_VelPercent, m_Acc, m_Smooth);
        return target;
    }
    // The start value -1 is none of the expected results, so an output that planning does not set
    // is noticed.
    float m_Vel = -1, m_VelPercent = -1, m_Acc = -1, m_Smooth = -1;
};

TEST_F(CommandCircularTest, TheElementIsReadStrictly)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> changes;
        const char* error; // nullptr: valid
    };
    // Each case changes the valid element in one respect, so the error can be put down to that
    // change. With variables as source the points, angles and external axes may be missing, but
    // then both variable names are required.
    const Case cases[] = {
        {"complete", {}, nullptr},
        {"no angle even without useAngle",
         {{"angle", ""}},
         "Error: Could not read CommandCircular: Could not find attribute 'angle'"},
        {"no useAngle",
         {{"useAngle", ""}},
         "Error: Could not read CommandCircular: Could not find attribute 'useAngle'"},
        {"upper-case A",
         {{"a", ""}, {"A", "10"}},
         "Error: Could not read CommandCircular: Could not find attribute 'a'"},
        {"upper-case C",
         {{"c", ""}, {"C", "10"}},
         "Error: Could not read CommandCircular: Could not find attribute 'c'"},
        {"unparsable vel", {{"vel", "fast"}}, "Error: Could not read CommandCircular: Could not parse attribute 'vel'"},
        {"no Source", {{"Source", ""}}, "Error: Could not read CommandCircular: Could not find attribute 'Source'"},
        {"no abort condition",
         {{"AbortCondition", ""}},
         "Error: Could not read CommandCircular: Could not find attribute 'AbortCondition'"},
        {"no e3", {{"e3", ""}}, "Error: Could not read CommandCircular: Could not find attribute 'e3'"},
        {"variables need no points",
         {{"Source", "Variable"},
          {"VariableHelperName", "h"},
          {"VariableEndName", "e"},
          {"p1x", ""},
          {"a", ""},
          {"e1", ""}},
         nullptr},
        {"variables need both names",
         {{"Source", "variable"}, {"VariableHelperName", "h"}},
         "Error: Could not read CommandCircular: Could not find attribute 'VariableEndName'"},
        {"no UserFrame is fine", {{"UserFrame", ""}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandCircular command("ignored", nullptr);
        // Removes lines logged before the reading, so the list compared below belongs to this
        // element.
        DrainRelay();
        EXPECT_EQ(Read(command, CircularXml(c.changes), true), c.error == nullptr);
        const std::vector<std::string> errors = TextsOf(DrainRelay(), LogLevel::ERROR);
        if (c.error == nullptr)
            EXPECT_TRUE(errors.empty());
        else
            EXPECT_EQ(errors, std::vector<std::string>{c.error});
    }
}

TEST_F(CommandCircularTest, ReadValuesAndTheirInfoLines)
{
    CommandCircular command("ignored", nullptr);
    // These are the defaults before anything is read. An element without a UserFrame keeps "#base"
    // and is planned in the base.
    EXPECT_EQ(command.m_UserFrame, "#base");
    EXPECT_EQ(command.m_VariableHelperName, "Position1");
    EXPECT_EQ(command.m_VariableEndName, "Position2");
    DrainRelay();
    ASSERT_TRUE(Read(command, CircularXml({{"UserFrame", "Table"}, {"a", "10"}, {"e2", "5"}, {"vel", "2000"}})));
    EXPECT_EQ(command.m_UserFrame, "Table");
    EXPECT_EQ(command.m_HelperPoint, (Vector3{100, 100, 0}));
    EXPECT_EQ(command.m_TargetPoint, (Vector3{200, 0, 0}));
    EXPECT_EQ(command.m_Orientation, (Vector3{10, 0, 0}));
    // Only e2 was changed, so the 5 must land in the middle and not move to the front.
    EXPECT_EQ(command.m_Externals, (std::array<float, 3>{0, 5, 0}));
    EXPECT_EQ(command.m_Vel, 2000.0f); // the reader lowers it to the robot's limit
    // The element has no attribute for this value; it is the command's default and is handed out
    // by the planning as well.
    EXPECT_EQ(command.m_VelPercent, 30.0f);
    EXPECT_EQ(command.GetMotionType(), MotionCommand::CARTESIAN);

    // The angle appears in the line only if useAngle is set, although the attribute is always
    // read. "1" counts as true just like "true".
    const std::pair<std::map<std::string, std::string>, std::string> lines[] = {
        {{},
         "   Nr. 4: Circular 100.0 100.0 0.0, 200.0 0.0 0.0, Ori 0.0 0.0 0.0 Ext 0.0 0.0 0.0   with 50.0 mm/s acc "
         "40.0%, smooth 0.0%, abortcond false"},
        {{{"useAngle", "true"}, {"angle", "90"}},
         "   Nr. 4: Circular 100.0 100.0 0.0, 200.0 0.0 0.0, Ori 0.0 0.0 0.0 Ext 0.0 0.0 0.0, angle 90.0   with 50.0 "
         "mm/s acc 40.0%, smooth 0.0%, abortcond false"},
        {{{"Source", "variable"}, {"VariableHelperName", "Via"}, {"VariableEndName", "End"}},
         "   Nr. 4: Circular var helper=\"Via\", var target=\"End\"   with 50.0 mm/s acc 40.0%, smooth 0.0%, abortcond "
         "false"},
        {{{"Source", "variable"},
          {"VariableHelperName", "Via"},
          {"VariableEndName", "End"},
          {"useAngle", "1"},
          {"angle", "-45"}},
         "   Nr. 4: Circular var helper=\"Via\", var target=\"End\", angle -45.0   with 50.0 mm/s acc 40.0%, smooth "
         "0.0%, abortcond false"},
    };
    for (const auto& [changes, line] : lines) {
        SCOPED_TRACE(line);
        CommandCircular next("ignored", nullptr);
        DrainRelay();
        ASSERT_TRUE(Read(next, CircularXml(changes)));
        EXPECT_EQ(Infos(), std::vector<std::string>{line});
    }
    Link(command, 3, 5);
    // The name given to the constructor, "ignored", does not appear. The two -2 are the successors
    // that were never linked.
    EXPECT_EQ(command.ToString(), "Command Circular - Pre: 3 - Succ: 5 -2 -2");
}

TEST_F(CommandCircularTest, TheArcRunsFromTheStartThroughTheHelperToTheEnd)
{
    auto command = Circular({{"e1", "7"}, {"a", "30"}});
    const RobotState target = Plan(*command, {0, 0, 0});
    const std::shared_ptr<CircleParameters> circle = command->GetCircle();
    ASSERT_TRUE(circle);
    // The point (100, 0) is 100 away from the start (0, 0), from the helper (100, 100) and from
    // the end (200, 0). The arc covers half of that circle, hence the angle of pi.
    EXPECT_LT(Distance(circle->m_Center, {100, 0, 0}), 1e-3f);
    EXPECT_NEAR(circle->m_Radius, 100.0, 1e-3);
    EXPECT_NEAR(circle->m_TargetAngle, kPi, 1e-5);
    EXPECT_LT(Distance(target.tcp.GetTranslation(), {200, 0, 0}), 1e-3f);
    EXPECT_NEAR(target.a, 30.0f, 1e-4f);
    // The last diagonal element of the matrix must stay 1 for the target to be a valid
    // transformation.
    EXPECT_EQ(target.tcp(3, 3), 1.0f);
    // The external axes follow after the first six joint values, so e1 is at index 6 and e3 at
    // index 8.
    EXPECT_EQ(target.targetJointPos[6], 7.0f);
    EXPECT_EQ(m_Vel, 50.0f);
    EXPECT_EQ(m_VelPercent, 30.0f);
    EXPECT_EQ(m_Acc, 40.0f);
    EXPECT_EQ(m_Smooth, 0.0f);

    // The long way round through the helper.
    auto longWay = Circular({{"p1x", "0"}, {"p1y", "100"}, {"p2x", "0"}, {"p2y", "-100"}});
    Plan(*longWay, {100, 0, 0});
    // Seen from the centre (0, 0), the helper is a quarter turn from the start and the end three
    // quarters in the same direction. The short way of a quarter turn back would miss the helper.
    EXPECT_NEAR(longWay->GetCircle()->m_TargetAngle, 3 * kPi / 2, 1e-5);

    // Each planning starts from the start it is given.
    Plan(*command, {0, 0, 0});
    // Holding the first circle keeps it alive, so the new one cannot get the same address and the
    // comparison of the pointers is meaningful.
    const std::shared_ptr<CircleParameters> first = command->GetCircle();
    Plan(*command, {100, -100, 0});
    EXPECT_NE(command->GetCircle(), first);
    EXPECT_EQ(command->GetCircle()->m_Point1, (Vector3{100, -100, 0}));
}

TEST_F(CommandCircularTest, TheAngleFormRunsAGivenAngleAlongTheCircle)
{
    struct Case {
        const char* angle;
        Vector3 end;
    };
    // The end point from the element still helps to define the circle, but the angle decides where
    // the motion stops. Positive runs from the start towards the helper, so 90 ends at (100, 100)
    // and -90 on the opposite side. 540 is one and a half turns and ends at (200, 0).
    const Case cases[] = {
        {"360", {0, 0, 0}},
        {"-90", {100, -100, 0}},
        {"90", {100, 100, 0}},
        {"540", {200, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        auto command = Circular({{"useAngle", "true"}, {"angle", c.angle}});
        const RobotState target = Plan(*command, {0, 0, 0});
        EXPECT_LT(Distance(target.tcp.GetTranslation(), c.end), 1e-3f);
    }
    // A hundredth of a degree is already treated as no angle at all, so the check has a tolerance
    // and does not compare with exactly 0.
    auto tiny = Circular({{"useAngle", "true"}, {"angle", "0.01"}});
    ExpectThrowText<std::runtime_error>([&] { Plan(*tiny); },
                                        "CommandCircular: Invalid definition of circle, target angle is 0");
}

TEST_F(CommandCircularTest, CirclesThatCannotBeBuiltFailWhenPlanned)
{
    // Three points on one line, or two that coincide, define no circle. The angle form needs a
    // proper circle too and fails in the same way.
    const std::map<std::string, std::string> cases[] = {
        {{"p1x", "100"}, {"p1y", "0"}}, // helper on the line from start to end
        {{"p1x", "0"}, {"p1y", "0"}}, // helper on the start
        {{"useAngle", "true"}, {"angle", "90"}, {"p1x", "50"}, {"p1y", "0"}},
    };
    for (const auto& changes : cases) {
        // Reading succeeds, because the start is not known before the motion is planned.
        auto command = Circular(changes);
        ExpectThrowText<std::runtime_error>(
            [&] {
                Plan(*command, {0, 0, 0});
            },
            "CommandCircular: Invalid definition of circle, points are in line");
        // A failed planning leaves no circle behind that a path could be built from.
        EXPECT_FALSE(command->GetCircle());
    }
}

TEST_F(CommandCircularTest, AHelperAndEndInLineWithTheStandingToolFail)
{
    // The tool stands where the cycle left it, rounded; helper and end lie
    // 25 and 50 mm further along x. Planned as a circle it was kilometres
    // wide and the program ended without moving.
    const Vector3 start{386.24176f, -12.05886f, 224.70006f};
    // Through the rounding the start lies about 0.00004 mm beside the line in y and 0.00006 mm in
    // z. The three points are therefore not exactly in line, and a test for exactly zero would let
    // this huge circle through.
    auto command = Circular({{"p1x", "411.2417"},
                             {"p1y", "-12.0589"},
                             {"p1z", "224.7"},
                             {"p2x", "436.2417"},
                             {"p2y", "-12.0589"},
                             {"p2z", "224.7"}});
    ExpectThrowText<std::runtime_error>([&] { Plan(*command, start); },
                                        "CommandCircular: Invalid definition of circle, points are in line");
    EXPECT_FALSE(command->GetCircle());
}

TEST_F(CommandCircularTest, VariablesAreReadWhenTheMotionIsPlanned)
{
    auto command = Circular({{"Source", "variable"}, {"VariableHelperName", "Via"}, {"VariableEndName", "End"}});
    RobotState start;
    RobotState target;
    float v, vp, a, s;
    ExpectThrowText<std::runtime_error>([&] { command->GetTargetPosition(&start, &target, v, vp, a, s); },
                                        "CommandCircular: Variable is not defined");
    SetPosition("via", PositionState(100, 100, 0, 0, 0, 0));
    // The helper exists now and the end does not; the text is the same, so both variables are
    // required but not told apart.
    ExpectThrowText<std::runtime_error>([&] { command->GetTargetPosition(&start, &target, v, vp, a, s); },
                                        "CommandCircular: Variable is not defined");
    // Stored in lower case, while the element says "Via" and "End".
    SetPosition("end", PositionState(200, 0, 0, 15, 0, 0, {0, 0, 0, 0, 0, 0, 1, 2, 3}));
    target = Plan(*command, {0, 0, 0});
    EXPECT_LT(Distance(target.tcp.GetTranslation(), {200, 0, 0}), 1e-3f);
    // The orientation comes from the end variable, as do the external axes; the a of the element
    // is 0 and plays no part.
    EXPECT_NEAR(target.a, 15.0f, 1e-4f);
    EXPECT_EQ(target.targetJointPos[8], 3.0f);

    SetNumber("count", 1);
    auto number = Circular({{"Source", "variable"}, {"VariableHelperName", "count"}, {"VariableEndName", "End"}});
    // The variable exists but holds a number, which is reported differently from a variable that
    // is missing.
    ExpectThrowText<std::runtime_error>([&] { Plan(*number); }, "variable must be a position variable");
}

TEST_F(CommandCircularTest, PointsAndOrientationInAUserFrameAreTurnedIntoTheBase)
{
    ScopedUserFrame turned("turned", TurnedFrame());
    // In the frame: start (0, 0), helper (100, 100), end (200, 0); in the base
    // the frame's x is the base y.
    auto command = Circular({{"UserFrame", "Turned"}, {"c", "10"}});
    // The start is given in the base and the element's points in the frame. The end (200, 0) lies
    // 200 along the base y, which gives (100, 200). The helper's frame y of 100 runs along the
    // negative base x, which gives (0, 100).
    const RobotState target = Plan(*command, {100, 0, 0});
    EXPECT_LT(Distance(target.tcp.GetTranslation(), {100, 200, 0}), 1e-3f);
    EXPECT_LT(Distance(command->GetCircle()->m_Point2, {0, 100, 0}), 1e-3f);
    // The element has a = 0 in the frame, and the frame itself is turned by 90, which adds up in
    // the base.
    EXPECT_NEAR(target.a, 90.0f, 1e-3f);
    EXPECT_NEAR(target.c, 10.0f, 1e-3f);

    // An unknown frame is accepted while reading and reported when the motion is planned.
    auto missing = Circular({{"UserFrame", "nowhere"}});
    RobotState start, out;
    float v, vp, a, s;
    EXPECT_THROW(missing->GetTargetPosition(&start, &out, v, vp, a, s), Zorvan::UserFrameNotFoundException);
}

TEST_F(CommandCircularTest, DirectionsTheRobotCannotMoveAreRemovedInTheBase)
{
    using Plane = Zorvan::Kinematic::RobotKinematicCartesian2AxisPlane;
    // The frame's y axis is the base z axis, its z axis the base -y axis: a
    // frame z of 50 is a base y of -50, which the plane gantry can move.
    ScopedUserFrame upright("upright", DataTypes::UserFrame({0, 0, 0}, {10, 0, 0}, {0, 0, 10}));
    auto command = Circular({{"UserFrame", "upright"},
                             {"p1x", "100"},
                             {"p1y", "0"},
                             {"p1z", "50"},
                             {"p2x", "200"},
                             {"p2y", "30"},
                             {"p2z", "0"}},
                            KinematicFromFixture<Plane>("gantry_plane.xml"));
    // The start's height of 40 cannot be moved by this robot and is dropped, so the arc begins at
    // (0, 0, 0).
    const RobotState target = Plan(*command, {0, 0, 40});
    const std::shared_ptr<CircleParameters> circle = command->GetCircle();
    EXPECT_LT(Distance(circle->m_Point1, {0, 0, 0}), 1e-3f);
    // The order matters here: first into the base, then the removal. The helper's frame z of 50
    // becomes a base y of -50 and stays. Removed in the frame, it would leave three points in line
    // and no circle.
    EXPECT_LT(Distance(circle->m_Point2, {100, -50, 0}), 1e-3f);
    // The end's frame y of 30 is a height of 30 in the base, and that is what gets removed.
    EXPECT_LT(Distance(circle->m_Point3, {200, 0, 0}), 1e-3f);
    EXPECT_EQ(target.tcp(2, 3), 0.0f);
}

TEST_F(CommandCircularTest, WithoutAnOrientationAxisTheTargetTakesTheDefaultRotation)
{
    ScopedUserFrame turned("turned", TurnedFrame());
    // This robot cannot turn its tool, so a and b of the element must have no effect on the
    // target.
    auto command = Circular({{"UserFrame", "turned"}, {"a", "45"}, {"b", "10"}}, Gantry());
    const RobotState target = Plan(*command, {100, 0, 0});
    Matrix44 down; // the gantry's tool points down, whatever the frame
    down(1, 1) = -1;
    down(2, 2) = -1;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(target.tcp(r, c), down(r, c), 1e-6f) << r << "," << c;
    // The angles of the target must describe the same rotation as its matrix. The test builds the
    // matrix anew from the angles and compares the two.
    RobotState fromAngles = target;
    fromAngles.UpdateMatrixFromABC();
    EXPECT_TRUE(fromAngles.tcp.Equals(target.tcp, 1e-5f));
    // The frame still applies to the position, even though the rotation ignores it.
    EXPECT_LT(Distance(target.tcp.GetTranslation(), {100, 200, 0}), 1e-3f);
}

TEST_F(CommandCircularTest, AResumedArcCoversOnlyTheRestAndEndsWhereItWould)
{
    auto command = Circular({{"a", "20"}, {"e1", "3"}});
    const RobotState planned = Plan(*command, {0, 0, 0});
    const std::shared_ptr<CircleParameters> circle = command->GetCircle();
    circle->m_CurrentAngle = circle->m_TargetAngle / 2; // the path element got half way

    // Storing comes first, as when a program is paused; restoring then requests that the next
    // planning continues the stored arc.
    command->StoreStateForResume();
    command->RestoreStateForResume();
    EXPECT_TRUE(command->IsResumeRequested());
    // The robot stands half way along the arc; the start handed in is ignored.
    const RobotState resumed = Plan(*command, {100, 100, 0});
    // The planning uses the request up, so it holds for a single planning.
    EXPECT_FALSE(command->IsResumeRequested());
    EXPECT_EQ(command->GetCircle(), circle);
    // Half of pi has been covered. The rest of pi / 2 becomes the new target, the covered part the
    // start angle, and the current angle counts from 0 again.
    EXPECT_NEAR(circle->m_TargetAngle, kPi / 2, 1e-6);
    EXPECT_NEAR(circle->m_StartAngle, kPi / 2, 1e-6);
    EXPECT_EQ(circle->m_CurrentAngle, 0.0);
    // Angle 0 now means the place where the robot stopped, so the path goes on from there without
    // a jump.
    EXPECT_LT(Distance(circle->CalculatePosition(0), {100, 100, 0}), 1e-3f);
    EXPECT_LT(Distance(resumed.tcp.GetTranslation(), planned.tcp.GetTranslation()), 1e-3f);
    EXPECT_TRUE(resumed.tcp.Equals(planned.tcp, 1e-3f));
    EXPECT_EQ(resumed.targetJointPos[6], 3.0f);

    // The next planning builds a new circle from its start.
    Plan(*command, {0, 0, 0});
    // The old circle is still held by this test, so a different pointer proves that a new one was
    // built.
    EXPECT_NE(command->GetCircle(), circle);
    EXPECT_NEAR(command->GetCircle()->m_TargetAngle, kPi, 1e-5);
}

// A program stopped on its arc and started anew, then paused and continued
// before its first cycle: the resume took the last run's arc, which began
// where that run began, and the path jumped there (thousands of times a
// joint's acceleration).
TEST_F(CommandCircularTest, ANewRunKeepsNoArcOfTheLastOne)
{
    auto command = Circular();
    Plan(*command, {0, 0, 0});
    command->GetCircle()->m_CurrentAngle = 1.0;
    // Init begins a new run and drops the circle, so the store below finds nothing to keep.
    command->Init();
    EXPECT_FALSE(command->GetCircle());
    command->StoreStateForResume();
    command->RestoreStateForResume();
    Plan(*command, {50, -50, 0});
    // With no arc stored, the request does not get in the way: planning builds a circle that
    // begins at the start it is given.
    EXPECT_LT(Distance(command->GetCircle()->CalculatePosition(0), {50, -50, 0}), 1e-3f);
}

TEST_F(CommandCircularTest, AResumeNoPlanningConsumedIsDropped)
{
    auto command = Circular();
    Plan(*command, {0, 0, 0});
    command->GetCircle()->m_CurrentAngle = 1.0;
    command->StoreStateForResume();
    command->RestoreStateForResume();
    // Takes back both the request and the stored arc, for a resume that was prepared but never
    // planned.
    command->ClearStateForResume();
    EXPECT_FALSE(command->IsResumeRequested());
    Plan(*command, {0, 0, 0});
    // The whole half circle again; a resumed arc would have covered only pi - 1, with a start
    // angle of 1.
    EXPECT_NEAR(command->GetCircle()->m_TargetAngle, kPi, 1e-5);
    EXPECT_EQ(command->GetCircle()->m_StartAngle, 0.0);

    // Restoring with nothing stored only raises the request.
    CommandCircular fresh("ignored", nullptr);
    // A command that was never planned has no arc, and restoring must cope with that.
    fresh.RestoreStateForResume();
    EXPECT_TRUE(fresh.IsResumeRequested());
}

} // namespace
