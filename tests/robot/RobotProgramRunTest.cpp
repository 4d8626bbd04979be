// End to end: the simulated six-axis arm read from its robot file, enabled
// and referenced through the hardware operations, runs a program of blended
// Linear moves, a Wait and a sub program in the robot master's own
// timer-driven cycle. Every cycle's published state is recorded by the tick
// observer on the timer thread; the path is checked afterwards by forward
// kinematics of the published joint targets on a clone of the kinematic.

#include "RobotProgramTestSupport.h"

#include "support/AllocationCounter.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <limits>

namespace ZorvanTest {
namespace {

using ::testing::ElementsAre;
using Zorvan::EXECACK;
using Zorvan::EXECEND;

constexpr float Velocity = 150.0f; // mm/s, every move
constexpr double CycleSeconds = 0.004;
// Smoothing distance 20 mm at 100 %, the moves blend at 50 %.
constexpr float BlendDistance = 10.0f;

struct Sample {
    std::array<float, 9> joints;
    std::uint64_t publication;
};

class RobotProgramRunTest : public RobotProgramTest {
protected:
    void TearDown() override
    {
        robot.reset(); // the timer stops before the record goes
        RobotProgramTest::TearDown();
    }

    // The arm of Arm6.xml with the look-ahead and smoothing of this test,
    // on its own simulated bus and its own timer (Simulation precision).
    void BuildRunningArm()
    {
        std::string text = ReadWholeFile(RobotFile("Arm6.xml"));
        text.replace(text.rfind("</Robot>"), 8,
                     "<PathGeneration Optimize=\"true\" SlicingMS=\"50\" LookAhead=\"3\" GeneratorType=\"02Linear\" "
                     "SmoothDistCart=\"20\" SmoothDistJoint=\"10\"/>\n</Robot>");
        const std::string file = WriteRobotFile("Arm6Run.xml", text);
        robot = std::make_unique<Zorvan::RobotMaster>(0, false);
        robot->SetTimerPrecision(Zorvan::Timer::TimerPrecision::Simulation);
        robot->SetHomePos(ArmHome);
        robot->Init("TestRobot", "Arm6", file);
        ASSERT_FALSE(SeriousFail()) << Reason();
        m_Samples.reserve(5000);
        Zorvan::RobotMaster* self = robot.get(); // the pointer stays valid until the timer stopped
        robot->SetTickObserver([this, self](Zorvan::SteadyTime, Zorvan::SteadyTime) {
            DataTypes::RobotState state;
            self->UpdateRobotState(state);
            const std::uint64_t publication = self->GetPublicationCount();
            std::lock_guard lock(m_SampleMutex);
            m_Samples.push_back({state.targetJointPos, publication});
        });
        robot->GetHardwareProtocol()->Connect();
        robot->GetIPO().m_ReplayMode.store(IPO::SINGLE);
        m_Events.Install(robot->GetIPO());
        robot->FinishInit(true);
    }

    DataTypes::RobotState WaitForState()
    {
        robot->WaitForNewRobotState(std::chrono::seconds(2));
        DataTypes::RobotState state;
        robot->UpdateRobotState(state);
        return state;
    }

    std::vector<Sample> Samples()
    {
        std::lock_guard lock(m_SampleMutex);
        return m_Samples;
    }

    std::mutex m_SampleMutex;
    std::vector<Sample> m_Samples;
};

TEST_F(RobotProgramRunTest, BlendedProgramRunsInTheTimerDrivenCycle)
{
    BuildRunningArm();
    const std::shared_ptr<Zorvan::Hardware::HardwareProtocol> protocol = robot->GetHardwareProtocol();
    ASSERT_TRUE(protocol->m_ReferencingMandatory);
    robot->EnableMotors(true);
    for (int joint = 0; joint < 6; ++joint)
        robot->ReferenceJoint(joint);
    ASSERT_TRUE(WaitUntil([&] {
        const DataTypes::RobotState state = WaitForState();
        return state.hardwareStateString == "NoError" && state.allReferenced;
    }));
    m_Home = WaitForState();
    m_Home = WaitForState(); // settled after the referencing

    const DataTypes::Vector3 l1 = HomePlus(30, 0, 0), l2 = HomePlus(30, 30, 0), l3 = HomePlus(0, 30, 0);
    const DataTypes::Vector3 s1 = HomePlus(0, 30, 30), s2 = HomePlus(0, 0, 30), last = HomePlus(0, 0, 0);
    WriteProgram("run/sub.xml", Linear(0, 30, 30, Velocity, 50, 1) + Linear(0, 0, 30, Velocity, 50, 2));
    WriteProgram("run/main.xml",
                 Linear(30, 0, 0, Velocity, 50, 1) + Linear(30, 30, 0, Velocity, 50, 2) +
                     Linear(0, 30, 0, Velocity, 50, 3) +
                     "<Wait Nr=\"4\" Type=\"Time\" Seconds=\"0.2\"/>\n"
                     "<Sub Nr=\"5\" File=\"sub.xml\"/>\n" +
                     Linear(0, 0, 0, Velocity, 50, 6));
    {
        std::lock_guard lock(m_SampleMutex);
        m_Samples.clear();
    }
    ASSERT_EQ(robot->LoadProgramAndStart("run/main.xml"), 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const RobotEvent& e : m_Events.Peek())
                if (e.event == EXECEND || e.event == Zorvan::EXECERROR)
                    return true;
            return false;
        },
        std::chrono::seconds(30)));
    WaitForState();
    const std::vector<Sample> samples = Samples();
    const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> arm = robot->CloneKinematic();
    robot.reset();

    // Every command in program order, the sub program's with index 1, one end.
    EXPECT_THAT(m_Events.Take(),
                ElementsAre(RobotEvent{EXECACK, 0, 0, "run/main.xml", ""},
                            RobotEvent{EXECACK, 1, 0, "run/main.xml", ""},
                            RobotEvent{EXECACK, 2, 0, "run/main.xml", ""},
                            RobotEvent{EXECACK, 3, 0, "run/main.xml", ""},
                            RobotEvent{EXECACK, 4, 0, "run/main.xml", ""}, RobotEvent{EXECACK, 0, 1, "run/sub.xml", ""},
                            RobotEvent{EXECACK, 1, 1, "run/sub.xml", ""}, RobotEvent{EXECACK, 5, 0, "run/main.xml", ""},
                            RobotEvent{EXECEND, -1, 0, "run/main.xml", "PLAN"}));

    // The TCP of every published cycle, by forward kinematics.
    ASSERT_GT(samples.size(), 100u);
    std::vector<DataTypes::Vector3> tcp;
    for (const Sample& s : samples) {
        DataTypes::RobotState state;
        arm->SetJoints(s.joints, false);
        arm->GetPosition(state);
        tcp.push_back(state.tcp.GetTranslation());
    }
    const auto nearest = [&](const DataTypes::Vector3& p) {
        float best = std::numeric_limits<float>::max();
        for (const DataTypes::Vector3& t : tcp)
            best = std::min(best, (t - p).Length());
        return best;
    };
    // Where the motion stops: before the Wait, at the end of the sub
    // program, at the end.
    for (const DataTypes::Vector3& stop : {l3, s2, last})
        EXPECT_LT(nearest(stop), 1e-3f) << stop.ToString();
    EXPECT_LT((tcp.back() - last).Length(), 1e-3f);
    // Blended corners are passed within their blend distance, not reached.
    for (const DataTypes::Vector3& corner : {l1, l2, s1}) {
        const float d = nearest(corner);
        EXPECT_LE(d, BlendDistance + 1e-3f) << corner.ToString();
        EXPECT_GT(d, 0.01f) << corner.ToString();
    }
    // Never faster than the programmed velocity from one cycle to the next.
    const float limit = static_cast<float>(Velocity * CycleSeconds) + 1e-3f;
    float fastest = 0.0f;
    for (std::size_t i = 1; i < tcp.size(); ++i)
        if (samples[i].publication == samples[i - 1].publication + 1)
            fastest = std::max(fastest, (tcp[i] - tcp[i - 1]).Length());
    EXPECT_LE(fastest, limit);
    EXPECT_GT(fastest, 0.5f * limit); // it did move at speed
}

// The cycle allocates nothing in steady state while a program runs, the
// cycles that hand a new block to the path generator included, while the
// override changes (the path's rate ramps on trial samples), and while the
// logic program loops beside it at ten evaluations per cycle.
TEST_F(RobotProgramTest, RunningProgramsAllocateNothingOnTheCycle)
{
    BuildArm();
    // Two blocks per pass: the moves after index 1 and 3 blend, those after
    // 2 and 4 stop; the loop runs until input 64, which never comes.
    WriteProgram("loop/main.xml",
                 "<Loop Nr=\"1\" Mode=\"DIn\" Condition=\"din64\"/>\n" + Linear(40, 0, 0, 100, 50, 2) +
                     Linear(40, 40, 0, 100, 0, 3) + Linear(0, 40, 0, 100, 50, 4) + Linear(0, 0, 0, 100, 0, 5) +
                     "<EndLoop Nr=\"6\"/>\n");
    WriteProgram("loop/logic.xml", R"(<Store Nr="1" Type="number" Name="Tick" Value="0"/>
<Loop Nr="2" Mode="DIn" Condition="din64"/>
<MathOperator Nr="3" Function="add" FirstOperand="Tick" SecondOperand="1"/>
<Store Nr="4" Type="position" Name="Seen"/>
<MathOperator Nr="5" Function="add" FirstOperand="Seen.x" SecondOperand="Tick"/>
<If Nr="6" Condition="Tick &gt; 9"/>
<Store Nr="7" Type="number" Name="Tick" Value="0"/>
<Output Nr="8" Channel="GSig10" State="true"/>
<Else/>
<Output Nr="9" Channel="GSig10" State="false"/>
<EndIf/>
<EndLoop/>
)");
    ASSERT_EQ(robot->LoadLogicProgramAndStart("loop/logic.xml"), 0);
    ASSERT_EQ(robot->LoadProgramAndStart("loop/main.xml"), 0);
    // The recorders of the harness allocate; the cycle's own events do not.
    for (IPO* ipo : {&robot->GetIPO(), &robot->GetLogicIPO(), &robot->GetMoveToIPO()})
        ipo->SetEventHook({});
    sim->record = false;
    Step(500); // first blocks, the memory's variables created

    int blocks = 0;
    int previous = robot->GetIPO().GetCurrentCommandIdx();
    {
        AllocationCounter counter;
        // 6 s: the blended corners are taken within the path acceleration.
        for (int i = 0; i < 1500; ++i) {
            if (i % 150 == 0)
                robot->SetOverride(i % 300 == 0 ? 50.0f : 100.0f);
            Step();
            const int current = robot->GetIPO().GetCurrentCommandIdx();
            if (current != previous && (current == 1 || current == 3))
                ++blocks;
            previous = current;
        }
        EXPECT_EQ(counter.Count(), 0u);
    }
    EXPECT_GE(blocks, 4);
    EXPECT_TRUE(robot->GetIPO().IsReplayRunning());
    EXPECT_TRUE(robot->GetLogicIPO().IsReplayRunning());
    EXPECT_GT(robot->GetProgramMemory().GetVariable("seen").m_State.tcp.GetTranslation().Length(), 0.0f);
}

} // namespace
} // namespace ZorvanTest
