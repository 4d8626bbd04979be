// The Path command: its element, the load of its file, and the motion at
// 4 ms: speeds with and without the output, the output's switching
// distances along the path, the lift between sub-paths, "#path_index", the
// offsets of every run, robots without a z axis, the orientation, the
// operator's override 0, and the output after a stop or a failure.

#include "CommandPathTestSupport.h"
#include "PathFileTestSupport.h"

#include "programs/commands/CommandPath.h"

#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::CommandPath;
using Zorvan::Programs::PathFile;

struct Segment {
    float x1, y1, z1, x2, y2, z2;
};

std::string LinesDxf(const std::vector<Segment>& lines)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Segment& s : lines) {
        const std::pair<std::string, std::string> entity[] = {{"0", "LINE"},
                                                              {"8", "0"},
                                                              {"10", std::to_string(s.x1)},
                                                              {"20", std::to_string(s.y1)},
                                                              {"30", std::to_string(s.z1)},
                                                              {"11", std::to_string(s.x2)},
                                                              {"21", std::to_string(s.y2)},
                                                              {"31", std::to_string(s.z2)}};
        pairs.insert(pairs.end(), std::begin(entity), std::end(entity));
    }
    return Dxf(pairs);
}

std::string PointsDxf(const std::vector<DataTypes::Vector3>& points)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const DataTypes::Vector3& p : points) {
        const std::pair<std::string, std::string> entity[] = {{"0", "POINT"},
                                                              {"8", "0"},
                                                              {"10", std::to_string(p.x)},
                                                              {"20", std::to_string(p.y)},
                                                              {"30", std::to_string(p.z)}};
        pairs.insert(pairs.end(), std::begin(entity), std::end(entity));
    }
    return Dxf(pairs);
}

// The channel attributes: a channel is only read with the three position offsets.
std::string WithChannel(const std::string& channel, const std::string& x = "", const std::string& y = "",
                        const std::string& z = "")
{
    return " Channel=\"" + channel + "\" OffsetX=\"" + x + "\" OffsetY=\"" + y + "\" OffsetZ=\"" + z + "\"";
}

class PathTest : public PathCommandTest {
protected:
    // A command read from the element text, set up against the test's memory and folder.
    std::unique_ptr<CommandPath> Load(const std::string& xml, bool expectValid = true)
    {
        auto command = std::make_unique<CommandPath>("job");
        command->SetRootPath(Root());
        SetUp(*command);
        Link(*command, 0, 7);
        EXPECT_EQ(Read(*command, xml, true), expectValid) << xml;
        command->Init();
        return command;
    }

    // Path length from the tool position along the rest of the current
    // stroke: descent onto start, then the points up to end (inclusive).
    static double AlongPath(const DataTypes::Vector3& tcp, const std::vector<DataTypes::Vector3>& route)
    {
        double length = Distance3(tcp, route.front());
        for (std::size_t i = 1; i < route.size(); ++i)
            length += Distance3(route[i - 1], route[i]);
        return length;
    }

    // Indices of the records where the watched output changes to on.
    std::vector<std::size_t> SwitchOns() const
    {
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < m_Records.size(); ++i)
            if (m_Records[i].output && (i == 0 || !m_Records[i - 1].output))
                at.push_back(i);
        return at;
    }
    std::vector<std::size_t> SwitchOffs() const
    {
        std::vector<std::size_t> at;
        for (std::size_t i = 1; i < m_Records.size(); ++i)
            if (!m_Records[i].output && m_Records[i - 1].output)
                at.push_back(i);
        return at;
    }
};

TEST_F(PathTest, ReadsTheElementAndItsFile)
{
    WriteProgramFile("job/line.csv", "0;0;0\n10;0;0\n20;0;0\n");
    auto command = std::make_unique<CommandPath>("job");
    command->SetRootPath(Root());
    ASSERT_TRUE(Read(*command,
                     "<Path Nr=\"3\" Descr=\"glue\" File=\"line.csv\" VelMMS=\"100\"" +
                         WithChannel("GSig3", "1", "Px", "p1.z") +
                         " StartDist=\"2\" EndDist=\"1.5\" DeltaZ=\"10\" PathVelocity=\"50\" AngleResolution=\"2\""
                         " AutomElementOrder=\"false\" UsePointElements=\"false\" Scaling=\"2\" Smoothing=\"0\"/>"));
    EXPECT_EQ(command->m_TypeName, "CommandPath");
    EXPECT_EQ(command->m_File, "line.csv");
    EXPECT_FLOAT_EQ(command->m_Vel, 100.0f);
    EXPECT_DOUBLE_EQ(command->m_PathVelocity, 50.0);
    EXPECT_EQ(command->m_Channel, 3);
    EXPECT_TRUE(command->m_ChannelIsGlobalSignal);
    EXPECT_EQ(command->m_OffsetText[0], "1");
    EXPECT_EQ(command->m_OffsetText[1], "px");
    EXPECT_EQ(command->m_OffsetText[2], "p1.z");
    EXPECT_EQ(command->m_DeltaZOffset, (DataTypes::Vector3{0, 0, 10}));
    EXPECT_DOUBLE_EQ(command->m_AngleResolution, 2.0);
    EXPECT_FALSE(command->m_AutomElementOrder);
    EXPECT_FALSE(command->m_UsePointElements);
    EXPECT_FLOAT_EQ(command->m_Scaling, 2.0f);
    EXPECT_EQ(command->GetMotionType(), 1);
    ASSERT_EQ(command->FilePoints().size(), 3u);
    EXPECT_EQ(Types(command->File()), (std::vector<int>{1, 0, 2}));

    const std::vector<std::string> infos = Infos();
    const std::string full = (Root() / "Data" / "Programs" / "job" / "line.csv").string();
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "   Nr. 3: Path line.csv with vel 100.0 mm/s Offset x 0.0 mm Offset y 0.0 mm  Offset z 0.0 mm  "
                        "Alpha 0.0 Beta 0.0 Gamma 0.0 AutomElementOrder 0 Smoothing 0.0 mm StartDist 2.0 "
                        "VelocityOffPath 50.0 angularStep 2.0 EndDist 1.5 Channel 3 1 usePoints 0 "),
              infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(), " CommandPath: Starting to read path from " + full), infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(), "CommandPath: Path read succsessful with 3 points"), infos.end());

    Link(*command, 4, 5, 6, 7);
    EXPECT_EQ(command->ToString(), "Command Path - Pre: 4 - Succ: 5 6 7");
    EXPECT_EQ(command->EvaluateAbortCondition(kCycleMs, &m_Cycle), -1);
}

TEST_F(PathTest, DefaultsOfABareElement)
{
    WriteProgramFile("job/line.csv", "0;0;0\n10;0;0\n");
    auto command =
        Load(R"(<Path File="line.csv" OffsetX="5" OffsetY="0" OffsetZ="0" OffsetAlpha="90" OffsetBeta="0"/>)");
    EXPECT_FLOAT_EQ(command->m_Vel, 10.0f);
    EXPECT_DOUBLE_EQ(command->m_PathVelocity, 10.0); // VelMMS when absent
    EXPECT_EQ(command->m_Channel, 0);
    EXPECT_TRUE(command->m_AutomElementOrder);
    EXPECT_TRUE(command->m_UsePointElements);
    EXPECT_DOUBLE_EQ(command->m_AngleResolution, 1.0);
    EXPECT_FLOAT_EQ(command->m_Scaling, 1.0f);
    // Without a channel the position offsets are not read, and two angles are none.
    for (const std::string& text : command->m_OffsetText)
        EXPECT_EQ(text, "");
    PlaceTool(0, 0, 0);
    Cycle(*command);
    ASSERT_FALSE(command->m_Points.empty());
    EXPECT_EQ(command->m_Points[0].x, 0.0f);
    EXPECT_EQ(command->m_Points[1].x, 10.0f);
}

TEST_F(PathTest, ChannelTexts)
{
    WriteProgramFile("job/line.csv", "0;0;0\n10;0;0\n");
    struct Case {
        const char* channel;
        bool valid;
        int number;
        bool global;
        const char* error;
    };
    const Case cases[] = {
        {"GSig3", true, 3, true, nullptr},
        {"gsig100", true, 100, true, nullptr},
        {"DOut5", true, 5, false, nullptr},
        {"Out_64", true, 64, false, nullptr},
        {"GSIG7", true, 7, false, nullptr}, // only "GSig" and "gsig" name signals
        {"GSig", false, 0, false, "invalid channel name in path command"},
        {"DOutx", false, 0, false, "stoi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        DrainRelay();
        auto command = Load("<Path File=\"line.csv\"" + WithChannel(c.channel) + "/>", c.valid);
        if (c.valid) {
            EXPECT_EQ(command->m_Channel, c.number);
            EXPECT_EQ(command->m_ChannelIsGlobalSignal, c.global);
        } else {
            const std::vector<std::string> errors = Errors();
            EXPECT_NE(std::find(errors.begin(), errors.end(),
                                std::string("CommandPath: Could not read Path command: ") + c.error),
                      errors.end());
            // The file is read all the same.
            EXPECT_EQ(command->FilePoints().size(), 2u);
        }
    }
}

TEST_F(PathTest, VelocitiesLieBetweenZeroAndTheRobotsMaximum)
{
    WriteProgramFile("job/line.csv", "0;0;0\n10;0;0\n");
    DrainRelay();
    Load(R"(<Path File="line.csv" VelMMS="0"/>)", false);
    std::vector<std::string> errors = Errors();
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "CommandPath: Could not read Path command: VelMMS must be above 0 mm/s"),
              errors.end());
    Load(R"(<Path File="line.csv" VelMMS="-5"/>)", false);

    auto command = Load(R"(<Path File="line.csv" VelMMS="80" PathVelocity="0"/>)");
    EXPECT_DOUBLE_EQ(command->m_PathVelocity, 80.0);

    command = Load(R"(<Path File="line.csv" VelMMS="500" PathVelocity="800"/>)");
    command->SetCartesianMaxVelocity(250.0);
    EXPECT_FLOAT_EQ(command->m_Vel, 250.0f);
    EXPECT_DOUBLE_EQ(command->m_PathVelocity, 250.0);

    // Set before reading, as the program reader may.
    CommandPath early("job");
    early.SetRootPath(Root());
    early.SetCartesianMaxVelocity(120.0);
    ASSERT_TRUE(Read(early, R"(<Path File="line.csv" VelMMS="90" PathVelocity="400"/>)", true));
    EXPECT_FLOAT_EQ(early.m_Vel, 90.0f);
    EXPECT_DOUBLE_EQ(early.m_PathVelocity, 120.0);
}

TEST_F(PathTest, AngleResolutionNotAboveZeroKeepsTheDefault)
{
    WriteProgramFile(
        "job/arc.dxf",
        Dxf({{"0", "ARC"}, {"10", "0"}, {"20", "0"}, {"30", "0"}, {"40", "10"}, {"50", "0"}, {"51", "90"}}));
    DrainRelay();
    auto command = Load(R"(<Path File="arc.dxf" AngleResolution="0"/>)");
    EXPECT_DOUBLE_EQ(command->m_AngleResolution, 1.0);
    EXPECT_FALSE(Errors().empty());
    // 0..90 at one degree, the end point twice.
    EXPECT_EQ(command->FilePoints().size(), 92u);
}

TEST_F(PathTest, LoadFailuresReachTheProgramReader)
{
    WriteProgramFile("job/spline.dxf", Dxf({{"0", "SPLINE"}, {"10", "0"}, {"20", "0"}}));
    WriteProgramFile("other.csv", "1;2;3\n");
    CommandPath command("job");
    command.SetRootPath(Root());
    ExpectThrowText<std::runtime_error>([&] { Read(command, R"(<Path File="none.csv"/>)"); },
                                        "Path file 'none.csv' not found!");
    ExpectThrowText<std::runtime_error>(
        [&] { Read(command, R"(<Path File="../other.csv"/>)"); },
        "CommandPath: Path file '../other.csv' must name a file inside the program folder");
    ExpectThrowText<std::invalid_argument>([&] { Read(command, R"(<Path File="spline.dxf"/>)"); },
                                           "CommandPath: Error in DXF File: Splines can not be read!");
}

TEST_F(PathTest, OverrideFiftyAtOneHundredMillimetresPerSecondMovesTwoTenthsPerCycle)
{
    WriteProgramFile("job/line.csv", "0;0;0\n10;0;0\n20;0;0\n");
    auto command = Load("<Path File=\"line.csv\" VelMMS=\"100\" PathVelocity=\"300\"" + WithChannel("DOut1") + "/>");
    Watch(false, 1);
    PlaceTool(0, 0, 0);
    EXPECT_EQ(Run(*command, 1000, 50.0f), 7);
    // Full steps of 0.2 mm between a ramp up from rest and one down to it,
    // each step within half of AccLin (1000 mm/s²) of the one before; the
    // cycle that passes the point at 10 mm runs on through it (it used to
    // end there, short). The ramps keep AccLinInc (3000 mm/s³): about 6.5
    // mm up to 50 mm/s and 7 mm down, 6.5 mm of full steps between.
    const double change = 0.5 * 1000 * 0.004 * 0.004;
    int fullSteps = 0;
    for (std::size_t i = 0; i < m_Records.size(); ++i) {
        const CycleRecord& r = m_Records[i];
        if (!r.output && i + 1 < m_Records.size())
            ADD_FAILURE() << "output off in cycle " << i;
        if (std::fabs(r.step - 0.2) <= 1e-4)
            ++fullSteps;
        const double before = i == 0 ? 0.0 : m_Records[i - 1].step;
        EXPECT_LE(std::fabs(r.step - before), change + 1e-5) << "cycle " << i;
        if (i > 0 && m_Records[i - 1].tcp.x < 10.0f && r.tcp.x > 10.0f) {
            EXPECT_NEAR(r.step, 0.2, 1e-4) << "cycle " << i;
        }
    }
    EXPECT_GE(fullSteps, 30);
    // The last point is reached exactly and the output goes off with the path.
    EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{20, 0, 0}));
    EXPECT_FALSE(m_Records.back().output);
    EXPECT_EQ(m_Records.back().pathIndex, -1.0);
}

TEST_F(PathTest, TravelBetweenSubPathsAtPathVelocityLiftedByDeltaZ)
{
    WriteProgramFile("job/two.dxf", LinesDxf({{0, 0, 0, 10, 0, 0}, {20, 0, 0, 30, 0, 0}}));
    struct Case {
        const char* pathVelocity;
        double travelStep;
    };
    for (const Case& c : {Case{" PathVelocity=\"300\"", 1.2}, Case{"", 0.4}}) {
        SCOPED_TRACE(c.pathVelocity);
        m_Records.clear();
        auto command =
            Load(std::string("<Path File=\"two.dxf\" VelMMS=\"100\" DeltaZ=\"5\" AutomElementOrder=\"false\"") +
                 c.pathVelocity + WithChannel("DOut2") + "/>");
        Watch(false, 2);
        PlaceTool(0, 0, 5);
        EXPECT_EQ(Run(*command, 2000), 7);
        double maxTravelStep = 0.0, maxPathStep = 0.0, highest = -1.0;
        bool roseStraightUp = false;
        for (std::size_t i = 1; i < m_Records.size(); ++i) {
            const CycleRecord& r = m_Records[i];
            double& largest = r.output ? maxPathStep : maxTravelStep;
            largest = std::max(largest, r.step);
            EXPECT_GE(r.tcp.z, -1e-4f);
            if (r.tcp.x > 10.5f && r.tcp.x < 19.5f) {
                EXPECT_GT(r.tcp.z, 5.0f - c.travelStep - 1e-3) << "cycle " << i;
                highest = std::max(highest, double(r.tcp.z));
            }
            if (std::fabs(r.tcp.x - 10.0f) <= 1e-4f && r.tcp.y == 0.0f && r.tcp.z > 1.0f)
                roseStraightUp = true;
        }
        // The lift's corners are taken from rest: the strokes and the travel
        // may not reach their full speed. 10 mm from rest to rest within
        // AccLinInc (3000 mm/s³) peak at 42 mm/s, 0.17 mm a cycle.
        EXPECT_LE(maxPathStep, 0.4 + 1e-4);
        EXPECT_GT(maxPathStep, 0.14);
        EXPECT_LE(maxTravelStep, c.travelStep + 1e-4);
        EXPECT_GT(maxTravelStep, 0.14);
        // The corners are cut by less than a step, as the lift rules say.
        EXPECT_LE(highest, 5.0 + 1e-4);
        EXPECT_GT(highest, 5.0 - c.travelStep);
        EXPECT_TRUE(roseStraightUp);
        // On along both strokes, off between them and at the end.
        EXPECT_EQ(SwitchOns().size(), 2u);
        EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{30, 0, 0}));
        EXPECT_FALSE(m_Records.back().output);
    }
}

TEST_F(PathTest, OutputSwitchesStartDistBeforeTheStartAndEndDistBeforeTheEnd)
{
    WriteProgramFile("job/two.dxf", LinesDxf({{0, 0, 0, 10, 0, 0}, {20, 0, 0, 30, 0, 0}}));
    auto command = Load("<Path File=\"two.dxf\" VelMMS=\"50\" PathVelocity=\"50\" DeltaZ=\"5\" StartDist=\"3\""
                        " EndDist=\"2\" AutomElementOrder=\"false\"" +
                        WithChannel("GSig9") + "/>");
    Watch(true, 9);
    PlaceTool(0, 0, 8);
    const double step = 0.2;
    EXPECT_EQ(Run(*command, 3000), 7);
    const std::vector<std::size_t> ons = SwitchOns(), offs = SwitchOffs();
    ASSERT_EQ(ons.size(), 2u);
    ASSERT_EQ(offs.size(), 2u);

    // Switched on in the cycle that starts at most StartDist before the
    // start of the stroke, measured along the descent.
    const std::vector<DataTypes::Vector3> starts = {{0, 0, 0}, {20, 0, 0}};
    const std::vector<DataTypes::Vector3> ends = {{10, 0, 0}, {30, 0, 0}};
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const DataTypes::Vector3 atStart = m_Records[ons[k] - 1].tcp;
        const DataTypes::Vector3 before = m_Records[ons[k] - 2].tcp;
        EXPECT_LE(Distance3(atStart, starts[k]), 3.0 + 1e-4);
        EXPECT_GT(Distance3(before, starts[k]), 3.0 + 1e-4);
        // Off in the cycle after the one that starts at most EndDist before the end.
        const DataTypes::Vector3 decided = m_Records[offs[k] - 2].tcp;
        const DataTypes::Vector3 earlier = m_Records[offs[k] - 3].tcp;
        EXPECT_LE(AlongPath(decided, {ends[k]}), 2.0 + 1e-4);
        EXPECT_GT(AlongPath(earlier, {ends[k]}), 2.0 + 1e-4);
        EXPECT_GT(AlongPath(decided, {ends[k]}), 2.0 - step - 1e-4);
    }
}

TEST_F(PathTest, PathIndexRunsThroughThePointsAndEndsAtMinusOne)
{
    WriteProgramFile("job/line.csv", "0;0;0\n10;0;0\n20;0;0\n30;0;0\n");
    auto command = Load(R"(<Path File="line.csv" VelMMS="100"/>)");
    PlaceTool(0, 0, 0);
    EXPECT_EQ(Number("#path_index"), -1.0);
    EXPECT_EQ(Run(*command, 1000), 7);
    std::vector<double> seen;
    for (const CycleRecord& r : m_Records)
        if (seen.empty() || seen.back() != r.pathIndex)
            seen.push_back(r.pathIndex);
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, -1}));
}

TEST_F(PathTest, APathWithoutPointsIsRefusedWhenRead)
{
    // It would end at its first cycle and the program report success.
    WriteProgramFile("job/header.csv", "x;y;z\n\n");
    WriteProgramFile("job/points.txt", "1;2;3\n");
    const std::pair<const char*, const char*> cases[] = {
        {"header.csv", "CommandPath: Path file 'header.csv' holds no point"},
        {"points.txt", "CommandPath: Path file 'points.txt' is neither a DXF nor a CSV file"},
    };
    for (const auto& [file, error] : cases) {
        SCOPED_TRACE(file);
        CommandPath command("job");
        command.SetRootPath(Root());
        SetUp(command);
        ExpectThrowText<std::runtime_error>(
            [&, file = file] { Read(command, std::string("<Path File=\"") + file + "\"/>", true); }, error);
    }
    DrainRelay();
}

TEST_F(PathTest, EveryRunReadsTheOffsetVariablesAgain)
{
    WriteProgramFile("job/line.csv", "0;0;0\n10;0;0\n");
    SetNumber("px", 10);
    SetPosition("p1", PositionState(0, 5, 2, 0, 0, 0));
    auto command = Load("<Path File=\"line.csv\" VelMMS=\"200\"" + WithChannel("DOut1", "px", "p1.y", "p1.z") + "/>");
    PlaceTool(0, 0, 0);
    ASSERT_EQ(Run(*command, 1000), 7);
    EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{20, 5, 2}));
    EXPECT_EQ(command->m_OffsetValue[0], 10.0);

    // The program repeats: no Init, the variables have moved on.
    SetNumber("px", 20);
    SetPosition("p1", PositionState(0, -5, 1, 0, 0, 0));
    ASSERT_EQ(Run(*command, 1000), 7);
    EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{30, -5, 1}));
}

TEST_F(PathTest, RobotWithoutZRunsFlat)
{
    WriteProgramFile("job/high.csv", "0;5;5\n10;5;5\n");
    struct Case {
        float c;
        DataTypes::Vector3 end;
        float highest;
    };
    // C = 0 and (mended) any other angle but a half turn drop z and the
    // lift; a half turn keeps z and the lift and drops y.
    const Case cases[] = {{0.0f, {10, 5, 0}, 0.0f}, {90.0f, {10, 5, 0}, 0.0f}, {180.0f, {10, 0, 5}, 8.0f}};
    const float step = 0.4f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c);
        m_Records.clear();
        auto command = Load(R"(<Path File="high.csv" VelMMS="100" DeltaZ="3"/>)");
        m_Cycle.cartesianAxisAvailable = {true, true, false};
        m_Cycle.SetABC(0, 0, c.c);
        PlaceTool(0, 0, 0);
        ASSERT_EQ(Run(*command, 1000), 7);
        EXPECT_EQ(m_Records.back().tcp, c.end);
        float highest = 0.0f;
        for (const CycleRecord& r : m_Records)
            highest = std::max(highest, r.tcp.z);
        // Up to the lift (less the corner cut off within a step) or not at all.
        EXPECT_LE(highest, c.highest + 1e-4f);
        EXPECT_GE(highest, c.highest - step);
    }
}

TEST_F(PathTest, RobotThatCannotMoveAlongXAndYIsRefused)
{
    WriteProgramFile("job/line.csv", "0;0;0\n10;0;0\n");
    auto command = Load(R"(<Path File="line.csv"/>)");
    DrainRelay();
    m_Cycle.cartesianAxisAvailable = {}; // a default state: nothing known
    ExpectThrowText<std::runtime_error>([&] { Cycle(*command); }, "Path command can no be used - only one axis ");
    const std::vector<std::string> infos = Infos();
    EXPECT_NE(std::find(infos.begin(), infos.end(), "CommandPath: Not all axis available - can not use commmand paht"),
              infos.end());
    m_Cycle.cartesianAxisAvailable = {true, false, true};
    EXPECT_THROW(Cycle(*command), std::runtime_error);
}

TEST_F(PathTest, OverrideZeroAndVelocityZeroHoldThePosition)
{
    WriteProgramFile("job/line.csv", "0;0;0\n10;0;0\n");
    auto command = Load(R"(<Path File="line.csv" VelMMS="100"/>)");
    PlaceTool(0, 0, 0);
    for (int i = 0; i < 5; ++i)
        Cycle(*command);
    // It comes to rest within a few cycles (its acceleration let go and
    // its braking built up within AccLinInc) and holds there.
    int braking = 0;
    while (Cycle(*command, 0.0f).step > 0.0 && braking < 25)
        ++braking;
    EXPECT_LT(braking, 25);
    const DataTypes::Vector3 held = m_Records.back().tcp;
    for (int i = 0; i < 10; ++i) {
        const CycleRecord r = Cycle(*command, 0.0f);
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.tcp, held);
    }
    command->m_Vel = 0.0f;
    command->m_PathVelocity = 0.0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Cycle(*command).tcp, held);
    command->m_Vel = 100.0f;
    command->m_PathVelocity = 100.0;
    EXPECT_EQ(Run(*command, 1000), 7);
    EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{10, 0, 0}));
}

TEST_F(PathTest, OrientationTurnsAtTheOrientationVelocity)
{
    // The second point lies on the first one and turns the tool by 90
    // degrees about z; the third keeps that orientation.
    WriteProgramFile("job/turn.csv", "0;0;0;0;0;0\n0;0;0;0;0;90\n10;0;0;0;0;90\n");
    auto command = Load(R"(<Path File="turn.csv" VelMMS="100"/>)");
    PlaceTool(0, 0, 0);
    ASSERT_EQ(Run(*command, 2000), 7);
    // 90 degrees at 90 deg/s, ramped up and down at the orientation's
    // acceleration (1000 deg/s² here), take 250 + 22.5 cycles in place,
    // then 10 mm at 0.4 mm.
    std::size_t turning = 0;
    for (const CycleRecord& r : m_Records) {
        EXPECT_TRUE(std::isfinite(r.tcp.x) && std::isfinite(r.tcp.y) && std::isfinite(r.tcp.z));
        if (r.tcp == DataTypes::Vector3{0, 0, 0})
            ++turning;
    }
    EXPECT_NEAR(double(turning), 272.5, 2.0);
    EXPECT_NEAR(m_Cycle.c, 90.0f, 0.02f);
    EXPECT_NEAR(m_Cycle.a, 0.0f, 0.02f);
    EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{10, 0, 0}));
}

TEST_F(PathTest, LastOutputAndSignalAreDriven)
{
    WriteProgramFile("job/line.csv", "0;0;0\n2;0;0\n");
    for (const auto& [channel, global, number] : {std::tuple{"DOut64", false, 64}, std::tuple{"GSig100", true, 100}}) {
        SCOPED_TRACE(channel);
        m_Records.clear();
        auto command = Load(std::string("<Path File=\"line.csv\" VelMMS=\"100\"") + WithChannel(channel) + "/>");
        Watch(global, number);
        PlaceTool(0, 0, 0);
        ASSERT_EQ(Run(*command, 100), 7);
        EXPECT_EQ(SwitchOns().size(), 1u);
        EXPECT_FALSE(Watched());
    }
}

TEST_F(PathTest, StopAndFailureSwitchTheOutputOff)
{
    WriteProgramFile("job/line.csv", "0;0;0\n10;0;0\n");
    auto command = Load("<Path File=\"line.csv\" VelMMS=\"100\"" + WithChannel("DOut1") + "/>");
    Watch(false, 1);
    PlaceTool(0, 0, 0);
    for (int i = 0; i < 10; ++i)
        Cycle(*command);
    ASSERT_TRUE(Watched());
    ASSERT_GE(Number("#path_index"), 0.0);
    command->OnProgramStopped(&m_Cycle);
    EXPECT_FALSE(Watched());
    EXPECT_EQ(Number("#path_index"), -1.0);
    // A new start begins at the first point.
    command->Init();
    PlaceTool(0, 0, 0);
    EXPECT_EQ(Run(*command, 1000), 7);
    EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{10, 0, 0}));

    // A run that fails (its offset variable is gone) leaves the output off.
    auto failing = Load("<Path File=\"line.csv\"" + WithChannel("DOut1", "gone.x") + "/>");
    m_Cycle.dOuts[0] = true;
    EXPECT_THROW(Cycle(*failing), std::invalid_argument);
    EXPECT_FALSE(m_Cycle.dOuts[0]);
}

TEST_F(PathTest, IsolatedPointsAreApproachedFromAbove)
{
    WriteProgramFile("job/dots.dxf", PointsDxf({{5, 5, 0}, {15, 5, 0}}));
    auto command = Load(R"(<Path File="dots.dxf" VelMMS="100" DeltaZ="4" AutomElementOrder="false"/>)");
    PlaceTool(0, 0, 4);
    ASSERT_EQ(Run(*command, 1000), 7);
    // Down onto each point, up again between them, no rise after the last.
    int touches = 0;
    for (std::size_t i = 1; i < m_Records.size(); ++i) {
        const CycleRecord& r = m_Records[i];
        if (r.tcp.z == 0.0f && m_Records[i - 1].tcp.z != 0.0f) {
            ++touches;
            EXPECT_EQ(r.tcp.y, 5.0f);
            EXPECT_TRUE(r.tcp.x == 5.0f || r.tcp.x == 15.0f);
        }
        if (r.tcp.x > 6.0f && r.tcp.x < 14.0f) {
            EXPECT_NEAR(r.tcp.z, 4.0f, 1e-4);
        }
    }
    EXPECT_EQ(touches, 2);
    EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{15, 5, 0}));
}

TEST_F(PathTest, LargePathsArePreparedOverSeveralCycles)
{
    const std::size_t count = 2 * CommandPath::kPreparePointsPerCycle + 5;
    std::string csv;
    for (std::size_t i = 0; i < count; ++i)
        csv += std::to_string(i * 0.01) + ";0;1\n";
    WriteProgramFile("job/long.csv", csv);
    SetNumber("dx", 3);
    auto command =
        Load("<Path File=\"long.csv\" VelMMS=\"100\" EndDist=\"1\" Scaling=\"2\"" +
             WithChannel("DOut3", "dx", "", "-1") + " OffsetAlpha=\"0\" OffsetBeta=\"0\" OffsetGamma=\"30\"/>");
    Watch(false, 3);
    PlaceTool(0, 0, 0);
    int holding = 0;
    while (Cycle(*command).step == 0.0 && holding < 10)
        ++holding;
    EXPECT_GE(holding, 2);
    EXPECT_LE(holding, 4);

    // The same points as preparing all at once.
    CommandPath whole("job");
    whole.SetRootPath(Root());
    SetUp(whole);
    ASSERT_TRUE(Read(whole,
                     "<Path File=\"long.csv\" Scaling=\"2\"" + WithChannel("DOut3", "dx", "", "-1") +
                         " OffsetAlpha=\"0\" OffsetBeta=\"0\" OffsetGamma=\"30\"/>",
                     true));
    ASSERT_TRUE(whole.addOffset());
    ASSERT_TRUE(whole.EliminateNonExistingCoordinates(&m_Cycle));
    ASSERT_EQ(command->m_Points.size(), count);
    ASSERT_EQ(whole.m_Points.size(), count);
    for (std::size_t i = 0; i < count; i += 997) {
        const auto expected =
            PathFile::Transform(whole.FilePoints()[i], whole.File().m_CenterPoint, whole.m_OffsetValue, 2.0f);
        EXPECT_EQ(command->m_Points[i].x, whole.m_Points[i].x);
        EXPECT_EQ(command->m_Points[i].y, whole.m_Points[i].y);
        EXPECT_EQ(command->m_Points[i].z, whole.m_Points[i].z);
        EXPECT_EQ(whole.m_Points[i].x, expected.x);
        EXPECT_EQ(whole.m_Points[i].y, expected.y);
    }

    // The output still goes off EndDist before the end of the long stroke.
    ASSERT_EQ(Run(*command, 20000), 7);
    const std::vector<std::size_t> offs = SwitchOffs();
    ASSERT_EQ(offs.size(), 1u);
    // Decided in the cycle before the switch or (passing points that print
    // alike, each a further call) in the same one.
    const PathFile::MatPoint& last = command->m_Points.back();
    const auto remaining = [&](std::size_t i) { return Distance3(m_Records[i].tcp, {last.x, last.y, last.z}); };
    EXPECT_LE(remaining(offs[0]), 1.0 + 1e-3);
    EXPECT_GT(remaining(offs[0]), 1.0 - 2 * 0.4);
    EXPECT_GT(remaining(offs[0] - 2), 1.0);
}

TEST_F(PathTest, CyclesAllocateNothingOncePrepared)
{
    WriteProgramFile("job/two.dxf", LinesDxf({{0, 0, 0, 10, 0, 0}, {20, 0, 0, 30, 0, 0}}));
    auto command = Load("<Path File=\"two.dxf\" VelMMS=\"100\" DeltaZ=\"5\" StartDist=\"1\" EndDist=\"1\"" +
                        WithChannel("DOut1") + "/>");
    PlaceTool(0, 0, 0);
    m_Records.reserve(1000);
    for (int i = 0; i < 3; ++i)
        Cycle(*command);
    DataTypes::RobotState& state = m_Cycle;
    AllocationCounter counter;
    int code = -1;
    for (int i = 0; i < 200 && code == -1; ++i)
        code = command->InterpolateExternalPath(kCycleMs, 100.0f, &state);
    EXPECT_EQ(counter.Count(), 0u);
}

} // namespace
