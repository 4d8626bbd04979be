// Numeric six-axis kinematic and its variants: the closed forms against a
// product of exponentials and finite differences computed here from the
// arms' joint tables, the given poses and Jacobian columns, and the
// numeric inverse: convergence, its limits and its refusals.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicGenericVariants.h"

#include "KinematicFileTest.h"
#include "support/LogCapture.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>

using namespace ZorvanTest;
using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Vector3d;
using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

namespace {

constexpr double kPi = 3.14159265358979323846;

// An arm as a table: axis direction and a point per joint, home flange.
struct Model {
    // Directions in the base frame with the joints at zero. They must be unit vectors, because
    // TurnAbout hands them to AngleAxisd, which doesn't normalise.
    Vector3d axis[6];
    // Any point on the joint's line will do, since shifting it along the axis leaves the turn
    // unchanged. The tables therefore need not name the physical joint centre.
    Vector3d point[6];
    Matrix4d home;
};

// Builds the pose from its columns: the flange axes x, y, z as seen from the base, then the
// position. Nothing here checks that the axes are orthonormal and right-handed, so the tables must
// supply them that way.
Matrix4d Home(const Vector3d& x, const Vector3d& y, const Vector3d& z, const Vector3d& p)
{
    Matrix4d m = Matrix4d::Identity();
    m.block<3, 1>(0, 0) = x;
    m.block<3, 1>(0, 1) = y;
    m.block<3, 1>(0, 2) = z;
    m.block<3, 1>(0, 3) = p;
    return m;
}

const Model& Kvn()
{
    // At zero, A4 and A6 lie on the same line, along x at height 284, so this pose is a wrist
    // singularity. The flange sits 224 - 179 = 45 beyond the A5 axis.
    static const Model model{{{0, 0, 1}, {0, 1, 0}, {0, 1, 0}, {1, 0, 0}, {0, -1, 0}, {1, 0, 0}},
                             {{4, 0, 0}, {19, 0, 139}, {19, 0, 249}, {0, 0, 284}, {179, 0, 284}, {0, 0, 284}},
                             Home({0, 0, -1}, {0, 1, 0}, {1, 0, 0}, {224, 0, 284})};
    return model;
}

const Model& Dorrin()
{
    // At zero, A1, A4 and A6 share the vertical line through the origin, so the origin serves as
    // the point for each of them. The flange is 912 - 786 = 126 above the A5 axis.
    static const Model model{{{0, 0, 1}, {0, 1, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 0}, {0, 0, 1}},
                             {{0, 0, 0}, {0, 0, 252}, {0, 0, 489}, {0, 0, 0}, {0, 0, 786}, {0, 0, 0}},
                             Home({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 912})};
    return model;
}

// Turn by q about the line through point along axis.
Matrix4d TurnAbout(const Vector3d& axis, const Vector3d& point, double q)
{
    // Read right to left: the point moves to the origin, the turn happens there, and the point
    // moves back. For KVN's A1 at 90 degrees, (224, 0, 284) becomes (220, 0, 284), then (0, 220,
    // 284), then (4, 220, 284).
    Eigen::Isometry3d t = Eigen::Translation3d(point) * Eigen::AngleAxisd(q, axis) * Eigen::Translation3d(-point);
    return t.matrix();
}

// Multiplies the turns from A1 to A6 and applies the home flange last. This order is what lets the
// table keep its axes as they lie at zero: each turn is carried along by the turns to its left.
// Angles are in radians.
Matrix4d ProductOfExponentials(const Model& model, const std::array<double, 6>& q)
{
    Matrix4d t = Matrix4d::Identity();
    for (int i = 0; i < 6; ++i)
        t = t * TurnAbout(model.axis[i], model.point[i], q[i]);
    return t * model.home;
}

// Body Jacobian by central differences of the product of exponentials.
Matrix6d FiniteDifferenceJacobian(const Model& model, const std::array<double, 6>& q)
{
    // Small enough that the error of the central difference, which shrinks with h squared, is
    // negligible. Large enough that double rounding on positions of some hundreds, divided by 2h,
    // stays near 1e-7, far below the 2e-4 compared against.
    const double h = 1e-6;
    // Multiplying the derivative by the inverse pose from the left expresses the twist in the
    // flange frame. With the inverse on the right it would be the base-frame twist and would not
    // match bodyJacobian.
    const Matrix4d inverse = ProductOfExponentials(model, q).inverse();
    Matrix6d j;
    for (int i = 0; i < 6; ++i) {
        std::array<double, 6> plus = q, minus = q;
        plus[i] += h;
        minus[i] -= h;
        const Matrix4d d =
            inverse * (ProductOfExponentials(model, plus) - ProductOfExponentials(model, minus)) / (2.0 * h);
        // The product is a twist matrix: its upper left block is skew-symmetric and holds the
        // angular part, its last column the linear part. The order is angular first, then linear,
        // as in bodyJacobian and Column.
        j.col(i) << d(2, 1), d(0, 2), d(1, 0), d(0, 3), d(1, 3), d(2, 3);
    }
    return j;
}

// Widens the very floats the arm receives, so both sides evaluate the same angles and the
// difference shows the arm's arithmetic, not a rounding of the input.
std::array<double, 6> AsDouble(const std::array<float, 6>& q) { return {q[0], q[1], q[2], q[3], q[4], q[5]}; }

// Arm and model must describe the same robot, since the closed forms are compared with a pose and
// Jacobian derived from the table alone. An ASSERT that fails returns from this helper at the
// first bad sample.
template <typename Arm>
void FkAndJacobianMatchTheModel(const Model& model)
{
    Arm arm;
    // A fixed seed repeats the same samples on every run of the same build, so a reported case
    // number can be reproduced.
    std::mt19937 random(208u);
    std::uniform_real_distribution<float> angle(-3.0f, 3.0f);
    for (int n = 0; n < 200; ++n) {
        // A braced list is evaluated left to right, so the draws go to A1 through A6 in order.
        const std::array<float, 6> q{angle(random), angle(random), angle(random),
                                     angle(random), angle(random), angle(random)};
        const std::array<double, 6> qd = AsDouble(q);
        arm.SymbolicFK(q[0], q[1], q[2], q[3], q[4], q[5]);
        arm.SymbolicJac(q[0], q[1], q[2], q[3], q[4], q[5]);
        const Matrix4d expected = ProductOfExponentials(model, qd);
        const Matrix6d jacobian = FiniteDifferenceJacobian(model, qd);
        for (int r = 0; r < 3; ++r) {
            // Positions get a wider tolerance than rotation entries because the pose is held in
            // floats: between 512 and 1024 neighbouring floats are already about 6e-5 apart, while
            // rotation entries never exceed 1 in size.
            ASSERT_NEAR(arm.flangePose(r, 3), expected(r, 3), 1e-4)
                << "radians " << qd[0] << " " << qd[1] << " " << qd[2] << " " << qd[3] << " " << qd[4] << " " << qd[5];
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(arm.flangePose(r, c), expected(r, c), 1e-6) << "case " << n;
        }
        // Compared exactly: the bottom row of a homogeneous matrix is constant and must not carry
        // any rounding.
        EXPECT_EQ(arm.flangePose.row(3), Eigen::RowVector4f(0, 0, 0, 1));
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c)
                ASSERT_NEAR(arm.bodyJacobian(r, c), jacobian(r, c), 2e-4) << "entry " << r << "," << c << " case " << n;
    }
}

// The columns are ordered A1 to A6, each in the row order of Column. EXPECT rather than ASSERT
// lets one run report every wrong entry.
void ExpectColumns(const RobotKinematicGenericSixAxis::Matrix6f& jacobian, const std::array<Vector6d, 6>& columns)
{
    for (int c = 0; c < 6; ++c)
        for (int r = 0; r < 6; ++r)
            EXPECT_NEAR(jacobian(r, c), columns[c](r), 1e-4) << "column A" << c + 1 << " row " << r;
}

// The first three values are the angular part and the last three the linear part, both in the
// flange frame.
Vector6d Column(double a, double b, double c, double d, double e, double f)
{
    Vector6d v;
    v << a, b, c, d, e, f;
    return v;
}

class GenericSixAxisTest : public KinematicClassTest<RobotKinematicGeneric_KVN_BASICS_0103> {
protected:
    GenericSixAxisTest() : KinematicClassTest("genericsix.xml") {}
};

// The returned edit copies the two pointers, not the text, so the strings must outlive it;
// literals do. The file must contain Kinematic/Optimization, as the lookups are dereferenced
// directly. An attribute that is absent, such as Stepsize, is added.
std::function<void(tinyxml2::XMLDocument&)> Optimization(const char* name, const char* value)
{
    return [name, value](tinyxml2::XMLDocument& d) {
        d.RootElement()->FirstChildElement("Kinematic")->FirstChildElement("Optimization")->SetAttribute(name, value);
    };
}

// Joints away from the wrist singularity (A5 = 0) and the elbow's
// (A3 about -78 stretched, about 102 folded).
JointArray RandomWorkingJoints(std::mt19937& random)
{
    std::uniform_real_distribution<float> wide(-120.0f, 120.0f);
    std::uniform_real_distribution<float> shoulder(-60.0f, 30.0f);
    // Stays at least 27 degrees from both elbow singularities. A test that adds up to 8 degrees to
    // these joints still reaches no further than -58 to 83.
    std::uniform_real_distribution<float> elbow(-50.0f, 75.0f);
    std::uniform_real_distribution<float> wrist(25.0f, 100.0f);
    std::bernoulli_distribution flip;
    // The magnitude is at least 25 and the sign is an even coin toss, so both wrist configurations
    // occur and no sample comes near A5 = 0.
    const float a5 = flip(random) ? wrist(random) : -wrist(random);
    return Joints(wide(random), shoulder(random), elbow(random), wide(random), a5, wide(random));
}

// A variant whose Jacobian is all zeros.
class ZeroJacobianArm : public RobotKinematicGeneric_KVN_BASICS_0103 {
public:
    // Leaves the forward kinematics intact, so a solve still sees a real pose error but has no
    // direction in which to reduce it.
    void SymbolicJac(float, float, float, float, float, float) override { bodyJacobian.setZero(); }
};

} // namespace

TEST(GenericSixAxisModel, KvnClosedFormsMatchTheProductOfExponentials)
{
    FkAndJacobianMatchTheModel<RobotKinematicGeneric_KVN_BASICS_0103>(Kvn());
}

TEST(GenericSixAxisModel, DorrinClosedFormsMatchTheProductOfExponentials)
{
    FkAndJacobianMatchTheModel<RobotKinematicGeneric_Dorrin>(Dorrin());
}

TEST(GenericSixAxisModel, KvnPosesAndJacobianAtZero)
{
    RobotKinematicGeneric_KVN_BASICS_0103 arm;
    arm.SetJoints(Joints(0, 0, 0, 0, 0, 0), false);
    EXPECT_TRUE(arm.m_Tcp.Equals(Matrix44({0, 0, -1}, {0, 1, 0}, {1, 0, 0}, {224, 0, 284}), 1e-4f))
        << arm.m_Tcp.ToString();
    struct Case {
        JointArray joints;
        DataTypes::Vector3 position;
    };
    // With A5 at 90 the last 45 points up instead of forward, giving (179, 0, 284 + 45). With A2
    // at -90 the offset (205, 0, 145) from its axis turns into (-145, 0, 205), giving (-126, 0,
    // 344).
    for (const Case& c :
         {Case{Joints(0, 0, 0, 0, 90, 0), {179, 0, 329}}, Case{Joints(0, -90, 0, 0, 0, 0), {-126, 0, 344}}}) {
        arm.SetJoints(c.joints, false);
        EXPECT_TRUE(arm.m_Tcp.Equals(Matrix44({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, c.position), 1e-4f))
            << JointsText(c.joints) << arm.m_Tcp.ToString();
    }
    // The A1 axis stands at x = 4, not at the origin, so a quarter turn leaves x at 4 and puts the
    // remaining 220 on y.
    arm.SetJoints(Joints(90, 0, 0, 0, 0, 0), false);
    EXPECT_NEAR(arm.m_Tcp(0, 3), 4.0f, 1e-4f);
    EXPECT_NEAR(arm.m_Tcp(1, 3), 220.0f, 1e-4f);
    EXPECT_NEAR(arm.m_Tcp(2, 3), 284.0f, 1e-4f);

    arm.ComputeBodyJacobian(Joints(0, 0, 0, 0, 0, 0));
    // Each linear part is the joint axis crossed with the vector from the axis to the flange,
    // turned into the flange frame. For A2, y cross (205, 0, 145) is (145, 0, -205) in the base;
    // flange x is base -z and flange z is base x, hence (205, 0, 145). The A4 and A6 columns are
    // equal: the wrist singularity.
    ExpectColumns(arm.bodyJacobian,
                  {Column(-1, 0, 0, 0, 220, 0), Column(0, 1, 0, 205, 0, 145), Column(0, 1, 0, 205, 0, 35),
                   Column(0, 0, 1, 0, 0, 0), Column(0, -1, 0, -45, 0, 0), Column(0, 0, 1, 0, 0, 0)});
}

TEST(GenericSixAxisModel, DorrinPosesAndJacobianAtZero)
{
    RobotKinematicGeneric_Dorrin arm;
    arm.SetJoints(Joints(0, 0, 0, 0, 0, 0), false);
    EXPECT_TRUE(arm.m_Tcp.Equals(Matrix44({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 912}), 1e-4f));
    // The A2 axis is at height 252, so the 912 - 252 = 660 above it swings down to lie along x.
    arm.SetJoints(Joints(0, 90, 0, 0, 0, 0), false);
    EXPECT_NEAR(arm.m_Tcp(0, 3), 660.0f, 1e-4f);
    EXPECT_NEAR(arm.m_Tcp(2, 3), 252.0f, 1e-4f);
    EXPECT_NEAR(arm.m_Tcp(0, 2), 1.0f, 1e-6f) << "flange z along base +x";
    arm.SetJoints(Joints(0, 0, 0, 0, 0, 90), false);
    EXPECT_NEAR(arm.m_Tcp(2, 3), 912.0f, 1e-4f);
    EXPECT_NEAR(arm.m_Tcp(1, 0), 1.0f, 1e-6f) << "flange x along base +y";

    arm.ComputeBodyJacobian(Joints(0, 0, 0, 0, 0, 0));
    // The lever arms are the heights of the flange above each axis: 912 - 252 = 660, 912 - 489 =
    // 423 and 912 - 786 = 126. A1, A4 and A6 turn about one line here and share one column.
    ExpectColumns(arm.bodyJacobian,
                  {Column(0, 0, 1, 0, 0, 0), Column(0, 1, 0, 660, 0, 0), Column(0, 1, 0, 423, 0, 0),
                   Column(0, 0, 1, 0, 0, 0), Column(0, 1, 0, 126, 0, 0), Column(0, 0, 1, 0, 0, 0)});
}

TEST(GenericSixAxisModel, LogarithmAtAndNearAHalfTurn)
{
    const Vector3d axes[] = {Vector3d(1, 0, 0), Vector3d(0, 0, 1), Vector3d(1, 1, 0).normalized(),
                             Vector3d(1, -2, 3).normalized(), Vector3d(-0.2, 0.1, -1).normalized()};
    for (const Vector3d& axis : axes) {
        // The extremes are the hard cases. Near a half turn the antisymmetric part of the matrix,
        // which normally yields the axis, shrinks with the sine of the angle; near zero the trace
        // barely differs from 3, so an angle taken from it loses its digits.
        for (double angle : {kPi, kPi - 1e-4, kPi - 2e-3, 2.0, 1e-3, 1e-7}) {
            const Matrix3d r = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
            const Vector3d omega = RobotKinematicGenericSixAxis::LogarithmicMap_SO3(r);
            ASSERT_TRUE(omega.allFinite()) << axis.transpose() << " " << angle;
            EXPECT_NEAR(omega.norm(), angle, 1e-9) << axis.transpose();
            // Back to the same rotation (at a half turn both signs are).
            const Matrix3d back = Eigen::AngleAxisd(omega.norm(), omega.normalized()).toRotationMatrix();
            EXPECT_TRUE(back.isApprox(r, 1e-9)) << axis.transpose() << " " << angle;
            // Leaves out just the exact half turn, where axis and negated axis describe the same
            // rotation and either may come back. For the other angles the direction must agree
            // too.
            if (angle < kPi - 1e-6) {
                EXPECT_TRUE(omega.isApprox(axis * angle, 1e-6)) << axis.transpose() << " " << angle;
            }
        }
    }
    // The identity has no axis, so the result must be exactly zero and not a division by a zero
    // angle.
    EXPECT_EQ(RobotKinematicGenericSixAxis::LogarithmicMap_SO3(Matrix3d::Identity()), Vector3d::Zero());
}

TEST(GenericSixAxisModel, TwistOfAHalfTurnIsFinite)
{
    RobotKinematicGeneric_KVN_BASICS_0103 arm;
    Matrix4d current = Matrix4d::Identity();
    current.block<3, 1>(0, 3) = Vector3d(100, 0, 300);
    // Copying the position leaves a pure rotation between the poses, so the position error must
    // come out as zero.
    Matrix4d target = current;
    target.block<3, 3>(0, 0) = Eigen::AngleAxisd(kPi, Vector3d::UnitZ()).toRotationMatrix();
    Vector6d twist;
    const auto [position, orientation] = arm.DeltaTwist(current, target, twist);
    EXPECT_NEAR(orientation, kPi, 1e-9);
    EXPECT_NEAR(position, 0.0, 1e-9);
    // Index 2 is the turn about z, as the angular part comes first. Its sign is left open because
    // +pi and -pi about z are the same rotation.
    EXPECT_NEAR(std::fabs(twist(2)), kPi, 1e-9);
}

TEST_F(GenericSixAxisTest, NearbyTargetsConvergeWithinTheFileTolerances)
{
    auto k = Make();
    // The convergence expected below relies on full steps, so a step size other than 1 would make
    // this a different test.
    ASSERT_EQ(k->stepSize, 1.0f) << "no Stepsize in the file";
    std::mt19937 random(2080u);
    std::uniform_real_distribution<float> nearby(-8.0f, 8.0f);
    for (int n = 0; n < 200; ++n) {
        const JointArray start = RandomWorkingJoints(random);
        JointArray goal = start;
        for (int j = 0; j < 6; ++j)
            goal[j] += nearby(random);
        // Taking the target from the forward kinematics of real joints guarantees that a solution
        // exists. The arm then goes back to the start, because the solve begins from the joints it
        // holds.
        k->SetJoints(goal, false);
        const Matrix44 target = k->m_Tcp;
        k->SetJoints(start, false);
        try {
            k->SetPosition(target, start);
        } catch (const KinematicException& e) {
            FAIL() << e.what() << ": from " << JointsText(start) << " to " << JointsText(goal);
        }
        RobotKinematicGenericSixAxis::Vector6d twist;
        Matrix44 reached;
        // Recomputes the pose from the solved joints instead of reading m_Tcp, so the error
        // measured is that of the joints themselves.
        k->ForwardKin(k->m_Joints, reached);
        const auto [position, orientation] =
            k->DeltaTwist(reached.ToEigen().cast<double>(), target.ToEigen().cast<double>(), twist);
        // Float poses: a hair of rounding on top of the tolerances.
        EXPECT_LE(position, k->epsPosition + 1e-3) << JointsText(start) << " to " << JointsText(goal);
        EXPECT_LE(orientation, k->epsOrientation + 1e-5) << JointsText(start) << " to " << JointsText(goal);
    }
}

TEST_F(GenericSixAxisTest, ATargetAlreadyReachedTakesNoStep)
{
    auto k = Make();
    const JointArray start = Joints(10, -20, 60, 30, 45, -15);
    k->SetJoints(start, false);
    const JointArray before = k->m_Joints;
    k->SetPosition(k->m_Tcp, start);
    // Exact equality: even one tiny correction step would alter the joints, so this shows that the
    // error is tested before the first update.
    EXPECT_EQ(k->m_Joints, before);
}

TEST_F(GenericSixAxisTest, NoIterationsAllowedThrowsCode25)
{
    auto k = Make(Optimization("MaxIterations", "0"));
    ASSERT_EQ(k->maxIterations, 0);
    const JointArray start = Joints(10, -20, 60, 30, 45, -15);
    // Two degrees on A1 move the flange well outside the tolerances, so a step would be needed and
    // none is allowed.
    k->SetJoints(Joints(12, -20, 60, 30, 45, -15), false);
    const Matrix44 target = k->m_Tcp;
    k->SetJoints(start, false);
    const JointArray before = k->m_Joints;
    try {
        k->SetPosition(target, start);
        // FAIL returns from the test rather than throwing, so the handler below cannot mistake it
        // for the expected exception.
        FAIL() << "no exception";
    } catch (const KinematicException& e) {
        EXPECT_EQ(e.GetErrorCode(), 25);
        EXPECT_STREQ(e.what(), "Singularity");
    }
    // A refused solve must leave the committed joints untouched.
    EXPECT_EQ(k->m_Joints, before);
    // The start itself is still tested.
    k->SetJoints(start, false);
    EXPECT_NO_THROW(k->SetPosition(k->m_Tcp, start));
}

// A robot file cannot stall the control cycle: MaxIterations is limited to
// 1000 (one update costs about a microsecond; 2,000,000,000 took minutes),
// a tolerance below zero is malformed, and each keeps its value with a
// warning naming it.
TEST_F(GenericSixAxisTest, SolverBoundsFromTheFileAreLimitedOrRefused)
{
    struct Row {
        const char* name;
        const char* value;
        int maxIterations;
        float epsPosition, epsOrientation, epsReach;
        const char* warning;
    };
    // The first row is the boundary: 1000 itself passes without a warning. The rows that edit
    // another attribute show the file's own MaxIterations of 100; the "15O" row, with a letter O,
    // overwrites that text, so the built-in 500 is what stays.
    const Row rows[] = {
        {"MaxIterations", "1000", 1000, 0.01f, 0.001f, 0.0f, nullptr},
        {"MaxIterations", "1000000", 1000, 0.01f, 0.001f, 0.0f,
         "RobotKinematicGenericSixAxis: Optimization MaxIterations 1000000 limited to 1000"},
        {"MaxIterations", "2000000000", 1000, 0.01f, 0.001f, 0.0f,
         "RobotKinematicGenericSixAxis: Optimization MaxIterations 2000000000 limited to 1000"},
        {"MaxIterations", "15O", 500, 0.01f, 0.001f, 0.0f,
         "XML: attribute 'MaxIterations' of element Optimization is not a whole number: \"15O\"; the "
         "previous value stays"},
        {"EpsPosition", "-0.01", 100, 0.01f, 0.001f, 0.0f,
         "XML: attribute 'EpsPosition' of element Optimization is a negative tolerance: \"-0.01\"; the "
         "previous value stays"},
        {"EpsOrientation", "-1", 100, 0.01f, 0.001f, 0.0f,
         "XML: attribute 'EpsOrientation' of element Optimization is a negative tolerance: \"-1\"; the "
         "previous value stays"},
        {"EpsReach", "-5", 100, 0.01f, 0.001f, 0.0f,
         "XML: attribute 'EpsReach' of element Optimization is a negative tolerance: \"-5\"; the "
         "previous value stays"},
        {"EpsReach", "nan", 100, 0.01f, 0.001f, 0.0f,
         "XML: attribute 'EpsReach' of element Optimization is not a finite number: \"nan\"; the previous "
         "value stays"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value);
        // Empties the log first, so the warnings collected below come from this row's load and not
        // from an earlier one.
        DrainRelay();
        auto k = Make(Optimization(row.name, row.value));
        // The line numbers are those of the edited copy.
        std::vector<std::string> warnings;
        // Removes the "(line N) " part, which would otherwise tie the expected texts to the layout
        // of the XML file.
        for (const std::string& text : TextsOf(DrainRelay(), LogLevel::WARN))
            warnings.push_back(std::regex_replace(text, std::regex(R"(\(line [0-9]+\) )"), ""));
        EXPECT_EQ(k->maxIterations, row.maxIterations);
        EXPECT_EQ(k->epsPosition, row.epsPosition);
        EXPECT_EQ(k->epsOrientation, row.epsOrientation);
        EXPECT_EQ(k->epsReach, row.epsReach);
        if (row.warning) {
            EXPECT_TRUE(Contains(warnings, row.warning)) << ::testing::PrintToString(warnings);
        } else {
            // A row without an expected warning demands complete silence, while the others accept
            // further warnings beside their own.
            EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
        }
    }
}

TEST_F(GenericSixAxisTest, AFileStepsizeIsHonoured)
{
    // 7.5 overshoots every step: the iteration diverges.
    auto k = Make(Optimization("Stepsize", "7.5"));
    // Confirms that the value was read, so that the failure below can be put down to the step
    // size. A step of 7.5 turns an error e into roughly -6.5 e.
    ASSERT_EQ(k->stepSize, 7.5f);
    const JointArray start = Joints(10, -20, 60, 30, 45, -15);
    k->SetJoints(Joints(13, -18, 58, 33, 47, -12), false);
    const Matrix44 target = k->m_Tcp;
    k->SetJoints(start, false);
    EXPECT_THROW(k->SetPosition(target, start), GenericSingularity);

    // Half steps leave about half the error each time, which converges well within the allowed
    // iterations. Both arms share the file's geometry, so the target computed with the first is
    // valid here.
    auto half = Make(Optimization("Stepsize", "0.5"));
    half->SetJoints(start, false);
    EXPECT_NO_THROW(half->SetPosition(target, start));
}

TEST_F(GenericSixAxisTest, AFailingFactorisationThrowsCode25)
{
    ZeroJacobianArm arm;
    arm.Init("Robot", "Type", KinematicsFixture("genericsix.xml"), 0);
    arm.m_CycleTimeMs = 4.0;
    // Damping would keep the system solvable even with a zero Jacobian. Without it the matrix to
    // factor is all zeros and the factorisation has to fail.
    arm.damping.setZero();
    // Set directly, past the limit of 1000 that applies to the file. Running out of iterations
    // also gives code 25, so a low limit could hide whether the factorisation was the cause.
    arm.maxIterations = 1000000;
    const JointArray start = Joints(10, -20, 60, 30, 45, -15);
    arm.SetJoints(Joints(12, -20, 60, 30, 45, -15), false);
    const Matrix44 target = arm.m_Tcp;
    arm.SetJoints(start, false);
    // Not a NaN step that ends as a joint error (50).
    EXPECT_THROW(arm.SetPosition(target, start), GenericSingularity);
}

TEST_F(GenericSixAxisTest, ATargetAtTheReachRadiusIsOutOfReach)
{
    auto k = Make();
    k->SetJoints(Joints(10, -20, 60, 30, 45, -15), false);
    const JointArray before = k->m_Joints;
    // |ZeroPos| exactly, even with EpsReach 0.
    EXPECT_THROW(k->SetPosition(Pose(224, 0, 284, 0, 0, 0), JointArray{}), OutOfReachException);
    EXPECT_EQ(k->m_Joints, before);
}

TEST_F(GenericSixAxisTest, ZOffsetShiftsTheSolvedTarget)
{
    auto k = Make([](tinyxml2::XMLDocument& d) { SetAttribute("ManufacturerJointConfig", "zOffset", "50")(d); });
    const JointArray start = Joints(10, -20, 60, 30, 45, -15);
    k->SetJoints(start, false);
    Matrix44 target = k->m_Tcp;
    // The solve adds the offset of 50 again, so the pose really solved for is the one the arm
    // already holds and is certain to be reachable.
    target(2, 3) -= 50.0f;
    const float z = target(2, 3);
    k->SetPosition(target, start);
    // Exact, because m_Tcp takes the shifted target itself; a pose recomputed from the solved
    // joints would differ by the solver's residual.
    EXPECT_EQ(k->m_Tcp(2, 3), z + 50.0f);
    JointArray solution{};
    k->GetJoints(solution);
    // Copied before SetJoints overwrites m_Tcp with the forward kinematics of the solution, which
    // is then compared with it.
    const Matrix44 solved = k->m_Tcp;
    k->SetJoints(solution, false);
    EXPECT_TRUE(k->m_Tcp.Equals(solved, 0.02f)) << k->m_Tcp.ToString() << solved.ToString();
}

TEST_F(GenericSixAxisTest, JointConversionAppliesToSolutions)
{
    auto k = Make([](tinyxml2::XMLDocument& d) {
        SetAttribute("ManufacturerJointConfig", "A2Dir", "-1")(d);
        SetAttribute("ManufacturerJointConfig", "A3Offset", "90")(d);
    });
    // Internal joints are direction times user value plus offset: A2 at -20 becomes 20 and A3 at
    // -30 becomes 60. The A3 value is chosen so that the internal elbow stays clear of its
    // singularities.
    const JointArray start = Joints(10, -20, -30, 30, 45, -15);
    k->SetJoints(Joints(12, -22, -28, 31, 44, -14), false);
    const Matrix44 target = k->m_Tcp;
    k->SetJoints(start, false);
    k->SetPosition(target, start);
    JointArray back{};
    // GetJoints converts back to the user's format, so a conversion missed in either direction
    // would show as a flipped A2 or an A3 that is off by 90.
    k->GetJoints(back);
    const JointArray expected = Joints(12, -22, -28, 31, 44, -14);
    for (int j = 0; j < 6; ++j)
        EXPECT_NEAR(back[j], expected[j], 0.01f) << JointsText(back);
}

TEST_F(GenericSixAxisTest, ClonesSolveFromTheirOwnJoints)
{
    auto k = Make();
    k->SetJoints(Joints(10, -20, 60, 30, 45, -15), false);
    std::unique_ptr<RobotKinematic> copy = k->clone();
    // The cast checks that cloning through the base pointer keeps the concrete variant, and with
    // it the right closed forms.
    auto* clone = dynamic_cast<RobotKinematicGeneric_KVN_BASICS_0103*>(copy.get());
    ASSERT_NE(clone, nullptr);
    // Fixed-size Eigen members may be accessed with aligned vector instructions, so a
    // heap-allocated clone has to start on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(clone) % 16, 0u);
    EXPECT_EQ(clone->m_Tool, k->m_Tool);
    k->SetJoints(Joints(50, -30, 70, 0, 60, 0), false);
    const Matrix44 target = k->m_Tcp;
    clone->SetJoints(Joints(48, -30, 70, 0, 60, 0), false);
    // The all-zero argument is far from the solution, so reaching A1 = 50 shows that the solve
    // started from the clone's own 48 degrees.
    clone->SetPosition(target, JointArray{});
    EXPECT_NEAR(clone->m_Joints[0], 50.0f, 0.01f);
    // Exact, since the clone's solve must not write to the original at all.
    EXPECT_EQ(k->m_Joints[0], 50.0f);
}

TEST_F(GenericSixAxisTest, RobotFileWithoutOptimizationKeepsTheDefaults)
{
    DrainRelay();
    auto k = Make([](tinyxml2::XMLDocument& d) {
        auto* kinematic = d.RootElement()->FirstChildElement("Kinematic");
        kinematic->DeleteChild(kinematic->FirstChildElement("Optimization"));
    });
    const auto log = DrainRelay();
    EXPECT_EQ(TextsOf(log, LogLevel::WARN),
              std::vector<std::string>{"Optimization Parameters not found. Using default values."});
    EXPECT_EQ(k->stepSize, 1.0f);
    // This differs from the file's 100, so it proves that the default is in use. The tolerances
    // can't show that, because the file gives the same values.
    EXPECT_EQ(k->maxIterations, 500);
    EXPECT_EQ(k->epsOrientation, 0.001f);
    EXPECT_EQ(k->epsPosition, 0.01f);
    EXPECT_EQ(k->epsReach, 0.0f);
    // A missing Optimization element costs a warning but must not put the control into a failure
    // mode, unlike the missing SINGULARITIES element in the next test.
    EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::Normal);
}

TEST_F(GenericSixAxisTest, RobotFileWithoutSingularitiesKeepsWhatWasRead)
{
    DrainRelay();
    auto k = Make([](tinyxml2::XMLDocument& d) {
        d.RootElement()->DeleteChild(d.RootElement()->FirstChildElement("SINGULARITIES"));
        // Values that differ from the plain file make it visible that these sections were still
        // read although the load ended in a serious failure.
        SetAttribute("ManufacturerJointConfig", "A1Offset", "5")(d);
        SetAttribute("SoftwareMinMax", "A1Max", "160")(d);
    });
    const auto log = DrainRelay();
    EXPECT_EQ(Zorvan::StateSingleton::Instance().GetSeriousFailReason(), "54 Robot Ini not complete");
    const auto fatal = TextsOf(log, LogLevel::FATAL);
    ASSERT_FALSE(fatal.empty());
    EXPECT_EQ(fatal.front(), "RobotKinematicGenericSixAxis: line 'SINGULARITIES' not found in robot ini file!");
    EXPECT_EQ(k->brandTrafoJointOffsets[0], 5.0f);
    // The internal limit is 160 times direction 1 plus the offset of 5. The log line checked below
    // prints the same limit in the user's format, as 160.
    EXPECT_EQ(k->m_MinMax[0][1], 165.0f) << "A1Max 160 in internal format";
    EXPECT_NEAR(k->reachRadius, std::hypot(224.0f, 284.0f), 1e-3f);
    const auto info = TextsOf(log, LogLevel::INFO);
    // Guards the indexed reads below; a shorter log ends the test here instead of reading past the
    // end.
    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info[1], "RobotKinematicGenericSixAxis TestRobot / TestType - Kinematic Data: ");
    EXPECT_EQ(info[2], "   Joint 0: Min -170.0 Max 160.0 MaxVel 100.0 MaxAcc 500.0 JointOffset 5.0 JointDirection 1.0");
}

// Cycle after cycle along a line out to near the stretched elbow and back,
// each solve warm-started from the last: every answer lies far inside the
// tolerances and where a solve to a hundredth of them lands, so the joints
// follow the line smoothly. Stopping anywhere within the tolerance left a
// residual that changed from cycle to cycle, which the poor conditioning
// near the edge of reach turned into joint jumps beyond the acceleration
// limits.
TEST_F(GenericSixAxisTest, ALineToTheEdgeOfReachIsSolvedFarInsideTheTolerances)
{
    auto k = Make();
    // The bounds at the end are fractions of these two tolerances, so a change in the file must
    // fail here and not silently shift what is tested.
    ASSERT_EQ(k->epsPosition, 0.01f);
    ASSERT_EQ(k->epsOrientation, 0.001f);
    // The reference solver has the same geometry and a hundredth of the tolerances, so its joints
    // stand in for the exact solution.
    auto tight = Make();
    tight->epsPosition = 1e-4f;
    tight->epsOrientation = 1e-5f;
    // The elbow stretches at A3 about -78: the far end is 2 degrees short.
    const JointArray inner = Joints(10, -20, -30, 30, 45, -15);
    k->SetJoints(Joints(10, -20, -76, 30, 45, -15), false);
    const Matrix44 far = k->m_Tcp;
    k->SetJoints(inner, false);
    const DataTypes::Vector3 near = k->m_Tcp.GetTranslation();
    const DataTypes::Vector3 end = far.GetTranslation();
    constexpr int kCycles = 150;
    JointArray joints = inner;
    double worstPosition = 0.0, worstOrientation = 0.0, worstJoint = 0.0;
    // The fraction along the line rises from 0 at n = 0 to 1 at n = 150 and falls back to 0 at n =
    // 300, so the far end is visited once and both ends are included.
    for (int n = 0; n <= 2 * kCycles; ++n) {
        // Out and back along the same line, the far pose's orientation.
        const double s = (n <= kCycles ? n : 2 * kCycles - n) / static_cast<double>(kCycles);
        // Starting from the far pose fixes the orientation for the whole run. The first target
        // therefore has the inner position but already the far orientation, and the first solve
        // has that entire turn to make.
        Matrix44 target = far;
        target.SetTranslation(static_cast<float>(near.x + (end.x - near.x) * s),
                              static_cast<float>(near.y + (end.y - near.y) * s),
                              static_cast<float>(near.z + (end.z - near.z) * s));
        // Gives the reference the same starting joints as the tested arm, so that a difference
        // between the two comes from how far each solve converges and not from where it began.
        tight->SetJoints(joints, false);
        ASSERT_NO_THROW(k->SetPosition(target, joints)) << "cycle " << n;
        ASSERT_NO_THROW(tight->SetPosition(target, joints)) << "cycle " << n;
        // These joints feed the next cycle's solve, so any residual is carried along the line as
        // it would be in continuous motion.
        k->GetJoints(joints);
        JointArray reference{};
        tight->GetJoints(reference);
        for (int j = 0; j < 6; ++j)
            worstJoint = std::max(worstJoint, static_cast<double>(std::fabs(joints[j] - reference[j])));
        RobotKinematicGenericSixAxis::Vector6d twist;
        Matrix44 reached;
        k->ForwardKin(k->m_Joints, reached);
        const auto [position, orientation] =
            k->DeltaTwist(reached.ToEigen().cast<double>(), target.ToEigen().cast<double>(), twist);
        worstPosition = std::max(worstPosition, position);
        worstOrientation = std::max(worstOrientation, orientation);
    }
    // A tenth of the tolerance, 0.001 in position: merely stopping inside the tolerance is not
    // enough.
    EXPECT_LE(worstPosition, 0.1 * k->epsPosition);
    EXPECT_LE(worstOrientation, 0.1 * k->epsOrientation);
    EXPECT_LE(worstJoint, 0.002);
}
