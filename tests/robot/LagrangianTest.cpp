// The joint models: the empty model, the pendulum, and the three-axis arm
// against the tables its sympy derivation produced.

#include "robot/Lagrangian.h"
#include "SourcePaths.h"
#include "core/Process.h"
#include "core/StringUtils.h"
#include "robot/Lagrangian1Axis.h"
#include "robot/Lagrangian3Axes.h"

#include "DynamicsTestSupport.h"

#include <tinyxml2.h>

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>

namespace ZorvanTest {
namespace {

using Zorvan::Dynamics::JointValues;
using Zorvan::Dynamics::Lagrangian;
using Zorvan::Dynamics::Lagrangian1Axis;
using Zorvan::Dynamics::Lagrangian3Axes;
using Zorvan::Dynamics::NoLagrangian;

constexpr double Pi = std::numbers::pi;
// Both samples have fixed times 10 ms apart, so no result depends on the clock of the machine.
const DynamicsTimePoint T1{std::chrono::seconds(1700000000)};
const DynamicsTimePoint T0 = T1 - 10ms;

// A model built from a Dynamic element holding `element`.
template <typename Model>
std::unique_ptr<Model> Build(const std::string& element)
{
    // The document lives only until Build returns, so a model has to read its element completely
    // in the constructor. Passing the element of the other model is how the tests below reach the
    // defaults for a missing tag.
    tinyxml2::XMLDocument document;
    document.Parse(("<Dynamic>" + element + "</Dynamic>").c_str());
    return std::make_unique<Model>(document.FirstChildElement("Dynamic"));
}

// The forces of a motionless arm at q (both samples the same).
JointValues ForcesAtRest(const Lagrangian& model, const JointValues& q)
{
    // Equal positions, zero velocities: nothing moves between the two samples, so what is left in
    // the result is the force of gravity.
    JointValues out{};
    model.ExternalForces(out, q, {}, T0, q, {}, T1);
    return out;
}

// The rows of an oracle table (comment lines and the title line skipped),
// each a map from column title to value.
std::vector<std::map<std::string, double>> ReadTable(const std::string& name)
{
    // A file that cannot be opened gives no rows rather than an error here, which is why the
    // callers assert a least number of rows before they loop.
    std::ifstream in(TestDataPath("robot/" + name));
    std::vector<std::string> titles;
    std::vector<std::map<std::string, double>> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::vector<std::string> fields = StringUtils::Split(line, ',');
        // The first line that is neither empty nor a comment gives the column titles; the lines
        // after it are data.
        if (titles.empty()) {
            titles = fields;
            continue;
        }
        std::map<std::string, double> row;
        // A row shorter than the title line just lacks the last columns. The tests read with at(),
        // so a lacking column throws instead of counting as 0.
        for (std::size_t i = 0; i < fields.size() && i < titles.size(); ++i)
            row[titles[i]] = std::stod(fields[i]);
        rows.push_back(row);
    }
    return rows;
}

std::string Attributes(const std::map<std::string, double>& row, std::initializer_list<const char*> names)
{
    // Each attribute brings its own leading space, so the text can follow the element name
    // directly. Twelve significant digits keep the rounding below the relative 1e-9 that the
    // kinetic energy is held to.
    std::string text;
    for (const char* name : names)
        text += StringUtils::Format(" %s=\"%.12g\"", name, row.at(name));
    return text;
}

bool Near(double actual, double expected, double relative, double absolute)
{
    // The absolute part keeps the check usable where the expected value is 0. With 1e-3 and 1e-5
    // an expected 2 may be off by 0.00201. A NaN fails, since its comparison is false.
    return std::abs(actual - expected) <= relative * std::abs(expected) + absolute;
}

class LagrangianTest : public DynamicsTest {};

TEST_F(LagrangianTest, NoLagrangianGivesZeroForcesAndEnergies)
{
    NoLagrangian model;
    EXPECT_EQ(model.CountRelevantAxes(), 0u);
    JointValues qPrev{10, -20, 30, 40, 50, 60, 70, 80, 90};
    JointValues q = qPrev;
    q[1] += 1;
    JointValues out;
    // Filled with 99 so that a joint the model leaves unwritten shows up. The changed position and
    // velocities would give a model with mass something to compute.
    out.fill(99);
    model.ExternalForces(out, qPrev, {5, 5, 5}, T0, q, {100, 100, 100}, T1);
    EXPECT_EQ(out, JointValues{});
    EXPECT_EQ(model.KineticEnergy(q, {100, 100}, T1), 0.0);
    EXPECT_EQ(model.PotentialEnergy(q, {}, T1), 0.0);
}

TEST_F(LagrangianTest, PendulumAtRestHasTheGravityForceAtItsJointOnly)
{
    struct Case {
        int axis;
        double theta;
    };
    // The first and the last joint, 0 and 8, are among the axes, and the angles have both signs,
    // so a wrong index or a lost sign shows.
    for (const Case c : {Case{0, 30.0}, Case{0, -75.0}, Case{1, 90.0}, Case{2, 135.0}, Case{8, -10.0}}) {
        SCOPED_TRACE(testing::Message() << "Axis " << c.axis << " at " << c.theta);
        const auto model = Build<Lagrangian1Axis>(
            StringUtils::Format("<Lagrangian1Axis Mass=\"3\" Radius=\"400\" Gravity=\"9.81\" Axis=\"%d\"/>", c.axis));
        EXPECT_EQ(model->CountRelevantAxes(), 1u);
        EXPECT_EQ(model->RelevantJoint(0), static_cast<unsigned>(c.axis));
        JointValues q{};
        q[static_cast<std::size_t>(c.axis)] = c.theta;
        const JointValues out = ForcesAtRest(*model, q);
        // The gravity moment -m g r sin(theta), with the radius of 400 mm as 0.4 m. The last
        // factor Pi / 180 turns the moment per radian into one per degree, the unit of the joint
        // values: at 90 degrees -11.772 becomes about -0.2055.
        const double expected = -3.0 * 9.81 * 0.4 * std::sin(c.theta * Pi / 180) * Pi / 180;
        for (std::size_t i = 0; i < 9; ++i) {
            // The pendulum's own joint gets a tolerance; the other eight must be exactly 0,
            // because the model has no part in them.
            if (static_cast<int>(i) == c.axis)
                EXPECT_NEAR(out[i], expected, 1e-6 + 1e-4 * std::abs(expected));
            else
                EXPECT_EQ(out[i], 0.0) << "joint " << i;
        }
    }
}

TEST_F(LagrangianTest, PendulumFileReading)
{
    // Radius omitted: the default 0.2 is divided by 1000 like a given one.
    EXPECT_DOUBLE_EQ(Build<Lagrangian1Axis>("<Lagrangian1Axis Mass=\"2\"/>")->m_Radius, 0.0002);
    // Drops what the model above logged, so that the exact list of lines below belongs to the next
    // model alone.
    DrainRelay();
    const auto model =
        Build<Lagrangian1Axis>("<Lagrangian1Axis Mass=\"2.5\" Radius=\"500\" Gravity=\"9.5\" Axis=\"3\"/>");
    // The file gives the radius in millimetres and the model keeps metres: 500 becomes 0.5. Mass
    // and gravity are taken as they stand.
    EXPECT_DOUBLE_EQ(model->m_Radius, 0.5);
    EXPECT_DOUBLE_EQ(model->m_Mass, 2.5);
    EXPECT_DOUBLE_EQ(model->m_Gravity, 9.5);
    EXPECT_EQ(model->m_Axis, 3);
    EXPECT_EQ(Lines(LogLevel::INFO),
              (std::vector<std::string>{"Lagrangian1Axis: Radius = 0.500000 m", "Lagrangian1Axis: Mass = 2.500000 kg",
                                        "Lagrangian1Axis: Gravity = 9.500000 N", "Lagrangian1Axis: Axis = 3"}));

    // Without its element: the defaults as they stand, radius 0.2 m.
    const auto missing = Build<Lagrangian1Axis>("<Lagrangian3Axes/>");
    EXPECT_DOUBLE_EQ(missing->m_Radius, 0.2);
    EXPECT_EQ(missing->m_Axis, 0);
    EXPECT_EQ(Lines(LogLevel::ERROR),
              (std::vector<std::string>{"Lagrangian1Axis: tag Lagrangian1Axis not found in robot "
                                        "ini file - using default values of 1kg and 20cm and "
                                        "9.807N"}));
}

TEST_F(LagrangianTest, PendulumAxisOutsideTheJointsIsRefused)
{
    // 9 is the first index past the last joint 8, and -1 the first below joint 0.
    for (const char* axis : {"9", "-1", "100"}) {
        SCOPED_TRACE(axis);
        const auto model = Build<Lagrangian1Axis>(std::string("<Lagrangian1Axis Axis=\"") + axis + "\"/>");
        EXPECT_EQ(model->m_Axis, 0);
        // The exact match in each pass needs the lines of the pass before to be gone, so Lines
        // must hand out a message only once.
        EXPECT_EQ(Lines(LogLevel::ERROR),
                  (std::vector<std::string>{std::string("Lagrangian1Axis: Axis ") + axis +
                                            " is not a joint 0..8 - using axis 0"}));
        // Evaluating all nine joints stays inside the arrays.
        EXPECT_EQ(ForcesAtRest(*model, {})[0], ForcesAtRest(*model, {})[0]);
    }
}

TEST_F(LagrangianTest, ThreeAxesGravityForcesAgreeWithTheSympyTable)
{
    const auto rows = ReadTable("lagrangian3axes_gravity.csv");
    ASSERT_GE(rows.size(), 200u);
    // One model for each set of arm parameters, shared by the rows that differ only in their
    // angles. The attribute text is both the key and the XML the model is built from, so two
    // different arms cannot share an entry.
    std::map<std::string, std::unique_ptr<Lagrangian3Axes>> models;
    for (const auto& row : rows) {
        const std::string attributes = Attributes(row,
                                                  {"Mass1", "JointLength1", "Mass2", "JointLength2", "Gravity",
                                                   "Offset1", "Offset2", "AxisScale1", "AxisScale2"});
        auto& model = models[attributes];
        if (!model)
            model = Build<Lagrangian3Axes>("<Lagrangian3Axes" + attributes + "/>");
        JointValues q{};
        q[0] = 33; // the base angle enters only through its rate
        q[1] = row.at("q1");
        q[2] = row.at("q2");
        const JointValues out = ForcesAtRest(*model, q);
        SCOPED_TRACE(attributes + StringUtils::Format(" q1=%g q2=%g", q[1], q[2]));
        EXPECT_EQ(out[0], 0.0);
        // The table's F1 and F2 belong to joints 1 and 2. An expected force of 0.5 may be off by
        // 0.00051; the base and the joints from 3 on must be exactly 0.
        EXPECT_PRED4(Near, out[1], row.at("F1"), 1e-3, 1e-5);
        EXPECT_PRED4(Near, out[2], row.at("F2"), 1e-3, 1e-5);
        for (std::size_t i = 3; i < 9; ++i)
            EXPECT_EQ(out[i], 0.0);
    }
}

// The kinetic energy equals the derived one for every arm, not only where
// l2 = 2 l1 (there the terms as first written happened to agree).
TEST_F(LagrangianTest, ThreeAxesKineticEnergyAgreesWithTheSympyTable)
{
    const auto rows = ReadTable("lagrangian3axes_kinetic.csv");
    ASSERT_GE(rows.size(), 30u);
    int otherArms = 0;
    for (const auto& row : rows) {
        const std::string attributes = Attributes(row,
                                                  {"Mass1", "JointLength1", "Mass2", "JointLength2", "Offset1",
                                                   "Offset2", "AxisScale1", "AxisScale2"});
        const auto model = Build<Lagrangian3Axes>("<Lagrangian3Axes" + attributes + "/>");
        JointValues q{};
        q[1] = row.at("q1");
        q[2] = row.at("q2");
        // Only the three axes of the arm move; the other six rates are zero by the initialisation.
        const JointValues qdot{row.at("qdot0"), row.at("qdot1"), row.at("qdot2")};
        const double energy = model->KineticEnergy(q, qdot, T1);
        SCOPED_TRACE(attributes +
                     StringUtils::Format(" q1=%g q2=%g qdot=%g,%g,%g", q[1], q[2], qdot[0], qdot[1], qdot[2]));
        EXPECT_PRED4(Near, energy, row.at("TDerived"), 1e-9, 1e-12);
        // Counts rows by comparing two columns of the table, not the model's result. Arms with l2
        // = 2 l1, such as 300 and 600, are left out, because there both columns agree and a wrong
        // term would go unnoticed.
        if (row.at("JointLength2") != 2 * row.at("JointLength1") &&
            std::abs(row.at("TModel") - row.at("TDerived")) > 1e-6)
            ++otherArms;
    }
    // The table holds arms where the first form was wrong, so the check bites.
    EXPECT_GE(otherArms, 4);
}

TEST_F(LagrangianTest, OracleTablesAreWhatTheDerivationGives)
{
    // The two tests above trust the tables; this one ties the tables to the script that derives
    // them, so that an edited number or a changed derivation does not stay hidden. The script
    // reports by printing, and an empty output is the pass.
    const std::string script = std::string(ZORVAN_SOURCE_DIR) + "/tests/robot/lagrangian3axes_oracle.py";
    const std::string output =
        System::Exec(0, 60s, "/usr/bin/python3", "python3", script.c_str(), "--check", TestDataPath("robot").c_str());
    EXPECT_EQ(output, "");
}

TEST_F(LagrangianTest, ThreeAxesFileReading)
{
    const auto model = Build<Lagrangian3Axes>(
        "<Lagrangian3Axes Mass1=\"2\" JointLength1=\"300\" Mass2=\"1.5\" JointLength2=\"250\" Gravity=\"9.81\" "
        "Offset1=\"90\" Offset2=\"-45\" AxisScale1=\"-1\" AxisScale2=\"0.5\" Friction0=\"0.1\" Friction1=\"0.2\" "
        "Friction2=\"0.3\"/>");
    // Lengths go from millimetres to metres and offsets from degrees to radians (90 becomes Pi /
    // 2), while the scales and the friction values are kept unchanged.
    EXPECT_DOUBLE_EQ(model->m_JointLength1, 0.3);
    EXPECT_DOUBLE_EQ(model->m_JointLength2, 0.25);
    EXPECT_DOUBLE_EQ(model->m_Offset1, Pi / 2);
    EXPECT_DOUBLE_EQ(model->m_Offset2, -Pi / 4);
    EXPECT_EQ(model->m_AxisScale1, -1.0);
    EXPECT_EQ(model->m_AxisScale2, 0.5);
    EXPECT_EQ(model->m_Friction, (std::array<double, 3>{0.1, 0.2, 0.3}));
    EXPECT_EQ(Lines(LogLevel::INFO),
              (std::vector<std::string>{"Lagrangian3Axes: Friction = 0.10",
                                        "Lagrangian3Axes: Friction = 0.20   JointLength = 0.30 m   Mass = 2.00 kg   "
                                        "Offset = 1.57°   AxisScale = -1.00",
                                        "Lagrangian3Axes: Friction = 0.30   JointLength = 0.25 m   Mass = 1.50 kg   "
                                        "Offset = -0.79°   AxisScale = 0.50",
                                        "Lagrangian3Axes: Gravity = 9.81 N"}));

    // Lengths omitted: 0.2 divided by 1000 as well.
    const auto omitted = Build<Lagrangian3Axes>("<Lagrangian3Axes Mass1=\"2\"/>");
    EXPECT_DOUBLE_EQ(omitted->m_JointLength1, 0.0002);
    EXPECT_DOUBLE_EQ(omitted->m_JointLength2, 0.0002);

    DrainRelay();
    const auto missing = Build<Lagrangian3Axes>("<Lagrangian1Axis/>");
    // Without the element the default stays 0.2 m; the division by 1000 belongs to reading the
    // element.
    EXPECT_DOUBLE_EQ(missing->m_JointLength1, 0.2);
    EXPECT_EQ(Lines(LogLevel::ERROR),
              (std::vector<std::string>{"Lagrangian3Axes: tag Lagrangian3Axes not found in robot ini file - using "
                                        "default values of 1kg and 20cm and 9.807N"}));
}

// Friction enters with a minus sign twice: Friction1 = 2 at 3 degrees/s
// adds +6 to joint 1.
TEST_F(LagrangianTest, ThreeAxesFrictionAddsToTheForce)
{
    // Zero masses take gravity and inertia out of the model, so the force that remains is friction
    // alone.
    const auto model = Build<Lagrangian3Axes>("<Lagrangian3Axes Mass1=\"0\" Mass2=\"0\" Friction1=\"2\"/>");
    const JointValues q{0, 20, 10};
    const JointValues qdot{0, 3, 0};
    JointValues out{};
    model->ExternalForces(out, q, qdot, T0, q, qdot, T1);
    EXPECT_EQ(out, (JointValues{0, 6, 0}));

    // Called directly, the friction opposes the motion: -2 × -3 gives +6. Joints 0 and 2 move too
    // but have no friction set, and the model has none for joints 3 to 8. The array starts
    // uninitialised, so the comparison also needs all nine values written.
    JointValues friction;
    model->ComputeFriction(friction, q, {4, -3, 5, 7, 7, 7, 7, 7, 7}, T1);
    EXPECT_EQ(friction, (JointValues{0, 6, 0}));
}

// Velocities per second: a joint moving 3 degrees per second across 10 ms
// cycles gives the friction force of 3 degrees/s, and the pendulum's kinetic
// energy is that of its rate in rad/s.
TEST_F(LagrangianTest, ModelVelocitiesArePerSecond)
{
    const auto arm = Build<Lagrangian3Axes>("<Lagrangian3Axes Mass1=\"0\" Mass2=\"0\" Friction1=\"2\"/>");
    const auto pendulum = Build<Lagrangian1Axis>("<Lagrangian1Axis Mass=\"2\" Radius=\"500\" Axis=\"1\"/>");
    // One state for each model, because the velocity comes from the change of position between
    // calls and the two must not mix their histories.
    Zorvan::Dynamics::DynamicState armState;
    Zorvan::Dynamics::DynamicState pendulumState;
    DataTypes::RobotState robot;
    DynamicsTimePoint now = T1;
    for (int cycle = 0; cycle < 4; ++cycle) {
        // Steps of 0.03 degrees in 10 ms are 3 degrees/s for the target, and 0.06 are 6 degrees/s
        // for the actual position. The two differ so that a mix-up shows.
        robot.targetJointPos[1] = static_cast<float>(0.03 * cycle);
        robot.actualJointPos[1] = static_cast<float>(0.06 * cycle);
        now += 10ms;
        arm->UpdateDynamicState(armState, robot, now, 10ms);
        pendulum->UpdateDynamicState(pendulumState, robot, now, 10ms);
    }
    EXPECT_NEAR(armState.m_Velocity[1], 3.0, 1e-4);
    EXPECT_NEAR(armState.m_ActualVelocity[1], 6.0, 1e-4);
    // 2 × 3 = 6: the model force follows the target velocity. The actual velocity would give 12.
    EXPECT_NEAR(armState.m_ModelForce[1], 6.0, 1e-3);
    EXPECT_EQ(armState.m_Time, now);
    EXPECT_TRUE(armState.get_IsDataValid());
    const double omega = 3.0 * Pi / 180;
    // Half of m r² ω² with 2 kg, 0.5 m and about 0.05236 rad/s, some 0.000685 J. A rate left in
    // degrees would be over 3000 times too large.
    EXPECT_NEAR(pendulumState.m_KineticEnergy, 0.5 * 2 * 0.25 * omega * omega, 1e-6 * 0.25 * omega * omega);
    // The last cycle leaves the target at 3 × 0.03 = 0.09 degrees. Gravity is not in the element,
    // so its default 9.807 applies.
    EXPECT_NEAR(pendulumState.m_PotentialEnergy, 2 * 9.807 * 0.5 * std::cos(0.09 * Pi / 180), 1e-6);
}

} // namespace
} // namespace ZorvanTest
