// DynamicControl::Initialize over robot files: which model, which settings,
// the configuration lines, the CSV header, and the failures of the file.

#include "robot/Lagrangian1Axis.h"
#include "robot/Lagrangian3Axes.h"

#include "DynamicsTestSupport.h"

#include <filesystem>
#include <numbers>

namespace ZorvanTest {
namespace {

using Zorvan::Dynamics::Lagrangian;
using Zorvan::Dynamics::Lagrangian1Axis;
using Zorvan::Dynamics::Lagrangian3Axes;
using Zorvan::Dynamics::NoLagrangian;

// Checks what DynamicControl::Initialize makes of a robot file, from the choice of model down to
// log lines and files on disk. A test writes a small XML file, drains the messages logged before,
// calls Initialize and then compares the model, the getters, the per-joint state, the logged lines
// and the CSV file with what it expects. Where the behaviour over time matters, a DynamicsRig
// built on the file is ticked with the drives enabled. The order counts: old messages and an old
// CSV file have to be gone before Initialize runs, or they would pass for its own. The enum tells
// a missing model (None) from the one that stands in when the file names no usable type (Empty).
enum class Model { None, Empty, OneAxis, ThreeAxes };

// Sorts a model by its dynamic type. A null pointer, as Initialize leaves it after a file that
// cannot be read, gives None; so does a type not listed here, so a new model class needs a branch
// and an enum value of its own.
Model KindOf(const Lagrangian* model)
{
    if (model == nullptr)
        return Model::None;
    if (dynamic_cast<const Lagrangian1Axis*>(model))
        return Model::OneAxis;
    if (dynamic_cast<const Lagrangian3Axes*>(model))
        return Model::ThreeAxes;
    return dynamic_cast<const NoLagrangian*>(model) ? Model::Empty : Model::None;
}

class DynamicControlInitTest : public DynamicsTest {
protected:
    // Initialize with robotFile, then an enabled run of 400 cycles with a
    // current of 5 A on every joint (any stop threshold exceeded).
    bool RunsWithoutStop(const std::string& robotFile)
    {
        // TicksUntilStop gives 0 when no stop came within the cycles asked for. At the default
        // cycle of 10 ms, 400 cycles are 4 s, which outlasts the default start delay of 3 s by 100
        // cycles.
        DynamicsRig rig(robotFile);
        rig.Enable(true);
        // Currents are set in mA here: 5000 is the 5 A named above.
        for (unsigned j = 0; j < 3; ++j)
            rig.SetCurrent(j, 5000);
        return rig.TicksUntilStop(400) == 0;
    }

    DataTypes::RobotState state;
};

// An absent Dynamic element, an absent type and an unknown type all end in the empty model, each
// with an INFO line of its own. The CSV header tells them apart further: it is written as soon as
// a Dynamic element exists, even if its type is of no use.
TEST_F(DynamicControlInitTest, ModelByDynamicType)
{
    struct Case {
        const char* name;
        std::string elements;
        Model model;
        const char* line; // an INFO line that must be there ("" for none)
        bool header; // the CSV header written
    };
    // The expected lines are compared as whole texts, so the two spaces before "Dynamic" in the
    // attribute messages belong to them.
    const std::vector<Case> cases = {
        {"no Dynamic", "<Other/>", Model::Empty,
         "DynamicControl: XML-tag \"Dynamic\" not found in XML-tag \"Robot\" - defaulting to empty lagrangian", false},
        {"type missing", "<Dynamic/>", Model::Empty,
         "DynamicControl: \"DynamicType\" attribute to XML-tag  \"Dynamic\" is missing - defaulting to empty "
         "lagrangian",
         true},
        {"type unknown", "<Dynamic DynamicType=\"2Axis\"/>", Model::Empty,
         "DynamicControl: \"DynamicType\" attribute to XML-tag  \"Dynamic\" not recognized - defaulting to empty "
         "lagrangian",
         true},
        {"1Axis", "<Dynamic DynamicType=\"1Axis\"><Lagrangian1Axis Radius=\"300\"/></Dynamic>", Model::OneAxis, "",
         true},
        {"3Axis", "<Dynamic DynamicType=\"3Axis\"><Lagrangian3Axes/></Dynamic>", Model::ThreeAxes, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file left by the case before would otherwise satisfy the exists check below,
        // whatever this case does.
        std::filesystem::remove("dynamics.csv");
        DynamicControl dynamics;
        DrainRelay();
        dynamics.Initialize(WriteRobotFile(c.elements), state);
        const std::vector<std::string> info = Lines(LogLevel::INFO);
        EXPECT_EQ(KindOf(dynamics.GetLagrangian()), c.model);
        // The cases with a recognized type have an empty line and skip this check; for them the
        // model and the header are judged.
        if (*c.line != '\0') {
            EXPECT_TRUE(Contains(info, c.line));
        }
        // Checked in both directions: "no Dynamic" must leave no file, the other four must create
        // one.
        EXPECT_EQ(std::filesystem::exists("dynamics.csv"), c.header);
        // Falling back to the empty model is an accepted configuration, unlike a file that is
        // missing or broken, which the last test expects to raise the serious failure.
        EXPECT_FALSE(SeriousFail());
    }
}

TEST_F(DynamicControlInitTest, WithoutDynamicNothingIsCheckedOrWritten)
{
    const std::string file = WriteRobotFile("");
    // Covers the running side as well: 400 enabled cycles at 5 A must neither stop the robot nor,
    // as the next check shows, create the CSV file.
    EXPECT_TRUE(RunsWithoutStop(file));
    EXPECT_FALSE(std::filesystem::exists("dynamics.csv"));

    // A root other than Robot: the empty model too.
    DynamicControl dynamics;
    DrainRelay();
    // This file is well-formed XML, so it takes the fallback with an INFO line and not the error
    // path of a file that cannot be parsed.
    dynamics.Initialize(dir.WriteFile("other.xml", "<Machine/>").string(), state);
    EXPECT_EQ(KindOf(dynamics.GetLagrangian()), Model::Empty);
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO),
                         "DynamicControl: XML-tag \"Robot\" not found in robot ini file - "
                         "defaulting to empty lagrangian"));
    EXPECT_FALSE(SeriousFail());
}

TEST_F(DynamicControlInitTest, SettingsAndTheirLines)
{
    DynamicControl dynamics;
    DrainRelay();
    dynamics.Initialize(
        WriteRobotFile(
            "<Dynamic DynamicType=\"1Axis\" UseModel=\"false\" LogInterval=\"0.5\" LogIntervalFile=\"0.25\" "
            "LogFile=\"dyn.csv\" NumSamplesInput=\"7\" NumSamplesOutput=\"3\" StartDelay=\"1.5\">"
            "<Lagrangian1Axis/><DynamicAxis AxisIndex=\"0\" JogEnabled=\"true\" StopEnabled=\"1\"/></Dynamic>",
            "CycleTimeMS=\"4\""),
        state);
    EXPECT_EQ(dynamics.GetCycleDuration(), 4ms);
    EXPECT_FALSE(dynamics.GetUseModel());
    EXPECT_EQ(dynamics.GetLogInterval(), 0.5);
    EXPECT_EQ(dynamics.GetLogIntervalFile(), 0.25);
    EXPECT_EQ(dynamics.GetLogFileName(), "dyn.csv");
    EXPECT_EQ(dynamics.GetNumSamplesInput(), 7);
    EXPECT_EQ(dynamics.GetNumSamplesOutput(), 3);
    EXPECT_EQ(dynamics.GetStartDelay(), 1.5);
    EXPECT_TRUE(dynamics.IsLogEnabled());
    EXPECT_TRUE(dynamics.IsFileLogEnabled());
    // The filter sizes hold for all nine joints, though the file names joint 0 alone:
    // NumSamplesInput sizes the current and both force filters, NumSamplesOutput the jog output
    // filter.
    for (std::size_t j = 0; j < 9; ++j) {
        EXPECT_EQ(dynamics.GetState().m_CurrentFilter[j].GetFilterSize(), 7);
        EXPECT_EQ(dynamics.GetState().m_ModelForceFilter[j].GetFilterSize(), 7);
        EXPECT_EQ(dynamics.GetState().m_MeasuredForceFilter[j].GetFilterSize(), 7);
        EXPECT_EQ(dynamics.GetState().m_JogOutputFilter[j].GetFilterSize(), 3);
    }
    const std::vector<std::string> info = Lines(LogLevel::INFO);
    // The axis line also pins defaults, since the element sets no forces and no scale: the scale
    // is 1, the minimum force 2 and the stop force 10.
    for (const char* line : {"DynamicControl: LogInterval 0.50 s  FileInterval 0.25 s  Delay 1.50 s",
                             "DynamicControl: writing to Log every 0.50 s",
                             "DynamicControl: writing to Logfile = \"dyn.csv\" every 0.25 s",
                             "DynamicControl: axis 0 ScaleCurrToForce = 1.000000 Jogging=ON with MinForce = 2.000000 "
                             "MaxForce = 5.000000   "
                             "Stopping=ON with StopForce = 10.000000"})
        EXPECT_TRUE(Contains(info, line)) << line;
    // The configured name replaces the default one; no second file may appear under dynamics.csv.
    EXPECT_TRUE(std::filesystem::exists("dyn.csv"));
    EXPECT_FALSE(std::filesystem::exists("dynamics.csv"));
}

TEST_F(DynamicControlInitTest, ThreeAxisRobotFile)
{
    DynamicControl dynamics;
    DrainRelay();
    // The numbers below mirror Dynamic3Axes.xml in the test data; a change to that file has to be
    // made here too.
    dynamics.Initialize(TestDataPath("robot/Dynamic3Axes.xml").string(), state);
    const auto* model = dynamic_cast<const Lagrangian3Axes*>(dynamics.GetLagrangian());
    // An ASSERT, because the lines after it dereference the model; a wrong type ends the test here
    // instead of crashing it.
    ASSERT_NE(model, nullptr);
    EXPECT_DOUBLE_EQ(model->m_Mass1, 3.2);
    EXPECT_DOUBLE_EQ(model->m_JointLength2, 0.28);
    EXPECT_DOUBLE_EQ(model->m_Offset2, std::numbers::pi / 2);
    EXPECT_EQ(model->m_AxisScale2, -1.0);
    EXPECT_EQ(model->m_Friction, (std::array<double, 3>{0.4, 0.8, 0.5}));
    EXPECT_EQ(dynamics.GetCycleDuration(), 5ms);
    EXPECT_EQ(dynamics.GetStartDelay(), 2.5);
    // The two logs are switched independently: the message log is off here while the CSV file is
    // still written every 0.10 s.
    EXPECT_FALSE(dynamics.IsLogEnabled());
    // Joints 0 and 1 have jogging on, which is what sets this flag; stopping alone does not, as
    // the second file in DynamicAxisValuesPerJoint shows.
    EXPECT_TRUE(dynamics.m_ForceControlConfigured.load());
    EXPECT_EQ(dynamics.GetState().m_StopForce[2], 8.0);
    const std::vector<std::string> info = Lines(LogLevel::INFO);
    for (
        const char* line :
        {"DynamicControl: writing to Log is DISABLED",
         "DynamicControl: writing to Logfile = \"arm-dynamics.csv\" every 0.10 s",
         "DynamicControl: axis 0 ScaleCurrToForce = 0.004000 Jogging=ON with MinForce = 1.000000 MaxForce = 4.000000   "
         "Stopping=OFF",
         "DynamicControl: axis 1 ScaleCurrToForce = 0.006000 Jogging=ON with MinForce = 1.500000 MaxForce = 3.000000   "
         "Stopping=ON with StopForce = 12.000000",
         "DynamicControl: axis 2 ScaleCurrToForce = 0.005000 Jogging=OFF   Stopping=ON with StopForce = 8.000000"})
        EXPECT_TRUE(Contains(info, line)) << line;
    // Initialize writes the header and nothing more, so the file holds exactly one line before the
    // first cycle.
    EXPECT_EQ(FileLines("arm-dynamics.csv"),
              (std::vector<std::string>{Zorvan::Dynamics::DynamicsLogWriter::HeaderLine()}));
    // The header is spelled out once as text, since comparing the file with HeaderLine() alone
    // would not notice a changed column. It has 18 columns: the time, five for each of three
    // joints, and two at the end.
    EXPECT_EQ(
        Zorvan::Dynamics::DynamicsLogWriter::HeaderLine(),
        "time; SetPos1; RealPos1; Current1; MeasF1; PredF1; SetPos2; RealPos2; Current2; MeasF2; PredF2; SetPos3; "
        "RealPos3; Current3; MeasF3; PredF3; KinEn; PotEn;");
}

// An interval of 0, also the value when the attribute is absent, leaves a log enabled; a negative
// one disables it. A cycle time of 0 and an absent one both give 10 ms.
TEST_F(DynamicControlInitTest, DefaultsAndDisabledLogs)
{
    struct Case {
        const char* attributes;
        std::chrono::nanoseconds cycle;
        const char* cycleTime;
        bool log, fileLog;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"",
         10ms,
         "CycleTimeMS=\"0\"",
         true,
         true,
         {"DynamicControl: LogInterval 0.00 s  FileInterval 0.00 s  Delay 3.00 s",
          "DynamicControl: writing to Log every 0.00 s",
          "DynamicControl: writing to Logfile = \"dynamics.csv\" every 0.00 s"}},
        {"LogInterval=\"-1\" LogIntervalFile=\"-1\"",
         10ms,
         "",
         false,
         false,
         {"DynamicControl: LogInterval -1.00 s  FileInterval -1.00 s  Delay 3.00 s",
          "DynamicControl: writing to Log is DISABLED", "DynamicControl: writing to .csv file is DISABLED"}},
        {"LogIntervalFile=\"-0.5\"",
         20ms,
         "CycleTimeMS=\"20\"",
         true,
         false,
         {"DynamicControl: writing to .csv file is DISABLED"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        std::filesystem::remove("dynamics.csv");
        const std::string file = WriteRobotFile(std::string("<Dynamic DynamicType=\"3Axis\" ") + c.attributes +
                                                    "><Lagrangian3Axes/></Dynamic>",
                                                c.cycleTime);
        {
            // The rig lives in a block of its own, so it is gone before the file is looked for.
            DynamicsRig rig(file);
            EXPECT_EQ(rig.dynamics.GetCycleDuration(), c.cycle);
            EXPECT_EQ(rig.dynamics.IsLogEnabled(), c.log);
            EXPECT_EQ(rig.dynamics.IsFileLogEnabled(), c.fileLog);
            EXPECT_EQ(rig.dynamics.GetLogFileName(), "dynamics.csv");
            EXPECT_EQ(rig.dynamics.GetStartDelay(), 3.0);
            EXPECT_TRUE(rig.dynamics.GetUseModel());
            const std::vector<std::string> info = Lines(LogLevel::INFO);
            for (const std::string& line : c.lines)
                EXPECT_TRUE(Contains(info, line)) << line;
            // Evaluated cycles write no file either.
            rig.Enable(true);
            // 320 cycles pass the 3 s start delay in every case: 3.2 s at 10 ms, 6.4 s at 20 ms.
            // Fewer than 300 would end the 10 ms cases within the delay.
            EXPECT_EQ(rig.TicksUntilStop(320), 0);
            // Waits for the log writer, so that a file written late could not slip past the check
            // below.
            rig.dynamics.WaitForLogWriter();
        }
        EXPECT_EQ(std::filesystem::exists("dynamics.csv"), c.fileLog);
    }
}

// Joint 1 sets all its values, joint 7 none, and the third element has no AxisIndex, which makes
// it joint 0.
TEST_F(DynamicControlInitTest, DynamicAxisValuesPerJoint)
{
    DynamicControl dynamics;
    dynamics.Initialize(WriteRobotFile("<Dynamic DynamicType=\"3Axis\"><Lagrangian3Axes/>"
                                       "<DynamicAxis AxisIndex=\"1\" JogEnabled=\"1\" StopEnabled=\"true\" "
                                       "MinJogForce=\"1.5\" JogScale=\"4\" MaxJog=\"30\" StopForce=\"12.5\" "
                                       "ScaleCurrToForce=\"0.02\"/>"
                                       "<DynamicAxis AxisIndex=\"7\"/>"
                                       "<DynamicAxis StopEnabled=\"true\" ScaleCurrToForce=\"-0.5\"/>"
                                       "</Dynamic>"),
                        state);
    // A reference, not a copy: the checks after the second Initialize read the new values through
    // it.
    const auto& s = dynamics.GetState();
    struct Expected {
        std::size_t joint;
        bool jog, stop;
        double minJog, jogScale, maxJog, stopForce, scale;
    };
    // Being named is what gives a joint its defaults: joint 7 has them although its element is
    // otherwise empty, while joint 2, not named, stays at zero. The negative scale of joint 0 is
    // kept with its sign.
    for (const Expected e :
         {Expected{0, false, true, 2.0, 5.0, 50.0, 10.0, -0.5}, Expected{1, true, true, 1.5, 4.0, 30.0, 12.5, 0.02},
          Expected{2, false, false, 0, 0, 0, 0, 0}, Expected{7, false, false, 2.0, 5.0, 50.0, 10.0, 1.0}}) {
        SCOPED_TRACE(e.joint);
        EXPECT_EQ(s.m_JogEnabled[e.joint], e.jog);
        EXPECT_EQ(s.m_StopEnabled[e.joint], e.stop);
        EXPECT_EQ(s.m_MinJogForce[e.joint], e.minJog);
        EXPECT_EQ(s.m_JogScale[e.joint], e.jogScale);
        EXPECT_EQ(s.m_MaxJog[e.joint], e.maxJog);
        EXPECT_EQ(s.m_StopForce[e.joint], e.stopForce);
        EXPECT_EQ(s.m_ScaleCurrToForce[e.joint], e.scale);
    }
    EXPECT_TRUE(dynamics.m_ForceControlConfigured.load());

    // A file without jogging clears the switches and the joints it no
    // longer names.
    dynamics.m_ForceControlOn.store(true);
    // Both flags are true before this call, so the checks below prove that Initialize clears them.
    // The stop of joint 0 and the jog of joint 1 must go too, and joint 2 takes its new setting.
    dynamics.Initialize(WriteRobotFile("<Dynamic DynamicType=\"3Axis\"><Lagrangian3Axes/>"
                                       "<DynamicAxis AxisIndex=\"2\" StopEnabled=\"1\"/></Dynamic>"),
                        state);
    EXPECT_FALSE(dynamics.m_ForceControlConfigured.load());
    EXPECT_FALSE(dynamics.m_ForceControlOn.load());
    EXPECT_FALSE(s.m_StopEnabled[0]);
    EXPECT_FALSE(s.m_JogEnabled[1]);
    EXPECT_TRUE(s.m_StopEnabled[2]);
}

// Tries the first index past the last joint (8), a negative one and the largest 32-bit int.
TEST_F(DynamicControlInitTest, AxisIndexOutsideTheJointsIsRefused)
{
    for (const char* index : {"9", "-1", "2147483647"}) {
        SCOPED_TRACE(index);
        DynamicControl dynamics;
        DrainRelay();
        dynamics.Initialize(WriteRobotFile(std::string("<Dynamic DynamicType=\"1Axis\"><Lagrangian1Axis/>"
                                                       "<DynamicAxis AxisIndex=\"") +
                                           index + "\" JogEnabled=\"1\" StopEnabled=\"1\"/></Dynamic>"),
                            state);
        // The whole list is compared, so a second error line would fail as well.
        EXPECT_EQ(Lines(LogLevel::ERROR),
                  (std::vector<std::string>{std::string("DynamicControl: AxisIndex ") + index +
                                            " of a DynamicAxis is not a joint 0..8 - element ignored"}));
        // The refused element asks for jogging and stopping; neither may take effect on another
        // joint or set the flag.
        EXPECT_FALSE(dynamics.m_ForceControlConfigured.load());
        for (std::size_t j = 0; j < 9; ++j)
            EXPECT_FALSE(dynamics.GetState().m_StopEnabled[j]);
    }
}

TEST_F(DynamicControlInitTest, MissingOrUnparsableFileIsASeriousFailure)
{
    struct Case {
        std::string path;
        const char* line;
        const char* reason;
    };
    const std::string missing = (dir / "absent.xml").string();
    // Dynamic is never closed, so the file exists but cannot be parsed, which must give a
    // different reason from a missing one.
    const std::string broken = dir.WriteFile("broken.xml", "<Robot><Dynamic DynamicType=\"1Axis\"></Robot>").string();
    const std::string good = WriteRobotFile("<Dynamic DynamicType=\"1Axis\"><Lagrangian1Axis/></Dynamic>");
    for (const Case& c :
         {Case{missing, "DynamicControl: could not find robot ini file: ", "31 Robot Ini file not found"},
          Case{broken,
               "DynamicControl: could not read robot ini file XML code correctly: ", "32 Robot Ini file not valid"}}) {
        SCOPED_TRACE(c.reason);
        // Clears the failure and reason of the case before, so that those checked below come from
        // this Initialize.
        ResetState();
        DynamicControl dynamics;
        DrainRelay();
        dynamics.Initialize(c.path, state);
        EXPECT_EQ(Lines(LogLevel::ERROR), (std::vector<std::string>{c.line + c.path}));
        EXPECT_EQ(Reason(), c.reason);
        EXPECT_TRUE(SeriousFail());
        // A file that cannot be read gives no model at all, not the empty one.
        EXPECT_EQ(dynamics.GetLagrangian(), nullptr);

        // After a good file the model stays as it was.
        ResetState();
        dynamics.Initialize(good, state);
        const Lagrangian* model = dynamics.GetLagrangian();
        ASSERT_NE(model, nullptr);
        dynamics.Initialize(c.path, state);
        // Compares the pointers: the failed call must keep the very same object, not build an
        // equal one.
        EXPECT_EQ(dynamics.GetLagrangian(), model);
        // Keeping the old model does not hide the failure; the reason is reported again after the
        // reset above.
        EXPECT_EQ(Reason(), c.reason);
    }
    // No model: Update never stops.
    ResetState();
    // A rig with the absent path as its second file must still tick through all 400 cycles without
    // a model to evaluate.
    DynamicsRig rig(good, missing);
    rig.Enable(true);
    rig.SetCurrent(0, 5000);
    EXPECT_EQ(rig.TicksUntilStop(400), 0);
}

} // namespace
} // namespace ZorvanTest
