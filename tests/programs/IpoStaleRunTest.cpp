// A run stopped mid-path leaves nothing behind for the next run: a path
// computation it had asked for may end after the next program started, and
// that program must follow its own path only.

#include "IpoCycleTestSupport.h"

#include "programs/commands/CircleParameters.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

namespace ZorvanTest {
namespace {

using Zorvan::EXECEND;
using Zorvan::EXECERROR;
using Zorvan::Programs::CircleParameters;

// Distance from p to the segment from a to b.
double ToSegment(const DataTypes::Vector3& p, const DataTypes::Vector3& a, const DataTypes::Vector3& b)
{
    const DataTypes::Vector3 ab = b - a;
    const double length2 = double(ab.x) * ab.x + double(ab.y) * ab.y + double(ab.z) * ab.z;
    double t = length2 > 0.0 ? ((p - a) * ab) / length2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return Distance(p, a + ab * static_cast<float>(t));
}

// Distance from p to the circle of an arc.
double ToCircle(const DataTypes::Vector3& p, const CircleParameters& circle)
{
    const DataTypes::Vector3 d = p - circle.m_Center;
    const double across = d * circle.m_Normal;
    const DataTypes::Vector3 inPlane = d - circle.m_Normal * static_cast<float>(across);
    return std::hypot(across, inPlane.Length() - circle.m_Radius);
}

class IpoStaleRunTest : public IpoCycleTest {};

// Fifty times, seeded: a program of blended moves with a turn-back is
// stopped at a random moment, at the first cycle after it that asks the
// path thread for a new stretch of path, while that computation is held
// back (as a slow computation would be); then an arc program is loaded and
// started, and the computation let go. Every set-point of the arc program
// lies on its own line or arc, and it ends as planned.
TEST_F(IpoStaleRunTest, AProgramStartedAfterAStopFollowsItsOwnPathOnly)
{
    Make();
    const std::shared_ptr<Zorvan::Programs::PathGenerator> generator = m_Ipo->GetPathGenerator();
    ASSERT_TRUE(generator);
    const std::string moves = Linear(40, 0, 0, 250, 50, 1) + Linear(0, 0, 0, 250, 50, 2) +
        Linear(0, 40, 0, 250, 50, 3) + Linear(40, 40, 0, 250, 50, 4) + Linear(40, 0, 0, 250, 50, 5) +
        Linear(0, 0, 0, 250, 50, 6) + Linear(40, 0, 0, 250, 50, 7) + Linear(0, 20, 0, 250, 0, 8);
    WriteProgram("moves.xml", ProgramText(moves));
    const DataTypes::Vector3 start = HomePlus(-20, -20, 30), helper = HomePlus(-5, -20, 45),
                             end = HomePlus(10, -20, 30);
    WriteProgram("arc.xml", ProgramText(Linear(-20, -20, 30, 250, 0, 1) + Circular(helper, end, 250, 2)));
    const CircleParameters arc(start, helper, end);

    std::mt19937 random(115);
    std::uniform_int_distribution<int> moment(1, 300);
    int held = 0;
    for (int round = 0; round < 50; ++round) {
        const int cycles = moment(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", stopped after " + std::to_string(cycles) + " cycles");
        MoveTo(ArmHomeJoints);
        ASSERT_EQ(m_Ipo->LoadProgramSynchronous("moves.xml", true), IPO::LOAD_ACCEPTED);
        ASSERT_TRUE(m_Ipo->Start());
        for (int i = 0; i < cycles && m_Ipo->IsReplayRunning(); ++i)
            Cycle();
        // On to the next cycle that asks for a new stretch of path. The
        // cycle runs on this thread, which holds the path lock (recursive)
        // meanwhile: the path thread cannot start the computation until
        // the arc program runs.
        std::unique_lock hold(generator->m_PathMutex, std::defer_lock);
        while (m_Ipo->IsReplayRunning()) {
            WaitPathIdle(); // no request left from the cycle before
            hold.lock();
            Cycle();
            if (generator->m_Running.load())
                break;
            hold.unlock();
        }
        held += hold.owns_lock() ? 1 : 0;
        m_Ipo->Stop(IPO::USER, "");
        const DataTypes::Vector3 stoppedAt = m_State.tcp.GetTranslation();
        ASSERT_EQ(m_Ipo->LoadProgramSynchronous("arc.xml", true), IPO::LOAD_ACCEPTED);
        ASSERT_TRUE(m_Ipo->Start());
        m_Events.Take();
        if (hold.owns_lock())
            hold.unlock();

        int offPath = 0;
        double worst = 0.0;
        DataTypes::Vector3 worstAt{};
        for (int i = 0; i < 2000 && m_Ipo->IsReplayRunning(); ++i) {
            Cycle();
            const DataTypes::Vector3 p = m_State.tcp.GetTranslation();
            const double distance = std::min(ToSegment(p, stoppedAt, start), ToCircle(p, arc));
            if (distance > 0.05) {
                ++offPath;
                if (distance > worst) {
                    worst = distance;
                    worstAt = p;
                }
            }
        }
        EXPECT_EQ(offPath, 0) << "worst " << worst << " mm off at " << worstAt.ToString();
        EXPECT_FALSE(m_Ipo->IsReplayRunning());
        const std::vector<IpoEvent> events = m_Events.Take();
        EXPECT_THAT(Only(events, EXECERROR), ::testing::IsEmpty());
        EXPECT_THAT(Only(events, EXECEND), ::testing::ElementsAre(IpoEvent{EXECEND, -1, 0, "arc.xml", "PLAN"}));
        EXPECT_LT(Distance(m_State.tcp.GetTranslation(), end), 0.05f);
        if (HasFailure())
            break;
    }
    // Every stop met a computation in flight.
    EXPECT_EQ(held, 50);
}

} // namespace
} // namespace ZorvanTest
