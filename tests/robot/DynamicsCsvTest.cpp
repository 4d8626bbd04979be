// dynamics.csv and the debug line: what the writer thread makes of the
// records the cycle queues, read back with Python's csv module.

#include "core/Process.h"
#include "core/StringUtils.h"

#include "DynamicsTestSupport.h"

#include <filesystem>

namespace ZorvanTest {
namespace {

// The rows of a ';'-separated file as Python's csv module reads them, one
// row per line, fields joined by '|'.
std::vector<std::vector<std::string>> ReadCsvWithPython(const std::string& path)
{
    const std::string script = "import csv, sys\n"
                               "with open(sys.argv[1], newline='') as f:\n"
                               "    for row in csv.reader(f, delimiter=';'):\n"
                               "        print('|'.join(row))\n";
    const std::string output = System::Exec(0, 10s, "/usr/bin/python3", "python3", "-c", script.c_str(), path.c_str());
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : SplitLines(output))
        rows.push_back(StringUtils::Split(line, '|'));
    return rows;
}

const std::vector<std::string> Header = {"time",    " SetPos1", " RealPos1", " Current1", " MeasF1",
                                         " PredF1", " SetPos2", " RealPos2", " Current2", " MeasF2",
                                         " PredF2", " SetPos3", " RealPos3", " Current3", " MeasF3",
                                         " PredF3", " KinEn",   " PotEn",    ""};

class DynamicsCsvTest : public DynamicsTest {
protected:
    static std::string Dynamic(const char* type, const char* attributes, const char* model)
    {
        return std::string("<Dynamic DynamicType=\"") + type + "\" LogInterval=\"-1\" " + attributes + ">" + model +
            "<DynamicAxis AxisIndex=\"0\" ScaleCurrToForce=\"0.5\"/></Dynamic>";
    }
    // Enabled and through the start of the check; `ticks` checked cycles
    // follow, the commanded joints moving 0.1 degrees per cycle.
    static void Run(DynamicsRig& rig, int ticks)
    {
        rig.Enable(true);
        for (int tick = 0; tick < 301 + ticks; ++tick) {
            for (std::size_t j = 0; j < 3; ++j)
                rig.state.targetJointPos[j] = static_cast<float>(10 * (j + 1) + 0.1 * tick);
            ASSERT_TRUE(rig.Tick());
        }
        rig.dynamics.WaitForLogWriter();
    }
};

// Every field ends in " ;": Python reads each field with a trailing blank
// and an empty field after the last separator.
void ExpectFieldShape(const std::vector<std::string>& row, std::size_t fields)
{
    ASSERT_EQ(row.size(), fields + 1);
    for (std::size_t i = 0; i < fields; ++i)
        EXPECT_TRUE(row[i].size() > 1 && row[i].back() == ' ') << "field " << i << " '" << row[i] << "'";
    EXPECT_EQ(row.back(), "");
}

TEST_F(DynamicsCsvTest, ThreeAxisRowsOnePerCycle)
{
    {
        DynamicsRig rig(WriteRobotFile(Dynamic("3Axis", "LogIntervalFile=\"0\"", "<Lagrangian3Axes Mass1=\"2\"/>")));
        rig.SetCurrent(0, 40);
        Run(rig, 25);
    }
    const auto rows = ReadCsvWithPython("dynamics.csv");
    ASSERT_EQ(rows.size(), 26u);
    EXPECT_EQ(rows[0], Header);
    double lastTime = 0;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        SCOPED_TRACE(r);
        ExpectFieldShape(rows[r], 18);
        const double time = std::stod(rows[r][0]);
        EXPECT_NEAR(time - lastTime, r == 1 ? 3.02 : 0.01, 1e-9);
        lastTime = time;
        // SetPos and RealPos of joint 1 to 3 (the simulation follows at once).
        for (std::size_t j = 0; j < 3; ++j) {
            const double expected = 10 * (j + 1) + 0.1 * (300 + r);
            EXPECT_NEAR(std::stod(rows[r][1 + 5 * j]), expected, 1e-4);
            EXPECT_NEAR(std::stod(rows[r][2 + 5 * j]), expected, 1e-4);
        }
        EXPECT_EQ(rows[r][3], "40.000000 "); // current average, joint 1
        EXPECT_EQ(rows[r][4], "20.000000 "); // measured force average
    }
    // Time with four decimals, the others as %lf.
    EXPECT_EQ(rows[1][0], "3.0200 ");
    EXPECT_EQ(rows[1][6].size(), std::string("40.100000 ").size());
}

TEST_F(DynamicsCsvTest, OneAxisRowsAreShorterThanTheHeader)
{
    {
        DynamicsRig rig(WriteRobotFile(Dynamic("1Axis", "", "<Lagrangian1Axis Radius=\"500\"/>")));
        Run(rig, 5);
    }
    const auto rows = ReadCsvWithPython("dynamics.csv");
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], Header);
    for (std::size_t r = 1; r < rows.size(); ++r)
        ExpectFieldShape(rows[r], 8);
}

// One row per interval: "more than 0.05 s" passes every sixth 10 ms cycle.
TEST_F(DynamicsCsvTest, RowsAtTheFileInterval)
{
    {
        DynamicsRig rig(
            WriteRobotFile(Dynamic("3Axis", "LogIntervalFile=\"0.05\" LogFile=\"slow.csv\"", "<Lagrangian3Axes/>")));
        Run(rig, 60);
    }
    const auto rows = ReadCsvWithPython("slow.csv");
    ASSERT_EQ(rows.size(), 11u);
    for (std::size_t r = 2; r < rows.size(); ++r)
        EXPECT_NEAR(std::stod(rows[r][0]) - std::stod(rows[r - 1][0]), 0.06, 1e-9);
}

// Reading the robot file again starts the file afresh: one header, no old rows.
TEST_F(DynamicsCsvTest, InitializeTruncatesTheFile)
{
    const std::string file = WriteRobotFile(Dynamic("3Axis", "", "<Lagrangian3Axes/>"));
    DynamicsRig rig(file);
    Run(rig, 10);
    ASSERT_EQ(ReadCsvWithPython("dynamics.csv").size(), 11u);
    rig.dynamics.Initialize(file, rig.state);
    EXPECT_EQ(ReadCsvWithPython("dynamics.csv"), (std::vector<std::vector<std::string>>{Header}));
    rig.Enable(false);
    Run(rig, 3);
    EXPECT_EQ(ReadCsvWithPython("dynamics.csv").size(), 4u);
}

TEST_F(DynamicsCsvTest, FileThatCannotBeOpenedGetsNoRows)
{
    DynamicsRig rig(WriteRobotFile(Dynamic("3Axis", "LogFile=\"missing-folder/d.csv\"", "<Lagrangian3Axes/>")));
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "CSVLogger: Could not open file 'missing-folder/d.csv'"));
    Run(rig, 10);
    EXPECT_FALSE(std::filesystem::exists("missing-folder"));
}

TEST_F(DynamicsCsvTest, DebugLineAtItsInterval)
{
    DynamicsRig rig(WriteRobotFile("<Dynamic DynamicType=\"1Axis\" LogInterval=\"0\" LogIntervalFile=\"-1\">"
                                   "<Lagrangian1Axis Radius=\"1000\"/><DynamicAxis AxisIndex=\"0\"/></Dynamic>"));
    rig.SetCurrent(0, 7);
    rig.SetCurrent(1, 300);
    rig.Enable(true);
    for (int tick = 0; tick < 301; ++tick)
        ASSERT_TRUE(rig.Tick());
    rig.dynamics.WaitForLogWriter();
    DrainRelay();
    for (int tick = 0; tick < 3; ++tick)
        ASSERT_TRUE(rig.Tick());
    rig.dynamics.WaitForLogWriter();
    const std::vector<std::string> lines = Lines(LogLevel::DEBUG);
    ASSERT_EQ(lines.size(), 3u);
    // At 0 degrees the model force is a rounding error below 0. J2 is not
    // evaluated by a one-joint model: its current stays 0.
    for (const std::string& line : lines)
        EXPECT_EQ(line,
                  "Dynamics J1:     7mA FMeas   7.0N FPred  -0.0N Jog:   0.0 - J2:    0mA FMeas   0.0N FPred   "
                  "0.0N Jog:   0.0 - J3:    0mA FMeas   0.0N FPred   0.0N Jog:   0.0");
    EXPECT_FALSE(std::filesystem::exists("dynamics.csv"));
}

} // namespace
} // namespace ZorvanTest
