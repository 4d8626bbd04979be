// Program variables through the app interface: reads that wait for pending
// writes, the name forms and position forms of a write, refusals, and the
// queue the cycle applies without waiting for a gRPC thread.

#include "AppsTestSupport.h"

#include "apps/AppConversions.h"
#include "programs/ProgramMemory.h"
#include "support/AllocationCounter.h"
#include "support/HeldLock.h"
#include "support/ProgramMemoryTestAccess.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace ZorvanTest {
namespace {

class VariablesTest : public AppsRobotTest {
protected:
    void SetUp() override
    {
        AppsRobotTest::SetUp();
        Serve();
        AddApp("Vars");
        memory().SetVariablePosJoint("pos1", true, 0, -20, 30, 0, 45, 0, 0, 0, 0);
        memory().SetVariableSingle("n", 0.0, true, false);
        DrainRelay();
    }
    Zorvan::Programs::ProgramMemory& memory() { return robot->GetProgramMemory(); }
};

// The edge cases of a write and a read, in one scenario against the
// running cycle.
TEST_F(VariablesTest, WritesAndReadsThroughTheInterface)
{
    const auto lines = RunPython(R"(
channel, stub = connect(PORT)
T = [1, 0, 0, 100, 0, 1, 0, 200, 0, 0, 1, 300, 0, 0, 0, 1]
J = [1, -21, 31, 2, 44, 3]
write(stub, 'Vars', pb.ProgramVariable(name='pos1', position=position_both(J, T)))
v = variables(stub, 'Vars', ['pos1'])['pos1']
say('written', numbers(v.position.both.robot_joints.joints), numbers(v.position.both.cartesian.data[3:12:4]))

write(stub, 'Vars', pb.ProgramVariable(name='pos1.X', number=5))
variables(stub, 'Vars', ['pos1.X'])  # waits for the write of that name text
v = variables(stub, 'Vars', ['pos1'])['pos1']
say('x', numbers(v.position.both.cartesian.data[3:12:4]), numbers(v.position.both.robot_joints.joints))
say('components', numbers(m.number for m in variables(stub, 'Vars', ['pos1.x', 'POS1.Y', 'pos1.a2']).values()))

write(stub, 'Vars', pb.ProgramVariable(name='pos1.q', number=1), pb.ProgramVariable(name='a.b.c', number=1),
      pb.ProgramVariable(name='n\\.m', number=4))
say('bad names', len(variables(stub, 'Vars', ['pos1.q', 'a.b.c', 'n\\.m'])))

p2 = pb.ProgramVariable.ProgramVariablePosition()
p2.robot_joints.joints.extend([0, -20, 30, 0, 45, 0])
p2.external_joints.append(10)
write(stub, 'Vars', pb.ProgramVariable(name='pos2', position=p2))
v = variables(stub, 'Vars', ['pos2'])['pos2']
say('pos2', numbers(v.position.both.robot_joints.joints), numbers(v.position.external_joints))

home = variables(stub, 'Vars', ['pos2'])['pos2'].position.both.cartesian.data
near = list(home)
near[3] += 10
p3 = pb.ProgramVariable.ProgramVariablePosition()
p3.robot_joints.joints.extend([0, -20, 30, 0, 45, 0])
write(stub, 'Vars', pb.ProgramVariable(name='pos3', position=p3))
variables(stub, 'Vars', ['pos3'])
p3 = pb.ProgramVariable.ProgramVariablePosition()
p3.cartesian.data.extend(near)
write(stub, 'Vars', pb.ProgramVariable(name='pos3', position=p3))
v3 = variables(stub, 'Vars', ['pos3'])['pos3'].position
p4 = pb.ProgramVariable.ProgramVariablePosition()
p4.robot_joints.joints.extend(v3.both.robot_joints.joints)
write(stub, 'Vars', pb.ProgramVariable(name='pos4', position=p4))
v4 = variables(stub, 'Vars', ['pos4'])['pos4'].position
say('cartesian', max(abs(a - b) for a, b in zip(v3.both.cartesian.data[3:12:4], near[3:12:4])) < 1e-3,
    max(abs(a - b) for a, b in zip(v4.both.cartesian.data[3:12:4], v3.both.cartesian.data[3:12:4])) < 1e-3)
write(stub, 'Vars', pb.ProgramVariable(name='pos5', position=position_both([0, -20, 30, 0, 45, 0], home, [1, 2, 3])))
v5 = variables(stub, 'Vars', ['pos5'])['pos5'].position
say('both', numbers(v5.both.robot_joints.joints), numbers(v5.external_joints),
    max(abs(a - b) for a, b in zip(v5.both.cartesian.data, home)) < 1e-3)

write(stub, 'Vars', pb.ProgramVariable(name='n', number=7))
say('read', ' '.join(variables(stub, 'Vars', ['n', 'n.x', 'nosuch', 'pos1']).keys()))
say('empty', len(variables(stub, 'Vars', [])))
try:
    write(stub, 'Vars', pb.ProgramVariable(name='n', number=float('nan')), pb.ProgramVariable(name='m', number=8),
          pb.ProgramVariable(name='pos1.y', number=float('inf')))
    say('refused OK')
except grpc.RpcError as e:
    say('refused', e.code().name, e.details())
say('n', variables(stub, 'Vars', ['n'])['n'].number, variables(stub, 'Vars', ['m'])['m'].number)
)",
                                 port);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "written 1.000 -21.000 31.000 2.000 44.000 3.000 100.000 200.000 300.000",
                  "x 5.000 200.000 300.000 1.000 -21.000 31.000 2.000 44.000 3.000",
                  "components 5.000 200.000 -21.000",
                  "bad names 0",
                  "pos2 0.000 -20.000 30.000 0.000 45.000 0.000 10.000 0.000 0.000",
                  "cartesian True True",
                  "both 0.000 -20.000 30.000 0.000 45.000 0.000 1.000 2.000 3.000 True",
                  "read n pos1",
                  "empty 0",
                  "refused CANCELLED variable write refused",
                  "n 7.0 8.0",
              }));
    const auto errors = Lines(LogLevel::ERROR);
    EXPECT_TRUE(Contains(errors,
                         "App failed to write to position variable component 'pos1.q': invalid position "
                         "component 'q'"));
    EXPECT_TRUE(Contains(errors, "App requested write to invalid variable name 'a.b.c'"));
    EXPECT_TRUE(Contains(errors, "App requested write of a value that is no finite number to variable 'n'"));
    EXPECT_TRUE(Contains(errors, "App requested write of a value that is no finite number to variable 'pos1.y'"));
    // The escaped dot reached the memory as the app sent it.
    ASSERT_TRUE(memory().HasVariable("n\\.m"));
    EXPECT_EQ(memory().GetVariable("n\\.m").m_Value, 4.0);
}

TEST_F(VariablesTest, ComponentWritesOfNumbersAndUnknownVariablesAreLogged)
{
    RunPython(R"(
channel, stub = connect(PORT)
write(stub, 'Vars', pb.ProgramVariable(name='n.x', number=1), pb.ProgramVariable(name='ghost.x', number=1))
variables(stub, 'Vars', ['n.x', 'ghost.x'])
)",
              port);
    const auto errors = Lines(LogLevel::ERROR);
    EXPECT_TRUE(
        Contains(errors, "App requested write to position variable component 'x' but 'n' is no position variable"));
    EXPECT_TRUE(Contains(errors,
                         "App failed to write to position variable component 'ghost.x': Variable name "
                         "\"ghost\" not defined!"));
    EXPECT_EQ(memory().GetVariable("n").m_Value, 0.0);
}

// Without a cycle that applies them, writes wait: a read of another name
// text does not, a read of the pending name waits out PendingReadWait on
// the manager's clock and answers from what is stored, with one WARN line.
// Two writes of one name before the next pass are stored once, with the
// later value.
TEST_F(VariablesTest, PendingWritesWithoutACycle)
{
    Zorvan::Apps::UnbindProgramMemory(*robot);
    // The wait's pauses move a fake clock instead of sleeping.
    const FakeDeadlineClock deadline(*manager);
    int stores = 0;
    memory().SetVariableChangedCallback([&](std::shared_ptr<const Zorvan::Programs::MemoryPosition> variable) {
        if (variable->m_Name == "n")
            ++stores;
    });
    EXPECT_EQ(RunPython(R"(
channel, stub = connect(PORT)
write(stub, 'Vars', pb.ProgramVariable(name='pos1', position=position_both([9, 9, 9, 9, 9, 9], [1] * 16)))
say('component', len(variables(stub, 'Vars', ['pos1.x'])))
)",
                        port),
              (std::vector<std::string>{"component 1"}));
    EXPECT_EQ(deadline.PausedMs(), 0) << "a read of another name text waited";
    EXPECT_EQ(RunPython(R"(
channel, stub = connect(PORT)
old = variables(stub, 'Vars', ['pos1'])['pos1'].position.both.robot_joints.joints
say('whole', numbers(old[:2]))
write(stub, 'Vars', pb.ProgramVariable(name='n', number=1), pb.ProgramVariable(name='n', number=2))
)",
                        port),
              (std::vector<std::string>{"whole 0.000 -20.000"}));
    EXPECT_GE(deadline.PausedMs(), Zorvan::Apps::AppManager::PendingReadWait.count());
    EXPECT_LT(deadline.PausedMs(), Zorvan::Apps::AppManager::PendingReadWait.count() + 10);
    // The cycle's own warnings (a period overrun on a loaded machine) may
    // come between.
    const auto warnings = Lines(LogLevel::WARN);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& line) { return line.starts_with("GetProgramVariables: "); }),
              1);
    manager->UpdateProgramMemory(memory());
    EXPECT_EQ(memory().GetVariable("n").m_Value, 2.0);
    EXPECT_EQ(stores, 1);
    memory().SetVariableChangedCallback({});
}

TEST_F(VariablesTest, OnlyEnabledAppsReadAndWrite)
{
    AddApp("Off", false);
    const auto lines = RunPython(R"(
channel, stub = connect(PORT)
say(status_of(lambda: variables(stub, 'Off', ['n'])))
say(status_of(lambda: write(stub, 'Stranger', pb.ProgramVariable(name='n', number=3))))
)",
                                 port);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"CANCELLED app is not installed or enabled",
                                        "CANCELLED app is not installed or enabled"}));
    EXPECT_EQ(memory().GetVariable("n").m_Value, 0.0);
}

class PendingQueueTest : public VariablesTest {
protected:
    static zorvanapp::ProgramVariable Number(const std::string& name, double value)
    {
        zorvanapp::ProgramVariable variable;
        variable.set_name(name);
        variable.set_number(value);
        return variable;
    }
};

TEST_F(PendingQueueTest, QueueHoldsAtMostTenThousandNames)
{
    Zorvan::Apps::UnbindProgramMemory(*robot);
    Zorvan::Apps::PendingVariables queue;
    for (std::size_t i = 0; i < Zorvan::Apps::PendingVariables::MaxNames; ++i)
        ASSERT_TRUE(queue.SetVariable(Number("v" + std::to_string(i), 1.0)));
    EXPECT_FALSE(queue.SetVariable(Number("one-more", 1.0)));
    EXPECT_TRUE(queue.SetVariable(Number("v7", 2.0))); // a queued name is replaced
    EXPECT_EQ(queue.Size(), Zorvan::Apps::PendingVariables::MaxNames);
    EXPECT_EQ(Count(Lines(LogLevel::ERROR),
                    "App requested write to variable 'one-more' but 10000 writes are already waiting"),
              1);
    // A write that meets the memory busy (the cycle storing its own
    // variables) waits for the next pass, with every one after it.
    int passes = 1;
    while (!queue.UpdateProgramMemory(memory()) && passes < 10000)
        ++passes;
    ASSERT_LT(passes, 10000) << "the queued writes were never all applied";
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_EQ(memory().GetVariable("v7").m_Value, 2.0);
}

// Applying writes to existing variables allocates nothing on the applying
// thread: entries are built and freed where they are queued.
TEST_F(PendingQueueTest, ApplyingWritesToExistingVariablesAllocatesNothing)
{
    Zorvan::Apps::UnbindProgramMemory(*robot);
    Zorvan::Apps::PendingVariables queue;
    DataTypes::RobotState pose;
    for (int i = 0; i < 100; ++i)
        memory().SetVariableSingle("number" + std::to_string(i), 0.0, true, false);
    for (int i = 0; i < 10; ++i)
        memory().SetVariablePos("position" + std::to_string(i), pose, true, Zorvan::Programs::StoreContentType::Both,
                                false);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i)
            queue.SetVariable(Number("number" + std::to_string(i), round + i));
        for (int i = 0; i < 10; ++i) {
            zorvanapp::ProgramVariable variable;
            variable.set_name("position" + std::to_string(i));
            auto* both = variable.mutable_position()->mutable_both();
            for (int j = 0; j < 6; ++j)
                both->mutable_robot_joints()->add_joints(round + j);
            Zorvan::Utils::convert_to_grpc_type(DataTypes::Matrix44(), *both->mutable_cartesian());
            queue.SetVariable(variable);
        }
        queue.SetVariable(Number("position3.x", 12.0 + round));
        AllocationCounter counter;
        queue.UpdateProgramMemory(memory());
        EXPECT_EQ(counter.Count(), 0u) << "round " << round;
        AllocationCounter idle;
        queue.UpdateProgramMemory(memory());
        EXPECT_EQ(idle.Count(), 0u);
    }
    EXPECT_EQ(memory().GetVariable("number99").m_Value, 101.0);
    EXPECT_EQ(memory().GetVariable("position3").m_State.tcp(0, 3), 14.0f);
    EXPECT_EQ(memory().GetVariable("position9").m_State.targetJointPos[5], 7.0f);
}

// The memory busy (its variables held by a front end listing them, or its
// kinematic clone by one converting a position): the cycle never waits for
// it. The write it could not apply and those after it stay queued, in name
// order, none lost and none applied twice; a newer write of a name queued
// meanwhile replaces the older, as in the queue.
TEST_F(PendingQueueTest, ABusyMemoryKeepsTheWritesQueued)
{
    using Zorvan::Programs::ProgramMemoryTestAccess;
    Zorvan::Apps::UnbindProgramMemory(*robot);
    const auto joints = [](const std::string& name, double a1) {
        zorvanapp::ProgramVariable variable;
        variable.set_name(name);
        auto* robotJoints = variable.mutable_position()->mutable_robot_joints();
        for (const double value : {a1, -20.0, 30.0, 0.0, 45.0, 0.0})
            robotJoints->add_joints(value);
        return variable;
    };
    for (const bool kinematic : {false, true}) {
        SCOPED_TRACE(kinematic ? "kinematic held" : "variables held");
        Zorvan::Apps::PendingVariables queue;
        memory().SetVariableSingle("a", 0.0, true, false);
        memory().SetVariablePosJoint("b", true, 0, -20, 30, 0, 45, 0, 0, 0, 0);
        memory().SetVariableSingle("c", 0.0, true, false);
        const DataTypes::RobotState before = memory().GetVariable("b").m_State;
        ASSERT_TRUE(queue.SetVariable(Number("a", 1.0)));
        ASSERT_TRUE(queue.SetVariable(joints("b", 10.0)));
        ASSERT_TRUE(queue.SetVariable(Number("c", 3.0)));
        std::vector<bool> results;
        EXPECT_TRUE(CallsEndWhileHeld(kinematic ? ProgramMemoryTestAccess::HoldKinematic(memory())
                                                : ProgramMemoryTestAccess::HoldVariables(memory()),
                                      1,
                                      [&] {
                                          results.push_back(queue.UpdateProgramMemory(memory()));
                                          EXPECT_TRUE(queue.SetVariable(Number("c", 4.0)));
                                          results.push_back(queue.UpdateProgramMemory(memory()));
                                          results.push_back(queue.IsPending(std::vector<std::string>{"b"}));
                                      }))
            << "the cycle waited for the program memory";
        EXPECT_EQ(results, (std::vector<bool>{false, false, true}));
        // Only what comes before the busy conversion is written.
        EXPECT_EQ(memory().GetVariable("a").m_Value, kinematic ? 1.0 : 0.0);
        EXPECT_EQ(memory().GetVariable("b").m_State.targetJointPos, before.targetJointPos);
        EXPECT_EQ(memory().GetVariable("c").m_Value, 0.0);
        // Released, the writes go in at the next pass the memory is free:
        // the robot's own cycle may be storing its variables meanwhile.
        int passes = 1;
        while (!queue.UpdateProgramMemory(memory()) && passes < 10000)
            ++passes;
        ASSERT_LT(passes, 10000) << "the queued writes were never all applied";
        EXPECT_FALSE(queue.IsPending(std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(memory().GetVariable("a").m_Value, 1.0);
        const DataTypes::RobotState after = memory().GetVariable("b").m_State;
        EXPECT_EQ(after.targetJointPos[0], 10.0f);
        EXPECT_NE(after.tcp, before.tcp) << "the pose of the joints was not computed";
        EXPECT_EQ(memory().GetVariable("c").m_Value, 4.0);
        EXPECT_TRUE(queue.UpdateProgramMemory(memory()));
    }
}

} // namespace
} // namespace ZorvanTest
