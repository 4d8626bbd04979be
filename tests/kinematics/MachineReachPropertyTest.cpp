// The gantries, SCARA arms, deltas, the cylindrical Special001 and the
// numeric six-axis over their whole joint ranges: the pose of joints inside
// the limits comes back as those joints (in their own branch: the elbow of
// a delta arm, the carriage of a rail, the radial side of Special001, the
// turn of a turning joint), and a Cartesian target is either reached or
// refused without a change.

#include "kinematics/RobotKinematicCartesian.h"
#include "kinematics/RobotKinematicDelta2Linear.h"
#include "kinematics/RobotKinematicDeltaLinear.h"
#include "kinematics/RobotKinematicDeltaRot.h"
#include "kinematics/RobotKinematicGenericVariants.h"
#include "kinematics/RobotKinematicSCARA.h"
#include "kinematics/RobotKinematicSpecial001.h"
#include "kinematics/tools/Tool.h"

#include "ReachPropertySupport.h"

#include <Eigen/SVD>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace ZorvanTest;

namespace {

template <typename K>
K& As(RobotKinematic& k)
{
    return static_cast<K&>(k);
}

// K from an edited copy of the fixture, with the tool.
template <typename K>
KinematicMaker FromFixture(const char* fixture, std::vector<Edit> edits = {},
                           std::shared_ptr<Tool::Tool> tool = nullptr)
{
    const KinematicMaker make = FromFile<K>(fixture, Edits(std::move(edits)));
    return [make, tool](const TempDir& dir) {
        std::unique_ptr<RobotKinematic> k = make(dir);
        k->SetTool(tool);
        return k;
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

Edit FourthAxis() { return SetAttribute("Kinematic", "FourthAxis", "true"); }

// The rotary delta refuses on purpose what comes within MaxReachRemaining
// of its stretched arms; poses that near it are left out.
const char* DeltaRotZone(RobotKinematic& k)
{
    auto& d = As<RobotKinematicDeltaRot>(k);
    const Matrix44 flange = d.m_Tool->m_ToolMatrixInverse * d.m_Tcp; // Matrix44: a * b is b·a
    DataTypes::Vector3 v{flange(0, 3), -flange(1, 3), d.mountZ - flange(2, 3)};
    for (int j = 0; j < 3; ++j) {
        const double x = static_cast<double>(v.x) - d.lx1 + d.lx4;
        const double z = static_cast<double>(v.z) - d.lz0 - d.lz5;
        if (std::sqrt(x * x + static_cast<double>(v.y) * v.y + z * z) + d.MaxReachRemaining >
            static_cast<double>(d.lx2) + d.lx3 - 0.05)
            return "reach";
        const double angle = 120.0 * 3.14159265358979323846 / 180.0;
        v = {static_cast<float>(v.x * std::cos(angle) - v.y * std::sin(angle)),
             static_cast<float>(v.x * std::sin(angle) + v.y * std::cos(angle)), v.z};
    }
    return nullptr;
}

// Special001 with the flange on the A4 axis has no A4 to find.
const char* Special001Zone(RobotKinematic& k)
{
    const Matrix44 flange = k.m_Tool->m_ToolMatrixInverse * k.m_Tcp; // Matrix44: a * b is b·a
    return std::hypot(flange(0, 3), flange(1, 3)) < 1.0 ? "flange on the A4 axis" : nullptr;
}

// The SCARA arms refuse a wrist within 5 mm of the stretched arm and (LRRR)
// near the A2-A4 singularity.
const char* ScaraZone(RobotKinematic& k)
{
    auto& s = As<RobotKinematicSCARA>(k);
    // The elbow: joint 2 of the arms with a vertical axis first, else 1.
    const int elbow = s.m_NumRobotJoints == 3 && s.m_JointType[0] == 1 ? 1 : 2;
    const double q = s.m_Joints[static_cast<std::size_t>(elbow)] * 3.14159265358979323846 / 180.0;
    const double r1 = s.radius1, r2 = s.radius2;
    const double d = std::sqrt(r1 * r1 + r2 * r2 + 2.0 * r1 * r2 * std::cos(q));
    if (d > r1 + r2 - 5.05)
        return "reach";
    if (d < std::fabs(r1 - r2) + 0.05)
        return "folded";
    if (auto* lrrr = dynamic_cast<RobotKinematicSCARALRRR*>(&k)) {
        const double c = r1 + r2 * std::cos(q), sn = r2 * std::sin(q);
        if (lrrr->distA2A4Singularity > (c * c) * (sn * sn) * 0.99)
            return "A2-A4 singularity";
    }
    return nullptr;
}

struct MachineCase {
    std::string name;
    KinematicMaker make;
    RefusalZone zone;
    JointSampling sampling;
    AcceptedTarget accepted;
    // Translations of the Cartesian targets along x, y, z allowed (the
    // directions the machine moves in).
    bool moves[3] = {true, true, true};
};

void PrintTo(const MachineCase& c, std::ostream* out) { *out << c.name; }

// The gantries keep the TCP position along the directions they move.
Accepted TcpPosition(RobotKinematic&, const Matrix44& target) { return {target, false}; }

// The machines with an orientation of their own reach the target's flange
// position.
Accepted FlangePosition(RobotKinematic& k, const Matrix44& target)
{
    Accepted accepted{k.m_Tool->m_ToolMatrixInverse * target, false}; // Matrix44: a * b is b·a
    accepted.flangePosition = true;
    return accepted;
}

// The numeric six-axis: the whole target (zOffset added), within the
// tolerances its solver stops at.
Accepted WholeTargetWithinEps(RobotKinematic& k, const Matrix44& target)
{
    auto& g = As<RobotKinematicGenericSixAxis>(k);
    Accepted accepted{target, true};
    accepted.pose(2, 3) += k.brandTrafoZOffset;
    accepted.toleranceMm = 2.0 * g.epsPosition;
    accepted.toleranceDeg = 2.0 * g.epsOrientation * 180.0 / 3.14159265358979323846;
    return accepted;
}

// Where a float pose no longer fixes the joints of a linear delta well
// enough for the tolerances: its solution then carries the pose's rounding
// times the condition of the forward map, and the forward pose of that
// solution misses by as much again. An arm nearly square to its rail (its
// two carriage points close together), or arms nearly parallel.
const char* DeltaLinearZone(RobotKinematic& k)
{
    auto& d = As<RobotKinematicDeltaLinear>(k);
    const DataTypes::Vector3 flange = (d.m_Tool->m_ToolMatrixInverse * d.m_Tcp).GetTranslation(); // a * b is b·a
    for (int arm = 0; arm < 3; ++arm) {
        float other = 0.0f;
        try {
            const float joint = d.ComputeOneJoint(arm, flange, other);
            if (std::fabs(other - joint) < 100.0f)
                return "arm nearly square to its rail";
        } catch (const KinematicException&) {
            return "arm nearly square to its rail"; // rounding put the effector joint out of its reach
        }
    }
    // The forward map's condition from central differences of 0.01 mm.
    JointArray joints{};
    d.GetJoints(joints);
    Eigen::Matrix3d jacobian;
    for (int j = 0; j < 3; ++j) {
        JointArray plus = joints, minus = joints;
        plus[j] += 0.01f;
        minus[j] -= 0.01f;
        try {
            const Matrix44 a = ForwardOf(d, plus), b = ForwardOf(d, minus);
            for (int r = 0; r < 3; ++r)
                jacobian(r, j) = (static_cast<double>(a(r, 3)) - b(r, 3)) / (plus[j] - minus[j]);
        } catch (const KinematicException&) {
            return "at the edge of the forward map";
        }
    }
    const Eigen::Vector3d sigma = Eigen::JacobiSVD<Eigen::Matrix3d>(jacobian).singularValues();
    if (!(sigma(0) < 20.0 * sigma(2)))
        return "forward map badly conditioned (arms nearly parallel)";
    return nullptr;
}

std::vector<MachineCase> Cases()
{
    const std::shared_ptr<Tool::Tool> turnedTool = MakeTool(Pose(10, 5, 60, 25, 0, 0)); // OffsetC 25
    const JointSampling turning{.near = {{3, {-170, 170, 0}}}};
    return {
        {"Gantry3AxisFourthAxis", FromFixture<RobotKinematicCartesian3Axis>("gantry3.xml", {FourthAxis()}, turnedTool),
         nullptr, turning, TcpPosition},
        {"GantryLine",
         FromFixture<RobotKinematicCartesian2AxisLine>("gantry_line.xml", {FourthAxis()}, turnedTool),
         nullptr,
         {},
         TcpPosition,
         {true, false, true}},
        {"GantryPlane",
         FromFixture<RobotKinematicCartesian2AxisPlane>("gantry_plane.xml", {FourthAxis()}),
         nullptr,
         {},
         TcpPosition,
         {true, true, false}},
        {"ScaraLRRRFourthAxis",
         FromFixture<RobotKinematicSCARALRRR>("scara_lrrr.xml", {FourthAxis(), Offset(4, "60"), Offset(2, "30")},
                                              turnedTool),
         ScaraZone, turning, FlangePosition},
        {"ScaraRRLRFourthAxis",
         FromFixture<RobotKinematicSCARARRLR>("scara_rrlr.xml", {FourthAxis(), Limits(2, "-200", "200")}),
         ScaraZone,
         {},
         FlangePosition},
        {"ScaraRRR",
         FromFixture<RobotKinematicSCARARRR>("scara_rrr.xml", {Limits(3, "-180", "180")}),
         ScaraZone,
         JointSampling{.near = {{2, {-180, 180}}}},
         FlangePosition,
         {true, true, false}},
        // A4 from the flange's heading: a tool turned by OffsetC 25 about
        // the flange axis used to give A4 25 degrees off.
        {"DeltaLinearFourthAxisTurnedTool",
         FromFixture<RobotKinematicDeltaLinear>("deltalinear.xml",
                                                {FourthAxis(), Limits(4, "-170", "170"), Limits(1, "-150", "500"),
                                                 Limits(2, "-150", "500"), Limits(3, "-150", "300")},
                                                turnedTool),
         DeltaLinearZone, turning, FlangePosition},
        {"DeltaRot",
         FromFixture<RobotKinematicDeltaRot>("deltarot.xml", {}, MakeTool(Pose(0, 0, 40, 0, 0, 0))),
         DeltaRotZone,
         {},
         FlangePosition},
        {"Delta2Linear",
         FromFixture<RobotKinematicDelta2Linear>("delta2linear.xml"),
         nullptr,
         {},
         FlangePosition,
         {true, false, true}},
        // A1 from 0 puts the radial axis up to x4 = 100 behind the A4 axis.
        {"Special001", FromFixture<RobotKinematicSpecial001>("special001.xml", {}, MakeTool(Pose(0, 0, 50, 0, 0, 0))),
         Special001Zone, JointSampling{.near = {{0, {0, 100}}, {2, {-180, 180}}, {3, {-400, 400, 180, -180}}}},
         FlangePosition},
        {"GenericSixAxis",
         FromFixture<RobotKinematicGeneric_KVN_BASICS_0103>("genericsix.xml"),
         nullptr,
         {},
         WholeTargetWithinEps},
    };
}

class MachineReachProperty : public KinematicFileTest, public ::testing::WithParamInterface<MachineCase> {};

TEST_P(MachineReachProperty, PosesOfJointsInsideTheLimitsComeBackAsThoseJoints)
{
    const MachineCase& c = GetParam();
    const std::unique_ptr<RobotKinematic> k = c.make(m_Dir);
    ASSERT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::Normal);
    std::mt19937 random(29u);
    PropertyTally tally;
    for (int n = 0; n < 3000 && tally.failures < 5; ++n)
        if (!RoundTripHolds(*k, SampleJoints(*k, random, c.sampling), c.zone, c.name, tally))
            ++tally.failures;
    RecordProperty("tally", TallyText(tally));
    EXPECT_GT(tally.tested, 500) << c.name << ": " << TallyText(tally);
}

TEST_P(MachineReachProperty, CartesianTargetsAreReachedOrRefusedWithoutAChange)
{
    const MachineCase& c = GetParam();
    const std::unique_ptr<RobotKinematic> k = c.make(m_Dir);
    std::mt19937 random(31u);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    PropertyTally tally;
    for (int n = 0; n < 2000 && tally.failures < 5; ++n) {
        const JointArray start = SampleJoints(*k, random, c.sampling);
        const double scale = n % 2 == 0 ? 1.0 : 30.0;
        JointArray other = start;
        for (int j = 0; j < k->m_NumRobotJoints; ++j)
            other[j] += static_cast<float>(2.0 * scale * unit(random));
        Matrix44 target;
        try {
            target = ForwardOf(*k, other);
        } catch (const KinematicException&) {
            continue;
        }
        // Moved along the directions the machine moves in; the six-axis
        // turned as well.
        for (int r = 0; r < 3; ++r)
            if (c.moves[r])
                target(r, 3) += static_cast<float>(scale * unit(random));
        if (c.accepted == nullptr || c.name == "GenericSixAxis")
            target = DisturbedPose(target, random, 0.0, 0.5 * scale);
        if (!TargetHolds(*k, start, target, c.accepted, c.name, tally))
            ++tally.failures;
    }
    RecordProperty("tally", TallyText(tally));
    // Out of reach is out of reach, never a NaN joint (code 50).
    EXPECT_EQ(tally.refusals.count(50), 0u) << c.name << ": " << TallyText(tally);
    EXPECT_GT(tally.refusals[0], 100) << c.name << ": " << TallyText(tally);
}

INSTANTIATE_TEST_SUITE_P(Machines, MachineReachProperty, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<MachineCase>& info) { return info.param.name; });

} // namespace
