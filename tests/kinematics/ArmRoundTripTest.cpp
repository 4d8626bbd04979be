// Forward and inverse kinematics of every arm class agree: SetJoints, then
// SetPosition with the pose it committed, gives the joints back in every
// configuration the class has, and the pose of the solved joints is the
// pose that was asked for.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"
#include "kinematics/RobotKinematicArticulatedArm5Axis.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#include "KinematicFileTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace ZorvanTest;

namespace {

// Compared joint by joint as a plain difference in degrees, with no wrap at a full turn: 170
// coming back as -190 is the same direction but fails, so the tests also pin the turn the solver
// picks.
constexpr double kJointToleranceDeg = 1e-3;
constexpr double kPositionToleranceMm = 1e-3;
// Applies to single elements of the rotation matrix, so it has no unit; for small turns an element
// changes by about the angle in radians, which makes 1e-5 roughly 0.0006 degrees.
constexpr double kRotationTolerance = 1e-5;
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Distance from the A2 axis to the wrist point for a wrist at horizontal
// distance rho from the A1 axis, height z above the A2 axis, with the A2
// axis shoulderAhead in front of the A1 axis.
double ShoulderDistance(double rho, double z, double shoulderAhead, bool front)
{
    // Behind the base the arm reaches away from the shoulder offset, so the offset adds to the
    // distance instead of shortening it. With rho 400, z 0 and the shoulder 150 ahead, the result
    // is 250 in front and 550 behind.
    return std::hypot(front ? rho - shoulderAhead : rho + shoulderAhead, z);
}

// Why committed joints lie too near a refusal for an exact round trip, or
// nullptr: wrist near the A1 axis, at the reach limits, wrist bend near 0.
const char* NearArmLimits(const DataTypes::Vector3& wrist, double shoulderHeight, double shoulderAhead, bool front,
                          double upper, double fore, double maxReach, double singCenter)
{
    // Both coordinates must be small, so the zone is a square around the A1 axis and not a circle.
    // With singCenter 60 it reaches 61 mm to each side, and a wrist at x 0, y 100 lies outside it.
    if (std::fabs(wrist.x) < singCenter + 1.0 && std::fabs(wrist.y) < singCenter + 1.0)
        return "centre";
    const double d = ShoulderDistance(std::hypot(wrist.x, wrist.y), wrist.z - shoulderHeight, shoulderAhead, front);
    // The 1 mm margin keeps float rounding of the pose from pushing a stretched-out arm over the
    // limit and turning a valid input into a refusal.
    if (d > maxReach - 1.0)
        return "reach";
    // Two links cannot bring the wrist closer to the shoulder than the difference of their
    // lengths. Near that distance a tiny change in the pose moves the elbow a lot, so 5 mm are
    // left out.
    if (d < std::fabs(upper - fore) + 5.0)
        return "folded";
    return nullptr;
}

// One row of the parameter table. The make, nearRefusal and configuration entries must belong to
// the same arm class, because the helpers cast the arm without checking its type.
struct ArmCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters and digits.
    std::string name;
    KinematicMaker make;
    // User values per robot joint; the grid is their product.
    std::vector<std::vector<float>> grid;
    // After SetJoints: why the joints lie too near a refusal, or nullptr.
    std::function<const char*(RobotKinematic&)> nearRefusal;
    // After SetJoints: the configuration, 0 .. configurations - 1.
    std::function<int(RobotKinematic&)> configuration;
    // Sizes the counters of the grid test, and configuration's result indexes them unchecked, so
    // it must stay below this number. Each configuration also has to be met by at least ten grid
    // points.
    int configurations;
};

template <typename Arm>
Arm& As(RobotKinematic& k)
{
    // The cast is unchecked: passing an arm of another class is undefined behaviour, not a null
    // result.
    return static_cast<Arm&>(k);
}

const char* PlaneNear(RobotKinematic& k)
{
    auto& a = As<RobotKinematic3AxisPlane>(k);
    // The front argument has no effect here: with a shoulder offset of 0, rho minus and rho plus
    // the offset are the same.
    return NearArmLimits(a.m_WristCenter, a.lz0 + a.lz1, 0.0, true, a.lz2, a.lz3, a.lz2 + a.lz3 - a.m_SingEllbow,
                         a.m_SingCenter);
}

const char* SixNear(RobotKinematic& k)
{
    auto& a = As<RobotKinematicArticulatedArm6Axis>(k);
    // The forearm has a sideways part, so its effective length is the diagonal: 400 along and 30
    // across give about 401.1. The reach limit below adds only lx2, lx3 and lx4, less
    // m_SingEllbow, and so lies inside the full stretch of the two links.
    const double fore = std::hypot(a.lz3, a.lx3 + a.lx4);
    if (const char* reason = NearArmLimits(a.m_WristCenter, a.lz0 + a.lz1, a.lx1, a.m_ConfFront, a.lx2, fore,
                                           a.lx2 + a.lx3 + a.lx4 - a.m_SingEllbow, a.m_SingCenter))
        return reason;
    // The sine is near zero at a bend of 0 and of 180 degrees alike, and its absolute value makes
    // the joint's direction irrelevant. With the wrist straight, A4 and A6 turn about one line and
    // the pose fixes only their combination. The extra 0.02 is a little over one degree.
    if (std::fabs(std::sin(a.m_Joints[4] * kDeg)) < std::tan(a.m_SingWrist * kDeg) + 0.02)
        return "wrist";
    return nullptr;
}

// The arms with fewer than six joints take the arm plane from the TCP or
// flange position; within a few millimetres of the A1 axis that direction
// (and with it A1) follows the float rounding of the pose.
const char* PositionNearAxis(const Matrix44& tcp)
{
    // Height plays no part, only the horizontal distance. A position at x 12, y 16 is exactly 20
    // away and still counts as usable.
    return std::hypot(tcp(0, 3), tcp(1, 3)) < 20.0 ? "TCP near the A1 axis" : nullptr;
}

const char* FiveNear(RobotKinematic& k)
{
    auto& a = As<RobotKinematicArticulatedArm5Axis>(k);
    if (const char* reason = NearArmLimits(a.m_WristCenter, a.lz0 + a.lz1, 0.0, a.m_ConfFront, a.lz2, a.lz3,
                                           a.lz2 + a.lz3 - a.m_SingEllbow, a.m_SingCenter))
        return reason;
    // This arm is judged by its TCP, the four-axis arm by its flange, so a tool shifts the skipped
    // zone differently for the two.
    return PositionNearAxis(a.m_Tcp);
}

const char* FourNear(RobotKinematic& k)
{
    auto& a = As<RobotKinematicArticulatedArm4Axis>(k);
    if (const char* reason = NearArmLimits(a.m_WristCenter, a.lz0 + a.lz1, 0.0, a.m_ConfFront, a.lz2, a.lz3,
                                           a.lz2 + a.lz3 - a.m_SingEllbow, a.m_SingCenter))
        return reason;
    // The flange pose: a * b is b·a for Matrix44.
    return PositionNearAxis(a.m_Tool->m_ToolMatrixInverse * a.m_Tcp);
}

template <typename Arm>
int FrontElbow(RobotKinematic& k)
{
    auto& a = As<Arm>(k);
    // Packs the two flags into one number: front with elbow set is 0, front without 1, behind with
    // elbow 2, behind without 3.
    return (a.m_ConfFront ? 0 : 2) + (a.m_ConfElbow ? 0 : 1);
}

int SixConfiguration(RobotKinematic& k)
{
    // The wrist flag adds 4 to the front and elbow code, giving 0 to 7, which matches the count of
    // 8 in the six-axis rows.
    return FrontElbow<RobotKinematicArticulatedArm6Axis>(k) +
        (As<RobotKinematicArticulatedArm6Axis>(k).m_ConfWrist ? 4 : 0);
}

// The arm from an edited copy of the fixture, with the tool.
template <typename Arm>
KinematicMaker FromFixture(const char* fixture, std::vector<Edit> edits = {},
                           std::shared_ptr<Tool::Tool> tool = nullptr)
{
    const KinematicMaker make = FromFile<Arm>(fixture, Edits(std::move(edits)));
    // Captures by value because the maker is called long after this function has returned. Each
    // call builds a new arm in the given directory, while the tool object is shared by the arms of
    // one case.
    return [make, tool](const TempDir& dir) {
        std::unique_ptr<RobotKinematic> arm = make(dir);
        arm->SetTool(tool);
        return arm;
    };
}

std::vector<ArmCase> Cases()
{
    using Grid = std::vector<std::vector<float>>;
    const std::vector<float> wrist = {-150.0f, -45.0f, 0.0f, 90.0f, 170.0f};
    // Rows follow the joint order and the test visits their full product, here 8 x 6 x 5 = 240
    // points. The A2 values end at 120, inside the limits of 130 that both planar cases set.
    const Grid planarGrid = {{-140, -90, -45, -10, 20, 60, 100, 140},
                             {-120, -80, -50, 50, 80, 120},
                             {-110, -50, 0, 60, 130}};
    // One more value multiplies the whole run: this grid has 5 x 7 x 6 x 5 x 5 = 5250 points, and
    // the first six-axis grid below has 16800.
    const Grid fiveAxisGrid = {{-140, -60, 0, 50, 130},
                               {-140, -90, -40, 0, 40, 90, 140},
                               {-140, -100, -40, 20, 80, 140},
                               {-140, -60, 0, 60, 140},
                               {-170, -45, 0, 90, 170}};
    const Grid fourAxisGrid = {{-120, -40, 0, 70, 140},
                               {-38, -20, 0, 30, 58},
                               {-118, -80, -30, 20, 50, 70, 130},
                               {-140, -60, 0, 45, 140}};
    // The cases with changed Dir and Offset attributes show that user joint values survive the
    // conversion in both directions. A new case has to bring a grid that visits each of its
    // configurations often enough after the near-refusal points are dropped.
    return {
        // The default A2 limits reach only the stretched-out elbow choice of
        // each side; wider ones let every configuration appear.
        {"Planar",
         FromFixture<RobotKinematic3AxisPlane>("plane3.xml",
                                               {SetAttribute("SoftwareMinMax", "A2Min", "-130"),
                                                SetAttribute("SoftwareMinMax", "A2Max", "130")}),
         planarGrid, PlaneNear, FrontElbow<RobotKinematic3AxisPlane>, 4},
        {"PlanarToolAndJointFormats",
         FromFixture<RobotKinematic3AxisPlane>("plane3.xml",
                                               {SetAttribute("SoftwareMinMax", "A2Min", "-130"),
                                                SetAttribute("SoftwareMinMax", "A2Max", "130"),
                                                SetAttribute("ManufacturerJointConfig", "A2Dir", "-1"),
                                                SetAttribute("ManufacturerJointConfig", "A1Offset", "4"),
                                                SetAttribute("ManufacturerJointConfig", "A3Dir", "-1")},
                                               MakeTool(Pose(20, 0, 60, 0, 30, 0))),
         planarGrid, PlaneNear, FrontElbow<RobotKinematic3AxisPlane>, 4},
        {"SixAxis",
         FromFixture<RobotKinematicArticulatedArm6Axis>("arm6.xml"),
         {{-100, -30, 0, 60, 110},
          {-150, -90, -40, 0, 40, 90},
          {-160, -120, -60, 0, 50, 90, 130},
          wrist,
          {-120, -30, 30, 100},
          {-170, -20, 60, 175}},
         SixNear,
         SixConfiguration,
         8},
        {"SixAxisShoulderOffsetToolAndJointFormats",
         FromFixture<RobotKinematicArticulatedArm6Axis>("arm6.xml",
                                                        {SetAttribute("Kinematic", "lx1", "150"),
                                                         SetAttribute("Kinematic", "lx4", "30"),
                                                         SetAttribute("SINGULARITIES", "Center", "60"),
                                                         SetAttribute("ManufacturerJointConfig", "A2Dir", "-1"),
                                                         SetAttribute("ManufacturerJointConfig", "A1Offset", "5"),
                                                         SetAttribute("ManufacturerJointConfig", "A5Dir", "-1")},
                                                        MakeTool(Pose(15, -10, 120, 10, 20, 30))),
         {{-100, -30, 0, 60, 110},
          {-90, -40, 0, 40, 90},
          {-160, -120, -60, 0, 50, 90, 130},
          wrist,
          {-120, -30, 30, 100},
          {-170, -20, 60, 175}},
         SixNear,
         SixConfiguration,
         8},
        {"FiveAxis", FromFixture<RobotKinematicArticulatedArm5Axis>("arm5.xml"), fiveAxisGrid, FiveNear,
         FrontElbow<RobotKinematicArticulatedArm5Axis>, 4},
        {"FiveAxisLateralOffset",
         FromFixture<RobotKinematicArticulatedArm5Axis>("arm5.xml", {SetAttribute("Kinematic", "ly0", "30")},
                                                        MakeTool(Pose(0, 0, 50, 0, 0, 0))),
         fiveAxisGrid, FiveNear, FrontElbow<RobotKinematicArticulatedArm5Axis>, 4},
        {"FiveAxisType2OffAxisTool",
         FromFixture<RobotKinematicArticulatedArm5Axis>("arm5.xml",
                                                        {SetAttribute("Kinematic", "WristRedundancyHandling", "Type2")},
                                                        MakeTool(Pose(25, 10, 90, 0, 0, 15))),
         fiveAxisGrid, FiveNear, FrontElbow<RobotKinematicArticulatedArm5Axis>, 4},
        {"FiveAxisType2LateralOffset",
         FromFixture<RobotKinematicArticulatedArm5Axis>("arm5.xml",
                                                        {SetAttribute("Kinematic", "WristRedundancyHandling", "type2"),
                                                         SetAttribute("Kinematic", "ly0", "-25")},
                                                        MakeTool(Pose(20, 0, 60, 0, 0, 0))),
         fiveAxisGrid, FiveNear, FrontElbow<RobotKinematicArticulatedArm5Axis>, 4},
        {"FiveAxisXDirToFront",
         FromFixture<RobotKinematicArticulatedArm5Axis>("arm5.xml",
                                                        {SetAttribute("Kinematic", "TCPXDirToFront", "true")}),
         fiveAxisGrid, FiveNear, FrontElbow<RobotKinematicArticulatedArm5Axis>, 4},
        {"FourAxis", FromFixture<RobotKinematicArticulatedArm4Axis>("arm4.xml"), fourAxisGrid, FourNear,
         FrontElbow<RobotKinematicArticulatedArm4Axis>, 4},
        {"FourAxisTool",
         FromFixture<RobotKinematicArticulatedArm4Axis>("arm4.xml", {}, MakeTool(Pose(10, 0, 80, 0, 15, 0))),
         fourAxisGrid, FourNear, FrontElbow<RobotKinematicArticulatedArm4Axis>, 4},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of ArmCase;
// otherwise failure messages show the raw bytes of the struct.
void PrintTo(const ArmCase& c, std::ostream* out) { *out << c.name; }

// The file fixture supplies m_Dir, where each test's maker builds its arm, and the parameter
// interface supplies the case.
class ArmRoundTrip : public KinematicFileTest, public ::testing::WithParamInterface<ArmCase> {};

// Largest difference of the translations and of the rotation elements.
void PoseDifference(const Matrix44& a, const Matrix44& b, double& position, double& rotation)
{
    // Position is the largest deviation along one axis, not a distance: 0.0008 mm on all three
    // axes passes a limit of 0.001, although the length is about 0.0014. The bottom row of the
    // matrices is not compared.
    position = 0.0;
    rotation = 0.0;
    for (int r = 0; r < 3; ++r) {
        position = std::max(position, static_cast<double>(std::fabs(a(r, 3) - b(r, 3))));
        for (int c = 0; c < 3; ++c)
            rotation = std::max(rotation, static_cast<double>(std::fabs(a(r, c) - b(r, c))));
    }
}

// SetPosition with the committed pose must give back the committed joints.
// Returns false (with a failure naming the input) when it does not.
bool RoundTrip(const ArmCase& c, RobotKinematic& k, const JointArray& joints)
{
    // A copy, because solving rewrites the arm's own m_Tcp. The caller must have called SetJoints
    // with these same joints just before, or the pose and the expected joints do not belong
    // together.
    const Matrix44 pose = k.m_Tcp;
    try {
        // A refusal is recorded as a failure of this one input, so the loops of the callers can go
        // on to the next.
        k.SetPosition(pose, joints);
    } catch (const KinematicException& e) {
        ADD_FAILURE() << c.name << ": SetPosition of the pose of " << JointsText(joints) << " threw code "
                      << e.GetErrorCode() << " (" << e.what() << ")";
        return false;
    }
    JointArray back{};
    k.GetJoints(back);
    for (int i = 0; i < k.m_NumRobotJoints; ++i) {
        // Written as a negated comparison so that a NaN joint fails too; a plain greater-than
        // would let it pass.
        if (!(std::fabs(back[i] - joints[i]) <= kJointToleranceDeg)) {
            ADD_FAILURE() << c.name << ": joints " << JointsText(joints) << " came back as " << JointsText(back);
            return false;
        }
    }
    return true;
}

TEST_P(ArmRoundTrip, GridOfJointsComesBackInEveryConfiguration)
{
    const ArmCase& c = GetParam();
    const std::unique_ptr<RobotKinematic> k = c.make(m_Dir);
    // The operation mode is held in a singleton shared by the whole process, so a test that leaves
    // it changed would otherwise surface here as puzzling solver failures.
    ASSERT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::Normal);

    std::vector<int> perConfiguration(static_cast<std::size_t>(c.configurations), 0);
    std::map<std::string, int> skipped;
    int failures = 0;
    // Works like an odometer with the first joint turning fastest: 0,0,0 then 1,0,0 up to 7,0,0
    // and then 0,1,0 for the planar grid. Each row needs at least one value, since index 0 is read
    // unchecked.
    std::vector<std::size_t> index(c.grid.size(), 0);
    for (bool more = true; more && failures < 10;) {
        JointArray joints{};
        for (std::size_t j = 0; j < c.grid.size(); ++j)
            joints[j] = c.grid[j][index[j]];
        // Advances before the point is tested, so that the continue below cannot repeat the same
        // point forever. A carry past the last joint means that all combinations were used, and
        // the current point is still tested.
        for (std::size_t j = 0;; ++j) { // next combination
            if (j == c.grid.size()) {
                more = false;
                break;
            }
            if (++index[j] < c.grid[j].size())
                break;
            index[j] = 0;
        }

        // Has to come first: the near-refusal check, the configuration number and the pose to
        // solve are all read from the state this call leaves in the arm.
        k->SetJoints(joints, false);
        if (const char* reason = c.nearRefusal(*k)) {
            ++skipped[reason];
            continue;
        }
        // Counted before the round trip, so a configuration that fails to solve still counts as
        // visited.
        ++perConfiguration[static_cast<std::size_t>(c.configuration(*k))];
        if (!RoundTrip(c, *k, joints))
            ++failures;
    }
    // Guards against a grid that silently misses a configuration. After a stop at ten failures the
    // counts are incomplete and these checks may fail as a consequence.
    for (int i = 0; i < c.configurations; ++i)
        EXPECT_GE(perConfiguration[static_cast<std::size_t>(i)], 10) << c.name << ": configuration " << i;
}

TEST_P(ArmRoundTrip, RandomJointsForwardInverseForward)
{
    const ArmCase& c = GetParam();
    const std::unique_ptr<RobotKinematic> k = c.make(m_Dir);
    JointLimits limits{};
    k->GetMinMaxValues(limits);

    // The fixed seed repeats the same draws on each run with the same standard library, so a
    // reported failure can be reproduced.
    std::mt19937 random(20240611u);
    int failures = 0, tested = 0;
    for (int n = 0; n < 5000 && failures < 10; ++n) {
        JointArray joints{};
        // Stays one degree inside each limit so that rounding cannot carry a solution outside:
        // limits of -130 and 130 give draws from -129 to 129. Each joint's range must therefore be
        // wider than two degrees.
        for (int j = 0; j < k->m_NumRobotJoints; ++j)
            joints[j] = std::uniform_real_distribution<float>(limits[j][0] + 1.0f, limits[j][1] - 1.0f)(random);
        k->SetJoints(joints, false);
        if (c.nearRefusal(*k))
            continue;
        ++tested;
        // Kept before the round trip, because both SetPosition and the later SetJoints replace
        // m_Tcp.
        const Matrix44 pose = k->m_Tcp;
        if (!RoundTrip(c, *k, joints)) {
            ++failures;
            continue;
        }
        JointArray solved{};
        k->GetJoints(solved);
        // Runs the solved joints forward, which is a sharper check than comparing joints: at 1000
        // mm from an axis the permitted 0.001 degrees already moves the TCP by about 0.017 mm,
        // well over the position tolerance.
        k->SetJoints(solved, false);
        double position = 0.0, rotation = 0.0;
        PoseDifference(pose, k->m_Tcp, position, rotation);
        if (!(position <= kPositionToleranceMm && rotation <= kRotationTolerance)) {
            ADD_FAILURE() << c.name << ": forward of the solution of " << JointsText(joints) << " is off by "
                          << position << " mm, " << rotation << " in the rotation";
            ++failures;
        }
    }
    // Skipped draws use up the 5000 tries, so without this the test could pass having checked next
    // to nothing.
    EXPECT_GT(tested, 300) << c.name;
}

// Both tests run once per case, 22 in all, and the lambda puts the case name in place of a bare
// index.
INSTANTIATE_TEST_SUITE_P(Arms, ArmRoundTrip, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ArmCase>& info) { return info.param.name; });

} // namespace
