// The arms over their whole joint ranges: joints exactly at a limit, near
// the singular positions, with tools, joint offsets and directions; a pose
// of joints inside the limits comes back as those joints (in the turn
// inside the limits, whatever offset moves the internal range), and a
// Cartesian target is either reached or refused without a change.

#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"
#include "kinematics/RobotKinematicArticulatedArm5Axis.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"
#include "kinematics/tools/Tool.h"

#include "ReachPropertySupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace ZorvanTest;

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;
// Margin of the refusal zones: poses this close to a refusal are left out.
constexpr double kZoneMarginMm = 0.05;

template <typename Arm>
Arm& As(RobotKinematic& k)
{
    return static_cast<Arm&>(k);
}

// Forearm folded onto the upper arm by less than this: there a float pose
// no longer fixes the elbow to within the tolerances (with a short forearm
// the rounding of the pose grows by 1 / sin of the fold).
constexpr double kFoldedDeg = 10.0;
// The arms that take their plane from a position: that position within
// this of the A1 axis (or of the circle of the lateral offset) leaves the
// plane to the rounding of the pose.
constexpr double kPlaneFromPositionMm = 2.0;

// The refusals every arm's A1..A3 solution makes: the wrist point within
// singCenter of the A1 axis in x and y, beyond the reach; and the folded
// arm (see kFoldedDeg).
const char* ArmZone(const DataTypes::Vector3& wrist, double shoulderHeight, double shoulderAhead, bool front,
                    double upper, double fore, double maxReach, double singCenter)
{
    if (std::fabs(wrist.x) < singCenter + kZoneMarginMm && std::fabs(wrist.y) < singCenter + kZoneMarginMm)
        return "centre";
    const double rho = std::hypot(wrist.x, wrist.y);
    const double d = std::hypot(front ? rho - shoulderAhead : rho + shoulderAhead, wrist.z - shoulderHeight);
    if (d > maxReach - kZoneMarginMm)
        return "reach";
    const double fold =
        std::acos(std::fmax(-1.0, std::fmin(1.0, (upper * upper + fore * fore - d * d) / (2.0 * upper * fore))));
    if (fold < kFoldedDeg * kDeg)
        return "folded";
    return nullptr;
}

// The position that sets the plane of an arm that limits its orientation
// lies within kPlaneFromPositionMm of the A1 axis (of the circle of radius
// lateral).
bool PlaneFromPositionUndefined(const Matrix44& pose, double lateral)
{
    return std::fabs(std::hypot(pose(0, 3), pose(1, 3)) - std::fabs(lateral)) < kPlaneFromPositionMm;
}

const char* SixZone(RobotKinematic& k)
{
    auto& a = As<RobotKinematicArticulatedArm6Axis>(k);
    const double fore = std::hypot(a.lz3, static_cast<double>(a.lx3) + a.lx4);
    if (const char* reason = ArmZone(a.m_WristCenter, a.lz0 + a.lz1, a.lx1, a.m_ConfFront, a.lx2, fore,
                                     static_cast<double>(a.lx2) + a.lx3 + a.lx4 - a.m_SingEllbow, a.m_SingCenter))
        return reason;
    if (std::fabs(std::sin(a.m_Joints[4] * kDeg)) < std::tan(a.m_SingWrist * kDeg) + 1e-4)
        return "wrist";
    return nullptr;
}

// Matrix44: a * b is b·a, so this is pose · (tool inverse).
Matrix44 FlangeOf(const RobotKinematic& k, const Matrix44& pose) { return k.m_Tool->m_ToolMatrixInverse * pose; }

const char* FiveZone(RobotKinematic& k)
{
    auto& a = As<RobotKinematicArticulatedArm5Axis>(k);
    if (const char* reason = ArmZone(a.m_WristCenter, a.lz0 + a.lz1, 0.0, a.m_ConfFront, a.lz2, a.lz3,
                                     static_cast<double>(a.lz2) + a.lz3 - a.m_SingEllbow, a.m_SingCenter))
        return reason;
    // The standard limiting takes the plane through the TCP, the type-2
    // search the one through the flange.
    if (PlaneFromPositionUndefined(a.m_Tcp, a.ly0) || PlaneFromPositionUndefined(FlangeOf(a, a.m_Tcp), a.ly0))
        return "plane through the TCP or flange undefined";
    return nullptr;
}

const char* FourZone(RobotKinematic& k)
{
    auto& a = As<RobotKinematicArticulatedArm4Axis>(k);
    if (const char* reason = ArmZone(a.m_WristCenter, a.lz0 + a.lz1, 0.0, a.m_ConfFront, a.lz2, a.lz3,
                                     static_cast<double>(a.lz2) + a.lz3 - a.m_SingEllbow, a.m_SingCenter))
        return reason;
    if (PlaneFromPositionUndefined(FlangeOf(a, a.m_Tcp), 0.0))
        return "plane through the flange undefined";
    return nullptr;
}

const char* PlaneZone(RobotKinematic& k)
{
    auto& a = As<RobotKinematic3AxisPlane>(k);
    if (const char* reason = ArmZone(a.m_WristCenter, a.lz0 + a.lz1, 0.0, true, a.lz2, a.lz3,
                                     static_cast<double>(a.lz2) + a.lz3 - a.m_SingEllbow, a.m_SingCenter))
        return reason;
    if (PlaneFromPositionUndefined(FlangeOf(a, a.m_Tcp), 0.0))
        return "plane through the flange undefined";
    return nullptr;
}

struct ArmCase {
    std::string name;
    KinematicMaker make;
    RefusalZone zone;
    JointSampling sampling;
    // What the arm accepts of a Cartesian target.
    AcceptedTarget accepted;
    // Cartesian targets of the planar arm turn about y and move in x and z
    // only (any other turn or shift leaves its plane).
    bool planar = false;
};

void PrintTo(const ArmCase& c, std::ostream* out) { *out << c.name; }

// The arm from an edited copy of the fixture, with the tool.
template <typename Arm>
KinematicMaker FromFixture(const char* fixture, std::vector<Edit> edits = {},
                           std::shared_ptr<Tool::Tool> tool = nullptr)
{
    const KinematicMaker make = FromFile<Arm>(fixture, Edits(std::move(edits)));
    return [make, tool](const TempDir& dir) {
        std::unique_ptr<RobotKinematic> arm = make(dir);
        arm->SetTool(tool);
        return arm;
    };
}

Edit Limits(int joint, const char* min, const char* max)
{
    const std::string n = std::to_string(joint);
    return Edits(
        {SetAttribute("SoftwareMinMax", "A" + n + "Min", min), SetAttribute("SoftwareMinMax", "A" + n + "Max", max)});
}

Edit Offset(int joint, const char* value)
{
    return SetAttribute("ManufacturerJointConfig", "A" + std::to_string(joint) + "Offset", value);
}

Edit Direction(int joint, const char* value)
{
    return SetAttribute("ManufacturerJointConfig", "A" + std::to_string(joint) + "Dir", value);
}

// The six-axis arm accepts every target as it is (zOffset added).
Accepted WholeTarget(RobotKinematic& k, const Matrix44& target)
{
    Matrix44 p = target;
    p(2, 3) += k.brandTrafoZOffset;
    return {p, true};
}

// The five-axis arm with the standard limiting: the approach axis
// projected into the vertical plane through the TCP.
Accepted FiveStandard(RobotKinematic& k, const Matrix44& target)
{
    auto& a = As<RobotKinematicArticulatedArm5Axis>(k);
    // Matrix44: a * b is b·a, so this is the flange pose times the tool.
    return {a.m_Tool->m_ToolMatrix * a.LimitOrientationStandard(target), true};
}

// The type-2 limiting and the lateral offset keep the TCP position; the
// orientation they reach is checked by the class itself.
Accepted PositionOnly(RobotKinematic&, const Matrix44& target) { return {target, false}; }

// The four-axis and the planar arm limit the flange, which keeps the flange
// position: the TCP of the limited flange.
// Behind the base the arm reaches that flange turned by half a turn about
// its approach axis.
template <typename Arm>
Accepted LimitedFlange(RobotKinematic& k, const Matrix44& target)
{
    // Matrix44: a * b is b·a.
    Matrix44 flange = k.m_Tool->m_ToolMatrixInverse * target;
    As<Arm>(k).LimitOrientation(&flange);
    Matrix44 halfTurn;
    halfTurn.SetRotationDeg(Matrix44::Z, 180.0);
    return {k.m_Tool->m_ToolMatrix * flange, false, true, k.m_Tool->m_ToolMatrix * halfTurn * flange};
}

std::vector<ArmCase> Cases()
{
    const JointSampling six{.near = {{0, {-180, 180, 0}},
                                     {3, {-180, 180, 0}},
                                     {4, {-175.05f, -5.05f, 5.05f, 175.05f}},
                                     {5, {-180, 180, 0}}}};
    JointSampling sixOffsets = six;
    // A5 offset 150: the wrist bend at internal 0 and 180 is user -150 and 30.
    sixOffsets.near[4] = {-144.95f, -155.05f, 24.95f, 35.05f};
    sixOffsets.near[0] = {125, -170, 170};
    const JointSampling five{.near = {{0, {-180, 180, 0}}, {3, {-90, 90}}, {4, {-180, 180, 0}}}};
    const JointSampling four{.near = {{0, {-150, 150}}, {3, {-150, 150}}}};
    const std::shared_ptr<Tool::Tool> offAxisTool = MakeTool(Pose(15, -10, 120, 10, 20, 30));
    return {
        {"SixAxis", FromFixture<RobotKinematicArticulatedArm6Axis>("arm6.xml"), SixZone, six, WholeTarget},
        // A1 offset 60 with user limits +-170 puts internal A1 at -110..230;
        // A5 offset 150 moves the wrist bend's sign; A6 at exactly -180.
        {"SixAxisJointOffsets",
         FromFixture<RobotKinematicArticulatedArm6Axis>("arm6.xml",
                                                        {Limits(1, "-170", "170"), Offset(1, "60"), Offset(5, "150"),
                                                         Offset(4, "-30"), Direction(2, "-1"), Direction(6, "-1"),
                                                         SetAttribute("Kinematic", "lx1", "150"),
                                                         SetAttribute("Kinematic", "lx4", "30"),
                                                         SetAttribute("SINGULARITIES", "Center", "60")},
                                                        offAxisTool),
         SixZone, sixOffsets, WholeTarget},
        // Turning joints whose range exceeds a turn: the turn nearest the
        // committed joint.
        {"SixAxisBeyondOneTurn",
         FromFixture<RobotKinematicArticulatedArm6Axis>("arm6.xml",
                                                        {Limits(1, "-200", "200"), Limits(4, "-300", "300"),
                                                         Limits(6, "-360", "360")},
                                                        MakeTool(Pose(0, 30, 100, 0, 0, 0))),
         SixZone, six, WholeTarget},
        {"FiveAxis", FromFixture<RobotKinematicArticulatedArm5Axis>("arm5.xml"), FiveZone, five, FiveStandard},
        {"FiveAxisJointOffsets",
         FromFixture<RobotKinematicArticulatedArm5Axis>("arm5.xml",
                                                        {Limits(1, "-170", "170"), Offset(1, "60"), Offset(4, "100"),
                                                         Offset(5, "150"), Direction(3, "-1"),
                                                         SetAttribute("Kinematic", "TCPXDirToFront", "true")},
                                                        MakeTool(Pose(0, 0, 60, 0, 0, 0))),
         FiveZone, five, FiveStandard},
        {"FiveAxisLateralOffset",
         FromFixture<RobotKinematicArticulatedArm5Axis>("arm5.xml", {SetAttribute("Kinematic", "ly0", "30")},
                                                        MakeTool(Pose(0, 0, 50, 0, 0, 0))),
         FiveZone, five, PositionOnly},
        {"FiveAxisType2OffAxisTool",
         FromFixture<RobotKinematicArticulatedArm5Axis>("arm5.xml",
                                                        {SetAttribute("Kinematic", "WristRedundancyHandling", "type2")},
                                                        MakeTool(Pose(25, 10, 90, 0, 0, 15))),
         FiveZone, five, PositionOnly},
        {"FiveAxisType2LateralOffset",
         FromFixture<RobotKinematicArticulatedArm5Axis>("arm5.xml",
                                                        {SetAttribute("Kinematic", "WristRedundancyHandling", "type2"),
                                                         SetAttribute("Kinematic", "ly0", "-25"),
                                                         Limits(1, "-170", "170"), Offset(1, "60")},
                                                        MakeTool(Pose(20, 0, 60, 0, 0, 0))),
         FiveZone, five, PositionOnly},
        {"FourAxis", FromFixture<RobotKinematicArticulatedArm4Axis>("arm4.xml"), FourZone, four,
         LimitedFlange<RobotKinematicArticulatedArm4Axis>},
        {"FourAxisJointOffsets",
         FromFixture<RobotKinematicArticulatedArm4Axis>("arm4.xml",
                                                        {Limits(1, "-170", "170"), Offset(1, "60"), Offset(4, "120"),
                                                         Direction(2, "-1")},
                                                        MakeTool(Pose(10, 0, 80, 0, 15, 0))),
         FourZone, four, LimitedFlange<RobotKinematicArticulatedArm4Axis>},
        {"Planar",
         FromFixture<RobotKinematic3AxisPlane>("plane3.xml", {Limits(2, "-130", "130"), Offset(3, "100")},
                                               MakeTool(Pose(20, 0, 60, 0, 30, 0))),
         PlaneZone,
         {},
         LimitedFlange<RobotKinematic3AxisPlane>,
         true},
    };
}

class ArmReachProperty : public KinematicFileTest, public ::testing::WithParamInterface<ArmCase> {};

TEST_P(ArmReachProperty, PosesOfJointsInsideTheLimitsComeBackAsThoseJoints)
{
    const ArmCase& c = GetParam();
    const std::unique_ptr<RobotKinematic> k = c.make(m_Dir);
    ASSERT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::Normal);
    std::mt19937 random(17u);
    PropertyTally tally;
    for (int n = 0; n < 3000 && tally.failures < 5; ++n)
        if (!RoundTripHolds(*k, SampleJoints(*k, random, c.sampling), c.zone, c.name, tally))
            ++tally.failures;
    RecordProperty("tally", TallyText(tally));
    EXPECT_GT(tally.tested, 1000) << c.name << ": " << TallyText(tally);
}

TEST_P(ArmReachProperty, CartesianTargetsAreReachedOrRefusedWithoutAChange)
{
    const ArmCase& c = GetParam();
    const std::unique_ptr<RobotKinematic> k = c.make(m_Dir);
    std::mt19937 random(23u);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    PropertyTally tally;
    for (int n = 0; n < 2000 && tally.failures < 5; ++n) {
        const JointArray start = SampleJoints(*k, random, c.sampling);
        // Near the pose of joints a small or a large step away, moved and
        // turned a little or a lot.
        const double scale = n % 2 == 0 ? 1.0 : 20.0;
        JointArray other = start;
        for (int j = 0; j < k->m_NumRobotJoints; ++j)
            other[j] += static_cast<float>(2.0 * scale * unit(random));
        Matrix44 target = ForwardOf(*k, other);
        if (c.planar) {
            Matrix44 turn;
            turn.SetRotationDeg(Matrix44::Y, scale * unit(random));
            target = turn * target; // Matrix44: a * b is b·a, the turn about the TCP's own y axis
            target.SetTranslation(target(0, 3) + static_cast<float>(scale * unit(random)), target(1, 3),
                                  target(2, 3) + static_cast<float>(scale * unit(random)));
        } else {
            target = DisturbedPose(target, random, scale, 0.5 * scale);
            // Every fifth target near the A1 axis (within twice a lateral
            // wrist offset), where the arm plane follows the rounding.
            if (n % 5 == 4) {
                const double radius = 60.0 * (0.5 + 0.5 * unit(random));
                const double angle = 3.14159265358979323846 * unit(random);
                target.SetTranslation(static_cast<float>(radius * std::cos(angle)),
                                      static_cast<float>(radius * std::sin(angle)), target(2, 3));
            }
        }
        if (!TargetHolds(*k, start, target, c.accepted, c.name, tally))
            ++tally.failures;
    }
    RecordProperty("tally", TallyText(tally));
    // Out of reach is out of reach, never a NaN joint (code 50).
    EXPECT_EQ(tally.refusals.count(50), 0u) << c.name << ": " << TallyText(tally);
    EXPECT_GT(tally.refusals[0], 200) << c.name << ": " << TallyText(tally);
}

INSTANTIATE_TEST_SUITE_P(Arms, ArmReachProperty, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ArmCase>& info) { return info.param.name; });

} // namespace
