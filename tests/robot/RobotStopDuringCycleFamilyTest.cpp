// A front end's stop while the control cycle runs on, on every kinematic
// family of the rig (KinematicFamilyRig.h): a move-to stopped, a move-to
// replaced by another, a program stopped, each while the arm moves at
// speed. The stopping thread is held in the stop's end event (sent while
// the interpreter still counts as running, after the stop has begun) and
// cycles run meanwhile, as they do when a loaded machine preempts the
// stopping thread there: the arm comes to rest along its path from the
// steps it was sent, every set-point within the limits, the monitor quiet.

#include "RobotMotionEdgeTestSupport.h"
#include "support/Gate.h"

#include <gmock/gmock.h>

#include <thread>
#include <tuple>

namespace ZorvanTest {
namespace {

using Ends = std::vector<std::string>;

// A1 of every family's home has room for these (degrees, or mm).
constexpr double Out = 40;
constexpr double Back = -20;
// Cycles that run while the stopping thread is held.
constexpr int HeldCycles = 6;

enum class Stopping { MoveToStopped, MoveToReplaced, ProgramStopped };

struct Case {
    const char* name;
    Stopping stopping;
    Ends ends; // of the stopped interpreter, in order
};

const Case Cases[] = {
    {"MoveToStopped", Stopping::MoveToStopped, {"USER"}},
    {"MoveToReplaced", Stopping::MoveToReplaced, {"USER", "PLAN"}},
    {"ProgramStopped", Stopping::ProgramStopped, {"USER"}},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RobotStopDuringCycleFamilyTest : public RobotMotionEdgeFixture,
                                       public testing::WithParamInterface<std::tuple<KinematicFamily, Case>> {
protected:
    // Records the end events of ipo; the thread that sends the first is
    // held in m_Held until the test releases it.
    void HoldFirstEnd(IPO& ipo)
    {
        ipo.SetEventHook([this](Zorvan::CRIEventType event, int, int, const std::string&, const std::string& text) {
            if (event != Zorvan::EXECEND && event != Zorvan::EXECERROR)
                return;
            bool first = false;
            {
                std::lock_guard lock(m_EndsMutex);
                m_Ends.push_back(text);
                first = m_Ends.size() == 1;
            }
            if (first)
                m_Held.Enter();
        });
    }
    Ends TakeEnds()
    {
        std::lock_guard lock(m_EndsMutex);
        return std::exchange(m_Ends, {});
    }
    // Cycles until A1's set-point has gone past home + a1 (at most 2000).
    void RunUntilA1Past(double a1)
    {
        const double mark = m_Family.home[0] + a1;
        for (int c = 0; c < 2000 && (Published().targetJointPos[0] - mark) * a1 < 0; ++c)
            Run();
    }

    Gate m_Held;
    std::mutex m_EndsMutex;
    Ends m_Ends;
};

TEST_P(RobotStopDuringCycleFamilyTest, CyclesDuringAStopBringTheArmToRestWithinTheLimits)
{
    const Case& c = std::get<1>(GetParam());
    BuildFamily(std::get<0>(GetParam()));
    IPO& stopped = c.stopping == Stopping::ProgramStopped ? robot->GetIPO() : robot->GetMoveToIPO();
    if (c.stopping == Stopping::ProgramStopped) {
        std::array<double, 6> to = HomeJoints();
        to[0] += Out;
        Load(robot->GetIPO(), "joint.xml", Joint(to, 1, 100, 100, 0));
    }
    Record();
    HoldFirstEnd(stopped);
    if (c.stopping == Stopping::ProgramStopped) {
        ASSERT_TRUE(robot->StartProgram(nullptr));
    } else {
        robot->GetMoveToIPO().MoveJoint(HomeWithA1(Out), 100, -1);
        ASSERT_TRUE(robot->StartMoveTo(nullptr));
    }
    RunUntilA1Past(Out / 3);
    ASSERT_TRUE(A1AtSpeed());

    std::thread frontEnd([&] {
        if (c.stopping == Stopping::MoveToReplaced) {
            robot->GetMoveToIPO().MoveJoint(HomeWithA1(Back), 100, -1);
            robot->StartMoveTo(nullptr);
        } else {
            robot->StopProgram(IPO::USER);
        }
    });
    const bool held = m_Held.WaitEntered();
    if (held)
        Run(HeldCycles);
    m_Held.Release();
    frontEnd.join();
    ASSERT_TRUE(held) << "no end event";
    RunToRest();

    EXPECT_EQ(TakeEnds(), c.ends);
    const SetPointVerdict verdict = Judge(SetPoints(), Limits());
    EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);
    EXPECT_EQ(robot->GetSetPointMonitorActions(), 0u);
    if (c.stopping == Stopping::MoveToReplaced) {
        EXPECT_NEAR(Published().targetJointPos[0], m_Family.home[0] + Back, 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotStopDuringCycleFamilyTest,
                         testing::Combine(testing::ValuesIn(KinematicFamilies()), testing::ValuesIn(Cases)),
                         [](const testing::TestParamInfo<std::tuple<KinematicFamily, Case>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
} // namespace ZorvanTest
