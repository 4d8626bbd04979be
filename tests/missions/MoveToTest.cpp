// Mission element "MoveTo": the control law and its clamps, the heading
// wrap, the corridor test, the phases of a move stepped by hand with a
// robot state the test sets (the map of the hall, its scans, a hook that
// records the goals), and the failures that stop the mission.

#include "NavigationMissionSupport.h"

#include "missions/CommandPltfMoveTo.h"
#include "navigation/planning/PathPlanner.h"

#include <cmath>
#include <numbers>

namespace ZorvanTest {
namespace {

using Level = Zorvan::Logging::LogLevel;
using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::ProgramsPltf::CommandPltfMoveTo;

constexpr float kDeg = std::numbers::pi_v<float> / 180.0f;

class MoveToTest : public NavigationMissionTest {
protected:
    std::shared_ptr<CommandPltfMoveTo> Command(Pose target, float velocity = 50.0f)
    {
        auto command = std::make_shared<CommandPltfMoveTo>(target, velocity);
        command->m_Ipo = m_Ipo.get();
        command->m_Successors[0] = 7;
        return command;
    }
    int StepCommand(CommandPltfMoveTo& command) { return command.Interpolate(10, 100.0f, &m_State); }
    // Steps until the plan asked for has arrived (the worker computes it
    // beside the cycle); the result of the cycle that took it.
    int StepPlanned(CommandPltfMoveTo& command)
    {
        int result = StepCommand(command);
        for (int i = 0; i < 100 && command.m_PlanPending; ++i) {
            WaitForWorker();
            result = StepCommand(command);
        }
        EXPECT_FALSE(command.m_PlanPending);
        return result;
    }
    void PlaceAt(Pose map)
    {
        m_State.platformPoseMap = map;
        m_State.platformPose = map;
    }
};

TEST_F(MoveToTest, ControlLawAndItsClamps)
{
    // u = kP e + (cycle / 2) kI (e + e_prev), no accumulated integral.
    CommandPltfMoveTo command;
    command.SetControlParams(2.0, 0.1, 0.5, 0.02);
    EXPECT_DOUBLE_EQ(command.PIControl_Ori(3.0, 10), 2.0 * 3 + 5 * 0.1 * 3);
    EXPECT_DOUBLE_EQ(command.PIControl_Ori(-1.0, 10), 2.0 * -1 + 5 * 0.1 * (-1 + 3));
    EXPECT_DOUBLE_EQ(command.PIControl_Ori(-1.0, 4), 2.0 * -1 + 2 * 0.1 * (-1 - 1));
    EXPECT_DOUBLE_EQ(command.PIControl_Fwd(0.2, 10), 0.5 * 0.2 + 5 * 0.02 * 0.2);
    EXPECT_DOUBLE_EQ(command.PIControl_Fwd(0.1, 10), 0.5 * 0.1 + 5 * 0.02 * 0.3);
    EXPECT_EQ(command.m_LastErrorOri, -1.0);
    EXPECT_EQ(command.m_LastErrorPos, 0.1);

    // The set-points: the heading step clamps |u| over 0..10 degrees, the
    // distance step u over 0..0.15 m; speeds 40 % turning, 60 % driving,
    // override 50 %. Goal 2 m ahead on +x; heading as the case says.
    struct Case {
        const char* name;
        float headingDeg; // the bearing error is minus this
        float goalX; // m ahead
        float rotation; // expected set-points
        float forward;
    };
    // kP 0.2, kI 0: u = 0.2 e and u = 0.2 d.
    const Case cases[] = {
        {"5 degrees: turns a tenth and drives full", -5, 2, 0.1f * 0.5f * 0.4f, 0.5f * 0.6f},
        {"-60 degrees: turns full, no drive", 60, 2, -0.5f * 0.4f, 0},
        {"7.5 degrees: turns on the spot", -7.5f, 2, 0.15f * 0.5f * 0.4f, 0},
        {"1 degree: no turn, drives", -1, 2, 0, 0.5f * 0.6f},
        {"goal 0.3 m: the distance clamp", 0, 0.3f, 0, 0.4f * 0.5f * 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto moveTo = Command(Pose(5, 0, 0));
        moveTo->m_VelocityAng = 40;
        moveTo->m_VelocityLin = 60;
        moveTo->SetControlParams(0.2, 0, 0.2, 0);
        moveTo->m_FirstCall = false;
        moveTo->m_Goals = {Pose(c.goalX, 0, 0), Pose(5, 0, 0)};
        PlaceAt(Pose(0, 0, c.headingDeg * kDeg));
        m_State.platformVelocity = {0.9f, 0.9f, 0.9f};
        EXPECT_EQ(moveTo->Interpolate(10, 50.0f, &m_State), -1);
        EXPECT_NEAR(m_State.platformVelocity[2], c.rotation, 1e-5);
        EXPECT_NEAR(m_State.platformVelocity[0], c.forward, 1e-5);
        EXPECT_EQ(m_State.platformVelocity[1], 0.9f) << "the lateral set-point is never written";
    }
}

TEST_F(MoveToTest, HeadingErrorWrapsAtHalfATurn)
{
    struct Case {
        float target; // degrees
        float heading; // degrees, map
        double error;
    };
    const Case cases[] = {
        {179, -179, -2}, {-170, 170, 20}, {0, 190, 170}, {0, -400, 40}, {0, 730, -10}, {90, 0, 90}, {-90, 180, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target << " from " << c.heading);
        CommandPltfMoveTo command(Pose(0, 0, c.target * kDeg), 50);
        m_State.platformPoseMap = Pose(1, 1, c.heading * kDeg);
        EXPECT_NEAR(command.CurrentOriError(&m_State, true), c.error, 1e-3);
    }
    // The bearing to the front goal; none: 0.
    CommandPltfMoveTo command(Pose(0, 0, 0), 50);
    m_State.platformPoseMap = Pose(1, 1, 170 * kDeg);
    EXPECT_EQ(command.CurrentOriError(&m_State, false), 0.0);
    command.m_Goals = {Pose(0, 1, 0)};
    EXPECT_NEAR(command.CurrentOriError(&m_State, false), 10, 1e-3);
    command.m_Goals = {Pose(1, 0, 0)};
    EXPECT_NEAR(command.CurrentOriError(&m_State, false), 100, 1e-3);
}

TEST_F(MoveToTest, CorridorPointsOnTheEdgesAreOutside)
{
    auto command = Command(Pose(0, 0, 0));
    m_Navigation->radius = 0.25f; // exact in binary
    const Vector3 from{0, 0, 0}, to{2, 0, 0};
    struct Case {
        Vector3 point;
        bool free;
    };
    // On the edges: the corridor's start and end and its right side (the
    // left side lies a rounding inside: the quarter turn is the float
    // 1.5707964).
    const Case cases[] = {
        {{1, 0, 0}, false},     {{1, 0.24f, 0}, false}, {{0.01f, -0.2f, 0}, false}, {{1.99f, 0.24f, 0}, false},
        {{1, -0.25f, 0}, true}, {{0, 0.1f, 0}, true},   {{2, 0.1f, 0}, true},       {{2.01f, 0, 0}, true},
        {{-0.5f, 0, 0}, true},  {{1, 0.3f, 0}, true},   {{1, -0.26f, 0}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command->CheckStraightPath(from, to, {c.point}), c.free) << c.point.ToString();
    EXPECT_TRUE(command->CheckStraightPath(from, to, {}));
    // A slanted corridor.
    EXPECT_FALSE(command->CheckStraightPath({1, 1, 0}, {3, 3, 0}, {{2, 2.1f, 0}}));
    EXPECT_TRUE(command->CheckStraightPath({1, 1, 0}, {3, 3, 0}, {{2, 2.5f, 0}}));
    // A goal closer than 1e-4 m has no corridor to block.
    EXPECT_TRUE(command->CheckStraightPath(from, from, {{0, 0, 0}, {0.01f, 0, 0}}));
    EXPECT_TRUE(command->CheckStraightPath(from, {5e-5f, 0, 0}, {{0, 0, 0}}));
}

TEST_F(MoveToTest, NearTheTargetNoPlanOnlyTheFinalTurn)
{
    UseHallMap();
    // Within 0.1 m and 2 degrees: done in the first cycle.
    auto done = Command(Pose(2, 1.5f, 90 * kDeg));
    PlaceAt(Pose(2.06f, 1.5f, 91 * kDeg));
    m_State.platformVelocity = {0.3f, 0.0f, 0.3f};
    EXPECT_EQ(StepCommand(*done), 7);
    EXPECT_EQ(m_State.platformVelocity[0], 0.0f);
    EXPECT_EQ(m_State.platformVelocity[2], 0.0f);
    EXPECT_TRUE(done->m_FirstCall) << "armed again";
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO), "CommandPLtfMoveTo: Target pose reached!"));

    // 30 degrees off: it turns on the spot, towards the target heading.
    auto turn = Command(Pose(2, 1.5f, 90 * kDeg));
    PlaceAt(Pose(2.06f, 1.5f, 60 * kDeg));
    EXPECT_EQ(StepCommand(*turn), -1);
    EXPECT_GT(m_State.platformVelocity[2], 0.0f);
    EXPECT_EQ(m_State.platformVelocity[0], 0.0f);
    WaitForWorker();
    EXPECT_EQ(m_Navigation->MapRequests(), 0) << "no plan";
    EXPECT_EQ(m_Ipo->GetPlanningWorker().PlansDone(), 0);
    EXPECT_TRUE(GoalsRecorder::Instance().Take().empty());
}

// The station run's first move after an alignment whose map pose came out
// 0.11 m to the side of the station: just outside the target radius, in
// the planner cell of the target. The planner finds no chain within one
// cell; the worker hands over the target as the only goal, and at the run's
// 0.5 % the platform turns a quarter turn at 0.15 degrees/s, crawls the
// 6 cm into the goal radius and turns back: about 117000 cycles of 10 ms,
// no plan lost and no wait for one.
TEST_F(MoveToTest, JustOutsideTheRadiusInTheTargetsCellItDrivesThereAtTheStationSpeed)
{
    UseHallMap();
    const Pose target(5.6f, 0.0f, 0.0f);
    Pose pose(5.6f, 0.11f, -0.05f * kDeg);
    Zorvan::Navigation::PathPlanning::PathPlanner planner;
    ASSERT_TRUE(planner.PlanGlobal(Navigation::WorldMap(m_Hall), pose, target, m_Navigation->radius).empty())
        << "start and target in one cell: no chain";

    auto command = Command(target, 0.5f);
    PlaceAt(pose);
    ScanHallAt(pose);
    DrainRelay();
    // The mecanum fixture's maxima: 0.5 m/s forward, 30 degrees/s.
    const auto move = [&] {
        const float forward = m_State.platformVelocity[0] * 0.5f * 0.01f;
        pose.heading += m_State.platformVelocity[2] * 30.0f * kDeg * 0.01f;
        pose.position.x += forward * std::cos(pose.heading);
        pose.position.y += forward * std::sin(pose.heading);
        PlaceAt(pose);
    };
    EXPECT_EQ(StepPlanned(*command), -1);
    EXPECT_EQ(m_Ipo->GetPlanningWorker().PlansDone(), 1);
    EXPECT_EQ(command->m_Goals, std::deque<Pose>{target});
    int result = -1;
    long cycles = 0;
    double farthest = 0;
    for (; cycles < 130000 && result == -1; ++cycles) {
        move();
        farthest = std::max(farthest, static_cast<double>(pose.Distance(target)));
        result = StepCommand(*command);
    }
    ASSERT_EQ(result, 7) << "after " << cycles << " cycles at " << pose.position.x << ", " << pose.position.y;
    EXPECT_GT(cycles, 110000) << "a quarter turn there and back at 0.15 degrees/s";
    EXPECT_EQ(m_Ipo->GetPlanningWorker().PlansDone(), 1);
    EXPECT_LE(farthest, 0.1101) << "the short way";
    EXPECT_LE(pose.Distance(target), 0.05);
    EXPECT_LE(std::fabs(pose.heading), 2 * kDeg);
    const auto log = DrainRelay();
    EXPECT_TRUE(Has(TextsOf(log, Level::INFO), "CommandPLtfMoveTo: Target position reached!"));
    EXPECT_TRUE(Has(TextsOf(log, Level::INFO), "CommandPLtfMoveTo: Target pose reached!"));
    EXPECT_TRUE(TextsOf(log, Level::WARN).empty());
}

TEST_F(MoveToTest, AFreeCorridorShrinksTheGoalsToTheTarget)
{
    UseHallMap();
    const Pose start(0, 0, 0), target(5.5f, 0, 0);
    // The plan itself has waypoints before the target.
    Zorvan::Navigation::PathPlanning::PathPlanner planner;
    const auto plan = planner.PlanGlobal(Navigation::WorldMap(m_Hall), start, target, 0.3f);
    ASSERT_GT(plan.size(), 1u);

    auto command = Command(target);
    PlaceAt(start);
    ScanHallAt(start);
    m_State.platformVelocity = {0.5f, 0.5f, 0.5f};
    // While the worker plans the platform stands.
    EXPECT_EQ(StepCommand(*command), -1);
    EXPECT_TRUE(command->m_PlanPending);
    EXPECT_EQ(m_State.platformVelocity[0], 0.0f);
    EXPECT_EQ(m_State.platformVelocity[2], 0.0f);
    EXPECT_EQ(StepPlanned(*command), -1);
    // The worker wrote the planning line before the plan it handed over.
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO),
                    "CommandPLtfMoveTo:  Planning sequence of intermediate positions to reach (5.50, 0.00)@0.00 "
                    "from (0.00, 0.00)@0.00"));
    ASSERT_EQ(command->m_Goals.size(), 1u);
    EXPECT_EQ(command->m_Goals.front(), target);
    const auto calls = GoalsRecorder::Instance().Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].goals, std::deque<Pose>{target});
    EXPECT_EQ(calls[0].active, 0);
    // Straight ahead: it drives.
    EXPECT_GT(m_State.platformVelocity[0], 0.0f);
}

TEST_F(MoveToTest, AHeldPlatformPlansAgainFromItsMapPose)
{
    UseHallMap();
    const Pose start(0, 0, 0), target(5.5f, 5.0f, 90 * kDeg);
    auto command = Command(target);
    PlaceAt(start);
    ScanHallAt(start);
    StepPlanned(*command);
    // Round the corner: the target is hidden from the start.
    ASSERT_GT(command->m_Goals.size(), 1u);
    auto calls = GoalsRecorder::Instance().Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].active, 0);
    EXPECT_EQ(calls[0].goals, std::deque<Pose>(command->m_Goals.begin(), command->m_Goals.end()));

    // On the first goal (the odometry moving meanwhile).
    const Pose first = command->m_Goals.front();
    m_State.platformPoseMap = Pose(first.position.x, first.position.y, 0);
    m_State.platformPose.position.x += 0.01f;
    ScanHallAt(m_State.platformPoseMap);
    DrainRelay();
    EXPECT_EQ(StepCommand(*command), -1);
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO), "CommandPLtfMoveTo: Intermediate goal reached!"));
    ASSERT_EQ(command->m_ReachedGoals.size(), 1u);
    EXPECT_EQ(command->m_ReachedGoals[0], first);
    GoalsRecorder::Instance().Take();

    // Held by an obstacle: the odometry stands still; the fifth unchanged
    // cycle asks for a new plan, from where the platform stands.
    m_State.platformPose.position.x += 0.01f;
    const Pose held(first.position.x + 0.3f, first.position.y + 0.2f, 20 * kDeg);
    m_State.platformPoseMap = held;
    for (int i = 0; i < 5; ++i) {
        StepCommand(*command);
        EXPECT_FALSE(command->m_Replan) << i;
    }
    StepCommand(*command);
    EXPECT_TRUE(command->m_Replan);
    EXPECT_EQ(m_Ipo->GetPlanningWorker().PlansDone(), 1);
    StepPlanned(*command);
    EXPECT_EQ(m_Ipo->GetPlanningWorker().PlansDone(), 2);
    ASSERT_EQ(command->m_ReachedGoals.size(), 2u);
    EXPECT_EQ(command->m_ReachedGoals[1], held);
    calls = GoalsRecorder::Instance().Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].active, 2);
    EXPECT_EQ(calls[0].goals[0], first);
    EXPECT_EQ(calls[0].goals[1], held);
    EXPECT_EQ(calls[0].goals.back(), target);
}

TEST_F(MoveToTest, LastGoalThenFinalTurnThenDone)
{
    auto command = Command(Pose(3, 1.5f, 90 * kDeg));
    command->m_FirstCall = false;
    command->m_Goals = {Pose(3, 1.5f, 90 * kDeg)};
    PlaceAt(Pose(2.97f, 1.5f, 0));
    m_State.platformVelocity = {0.3f, 0.0f, 0.3f};
    DrainRelay();
    EXPECT_EQ(StepCommand(*command), -1);
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO), "CommandPLtfMoveTo: Target position reached!"));
    EXPECT_TRUE(command->m_Goals.empty());
    EXPECT_EQ(m_State.platformVelocity[0], 0.0f);
    EXPECT_EQ(m_State.platformVelocity[2], 0.0f);
    // Turning to 90 degrees, then done.
    m_State.platformPose.heading = 0.1f;
    EXPECT_EQ(StepCommand(*command), -1);
    EXPECT_GT(m_State.platformVelocity[2], 0.0f);
    EXPECT_EQ(m_State.platformVelocity[0], 0.0f);
    m_State.platformPoseMap.heading = 89 * kDeg;
    EXPECT_EQ(StepCommand(*command), 7);
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO), "CommandPLtfMoveTo: Target pose reached!"));
    EXPECT_EQ(m_State.platformVelocity[2], 0.0f);
    EXPECT_TRUE(command->m_FirstCall);
}

TEST_F(MoveToTest, WithoutSpeedsItStandsAndPlansEveryFiveCycles)
{
    UseHallMap();
    Load("<MoveTo Nr=\"1\" X=\"5.5\" Y=\"0\" Heading=\"0\"/>\n");
    PlaceAt(Pose(0.2f, 0, 0));
    ScanHallAt(Pose(0.2f, 0, 0));
    ASSERT_TRUE(m_Ipo->Start());
    auto& worker = m_Ipo->GetPlanningWorker();
    std::vector<int> requests; // cycles in which a plan was asked for
    int lastPlans = 0;
    for (int cycle = 0; cycle < 40; ++cycle) {
        Step();
        WaitForWorker();
        if (worker.PlansDone() != lastPlans) {
            requests.push_back(cycle);
            lastPlans = worker.PlansDone();
        }
        ASSERT_EQ(m_State.platformVelocity[0], 0.0f) << cycle;
        ASSERT_EQ(m_State.platformVelocity[2], 0.0f) << cycle;
    }
    ASSERT_GE(requests.size(), 5u);
    // The cycle that takes the plan is the first of five unchanged
    // cycles; the next one asks again (the first plan's taking cycle still
    // sees the odometry differ from the command's zero pose).
    EXPECT_EQ(requests[1] - requests[0], 7);
    for (std::size_t i = 2; i < requests.size(); ++i)
        EXPECT_EQ(requests[i] - requests[i - 1], 6) << i;
    EXPECT_TRUE(m_Ipo->IsRunning());
}

TEST_F(MoveToTest, FailuresStopTheMissionWithReasonTen)
{
    struct Case {
        const char* name;
        bool slam;
        const char* target; // X, Y
        const char* line;
        bool hook;
        const char* reason;
    };
    const Case cases[] = {
        {"SLAM inactive", false, "X=\"5.5\" Y=\"0\"",
         "CommandPLtfMoveTo: MoveTo Command is only available if mapping is active!", false, "mapping is not active"},
        {"no path (behind the walls of the L)", true, "X=\"1\" Y=\"4.5\"",
         "CommandPltfMoveTo: No path to target location found! Aborting mission!", true, "no path to the target"},
        {"no path (outside the hall)", true, "X=\"20\" Y=\"0\"",
         "CommandPltfMoveTo: No path to target location found! Aborting mission!", true, "no path to the target"},
    };
    UseHallMap();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Navigation->slamActive = c.slam;
        Load(std::string("<MoveTo Nr=\"1\" Velocity_lin=\"50\" Velocity_ang=\"50\" ") + c.target + "/>\n" +
             WaitElement(1, 2));
        PlaceAt(Pose(0, 0, 0));
        ScanHallAt(Pose(0, 0, 0));
        Drain();
        ASSERT_TRUE(m_Ipo->Start());
        for (int i = 0; i < 100 && m_Ipo->IsRunning(); ++i) {
            Step();
            WaitForWorker();
        }
        EXPECT_FALSE(m_Ipo->IsRunning());
        EXPECT_EQ(m_Ipo->GetStopReason(), Zorvan::MissionInterpreter::MOVETO_ABORT);
        EXPECT_EQ(m_Ipo->getCurrentCommand(), -1);
        const auto relayed = DrainRelay();
        EXPECT_TRUE(Has(TextsOf(relayed, Level::WARN), c.line));
        // A failure, with its reason; one end event as for any end.
        const auto infos = TextsOf(relayed, Level::INFO);
        EXPECT_TRUE(Has(infos, std::string("IPOPltf:    Stopping Program by PROGRAM, reason: ") + c.reason));
        EXPECT_TRUE(Has(infos, "IPOPltf: Mission failed"));
        EXPECT_FALSE(Has(infos, "IPOPltf: Mission done"));
        EXPECT_EQ(Messages(), (std::vector<std::string>{"Stopping Program", "Mission failed"}));
        std::vector<MissionEvent> ends;
        for (const MissionEvent& e : Events())
            if (e.event == 12)
                ends.push_back(e);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].command, -1);
        EXPECT_EQ(ends[0].text, "PLAN");
        const auto calls = GoalsRecorder::Instance().Take();
        if (c.hook) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_TRUE(calls[0].goals.empty());
            EXPECT_EQ(calls[0].active, -1);
        } else {
            EXPECT_TRUE(calls.empty());
        }
    }
}

TEST_F(MoveToTest, ReadingTheElement)
{
    Load("<MoveTo Nr=\"3\" Velocity_lin=\"40\" Velocity_ang=\"20\" X=\"1.5\" Y=\"-2\" Heading=\"90\"/>\n");
    auto mission = m_Ipo->GetMission();
    ASSERT_EQ(mission->commands.size(), 1u);
    auto& moveTo = dynamic_cast<CommandPltfMoveTo&>(*mission->commands[0]);
    EXPECT_EQ(moveTo.m_VelocityLin, 40.0f);
    EXPECT_EQ(moveTo.m_VelocityAng, 20.0f);
    EXPECT_EQ(moveTo.m_Target, Pose(1.5f, -2, static_cast<float>(90 * std::numbers::pi / 180)));
    EXPECT_EQ(moveTo.m_Type, 0);
    EXPECT_EQ(moveTo.m_Name, "CommandPltfMoveTo");
    EXPECT_EQ(moveTo.ToString(),
              "CommandPltfMoveTo Target-Position: (1.50, -2.00) -Heading: 90.00  - Pre: 0 - Succ: -2 -2 -2");
    // The interpreter's gains are handed over.
    double kPOri = 0, kIOri = 0, kPPos = 0, kIPos = 0;
    m_Ipo->GetControlParams(kPOri, kIOri, kPPos, kIPos);
    EXPECT_EQ(moveTo.m_kP_ori, kPOri);
    EXPECT_EQ(moveTo.m_kI_pos, kIPos);

    // A value that is no finite number: the command is invalid, the mission refused.
    for (const char* bad : {"X=\"nan\"", "Y=\"inf\"", "Heading=\"abc\"", "Velocity_lin=\"-nan\""}) {
        SCOPED_TRACE(bad);
        WriteMission("bad.xml", std::string("<MoveTo Nr=\"1\" ") + bad + "/>\n");
        m_Ipo->LoadProgramSynchronous("bad.xml", false);
        EXPECT_EQ(m_Ipo->getProgramFile(), "");
        EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::ERROR), "ERROR - IPO: Could not read MoveTo command"));
    }
}

TEST_F(MoveToTest, AGoalUnderThePlatformNeedsNoCorridor)
{
    // Re-evaluation with the platform standing on a goal: no exception, the
    // goal counts as reachable.
    auto command = Command(Pose(3, 1.5f, 0));
    command->m_FirstCall = false;
    command->m_Goals = {Pose(2, 1.5f, 0), Pose(2.5f, 1.5f, 0), Pose(3, 1.5f, 0)};
    PlaceAt(Pose(3.00002f, 1.5f, 0));
    m_Navigation->SetScan({{0.1f, 0, 0}, {0.2f, 0.05f, 0}});
    EXPECT_NO_THROW(command->ReeveluateIntermediateGoals(&m_State));
    EXPECT_EQ(command->m_Goals.size(), 1u);
}

} // namespace
} // namespace ZorvanTest
