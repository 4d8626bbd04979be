// Path and PointSequence elements in program files: the reader builds the
// commands with the program's folder, the robot's Cartesian maximum and
// linear acceleration, and a path file outside the folder fails the load.

#include "IpoTestSupport.h"
#include "support/MotionLimitsSupport.h"

#include "programs/commands/CommandPath.h"
#include "programs/commands/CommandPointSequence.h"

namespace ZorvanTest {
namespace {

using Zorvan::EXECERROR;
using Zorvan::Programs::CommandPath;
using Zorvan::Programs::CommandPointSequence;

// Gives each test a fresh interpolator in motion mode whose kinematics and limits are already set
// when a program is loaded. The speeds and accelerations the tests expect in the loaded commands
// come from these limits.
class PathProgram : public IpoTest {
protected:
    PathProgram() : m_Ipo(MakeIpo(IPO::MOTION))
    {
        m_Ipo->InitPathGen(Zorvan::Programs::PathGenType::Linear02, 5, 2, 3);
        m_Ipo->SetPathGenKinematics(Gantry()); // VelTrans 250, AccLin 800
        const std::array<float, 9> joints{10, 10, 10, 10, 10, 10, 10, 10, 10};
        // The 250 and 800 repeat the gantry's values, so a command ends up with the same maximum
        // speed and linear acceleration whichever of the two calls it comes from.
        m_Ipo->SetMotionLimits(MakeLimits(joints.data(), joints.data(), joints.data(), 250, 800, 2400, 90, 600, 1800));
    }
    // As a member of the derived class it is destroyed before the base's members, such as the
    // memory its commands point to.
    std::unique_ptr<IPO> m_Ipo;
};

TEST_F(PathProgram, ElementsBuildTheirCommandsBesideTheProgram)
{
    // The files lie in the program's own folder, and the File attributes below give only their
    // bare names. The load therefore works only if the commands are given "cell" as their
    // directory.
    m_Data.WriteFile("Data/Programs/cell/line.csv", "0;0;0\n10;0;0\n");
    m_Data.WriteFile("Data/Programs/cell/dots.csv", "1;2;3\n4;5;6\n");
    // Each speed lies above the robot's 250 mm/s, so the checks below see the cap and not the
    // element's value: 500, 900 and 400 all become 250.
    WriteProgram("cell/job.xml",
                 ProgramText("<Path Nr=\"1\" File=\"line.csv\" VelMMS=\"500\" PathVelocity=\"900\"/>\n"
                             "<PointSequence Nr=\"2\" File=\"dots.csv\" VelMMS=\"400\" OffsetX=\"\" OffsetY=\"\" "
                             "OffsetZ=\"\" Frame=\"base\"/>\n"));
    ASSERT_EQ(m_Ipo->LoadProgramSynchronous("cell/job.xml", true), 0);

    auto& path = CommandAt<CommandPath>(*m_Ipo, 0, 0);
    EXPECT_EQ(path.m_ProgramDirectory, "cell");
    EXPECT_EQ(path.FilePoints().size(), 2u);
    EXPECT_EQ(path.m_Vel, 250.0f);
    EXPECT_EQ(path.m_PathVelocity, 250.0);
    // Links hold positions in the command list, not Nr values: the PointSequence with Nr 2 is
    // command 1, and its predecessor, the Path with Nr 1, is command 0.
    EXPECT_EQ(path.m_Successor1, 1);
    EXPECT_EQ(path.m_ProgramMemory, &m_Memory);

    auto& sequence = CommandAt<CommandPointSequence>(*m_Ipo, 0, 1);
    EXPECT_EQ(sequence.m_ProgramDirectory, "cell");
    EXPECT_EQ(sequence.FilePoints().size(), 2u);
    EXPECT_EQ(sequence.m_Vel, 250.0f);
    EXPECT_EQ(sequence.m_AccLin, 800.0);
    EXPECT_EQ(sequence.m_Predecessor, 0);

    // The loaded path runs on a working state and publishes its index (its
    // 10 mm from rest to rest within AccLinInc take about 130 cycles).
    DataTypes::RobotState state;
    // A default state has no axis available, and Path throws when x or y is missing.
    state.cartesianAxisAvailable = {true, true, true};
    int code = -1;
    // A code of -1 means the path is still running. The bound of 1000 cycles turns a path that
    // never ends into a failed check instead of a hang.
    for (int i = 0; i < 1000 && code == -1; ++i)
        code = path.InterpolateExternalPath(4, 100.0f, &state);
    // The final code is the successor's index, the same 1 as in m_Successor1.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(state.tcp.GetTranslation(), (DataTypes::Vector3{10, 0, 0}));
    EXPECT_EQ(Number("#path_index"), -1.0);
}

TEST_F(PathProgram, AFileOutsideTheProgramFolderFailsTheLoad)
{
    // Seen from Data/Programs/cell, "../../outside.csv" is exactly this file. Because it exists,
    // the load can't fail merely for a missing file.
    m_Data.WriteFile("Data/outside.csv", "1;2;3\n");
    WriteProgram("cell/bad.xml", ProgramText("<Path Nr=\"1\" File=\"../../outside.csv\"/>\n"));
    m_Ipo->LoadProgramSynchronous("cell/bad.xml", true); // accepted, then failed
    EXPECT_FALSE(m_Ipo->IsProgramLoaded());
    bool reported = false;
    // The text is searched for the reason, not compared whole, because the load error puts the
    // program's name and line in front of it.
    for (const IpoEvent& event : m_Events.Take())
        reported = reported ||
            (event.event == EXECERROR &&
             event.text.find("CommandPath: Path file '../../outside.csv' must name a file inside the program "
                             "folder") != std::string::npos);
    EXPECT_TRUE(reported);
}

TEST_F(PathProgram, PathFilesThatCannotBeFollowedFailTheLoadNamingFileAndLine)
{
    // Before, each of these loaded: the bad value ran as 0 (the tool went
    // down to z 0), the empty ones ended at once with EXECEND.
    struct Case {
        const char* file;
        const char* content;
        const char* element;
        const char* reason;
    };
    const Case cases[] = {
        {"square.csv", "x;y;z\n0;0;200\n50;0;200\n50;50;abc\n0;50;200\n", "Path",
         "CommandPath: Path file 'square.csv' line 4: z 'abc' is not a number"},
        {"square.csv", "0;0;200\n50;0;200\n50;50;1e39\n0;50;200\n", "Path",
         "CommandPath: Path file 'square.csv' line 3: z '1e39' is out of range"},
        {"empty.csv", "", "Path", "CommandPath: Path file 'empty.csv' holds no point"},
        {"header.csv", "x;y;z\r\n", "Path", "CommandPath: Path file 'header.csv' holds no point"},
        {"header.dxf", "  0\nSECTION\n  2\nHEADER\n  0\nENDSEC\n  0\nEOF\n", "Path",
         "CommandPath: Path file 'header.dxf' holds no point"},
        {"nothing.dxf", "  0\nSECTION\n  2\nENTITIES\n  0\nENDSEC\n  0\nEOF\n", "Path",
         "CommandPath: Path file 'nothing.dxf' holds no point"},
        {"empty.csv", "", "PointSequence", "CommandPointSequence: Path file 'empty.csv' holds no point"},
        {"dots.csv", "1;2;3\n4;five;6\n", "PointSequence",
         "CommandPointSequence: Path file 'dots.csv' line 2: y 'five' is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " " + c.file + ": " + c.reason);
        m_Data.WriteFile(std::string("Data/Programs/cell/") + c.file, c.content);
        const std::string extra =
            std::string(c.element) == "Path" ? "" : " OffsetX=\"\" OffsetY=\"\" OffsetZ=\"\" Frame=\"base\"";
        // The valid Wait ahead of the bad element gives the load something it could wrongly keep.
        WriteProgram("cell/job.xml",
                     ProgramText("<Wait Nr=\"1\" Type=\"Time\" Seconds=\"0\"/>\n<" + std::string(c.element) +
                                 " Nr=\"2\" File=\"" + c.file + "\"" + extra + "/>\n"));
        // Discards earlier events, so the exact comparison below covers this case alone. It also
        // shows that the refused Start adds no event of its own.
        m_Events.Take();
        EXPECT_EQ(m_Ipo->LoadProgramSynchronous("cell/job.xml", true), 0); // accepted, then failed
        EXPECT_FALSE(m_Ipo->IsProgramLoaded()) << "nothing half-loaded";
        EXPECT_FALSE(m_Ipo->Start());
        const std::string text = std::string("Could not parse program cell/job.xml, line 4: ") + c.reason;
        EXPECT_EQ(m_Events.Take(), (std::vector<IpoEvent>{{EXECERROR, 1, 0, "cell/job.xml", text}}));
    }
    DrainRelay();
}

TEST_F(PathProgram, AStoppedRunSwitchesThePathsOutputOffOnTheNextCycle)
{
    // At 10 mm/s the 1000 mm take about 100 s, and the 50 cycles of 4 ms below cover at most 2 mm.
    // The stop therefore always falls in the middle of the stroke.
    m_Data.WriteFile("Data/Programs/cell/long.csv", "0;0;0\n1000;0;0\n");
    // The empty offsets are needed: without all three, Path doesn't read Channel and the output
    // would never switch on. DOut1 is dOuts[0].
    WriteProgram("cell/glue.xml",
                 ProgramText("<Path Nr=\"1\" File=\"long.csv\" VelMMS=\"10\" Channel=\"DOut1\" "
                             "OffsetX=\"\" OffsetY=\"\" OffsetZ=\"\"/>\n"));
    ASSERT_EQ(m_Ipo->LoadProgramSynchronous("cell/glue.xml", true), 0);
    ASSERT_TRUE(m_Ipo->Start());
    DataTypes::RobotState state;
    state.cartesianAxisAvailable = {true, true, true};
    for (int i = 0; i < 50; ++i)
        m_Ipo->GetNextPosition(4, 100.0f, &state);
    // Output and index must be active before the stop, or the checks after it would pass without
    // anything having been switched off.
    ASSERT_TRUE(state.dOuts[0]);
    ASSERT_GE(Number("#path_index"), 0.0);

    m_Ipo->Stop(IPO::USER, "");
    EXPECT_TRUE(state.dOuts[0]); // the stopping thread leaves the cycle's state alone
    // The cycle hands in its own state here, and only this call clears the output and resets the
    // index.
    m_Ipo->SettleStoppedExternal(&state);
    EXPECT_FALSE(state.dOuts[0]);
    EXPECT_EQ(Number("#path_index"), -1.0);

    // Settled once: an output the next program sets stays on.
    state.dOuts[0] = true;
    // If the stopped path were still pending, this second call would clear dOuts[0] just as the
    // first did.
    m_Ipo->SettleStoppedExternal(&state);
    EXPECT_TRUE(state.dOuts[0]);
}

} // namespace
} // namespace ZorvanTest
