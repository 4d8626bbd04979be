// Reading the robot master's parts of the robot file and writing them back.

#include "KinematicFamilyRig.h"
#include "RobotTestSupport.h"

#include "core/Process.h"
#include "core/StringUtils.h"
#include "kinematics/RobotKinematic.h"
#include "support/Unreadable.h"

#include <csignal>
#include <functional>
#include <random>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::RobotFileChange;
using Zorvan::RobotMaster;
using Zorvan::Logging::LogLevel;

// Each test writes or picks a robot file, lets a RobotMaster read it, then checks the return code,
// the getters and the relayed log lines. Reason, serious failure and the path settings live in
// shared state that outlasts a RobotMaster, so a test that starts several robots calls ResetState
// where an earlier result could leak into the next.
class RobotFileTest : public RobotTest {
protected:
    // Reads a robot file written from content with a fresh robot master.
    int Read(RobotMaster& robot, const std::string& content)
    {
        // Every case reuses this one name, so nothing but the content passed in can change the
        // result.
        WriteRobotFile("Case.xml", content);
        // Emptied after the robot is constructed and before it reads, so the caller's next
        // DrainRelay returns the lines of this read alone. Tests that compare a whole list of
        // warnings depend on it.
        DrainRelay();
        return robot.ReadConfigFile(RobotFile("Case.xml").string());
    }
};

TEST_F(RobotFileTest, MinimalFileReadsWithDefaultsAndSixWarnings)
{
    RobotMaster robot(0, false);
    // Both settings start at values other than the defaults (true and 50). The checks below
    // therefore prove that reading a file without PathGeneration sets them, not that they happened
    // to be right already.
    Zorvan::StateSingleton::Instance().m_PathOptimize = false;
    Zorvan::StateSingleton::Instance().m_PathSlicingMS = 7;
    const int code =
        Read(robot, RobotXml("<BusConfiguration Protocol=\"Simulation\" CycleTimeMS=\"10\"/>", Kin("Cartesian1Axis")));
    // Draining empties the relay, so the lines are kept once here and filtered by level twice
    // below.
    const std::vector<RelayedEntry> entries = DrainRelay();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(SeriousFail());
    EXPECT_EQ(robot.GetTimingMode(), 2);
    EXPECT_EQ(robot.GetProtocolName(), "Simulation");
    EXPECT_EQ(robot.GetKinematicType(), "Cartesian1Axis");
    EXPECT_EQ(robot.GetCycleTimeMs(), 10);
    EXPECT_EQ(robot.GetTimer()->GetPeriod(), 10ms);
    // -1 stands for no channel; 0 cannot, because channels count from 0.
    EXPECT_EQ(robot.GetBrakeDOut(), -1);
    EXPECT_EQ(robot.GetEStopDIn(), -1);
    EXPECT_EQ(robot.GetJogVelocityCart(), (std::array<float, 3>{200, 200, 200}));
    EXPECT_EQ(robot.GetJogVelocityOri(), (std::array<float, 3>{45, 45, 45}));
    EXPECT_EQ(robot.GetJogVelocityJoint(), 1.0f);
    EXPECT_EQ(robot.GetLookAhead(), 3);
    EXPECT_FALSE(robot.IsLinearPathGenerator());
    EXPECT_TRUE(Zorvan::StateSingleton::Instance().m_PathOptimize);
    EXPECT_EQ(Zorvan::StateSingleton::Instance().m_PathSlicingMS, 50);
    // The whole list is compared, so an additional warning or a changed order fails the test as
    // well as a missing line.
    EXPECT_EQ(TextsOf(entries, LogLevel::WARN),
              (std::vector<std::string>{
                  "RobotMaster: line \"Brake\" not found in robot ini file!",
                  "RobotMaster: line \"Zorvan\" not found in robot ini file!",
                  "RobotMaster: line \"PathGeneration\" not found in robot ini file!",
                  "RobotMaster: line \"Velocities\" not found in robot file! Using default jog velocities.",
                  "RobotMaster: line \"AccelerationJog\" not found in robot file! Using default mechanism.",
                  "RobotMaster: line \"ZeroTorque\" not found in robot file! Disabling Zero Torque mode.",
              }));
    EXPECT_TRUE(Contains(TextsOf(entries, LogLevel::INFO), "RobotMaster: Timing mode: Mode 2"));
}

// ReadConfigFile stops at the first thing it misses and reports it four ways: return code,
// numbered reason, serious failure and a FATAL line. In this table the reason number is the code
// plus 29, for example code 2 with reason 31 and code 9 with reason 38.
TEST_F(RobotFileTest, EachFailureGivesItsCodeReasonAndSeriousFailure)
{
    const std::string bus = "<BusConfiguration Protocol=\"Simulation\" CycleTimeMS=\"10\"/>";
    struct Case {
        const char* name;
        std::string content; // empty: no file at all
        int code;
        std::string reason;
        // Compared as a prefix, because some of these lines go on with text such as the file's
        // path.
        std::string fatal;
    };
    // Each file holds what the earlier checks ask for and lacks the next thing, so the rows follow
    // the order of the checks. Two rows share code 7: a cycle time of 0 is reported just like an
    // absent one.
    const Case cases[] = {
        {"missing", "", 2, "31 Robot Ini file not found", "RobotMaster: could not find robot ini file: "},
        {"not XML", "<Robot><BusConfiguration>", 3, "32 Robot Ini file not valid",
         "RobotMaster: could not read robot ini file XML code correctly: "},
        {"no root", "<Other/>", 4, "33 Robot Ini file not complete",
         "RobotMaster: line Robot not found in robot ini file!"},
        {"no bus", RobotXml("", Kin("Cartesian1Axis")), 5, "34 Robot Ini file not complete",
         "RobotMaster: line BusConfiguration not found in robot ini file!"},
        {"no protocol", RobotXml("<BusConfiguration CycleTimeMS=\"10\"/>", Kin("Cartesian1Axis")), 6,
         "35 Robot Ini file not complete",
         "RobotMaster: attribute Protocol not found in line BusConfiguration of robot ini file!"},
        {"cycle 0", RobotXml("<BusConfiguration Protocol=\"QTXCANV3\" CycleTimeMS=\"0\"/>", Kin("Cartesian1Axis")), 7,
         "36 Robot Ini file not complete",
         "RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!"},
        {"no cycle", RobotXml("<BusConfiguration Protocol=\"Simulation\"/>", Kin("Cartesian1Axis")), 7,
         "36 Robot Ini file not complete",
         "RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!"},
        {"no kinematic", RobotXml(bus, ""), 8, "37 Robot Ini file not complete",
         "RobotMaster: line Kinematic not found in robot ini file!"},
        {"no type", RobotXml(bus, "<Kinematic/>"), 9, "38 Robot Ini file not complete",
         "RobotMaster: attribute \"Type\" not found in line \"Kinematic\" of robot ini file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the reason and serious failure left by the previous row could satisfy the
        // checks of this one.
        ResetState();
        RobotMaster robot(0, false);
        DrainRelay();
        int code = 0;
        if (c.content.empty()) {
            // No test writes Absent.xml. A missing file has to come back as a code, not as an
            // exception that would end the start-up.
            EXPECT_NO_THROW(code = robot.ReadConfigFile(RobotFile("Absent.xml").string()));
        } else {
            WriteRobotFile("Case.xml", c.content);
            EXPECT_NO_THROW(code = robot.ReadConfigFile(RobotFile("Case.xml").string()));
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(Reason(), c.reason);
        EXPECT_TRUE(SeriousFail());
        const std::vector<std::string> fatal = TextsOf(DrainRelay(), LogLevel::FATAL);
        // rfind with position 0 can match only at the start of the line, which makes it a
        // starts-with test.
        EXPECT_TRUE(std::any_of(fatal.begin(), fatal.end(), [&](const std::string& line) {
            return line.rfind(c.fatal, 0) == 0;
        })) << c.fatal;
        // With no Protocol attribute the robot still has a protocol name, the fallback QTXCANV2.
        if (c.code == 6) {
            EXPECT_EQ(robot.GetProtocolName(), "QTXCANV2");
        }
        // The protocol is stored before the cycle time is checked, so it survives this failure.
        // The other row with code 7 uses Simulation and is left out by the search.
        if (c.code == 7 && c.content.find("QTXCANV3") != std::string::npos) {
            EXPECT_EQ(robot.GetProtocolName(), "QTXCANV3");
        }
    }
}

// A robot file that is there but cannot be read says why, beside the
// start-up error's own text and reason.
TEST_F(RobotFileTest, AFileThatCannotBeReadIsNamedWithTheSystemsReason)
{
    // The content is a copy of a good file, so a failure can come from the missing read permission
    // and nothing else.
    const std::string path = RobotFile(WriteRobotFile("Unreadable.xml", ReadWholeFile(RobotFile("Gantry.xml"))));
    const Unreadable locked(path);
    // Some accounts, root for one, can read a file whatever its mode. The situation cannot be set
    // up there, so the test is skipped.
    if (locked.Readable())
        GTEST_SKIP() << locked.Why();
    RobotMaster robot(0, false);
    DrainRelay();
    // Code and reason are the same as for broken XML; the end of the FATAL line is what tells the
    // two apart.
    EXPECT_EQ(robot.ReadConfigFile(path), 3);
    EXPECT_EQ(Reason(), "32 Robot Ini file not valid");
    EXPECT_TRUE(
        Contains(Lines(LogLevel::FATAL),
                 "RobotMaster: could not read robot ini file XML code correctly: " + path + ": Permission denied"));
}

TEST_F(RobotFileTest, BusAttributesTimingAndPreciseTiming)
{
    struct Case {
        std::string protocol;
        std::string more;
        int timingMode;
        bool precise;
    };
    // The protocol has a say in the timing mode: the same TimingMode 3 ends as 1 for CANopen_CSP
    // and as 2 for QTXCANV3, while QTXCANV3 does accept 1. PreciseTiming takes "TRUE" and "1" as
    // on; "yes" counts as off without failing the read.
    const Case cases[] = {
        {"CANopen_CSP", "TimingMode=\"3\"", 1, false},     {"QTXCANV3", "TimingMode=\"3\"", 2, false},
        {"QTXCANV3", "TimingMode=\"1\"", 1, false},        {"CANopen", "TimingMode=\"2\"", 2, false},
        {"Simulation", "PreciseTiming=\"TRUE\"", 2, true}, {"Simulation", "PreciseTiming=\"1\"", 2, true},
        {"Simulation", "PreciseTiming=\"yes\"", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol + " " + c.more);
        RobotMaster robot(0, false);
        const std::string bus = "<BusConfiguration Protocol=\"" + c.protocol + "\" CycleTimeMS=\"4\" " + c.more + "/>";
        ASSERT_EQ(Read(robot, RobotXml(bus, Kin("Cartesian1Axis"))), 0);
        EXPECT_EQ(robot.GetTimingMode(), c.timingMode);
        EXPECT_EQ(robot.IsPreciseTiming(), c.precise);
        // Compared with the flag instead of just expected, so the CPU load warning must also be
        // absent when precise timing is off.
        EXPECT_EQ(Contains(Lines(LogLevel::INFO),
                           "RobotMaster: Using precise timing. Warning, this can cause heavy CPU load."),
                  c.precise);
    }
}

// Each row adds its parts to the same minimal file, so every other setting stays at its default. A
// bad value in an optional part falls back or is dropped with at most a log line; the read still
// returns 0.
TEST_F(RobotFileTest, OptionalPartsAsTable)
{
    const std::string bus = "<BusConfiguration Protocol=\"Simulation\" CycleTimeMS=\"10\"/>";
    struct Case {
        const char* name;
        std::string parts;
        // The log is handed in already drained, because a check that looks for several lines could
        // not drain it again for each.
        std::function<void(const RobotMaster&, const std::vector<RelayedEntry>&)> check;
    };
    const Case cases[] = {
        {"brake", "<Brake Active=\"true\" DOutChannel=\"4\" DelayMS=\"300\"/>",
         [](const RobotMaster& r, const std::vector<RelayedEntry>& log) {
             // The file and the getter count channels from 0, the log line from 1: channel 4 is
             // shown as DOut 5.
             EXPECT_EQ(r.GetBrakeDOut(), 4);
             EXPECT_EQ(r.GetBrakeDelayMs(), 300);
             EXPECT_TRUE(
                 Contains(TextsOf(log, LogLevel::INFO), "RobotMaster: Brake activated on DOut 5 with delay 300 ms"));
         }},
        {"brake without output", "<Brake Active=\"True\" DelayMS=\"300\"/>",
         [](const RobotMaster& r, const std::vector<RelayedEntry>& log) {
             // Active without a channel leaves the brake off, yet the delay is still taken over.
             // It is logged as an ERROR and does not stop the start-up.
             EXPECT_EQ(r.GetBrakeDOut(), -1);
             EXPECT_EQ(r.GetBrakeDelayMs(), 300);
             EXPECT_TRUE(Contains(TextsOf(log, LogLevel::ERROR),
                                  "RobotMaster: Brake NOT activated! Attribute \"DOutChannel\" not found in line "
                                  "\"Brake\" of robot ini file!"));
         }},
        {"brake output beyond the 64 outputs", "<Brake Active=\"true\" DOutChannel=\"64\"/>",
         [](const RobotMaster& r, const std::vector<RelayedEntry>&) { EXPECT_EQ(r.GetBrakeDOut(), -1); }},
        {"brake off", "<Brake Active=\"false\" DOutChannel=\"4\"/>",
         [](const RobotMaster& r, const std::vector<RelayedEntry>& log) {
             // Active="false" wins over a channel that is given: 4 is not taken over.
             EXPECT_EQ(r.GetBrakeDOut(), -1);
             EXPECT_TRUE(Contains(TextsOf(log, LogLevel::INFO), "RobotMaster: Brake NOT activated."));
         }},
        {"estop 64, delay -5", "<EStopMonitoring DInChannel=\"64\" Delay=\"-5\"/>",
         [](const RobotMaster& r, const std::vector<RelayedEntry>&) {
             // Channels run from 0 to 63, so 64 is refused and the input stays at -1. The negative
             // delay becomes 0 and is not refused.
             EXPECT_EQ(r.GetEStopDIn(), -1);
             EXPECT_EQ(r.GetEStopDelayMs(), 0);
         }},
        {"estop 63", "<EStopMonitoring DInChannel=\"63\" Delay=\"20\"/>",
         [](const RobotMaster& r, const std::vector<RelayedEntry>& log) {
             // 63 is the highest channel accepted, and the log shows it as DIn 64.
             EXPECT_EQ(r.GetEStopDIn(), 63);
             EXPECT_TRUE(Contains(TextsOf(log, LogLevel::INFO),
                                  "RobotMaster: EStop monitoring enabled, using DIn 64, delay 20 ms"));
         }},
        {"generator 02linear", "<PathGeneration GeneratorType=\"02linear\"/>",
         [](const RobotMaster& r, const std::vector<RelayedEntry>& log) {
             // The generator type is compared with regard to case: "02linear" is not recognised
             // and leaves the linear generator off, where "02Linear" in the next row turns it on.
             EXPECT_FALSE(r.IsLinearPathGenerator());
             EXPECT_TRUE(Contains(TextsOf(log, LogLevel::WARN),
                                  "RobotMaster: attribute \"SmoothDistJoint\" not found in line \"PathGeneration\" of "
                                  "robot ini file!"));
         }},
        {"generator 02Linear", "<PathGeneration GeneratorType=\"02Linear\" LookAhead=\"7\"/>",
         [](const RobotMaster& r, const std::vector<RelayedEntry>&) {
             EXPECT_TRUE(r.IsLinearPathGenerator());
             EXPECT_EQ(r.GetLookAhead(), 7);
         }},
        {"zero torque A3", "<ZeroTorque A3=\"True\" A12=\"false\"/>",
         [](const RobotMaster& r, const std::vector<RelayedEntry>& log) {
             // A3 lands at index 2, as joints count from 1 in the file. The list has 16 entries
             // while the log line prints the first nine, so A12 would not show there.
             std::vector<bool> expected(16, false);
             expected[2] = true;
             EXPECT_EQ(r.GetZeroTorqueJoints(), expected);
             EXPECT_TRUE(Contains(TextsOf(log, LogLevel::INFO),
                                  "RobotMaster: Zero Torque mode enabled for joints: 0 0 1 0 0 0 0 0 0"));
         }},
        {"zero torque none", "<ZeroTorque A3=\"1\"/>",
         [](const RobotMaster& r, const std::vector<RelayedEntry>& log) {
             // "1" does not switch a joint on here, although PreciseTiming and
             // IgnoreConsistencyCheck accept it.
             EXPECT_EQ(r.GetZeroTorqueJoints(), std::vector<bool>(16, false));
             EXPECT_TRUE(Contains(TextsOf(log, LogLevel::INFO), "RobotMaster: Zero Torque not enabled for any joint"));
         }},
        {"DIO defaults",
         "<Defaults><DIO ID=\"5\" Inputs=\"3\" Outputs=\"4\"/><DIO ID=\"5\" Inputs=\"-2\"/>"
         "<DIO Inputs=\"1\"/><DIO ID=\"x\"/><DIO ID=\"2048\"/><DIO ID=\"6\" Outputs=\"-1\"/></Defaults>",
         [](const RobotMaster& r, const std::vector<RelayedEntry>&) {
             using D = RobotMaster::DIOModuleConfiguration;
             // Six lines leave two modules: no ID, "x" and 2048 are dropped. The second line for
             // ID 5 replaces the first as a whole, so its missing Outputs is the default 7 and not
             // the earlier 4, and its Inputs of -2 becomes 0. ID 6 gets 7 inputs by default, and
             // its -1 outputs become 0.
             ASSERT_EQ(r.GetDefaultDIOModules().size(), 2u);
             EXPECT_EQ(r.GetDefaultDIOModules().at(5), (D{5, 0, 7}));
             EXPECT_EQ(r.GetDefaultDIOModules().at(6), (D{6, 7, 0}));
         }},
        {"Mintrel and velocities",
         "<Mintrel DebugMode=\"TRUE\" DisplayPort=\"/dev/x\" IgnoreConsistencyCheck=\"1\" "
         "FunctionButtonRefAll=\"alignmotors\" JogBias=\"abc\"/><Velocities JogCart=\"300\"/>",
         [](const RobotMaster& r, const std::vector<RelayedEntry>& log) {
             EXPECT_TRUE(r.IsDebugMode());
             EXPECT_EQ(r.GetDisplayPort(), "/dev/x");
             EXPECT_TRUE(r.IsConsistencyCheckIgnored());
             // The flag must also reach the IPO, which keeps its own atomic copy; the robot's
             // getter alone would not show that.
             EXPECT_TRUE(r.GetIPO().m_IgnoreConsistencyCheck.load());
             EXPECT_EQ(r.GetFunctionButtonRefAll(), "alignmotors");
             // The single JogCart value fills all three directions. JogOri is missing, so it keeps
             // its default of 45 and is warned about on its own.
             EXPECT_EQ(r.GetJogVelocityCart()[2], 300.0f);
             EXPECT_EQ(r.GetJogVelocityOri()[0], 45.0f);
             const auto warn = TextsOf(log, LogLevel::WARN);
             EXPECT_TRUE(Contains(warn, "RobotMaster: Could not parse JogBias value"));
             EXPECT_TRUE(Contains(warn,
                                  "RobotMaster: attribute \"JogOri\" not found in line \"Velocities\" of robot "
                                  "ini file!"));
             // A Mintrel line is accepted in place of a Zorvan line, so the warning that the
             // minimal file gives must not appear.
             EXPECT_FALSE(Contains(warn, "RobotMaster: line \"Zorvan\" not found in robot ini file!"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RobotMaster robot(0, false);
        ASSERT_EQ(Read(robot, RobotXml(bus, Kin("Cartesian1Axis"), c.parts)), 0);
        c.check(robot, DrainRelay());
        EXPECT_FALSE(SeriousFail());
    }
}

TEST_F(RobotFileTest, CompleteFileReadsEveryPart)
{
    RobotMaster robot(0, false);
    ASSERT_EQ(robot.ReadConfigFile(RobotFile("Gantry.xml").string()), 0);
    EXPECT_EQ(robot.GetDisplayPort(), "/dev/ttyS1");
    EXPECT_EQ(robot.GetDisplayJogBias(), 5);
    EXPECT_EQ(robot.GetFunctionButtonRefAll(), "settozero");
    EXPECT_EQ(robot.GetLookAhead(), 5);
    EXPECT_EQ(robot.GetSmoothDistCart(), 50.0f);
    EXPECT_EQ(robot.GetSmoothDistJoint(), 5.0f);
    // This and the slicing of 40 differ from the defaults true and 50, so they show that the
    // file's values were used.
    EXPECT_FALSE(Zorvan::StateSingleton::Instance().m_PathOptimize);
    EXPECT_EQ(Zorvan::StateSingleton::Instance().m_PathSlicingMS, 40);
    EXPECT_TRUE(robot.IsJogAccelActive());
    // One joint differs from the others in each of these two lists (the second here, the seventh
    // below), so a value stored at the wrong index is noticed.
    EXPECT_EQ(robot.GetJogAccelPerJoint(), (std::array<float, 9>{100, 120, 100, 100, 100, 100, 100, 100, 100}));
    EXPECT_EQ(robot.GetJogFastDecelPerJoint(), (std::array<float, 9>{400, 400, 400, 400, 400, 400, 800, 400, 400}));
    EXPECT_EQ(robot.GetVariableJoints(), (std::array<double, 3>{500, 400, 100}));
    EXPECT_EQ(robot.GetDefaultDIOModules().at(20), (RobotMaster::DIOModuleConfiguration{20, 16, 8}));
}

// Written files are checked twice over: by xmllint and xmlstarlet, which know nothing of the robot
// code, and by a second RobotMaster that reads them as the next start would. A fault shared by
// writer and reader would slip past the second check alone.
class RobotFileWriteTest : public RobotFileTest {
protected:
    static std::string Exec(const std::vector<std::string>& args)
    {
        // args[0] serves as the program to start and as its own first argument. The checks are
        // EXPECT and not ASSERT because ASSERT returns without a value, which a function returning
        // a string does not allow.
        System::Process process;
        process.Start(args[0], args);
        std::string out;
        EXPECT_TRUE(process.Wait(10s, &out));
        EXPECT_EQ(process.ExitCode(), 0) << args[0] << " " << out;
        return out;
    }
};

TEST_F(RobotFileWriteTest, ChangedValuesAreWrittenAndReadBack)
{
    auto robot = Robot();
    ASSERT_FALSE(SeriousFail()) << Reason();
    robot->SetBrakeDOut(7);
    robot->SetBrakeDelayMs(250);
    robot->SetEStopDIn(3);
    robot->SetEStopDelayMs(20);
    robot->SetLookAhead(8);
    Zorvan::Kinematic::JointLimits limits{};
    // SetMinMaxValues takes the limits of all joints at once. Starting from the current ones keeps
    // the joints that are not changed here, such as index 1, at their values.
    robot->GetKinematic()->GetMinMaxValues(limits);
    limits[0] = {-10.0f, 450.5f};
    limits[2] = {0.0f, 250.0f};
    robot->SetMinMaxValues(limits);
    robot->SetVariableJoints(600, 300, 120);
    DrainRelay();
    // The log and the file are checked straight after this call with no waiting, so the test
    // relies on the write being finished when it returns, whatever the name suggests.
    robot->QueueUpdateRobotFile();
    const std::string path = RobotFile("Gantry.xml").string();
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "RobotMaster: robot configuration file " + path + " updated"));

    Exec({"xmllint", "--noout", path});
    EXPECT_EQ(Exec({"xmlstarlet", "sel", "-t", "-v", "/Robot/Brake/@DOutChannel", path}), "7");
    // EStopMonitoring was absent: it now follows Brake directly.
    EXPECT_EQ(Exec({"xmlstarlet", "sel", "-t", "-v", "name(/Robot/Brake/following-sibling::*[1])", path}),
              "EStopMonitoring");

    // From here on the values can come only from the file: the shared state is reset and a new
    // robot reads it.
    ResetState();
    auto again = Robot();
    ASSERT_FALSE(SeriousFail()) << Reason();
    EXPECT_EQ(again->GetBrakeDOut(), 7);
    EXPECT_EQ(again->GetBrakeDelayMs(), 250);
    EXPECT_EQ(again->GetEStopDIn(), 3);
    EXPECT_EQ(again->GetEStopDelayMs(), 20);
    EXPECT_EQ(again->GetLookAhead(), 8);
    EXPECT_EQ(again->GetVariableJoints(), (std::array<double, 3>{600, 300, 120}));
    Zorvan::Kinematic::JointLimits read{};
    again->GetKinematic()->GetMinMaxValues(read);
    for (std::size_t j = 0; j < 3; ++j)
        EXPECT_EQ(read[j], limits[j]) << j;
}

// A rewrite with nothing changed does not add these two elements, although it does add
// EStopMonitoring. They are added when a change needs them, as the restart test below shows.
TEST_F(RobotFileWriteTest, AbsentPathGenerationAndVariableJointsAreNotAdded)
{
    std::string content = ReadWholeFile(RobotFile("Gantry.xml"));
    for (const char* element : {"<PathGeneration", "<VariableJoints"}) {
        const std::size_t begin = content.find(element);
        // The count runs from the opening bracket to just past "/>": with begin at 100 and "/>" at
        // 140 it is 42 characters. This suits elements that close themselves; one with children
        // would be cut at the first child's "/>".
        content.erase(begin, content.find("/>", begin) + 2 - begin);
    }
    WriteRobotFile("Gantry.xml", content);
    auto robot = Robot();
    robot->QueueUpdateRobotFile();
    const std::string written = ReadWholeFile(RobotFile("Gantry.xml"));
    EXPECT_EQ(written.find("PathGeneration"), std::string::npos);
    EXPECT_EQ(written.find("VariableJoints"), std::string::npos);
    EXPECT_NE(written.find("EStopMonitoring"), std::string::npos);
}

TEST_F(RobotFileWriteTest, BrokenFileIsLeftAlone)
{
    auto robot = Robot();
    // The robot has started from a good file, and the file is broken only afterwards. An update
    // parses what is on disk and changes that, so a file it cannot parse must stay byte for byte
    // as it was.
    WriteRobotFile("Gantry.xml", "<Robot><Brake>");
    DrainRelay();
    robot->QueueUpdateRobotFile();
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR),
                         "RobotMaster: Updating robot configuration: Could not parse configuration file correctly: " +
                             RobotFile("Gantry.xml").string() +
                             ": line 1: XML_ERROR_MISMATCHED_ELEMENT, XMLElement name=Brake"));
    EXPECT_EQ(ReadWholeFile(RobotFile("Gantry.xml")), "<Robot><Brake>");
}

// What a change writes, the next start reads back: an element the file
// lacks is added where the format puts it (after the element that comes
// before it), whatever the kinematic family.
TEST_F(RobotFileWriteTest, EveryAcknowledgedChangeIsReadBackAfterARestart)
{
    // Takes the named elements out of a robot file and writes it back under the same name. Names
    // are given with their opening bracket, and one that is absent is skipped.
    const auto without = [this](const std::string& file, std::vector<const char*> elements) {
        std::string content = ReadWholeFile(RobotFile(file));
        for (const char* element : elements) {
            const std::size_t begin = content.find(element);
            if (begin != std::string::npos)
                content.erase(begin, content.find("/>", begin) + 2 - begin);
        }
        return WriteRobotFile(file, content);
    };
    struct Case {
        const char* name;
        const char* file;
        std::vector<const char*> removed;
        RobotFileChange change;
        const char* added; // the element the file lacked
        // Null where the position is not checked.
        const char* before; // the element it follows then
        std::function<void(RobotMaster&)> check;
    };
    RobotFileChange lookAhead;
    lookAhead.lookAhead = 13;
    RobotFileChange lengths;
    lengths.variableJoints = std::array<double, 3>{600, 300, 120};
    RobotFileChange brake;
    // The four numbers are brake output, brake delay in ms, emergency stop input and its delay in
    // ms, in the order the checks of the last row read them.
    brake.brake = RobotFileChange::Brake{6, 250, 3, 20};
    const Case cases[] = {
        {"look-ahead, arm without PathGeneration",
         "Arm6.xml",
         {},
         lookAhead,
         "PathGeneration",
         "Zorvan",
         [](RobotMaster& robot) { EXPECT_EQ(robot.GetLookAhead(), 13); }},
        {"gantry lengths, no VariableJoints",
         "Gantry.xml",
         {"<VariableJoints"},
         lengths,
         "VariableJoints",
         "ZeroTorque",
         [](RobotMaster& robot) {
             EXPECT_EQ(robot.GetVariableJoints(), (std::array<double, 3>{600, 300, 120}));
         }},
        {"gantry lengths, no ZeroTorque either",
         "Gantry.xml",
         {"<VariableJoints", "<ZeroTorque"},
         lengths,
         "VariableJoints",
         "AccelerationJog",
         [](RobotMaster& robot) {
             EXPECT_EQ(robot.GetVariableJoints(), (std::array<double, 3>{600, 300, 120}));
         }},
        {"look-ahead, no PathGeneration nor Zorvan",
         "Gantry.xml",
         {"<PathGeneration", "<Zorvan"},
         lookAhead,
         "PathGeneration",
         "EStopMonitoring",
         [](RobotMaster& robot) { EXPECT_EQ(robot.GetLookAhead(), 13); }},
        {"brake, no Brake",
         "Arm6.xml",
         {"<Brake"},
         brake,
         "Brake",
         nullptr,
         [](RobotMaster& robot) {
             EXPECT_EQ(robot.GetBrakeDOut(), 6);
             EXPECT_EQ(robot.GetBrakeDelayMs(), 250);
             EXPECT_EQ(robot.GetEStopDIn(), 3);
             EXPECT_EQ(robot.GetEStopDelayMs(), 20);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetState();
        const std::string path = RobotFile(without(c.file, c.removed)).string();
        // ResetState leaves the files alone, so a row starts from what earlier rows wrote to the
        // same file. This makes sure the element really is absent; otherwise the row would test a
        // changed value and not an added element.
        ASSERT_EQ(ReadWholeFile(path).find(std::string("<") + c.added), std::string::npos);
        {
            // The block ends the first robot before the second starts, as in a real restart.
            auto robot = Robot(c.file);
            ASSERT_FALSE(SeriousFail()) << Reason();
            std::string refusal;
            ASSERT_TRUE(robot->ChangeRobotFile(c.change, refusal)) << refusal;
        }
        ResetState();
        auto again = Robot(c.file);
        ASSERT_FALSE(SeriousFail()) << Reason();
        c.check(*again);
        if (c.before != nullptr) {
            // preceding-sibling counts backwards from the element, so [1] is its nearest neighbour
            // before it and not the first child of Robot.
            EXPECT_EQ(Exec({"xmlstarlet", "sel", "-t", "-v",
                            std::string("name(/Robot/") + c.added + "/preceding-sibling::*[1])", path}),
                      c.before);
        }
        // Added once, read without a warning for the line.
        EXPECT_EQ(Exec({"xmlstarlet", "sel", "-t", "-v", std::string("count(/Robot/") + c.added + ")", path}), "1");
        // A separate reader with a drained relay, so the warnings examined come from reading this
        // file and not from the two starts above.
        RobotMaster reader(0, false);
        DrainRelay();
        ASSERT_EQ(reader.ReadConfigFile(path), 0);
        for (const std::string& line : Lines(LogLevel::WARN))
            EXPECT_EQ(line.find(std::string("line \"") + c.added + "\" not found"), std::string::npos) << line;
    }
}

// New limits of every robot joint, on every kinematic family, are the
// limits of the next start.
TEST_F(RobotFileWriteTest, ChangedLimitsAreReadBackOnEveryKinematicFamily)
{
    for (const KinematicFamily& family : KinematicFamilies()) {
        SCOPED_TRACE(family.name);
        ResetState();
        Zorvan::Kinematic::JointLimits limits{};
        int joints = 0;
        {
            auto robot = Robot(family.file);
            ASSERT_FALSE(SeriousFail()) << Reason();
            robot->GetKinematic()->GetMinMaxValues(limits);
            // The first six entries of the limits belong to the robot's own joints and external
            // axes come after them, so the count is capped at 6.
            joints = std::min(robot->GetKinematic()->m_NumRobotJoints, 6);
            for (int j = 0; j < joints; ++j) {
                // Bound by reference, so the changes go into limits, which is both written and
                // later compared.
                auto& [low, high] = limits[static_cast<std::size_t>(j)];
                // Taken before either end moves, as both steps need the old span. For -120 to 120
                // it is 240, giving -90 to 60. The new range lies inside the old one, and the
                // unequal fractions make swapped or mirrored ends show up.
                const float span = high - low;
                low += 0.125f * span;
                high -= 0.25f * span;
            }
            std::string refusal;
            RobotFileChange change;
            change.limits = limits;
            ASSERT_TRUE(robot->ChangeRobotFile(change, refusal)) << refusal;
        }
        ResetState();
        auto again = Robot(family.file);
        ASSERT_FALSE(SeriousFail()) << Reason();
        Zorvan::Kinematic::JointLimits read{};
        again->GetKinematic()->GetMinMaxValues(read);
        for (std::size_t j = 0; j < static_cast<std::size_t>(joints); ++j) {
            // A small tolerance, since the computed values pass through the text of the file on
            // their way back.
            EXPECT_NEAR(read[j][0], limits[j][0], 1e-3) << j;
            EXPECT_NEAR(read[j][1], limits[j][1], 1e-3) << j;
        }
    }
}

// A value the robot file keeps no place for is refused with the reason,
// nothing written, nothing live.
TEST_F(RobotFileWriteTest, AChangeTheFileCannotKeepIsRefusedWithTheReason)
{
    struct Case {
        const char* name;
        const char* file;
        // A function and not a ready value, because a row may need the running robot's current
        // limits to build its change.
        std::function<RobotFileChange(RobotMaster&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"gantry lengths of an arm", "Arm6.xml",
         [](RobotMaster&) {
             RobotFileChange change;
             change.variableJoints = std::array<double, 3>{600, 0, 0};
             return change;
         },
         "kinematic ArticulatedArm6Axis has no gantry length 1, the robot file keeps none"},
        {"the limits of an external axis", "Arm6.xml",
         [](RobotMaster& robot) {
             Zorvan::Kinematic::JointLimits limits{};
             robot.GetKinematic()->GetMinMaxValues(limits);
             // Index 7 is E2, after six robot joints and E1. The other entries are the current
             // limits, so this is the sole difference that can be refused.
             limits[7] = {-100.0f, 100.0f};
             RobotFileChange change;
             change.limits = limits;
             return change;
         },
         "E2 is no external position axis of this robot, no file keeps its limits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetState();
        auto robot = Robot(c.file);
        ASSERT_FALSE(SeriousFail()) << Reason();
        // File, limits and lengths are captured after the start, so anything the start itself does
        // is not mistaken for an effect of the refused change.
        const std::string before = ReadWholeFile(RobotFile(c.file));
        Zorvan::Kinematic::JointLimits limitsBefore{};
        robot->GetKinematic()->GetMinMaxValues(limitsBefore);
        const std::array<double, 3> lengthsBefore = robot->GetVariableJoints();
        std::string refusal;
        EXPECT_FALSE(robot->ChangeRobotFile(c.change(*robot), refusal));
        EXPECT_EQ(refusal, c.reason);
        EXPECT_EQ(ReadWholeFile(RobotFile(c.file)), before);
        Zorvan::Kinematic::JointLimits limitsAfter{};
        robot->GetKinematic()->GetMinMaxValues(limitsAfter);
        EXPECT_EQ(limitsAfter, limitsBefore);
        EXPECT_EQ(robot->GetVariableJoints(), lengthsBefore);
    }
}

// Writers from several threads at once: every write is whole.
TEST_F(RobotFileWriteTest, ConcurrentWritersLeaveAReadableFile)
{
    // Four threads share one robot and write ten times each, with delays 0 to 9, 100 to 109 and so
    // on. Which delay ends up in the file depends on timing, so only the readability of the final
    // file is checked.
    auto robot = Robot();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&robot, t] {
            for (int i = 0; i < 10; ++i) {
                robot->SetBrakeDelayMs(100 * t + i);
                robot->UpdateConfigurationFile();
            }
        });
    for (std::thread& writer : writers)
        writer.join();
    RobotMaster reader(0, false);
    EXPECT_EQ(reader.ReadConfigFile(RobotFile("Gantry.xml").string()), 0);
}

// A process killed at any moment while it rewrites the robot file leaves
// the old or the new file, never a broken one.
TEST_F(RobotFileWriteTest, KilledWriterAlwaysLeavesAReadableFile)
{
    auto robot = Robot();
    const std::string path = robot->GetRobotFilePath();
    // The fixed seed gives the same series of delays on every run, though the moment the kill
    // lands still depends on scheduling.
    std::mt19937 random(19);
    std::uniform_int_distribution<int> delayUs(0, 3000);
    RobotMaster reader(0, false);
    for (int trial = 0; trial < 100; ++trial) {
        SCOPED_TRACE(trial);
        const std::string before = ReadWholeFile(path);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no exit: SIGKILL is the child's only end. Were it to leave the loop, a
            // second process would carry on with the trials and the rest of the tests.
            for (int i = 1;; ++i) {
                // Changes the content with every write, so the parent can see that writing has
                // begun. If the file already holds 1001 from an earlier trial, the difference
                // shows at 1002.
                robot->SetBrakeDelayMs(1000 + i);
                robot->UpdateConfigurationFile();
            }
        }
        // Once the child is writing, kill it at a random moment.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (ReadWholeFile(path) == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100us);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up a write.
        kill(child, SIGKILL);

        int status = 0;
        // Waits until the child is really gone, so that nothing writes while the file is read
        // below, and no zombie is left for each trial.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ResetState();
        // The reader is reused for all trials. Clearing its delay makes sure that the value
        // checked below comes from this read and not from the one before.
        reader.SetBrakeDelayMs(0);
        ASSERT_EQ(reader.ReadConfigFile(path), 0) << ReadWholeFile(path);
        ASSERT_GT(reader.GetBrakeDelayMs(), 1000) << "the child never wrote";
    }
}

} // namespace
} // namespace ZorvanTest
