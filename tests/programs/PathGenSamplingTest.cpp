// Sampling of a computed path: element boundaries, the end of the path,
// elements without duration, the Cartesian speed limit (none, lower than
// the path's speed, 0, unreachable), kinematic failures and allocations.

#include "PathGenTestSupport.h"

#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;

class PathGenSamplingTest : public ::testing::Test {
protected:
    PathGenSamplingTest()
    {
        DrainRelay();
        // Joints fast enough that only the TCP's limit binds and the path
        // runs as planned (the joints' own limits have a test of their own
        // below).
        ElementLimits limits;
        std::fill(std::begin(limits.jointVel), std::end(limits.jointVel), 1000.0f);
        std::fill(std::begin(limits.jointAcc), std::end(limits.jointAcc), 10000.0f);
        m_Generator->InitVelAcc(limits.Get());
    }

    // Lines through the given points from the TCP at (0, 0, 0), computed.
    void Plan(const std::vector<Vector3>& points, float vel = 100)
    {
        std::vector<std::shared_ptr<MotionCommand>> commands;
        for (const Vector3& p : points)
            commands.push_back(Linear(p.x, p.y, p.z, vel));
        // The joints of the TCP at (0, 0, 0), where the path starts.
        m_Model->GetJoints(m_Current.targetJointPos);
        Queue(*m_Generator, commands, m_Current);
        m_Generator->ComputePath();
        ASSERT_TRUE(m_Generator->m_PathAvailable);
    }
    // The joints of element k at local time tMs, as sampling completes them.
    std::array<float, 9> JointsOf(std::size_t k, float tMs)
    {
        RobotState state;
        m_Generator->m_Elements.at(k)->GetPosition(tMs, state);
        m_Generator->TransformPosition(MotionCommand::CARTESIAN, state);
        return state.targetJointPos;
    }
    Vector3 TcpOfJoints(const std::array<float, 9>& joints)
    {
        m_Model->SetJoints(joints, false);
        RobotState state;
        m_Model->GetPosition(state);
        return state.tcp.GetTranslation();
    }
    // One GetJointPosition call into m_Current.
    int Step(long pathTimeUs, long nextPathTimeUs, double velocityLimit)
    {
        return m_Generator->GetJointPosition(pathTimeUs, nextPathTimeUs, 4, m_Current, velocityLimit,
                                             m_Current.targetJointPos.data(), m_CommandIdx, m_AdvanceUs);
    }

    std::unique_ptr<PathGenerator_02Linear> m_Generator = MakeGenerator(3, 20);
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> m_Model = GantryAt();
    RobotState m_Current = PoseState(0, 0, 0);
    int m_CommandIdx = -99;
    long m_AdvanceUs = -1;
};

// A time exactly at an element's end samples the next element at 0; a time
// a rounding error before the element the search starts from samples that
// element's start instead of running past the whole path.
TEST_F(PathGenSamplingTest, AnElementsEndIsTheNextElementsStart)
{
    Plan({{100, 0, 0}, {100, 100, 0}});
    const double end = m_Generator->m_ElementEndTimes[0];
    float joints[9];
    int element = -1;
    double dt = -1;
    m_Current.targetJointPos = JointsOf(0, static_cast<float>(end - 4));
    EXPECT_EQ(m_Generator->CalculatePosition(m_Current, 0, end - 4, end, 4, -1, joints, element, dt, 10), 0);
    EXPECT_EQ(element, 1);
    EXPECT_EQ(dt, 4.0);
    const std::array<float, 9> blendStart = JointsOf(1, 0);
    EXPECT_EQ(std::vector<float>(joints, joints + 9), std::vector<float>(blendStart.begin(), blendStart.end()));

    EXPECT_EQ(m_Generator->CalculatePosition(m_Current, 1, end - 4, end - 1e-3, 4, -1, joints, element, dt, 10), 0);
    EXPECT_EQ(element, 1);
    EXPECT_EQ(std::vector<float>(joints, joints + 9), std::vector<float>(blendStart.begin(), blendStart.end()));
}

// Beyond the last element every call returns the last element's successor
// with its command and its end pose.
TEST_F(PathGenSamplingTest, BeyondTheEndTheSuccessorAndTheEndPose)
{
    Plan({{100, 0, 0}, {100, 100, 0}});
    const long endUs = static_cast<long>(m_Generator->m_ElementEndTimes.back() * 1000.0f);
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(Step(endUs + 1000 * call, endUs + 1000 * call + 4000, -1), 2);
        EXPECT_EQ(m_CommandIdx, 1);
        EXPECT_NEAR(m_AdvanceUs, 4000, 1);
        EXPECT_EQ(m_Generator->m_CurrentElement, 3);
        EXPECT_LT(Distance(TcpOfJoints(m_Current.targetJointPos), {100, 100, 0}), 1e-4f);
    }
}

// Elements without duration (standstill lines and the blends beside them,
// which join them at rest) are passed over.
TEST_F(PathGenSamplingTest, ElementsWithoutDurationArePassedOver)
{
    Plan({{0, 0, 0}, {0, 0, 0}, {100, 0, 0}});
    ASSERT_EQ(m_Generator->m_Elements.size(), 5u);
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(m_Generator->m_Elements[k]->GetDuration(), 0.0f) << k;
    EXPECT_EQ(Step(0, 0, -1), -1);
    EXPECT_EQ(m_Generator->m_CurrentElement, 4);
    EXPECT_EQ(m_CommandIdx, 2);
    const std::vector<Sample> samples = RunPath(*m_Generator, *m_Model, PoseState(0, 0, 0));
    EXPECT_EQ(samples.back().result, 3);
    EXPECT_LT(Distance(samples.back().state.tcp.GetTranslation(), {100, 0, 0}), 1e-3f);
}

// Without a limit (-1) nothing is checked, even a TCP far from the sample.
TEST_F(PathGenSamplingTest, NoLimitChecksNothing)
{
    Plan({{100, 0, 0}});
    m_Current.targetJointPos = JointsOf(0, 100);
    m_Current.tcp.SetTranslation(Vector3{-150, 0, 0});
    EXPECT_EQ(Step(100000, 104000, -1), -1);
    EXPECT_EQ(m_AdvanceUs, 4000);
    EXPECT_TRUE(DrainRelay().empty());
}

// A limit below the path's speed: shorter advances, the TCP at most 1 %
// above the limit, and the path takes correspondingly longer.
TEST_F(PathGenSamplingTest, ASpeedLimitSlowsTheTcp)
{
    Plan({{200, 0, 0}, {200, 100, 0}}, 200);
    const std::vector<Sample> free = RunPath(*m_Generator, *m_Model, PoseState(0, 0, 0));
    m_Generator->m_CurrentElement = 0;
    const std::vector<Sample> limited = RunPath(*m_Generator, *m_Model, PoseState(0, 0, 0), 4, 100);
    EXPECT_EQ(limited.back().result, 2);
    EXPECT_GT(limited.size(), free.size() + 200);
    Vector3 previous{0, 0, 0};
    int shortened = 0;
    for (const Sample& s : limited) {
        const Vector3 p = s.state.tcp.GetTranslation();
        ASSERT_LE(Distance(p, previous) / 0.004f, 101.0f) << "at " << s.pathTimeUs << " us";
        previous = p;
        shortened += s.result == -1 && s.advanceUs < 4000;
        ASSERT_LE(s.advanceUs, 4000);
    }
    EXPECT_GT(shortened, 300);
    EXPECT_TRUE(TextsOf(DrainRelay(), LogLevel::WARN).empty());
}

// Limit 0 holds the pose of t0 and advances nothing.
TEST_F(PathGenSamplingTest, LimitZeroHoldsThePose)
{
    Plan({{100, 0, 0}});
    const std::array<float, 9> atT0 = JointsOf(0, 300);
    m_Current.tcp.SetTranslation(TcpOfJoints(atT0));
    EXPECT_EQ(Step(300000, 304000, 0), -1);
    EXPECT_EQ(m_AdvanceUs, 0);
    EXPECT_EQ(m_Current.targetJointPos, atT0);
    EXPECT_TRUE(DrainRelay().empty());
}

// When ten reductions do not bring the TCP under the limit, the pose of t0
// is held with a WARN rather than the last, still too fast sample. Here the
// TCP lies 0.44 mm beside the path at t0: even that pose is 110 mm/s away,
// so every shorter step stays above the limit of 100 mm/s.
TEST_F(PathGenSamplingTest, AnUnreachableLimitHoldsThePoseOfT0)
{
    Plan({{100, 0, 0}});
    const std::array<float, 9> atT0 = JointsOf(0, 300);
    m_Current.targetJointPos = atT0;
    m_Current.tcp.SetTranslation(TcpOfJoints(atT0) + Vector3{0, 0.44f, 0});
    EXPECT_EQ(Step(300000, 304000, 100), -1);
    EXPECT_EQ(m_AdvanceUs, 0);
    EXPECT_EQ(m_Current.targetJointPos, atT0);
    const std::vector<std::string> warnings = TextsOf(DrainRelay(), LogLevel::WARN);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("PathGen could not find position, recursion exceeded: VelMax = 100.000000, "
                                "VelActual = 11",
                                0),
              0u)
        << warnings[0];
}

// A path into a pose the kinematic refuses is refused while it is planned
// (the gantry's TCP reaches x = 305). One that the kinematic refuses only
// once it is sampled (the kinematic copy was replaced by one with a
// narrower range after the path was planned) ends sampling with the
// kinematic's text in "PGLinear exception: '...'", logged at ERROR.
TEST_F(PathGenSamplingTest, AnUnreachablePoseIsAnError)
{
    m_Model->GetJoints(m_Current.targetJointPos);
    Queue(*m_Generator, {Linear(400, 0, 0)}, m_Current);
    // The first point of the planning grid beyond the range is named.
    try {
        m_Generator->ComputePath();
        ADD_FAILURE() << "the path was not refused";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(),
                    testing::StartsWith("command 1 (CommandLinear) leads into a pose the robot refuses: "
                                        "Joint limit max reached in A1 ("));
        EXPECT_THAT(e.what(), testing::EndsWith(" > 500.0)"));
    }
    EXPECT_FALSE(m_Generator->m_PathAvailable.load());

    Plan({{300, 0, 0}});
    // A1 up to 400: the TCP up to x = 205.
    Zorvan::Kinematic::JointLimits range{};
    m_Model->GetMinMaxValues(range);
    range[0][1] = 400.0f;
    m_Model->SetMinMaxValues(range);
    m_Generator->SetKinematics(m_Model->clone());
    DrainRelay();
    long pathTimeUs = 0;
    std::string error;
    for (; pathTimeUs < 10000000; pathTimeUs += 4000) {
        try {
            Step(pathTimeUs, pathTimeUs + 4000, -1);
        } catch (const std::runtime_error& e) {
            error = e.what();
            break;
        }
    }
    ASSERT_FALSE(error.empty());
    const std::vector<std::string> errors = ErrorLines(); // the kinematic logs its own line first
    // What the kinematic says about the same pose.
    const long failedUs = pathTimeUs + 4000;
    RobotState state;
    m_Generator->m_Elements[0]->GetPosition(static_cast<float>(failedUs) / 1000.0f, state);
    std::string kinematicText;
    try {
        m_Model->SetPosition(state.tcp, state.targetJointPos);
    } catch (const std::exception& e) {
        kinematicText = e.what();
    }
    ASSERT_FALSE(kinematicText.empty());
    EXPECT_EQ(error, "PGLinear exception: '" + kinematicText + "'");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), error);
    EXPECT_GT(TcpOfJoints(m_Current.targetJointPos).x, 200.0f);

    // At the last level of the speed limit the watchdog is named.
    float joints[9];
    int element;
    double dt;
    ExpectThrowText<std::runtime_error>(
        [&] {
            m_Generator->CalculatePosition(m_Current, 0, pathTimeUs / 1000.0, failedUs / 1000.0, 4, -1, joints, element,
                                           dt, 0);
        },
        ("PGLinear exception: '" + kinematicText + "', PG watchdog was at 0").c_str());
}

// Sampling needs a complete path.
TEST_F(PathGenSamplingTest, WithoutAPathSamplingIsRefused)
{
    const char* text = "PGLinear: Tried to get position but path is not available";
    ExpectThrowText<std::runtime_error>([&] { Step(0, 4000, -1); }, text);
    Plan({{100, 0, 0}});
    m_Generator->SetPathUnavailable();
    ExpectThrowText<std::runtime_error>([&] { Step(0, 4000, -1); }, text);
    EXPECT_EQ(ErrorLines(), (std::vector<std::string>{text, text}));
}

// On a Cartesian path no joint moves faster than its limit times the share
// of the cycle the path advances (the override), the geometry stays. The
// gantry's axes are limited to 45 mm/s and 450 mm/s² here while the lines
// ask for 100 mm/s and 1000 mm/s². Planned with those limits, the path's
// time scale keeps the joints within them (velocity and, at full share,
// acceleration) and no step needs shortening; limits lowered after the
// path was planned are kept by shortening the steps.
TEST_F(PathGenSamplingTest, AJointLimitHoldsOnACartesianPath)
{
    for (const bool plannedWithThem : {true, false}) {
        SCOPED_TRACE(plannedWithThem ? "planned with the joints' limits" : "limits lowered after planning");
        if (plannedWithThem)
            m_Generator->InitVelAcc(ElementLimits{}.Get());
        m_Model = GantryAt();
        Plan({{100, 0, 0}, {100, 100, 0}});
        m_Generator->InitVelAcc(ElementLimits{}.Get());
        for (const long cycleMs : {4L, 2L}) {
            SCOPED_TRACE(cycleMs);
            m_Generator->m_CurrentElement = 0;
            // A cycle of 4 ms whose path advances 2 ms: an override of 50 %.
            const double share = cycleMs == 4 ? 1.0 : 0.5;
            RobotState current = PoseState(0, 0, 0);
            current.targetJointPos = m_Generator->m_StartState.targetJointPos;
            std::array<float, 9> older = current.targetJointPos;
            long pathTimeUs = 0;
            int result = -1;
            int shortened = 0;
            for (int cycle = 0; result == -1 && cycle < 100000; ++cycle) {
                const std::array<float, 9> before = current.targetJointPos;
                result = m_Generator->GetJointPosition(pathTimeUs, pathTimeUs + cycleMs * 1000, 4, current, -1,
                                                       current.targetJointPos.data(), m_CommandIdx, m_AdvanceUs);
                for (std::size_t j = 0; j < 3; ++j) {
                    const double step = current.targetJointPos[j] - before[j];
                    ASSERT_LE(std::fabs(step), 45.0 * share * 0.004 * (1 + 1e-5) + 1e-4)
                        << "joint " << j << " at " << pathTimeUs << " us";
                    const double second = step - (before[j] - older[j]);
                    if (plannedWithThem && cycle > 1) {
                        ASSERT_LE(std::fabs(second), 450.0 * 0.004 * 0.004 * 1.02 + 2e-4)
                            << "joint " << j << " at " << pathTimeUs << " us";
                    }
                }
                older = before;
                shortened += m_AdvanceUs < cycleMs * 1000;
                pathTimeUs += m_AdvanceUs;
                m_Model->SetJoints(current.targetJointPos, false);
                m_Model->GetPosition(current);
            }
            EXPECT_EQ(result, 2);
            if (plannedWithThem) {
                EXPECT_EQ(shortened, 0);
            } else {
                EXPECT_GT(shortened, 100);
            }
            EXPECT_LT(Distance(TcpOfJoints(current.targetJointPos), {100, 100, 0}), 1e-3f);
        }
        EXPECT_TRUE(TextsOf(DrainRelay(), LogLevel::WARN).empty());
        // The fast joints of the fixture for the next round.
        ElementLimits fast;
        std::fill(std::begin(fast.jointVel), std::end(fast.jointVel), 1000.0f);
        std::fill(std::begin(fast.jointAcc), std::end(fast.jointAcc), 10000.0f);
        m_Generator->InitVelAcc(fast.Get());
    }
}

// A control cycle's sample allocates nothing, with or without the limit.
TEST_F(PathGenSamplingTest, SamplingAllocatesNothing)
{
    Plan({{100, 0, 0}, {100, 100, 0}, {0, 100, 0}});
    for (double limit : {-1.0, 60.0}) {
        SCOPED_TRACE(limit);
        m_Generator->m_CurrentElement = 0;
        m_Current = PoseState(0, 0, 0);
        m_Current.targetJointPos = m_Generator->m_StartState.targetJointPos;
        long pathTimeUs = 0;
        int result = -1;
        int cycles = 0;
        AllocationCounter counter;
        for (; result == -1 && cycles < 100000; ++cycles) {
            result = Step(pathTimeUs, pathTimeUs + 4000, limit);
            pathTimeUs += m_AdvanceUs;
            m_Model->SetJoints(m_Current.targetJointPos, false);
            m_Model->GetPosition(m_Current);
        }
        EXPECT_EQ(counter.Count(), 0u);
        EXPECT_EQ(result, 3);
        EXPECT_GT(cycles, 500);
    }
}

} // namespace
