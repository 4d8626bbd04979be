// The path's samples are converted on the cycle's own kinematic copy, on
// every kinematic family of the rig (KinematicFamilyRig.h): a front end
// holding the path generator's copy (a program load or an edit cloning it,
// a tool, frame or configuration change handing a new one over) never
// makes the cycle wait. The arm moves on along its path meanwhile, a new
// copy handed over takes over where the path is, and the program ends at
// its target with every set-point within the limits.

#include "RobotMotionEdgeTestSupport.h"
#include "support/HeldLock.h"

#include <mutex>

namespace ZorvanTest {
namespace {

// Cycles run on another thread while the lock is held, twice.
constexpr int HeldCycles = 5;

class RobotPathKinematicHeldFamilyTest : public RobotMotionEdgeFixture,
                                         public testing::WithParamInterface<KinematicFamily> {
protected:
    // The last cycle moved the set-point.
    bool Moving() const
    {
        const Points points = SetPoints();
        return points.size() >= 2 && points.back() != points[points.size() - 2];
    }
};

TEST_P(RobotPathKinematicHeldFamilyTest, TheCycleSamplesThePathWhileTheGeneratorsKinematicIsHeld)
{
    BuildFamily(GetParam());
    Load(robot->GetIPO(), "line.xml", Linear(40, 0, 0, 100, 0));
    const std::shared_ptr<Zorvan::Programs::PathGenerator> generator = robot->GetIPO().GetPathGenerator();
    ASSERT_TRUE(generator);
    Record();
    m_Events.Take();
    ASSERT_TRUE(robot->StartProgram(nullptr));
    for (int c = 0; c < 2000 && !Moving(); ++c)
        Run();
    ASSERT_TRUE(Moving()) << "the line did not start";

    const std::size_t before = SetPoints().size();
    const auto cycle = [&] { Tick(); };
    EXPECT_TRUE(CallsEndWhileHeld(std::unique_lock(generator->m_KinematicMutex), HeldCycles, cycle))
        << "the cycle waited for the path generator's kinematic";
    // A new copy, as a tool change hands it over, taken while the
    // generator's is held again.
    robot->GetIPO().SetPathGenKinematics(robot->CloneKinematic());
    EXPECT_TRUE(CallsEndWhileHeld(std::unique_lock(generator->m_KinematicMutex), HeldCycles, cycle))
        << "the cycle waited for the path generator's kinematic";
    const Points held = SetPoints();
    ASSERT_EQ(held.size(), before + 2 * HeldCycles);
    EXPECT_NE(held.back(), held[before - 1]) << "the arm stood while the kinematic was held";

    RunToRest();
    EXPECT_EQ(EndsOf(m_Events.Take(), "line.xml"), std::vector<std::string>{"PLAN"});
    const std::array<double, 3> offset = InPlane({40, 0, 0});
    const DataTypes::Vector3 home = HomeTcp();
    const DataTypes::Vector3 target{static_cast<float>(home.x + offset[0]), static_cast<float>(home.y + offset[1]),
                                    static_cast<float>(home.z + offset[2])};
    EXPECT_LT((Tcp() - target).Length(), 0.01f);
    const SetPointVerdict verdict = Judge(SetPoints(), Limits());
    EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);
}

INSTANTIATE_TEST_SUITE_P(Families, RobotPathKinematicHeldFamilyTest, testing::ValuesIn(KinematicFamilies()),
                         FamilyName);

} // namespace
} // namespace ZorvanTest
