// The PointSequence command: its element and channels, the points it reads
// and prepares (offsets, rotation, scaling, the box), and the motion at
// 4 ms: the phases at each point, the output during the wait, time waits
// on an injected clock, the override, repeated points, the finishing
// cycle, points far from the origin, robots without z, and the output
// after a stop or a failure.

#include "CommandPathTestSupport.h"
#include "PathFileTestSupport.h"

#include "programs/commands/CommandPointSequence.h"

#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::CommandPointSequence;
using Zorvan::Programs::PathFile;

const std::string kRequired = R"( OffsetX="" OffsetY="" OffsetZ="" Frame="base")";

// The flags of a point's phase: Approach reached, At the point, Waiting.
std::string Flags(const CommandPointSequence& c)
{
    std::string text;
    text += c.m_ApproachReached ? "A" : "-";
    text += c.m_AtPoint ? "P" : "-";
    text += c.m_Waiting && c.m_AtPoint ? "W" : "-";
    return text;
}

template <typename T>
std::vector<T> Compressed(const std::vector<T>& values)
{
    std::vector<T> result;
    for (const T& v : values)
        if (result.empty() || result.back() != v)
            result.push_back(v);
    return result;
}

class SequenceTest : public PathCommandTest {
protected:
    std::unique_ptr<CommandPointSequence> Load(const std::string& attributes, bool expectValid = true,
                                               double accLin = 1000.0)
    {
        auto command = std::make_unique<CommandPointSequence>("job", accLin);
        command->SetRootPath(Root());
        command->SetClock(m_Clock.Function());
        SetUp(*command);
        Link(*command, 0, 9);
        EXPECT_EQ(Read(*command, "<PointSequence " + attributes + "/>", true), expectValid) << attributes;
        command->Init();
        return command;
    }

    // Records the point phase and the profile phase after every cycle.
    void Trace(const CommandPointSequence& command)
    {
        m_BeforeNextCycle = [this, &command](std::size_t, const CycleRecord&) {
            m_Flags.push_back(Flags(command));
            m_Phases.push_back(command.m_Phase);
        };
    }

    std::vector<std::string> m_Flags;
    std::vector<int> m_Phases;
};

TEST_F(SequenceTest, ReadsTheElement)
{
    WriteProgramFile("job/pts.csv", "1;2;3\n4;5;6\n");
    DrainRelay();
    auto command = std::make_unique<CommandPointSequence>("job", 2500.0);
    command->SetRootPath(Root());
    ASSERT_TRUE(Read(*command,
                     R"(<PointSequence Nr="2" Descr="dots" File="pts.csv" VelMMS="80" acc="50" OffsetX="12.5")"
                     R"( OffsetY="Len" OffsetZ="P1.x" Frame="Robot Frame" Scaling="2" DeltaZ="5" OnlyArea="1")"
                     R"( StartX="-1" StartY="-2" StartZ="-3" EndX="1" EndY="2" EndZ="3" InputChannel="D_In3")"
                     R"( OutputChannel="GSig4" OffsetAlpha="1" OffsetBeta="2" OffsetGamma="3"/>)"));
    EXPECT_EQ(command->m_TypeName, "CommandPointSequence");
    EXPECT_EQ(command->m_File, "pts.csv");
    EXPECT_FLOAT_EQ(command->m_Vel, 80.0f);
    EXPECT_FLOAT_EQ(command->m_AccPercent, 50.0f);
    EXPECT_DOUBLE_EQ(command->m_AccLin, 2500.0);
    EXPECT_EQ(command->m_OffsetText, (std::array<std::string, 6>{"12.5", "len", "p1.x", "1", "2", "3"}));
    EXPECT_EQ(command->m_Frame, "robot frame");
    EXPECT_FLOAT_EQ(command->m_Scaling, 2.0f);
    EXPECT_EQ(command->m_DeltaZOffset, (DataTypes::Vector3{0, 0, 5}));
    EXPECT_EQ(command->m_OnlyArea, 1);
    EXPECT_EQ(command->m_AreaStart, (DataTypes::Vector3{-1, -2, -3}));
    EXPECT_EQ(command->m_AreaEnd, (DataTypes::Vector3{1, 2, 3}));
    EXPECT_EQ(command->m_InputType, 0);
    EXPECT_EQ(command->m_InputChannel, 3);
    EXPECT_EQ(command->m_OutputType, 1);
    EXPECT_EQ(command->m_OutputChannel, 4);
    EXPECT_EQ(command->FilePoints().size(), 2u);
    EXPECT_EQ(command->GetMotionType(), 1);
    const std::vector<std::string> infos = Infos();
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "   Nr. 2: PointSequence pts.csv with vel 80.0 mm/s acc 50 % Offset x 0.0 mm Offset y 0.0 mm "
                        "Offset z 0.0 mm Alpha 0.0 Beta 0.0 Gamma 0.0 Smoothing 0.0 mm Output 1 4 Input 0 3"),
              infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(), "CommandPointSequence: Path read succsessful with 2 points"),
              infos.end());
    Link(*command, 1, 2, 3, 4);
    EXPECT_EQ(command->ToString(), "Command point sequence - Pre: 1 - Succ: 2 3 4");
    EXPECT_EQ(command->EvaluateAbortCondition(kCycleMs, &m_Cycle), -1);

    // OnlyArea must be a number.
    auto other = Load(R"(File="pts.csv" OnlyArea="true")" + kRequired);
    EXPECT_EQ(other->m_OnlyArea, 0);
}

TEST_F(SequenceTest, ChannelTexts)
{
    WriteProgramFile("job/pts.csv", "1;2;3\n");
    struct Case {
        const char* attribute;
        bool valid;
        int type;
        int channel;
        const char* error;
    };
    const Case cases[] = {
        {R"(InputChannel="D_In3")", true, 0, 3, nullptr},
        {R"(InputChannel="Wait500")", true, 2, 500, nullptr},
        {R"(InputChannel="wait0")", true, 2, 0, nullptr},
        {R"(InputChannel="gsig12")", true, 1, 12, nullptr},
        {R"(InputChannel="Gsig12")", true, 0, 12, nullptr}, // not a prefix: the type stays
        {R"(InputChannel="d_in64")", true, 0, 64, nullptr},
        {"", true, 0, 0, nullptr}, // no wait
        {R"(InputChannel="D_In")", false, 0, 0, "invalid channel name in Point Sequence command"},
        {R"(InputChannel="D_In0")", false, 0, 0, "input channel out of range in Point Sequence command: D_In0"},
        {R"(InputChannel="D_In65")", false, 0, 0, "input channel out of range in Point Sequence command: D_In65"},
        {R"(InputChannel="GSig101")", false, 0, 0, "input channel out of range in Point Sequence command: GSig101"},
        {R"(InputChannel="Wait-1")", false, 0, 0, "input channel out of range in Point Sequence command: Wait-1"},
        {R"(InputChannel="D_Inx")", false, 0, 0, "stoi"},
        {R"(OutputChannel="DOut4")", true, 0, 4, nullptr},
        {R"(OutputChannel="gsig100")", true, 1, 100, nullptr},
        {R"(OutputChannel="Out")", false, 0, 0, "invalid channel name in point sequence command"},
        {R"(OutputChannel="DOut65")", false, 0, 0, "output channel out of range in point sequence command: DOut65"},
        {R"(OutputChannel="DOut0")", false, 0, 0, "output channel out of range in point sequence command: DOut0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        DrainRelay();
        auto command = Load(std::string(R"(File="pts.csv" )") + c.attribute + kRequired, c.valid);
        if (!c.valid) {
            const std::vector<std::string> errors = Errors();
            EXPECT_NE(std::find(errors.begin(), errors.end(),
                                std::string("CommandPointSequence: Could not read point sequence command: ") + c.error),
                      errors.end());
            continue;
        }
        const bool output = std::string(c.attribute).rfind("Output", 0) == 0;
        EXPECT_EQ(output ? command->m_OutputType : command->m_InputType, c.type);
        EXPECT_EQ(output ? command->m_OutputChannel : command->m_InputChannel, c.channel);
    }
}

TEST_F(SequenceTest, RequiredAttributesAndVelocity)
{
    WriteProgramFile("job/pts.csv", "1;2;3\n");
    for (const char* missing : {"OffsetX", "OffsetY", "OffsetZ", "Frame"}) {
        SCOPED_TRACE(missing);
        std::string attributes = R"(File="pts.csv" OffsetX="" OffsetY="" OffsetZ="" Frame="base")";
        const std::size_t at = attributes.find(std::string(missing) + "=");
        attributes.erase(at, attributes.find('"', attributes.find('"', at) + 1) + 1 - at);
        DrainRelay();
        Load(attributes, false);
        const std::vector<std::string> errors = Errors();
        EXPECT_NE(std::find(errors.begin(), errors.end(),
                            std::string("CommandPointSequence: Could not read point sequence command: Could not find "
                                        "attribute '") +
                                missing + "'"),
                  errors.end());
    }
    Load(R"(File="pts.csv" VelMMS="0")" + kRequired, false);
    auto fast = Load(R"(File="pts.csv" VelMMS="900")" + kRequired);
    fast->SetCartesianMaxVelocity(250.0);
    EXPECT_FLOAT_EQ(fast->m_Vel, 250.0f);

    // Without a file name there is no file to read.
    CommandPointSequence nameless("job", 1000.0);
    nameless.SetRootPath(Root());
    EXPECT_THROW(Read(nameless, "<PointSequence" + kRequired + "/>"), std::runtime_error);
    ExpectThrowText<std::runtime_error>([&] { Read(nameless, R"(<PointSequence File="none.csv")" + kRequired + "/>"); },
                                        "Command Point Sequence: Path file 'none.csv' not found!");
    ExpectThrowText<std::runtime_error>(
        [&] { Read(nameless, R"(<PointSequence File="/etc/hosts.csv")" + kRequired + "/>"); },
        "CommandPointSequence: Path file '/etc/hosts.csv' must name a file inside the program folder");
}

TEST_F(SequenceTest, ReadsPointsOfBothFileKinds)
{
    WriteProgramFile("job/points.dxf", ReadWholeFile(PathFixture("points_R12.dxf")));
    WriteProgramFile("job/comma.CSV", "10,5;20;1\n");
    WriteProgramFile("job/points.txt", "1;2;3\n");
    auto drawing = Load(R"(File="points.dxf")" + kRequired);
    ASSERT_EQ(drawing->FilePoints().size(), 3u);
    EXPECT_TRUE(Near(drawing->FilePoints()[0], 10, 20, 5));
    EXPECT_TRUE(Near(drawing->FilePoints()[1], -15.5, 7.25, 2)); // a circle's centre
    EXPECT_TRUE(Near(drawing->FilePoints()[2], 30, -40, 0));
    auto list = Load(R"(File="comma.CSV")" + kRequired);
    ASSERT_EQ(list->FilePoints().size(), 1u);
    EXPECT_TRUE(Near(list->FilePoints()[0], 10.5, 20, 1, 0));
    // A name that reads nothing would give a sequence without points.
    CommandPointSequence text("job", 1000.0);
    text.SetRootPath(Root());
    SetUp(text);
    ExpectThrowText<std::runtime_error>([&] { Read(text, R"(<PointSequence File="points.txt")" + kRequired + "/>"); },
                                        "CommandPointSequence: Path file 'points.txt' is neither a DXF nor a CSV file");
    DrainRelay();
}

TEST_F(SequenceTest, OffsetsFromNumbersAndVariables)
{
    WriteProgramFile("job/pts.csv", "0;0;0\n");
    SetNumber("len", 7);
    SetPosition("p1", PositionState(3, 4, 5, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {{"", 0},     {"12.5", 12.5}, {"-2", -2},   {"len", 7},  {"LEN", 7},    {"p1.x", 3},
                          {"p1.y", 4}, {"p1.a2", 2},   {"p1.e3", 9}, {"p1.q", 0}, {"nothing", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DrainRelay();
        auto command =
            Load(std::string(R"(File="pts.csv" OffsetX=")") + c.text + R"(" OffsetY="" OffsetZ="" Frame="base")");
        ASSERT_TRUE(command->AddOffset());
        EXPECT_DOUBLE_EQ(command->m_OffsetValue[0], c.value);
        const std::vector<std::string> errors = Errors();
        const bool invalid = std::string(c.text) == "p1.q" || std::string(c.text) == "nothing";
        EXPECT_EQ(std::find(errors.begin(), errors.end(), "Invalid Offset Command Point Sequence") != errors.end(),
                  invalid);
    }
    auto broken = Load(R"(File="pts.csv" OffsetX=".-" OffsetY="" OffsetZ="" Frame="base")");
    ExpectThrowText<std::invalid_argument>([&] { broken->AddOffset(); }, "stof");
    auto missing = Load(R"(File="pts.csv" OffsetX="p9.x" OffsetY="" OffsetZ="" Frame="base")");
    EXPECT_THROW(missing->AddOffset(), std::invalid_argument);
}

TEST_F(SequenceTest, RotationScalingAndBox)
{
    WriteProgramFile("job/row.csv", "8;0;0\n12;0;0\n5;1;0\n5;3;0\n");
    // Only two angles: no rotation; scaling 2 about the origin after the
    // rotation about the centre (10, 0, 0) turns 12 into 24.
    auto plain = Load(R"(File="row.csv" Scaling="2" OffsetX="1" OffsetY="" OffsetZ="" Frame="base")"
                      R"( OffsetAlpha="0" OffsetGamma="90")");
    EXPECT_EQ(plain->m_CenterPoint, (DataTypes::Vector3{8.5f, 1.5f, 0}));
    // A run starts from the file points, as these do.
    plain->m_Points.clear();
    ASSERT_TRUE(plain->AddOffset());
    EXPECT_EQ(plain->m_Points[1].x, 25.0f);

    WriteProgramFile("job/two.csv", "8;0;0\n12;0;0\n");
    auto scaled = Load(R"(File="two.csv" Scaling="2")" + kRequired);
    EXPECT_EQ(scaled->m_Points[1].x, 24.0f); // a CSV list is scaled when it is read
    scaled->m_Points.clear();
    ASSERT_TRUE(scaled->AddOffset());
    EXPECT_EQ(scaled->m_CenterPoint, (DataTypes::Vector3{10, 0, 0}));
    EXPECT_EQ(scaled->m_Points[1].x, 24.0f);
    auto turned = Load(R"(File="two.csv" OffsetX="" OffsetY="" OffsetZ="" Frame="base")"
                       R"( OffsetAlpha="0" OffsetBeta="0" OffsetGamma="90")");
    turned->m_Points.clear();
    ASSERT_TRUE(turned->AddOffset());
    EXPECT_NEAR(turned->m_Points[1].x, 10.0f, 1e-5);
    EXPECT_NEAR(std::fabs(turned->m_Points[1].y), 2.0f, 1e-5);

    // The box StartX = EndX = 5 keeps exactly the points at x = 5, in file
    // coordinates for "base" and in robot coordinates for "robot frame".
    const std::string box = R"( OnlyArea="1" StartX="5" EndX="5" StartY="-10" EndY="10" StartZ="-1" EndZ="1")";
    auto base = Load(R"(File="row.csv" OffsetX="10" OffsetY="" OffsetZ="" Frame="Base")" + box);
    EXPECT_EQ(base->m_PointCount, 4); // the list of a CSV file is only boxed by a run
    PlaceTool(0, 0, 0);
    Cycle(*base);
    ASSERT_EQ(base->m_Points.size(), 2u);
    EXPECT_EQ(base->m_Points[0].x, 15.0f);
    EXPECT_EQ(base->m_Points[1].y, 3.0f);
    auto robot = Load(R"(File="row.csv" OffsetX="-3" OffsetY="" OffsetZ="" Frame="robot frame")" + box);
    Cycle(*robot);
    ASSERT_EQ(robot->m_Points.size(), 1u);
    EXPECT_EQ(robot->m_Points[0].x, 5.0f);
    EXPECT_EQ(robot->m_PointCount, 1);
}

TEST_F(SequenceTest, PhasesAtEveryPoint)
{
    WriteProgramFile("job/pts.csv", "20;0;0\n40;0;0\n");
    auto command =
        Load(R"(File="pts.csv" VelMMS="100" DeltaZ="5" InputChannel="Wait40" OutputChannel="DOut1")" + kRequired);
    Trace(*command);
    PlaceTool(0, 0, 5);
    ASSERT_EQ(Run(*command, 5000), 9);
    // Per point: towards the approach point, down, at the point waiting,
    // up again; then the next point.
    EXPECT_EQ(Compressed(m_Flags),
              (std::vector<std::string>{"---", "A--", "APW", "AP-", "---", "A--", "APW", "AP-", "---"}));
    // The profile: accelerate, cruise, brake to rest at each corner (above
    // the point, at it, above it again) and start afresh there; the 5 mm
    // down and up brake before they reach VelMMS.
    EXPECT_EQ(Compressed(m_Phases), (std::vector<int>{1, 2, 3, 0, 1, 3, 0, 1, 3, 0, 1, 2, 3, 0, 1, 3, 0, 1, 3, 0}));
    const std::vector<double> indices = [&] {
        std::vector<double> v;
        for (const CycleRecord& r : m_Records)
            v.push_back(r.pathIndex);
        return Compressed(v);
    }();
    EXPECT_EQ(indices, (std::vector<double>{0, 1, -1}));
    EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{40, 0, 5}));
    // Never faster than VelMMS, never below the point.
    for (const CycleRecord& r : m_Records) {
        EXPECT_LE(r.step, 0.4 + 1e-4);
        EXPECT_GE(r.tcp.z, 0.0f);
    }
}

TEST_F(SequenceTest, OutputIsOnFromArrivalUntilTheWaitEnds)
{
    WriteProgramFile("job/pts.csv", "10;0;0\n");
    auto command =
        Load(R"(File="pts.csv" VelMMS="100" DeltaZ="2" InputChannel="D_In2" OutputChannel="DOut4")" + kRequired);
    Watch(false, 4);
    PlaceTool(0, 0, 2);
    std::size_t arrival = 0;
    m_BeforeNextCycle = [&](std::size_t cycle, const CycleRecord& record) {
        if (record.output && arrival == 0)
            arrival = cycle;
        if (arrival != 0 && cycle == arrival + 10)
            m_Cycle.dIns[1] = true; // seen by the next cycle
    };
    ASSERT_EQ(Run(*command, 5000), 9);
    ASSERT_GT(arrival, 0u);
    // The cycle that brings the tool onto the point is the arrival (it used
    // to stand there a cycle before); there the tool stays while it waits.
    EXPECT_NE(m_Records[arrival - 1].tcp, (DataTypes::Vector3{10, 0, 0}));
    int on = 0;
    for (std::size_t i = 0; i < m_Records.size(); ++i) {
        if (!m_Records[i].output)
            continue;
        ++on;
        EXPECT_GE(i, arrival);
        EXPECT_LE(i, arrival + 10);
        EXPECT_EQ(m_Records[i].tcp, (DataTypes::Vector3{10, 0, 0}));
    }
    EXPECT_EQ(on, 11);
    EXPECT_FALSE(m_Cycle.dOuts[3]);
}

TEST_F(SequenceTest, TimeWaitsOnTheInjectedClock)
{
    WriteProgramFile("job/pts.csv", "10;0;0\n");
    struct Case {
        const char* channel;
        int onCycles;
    };
    // 500 ms at 4 ms: the cycle 125 cycles after the arrival ends it; 0 ms
    // ends in the cycle after the arrival.
    for (const Case& c : {Case{"Wait500", 125}, Case{"wait0", 1}, Case{"GSig7", 1}}) {
        SCOPED_TRACE(c.channel);
        m_Records.clear();
        auto command = Load(std::string(R"(File="pts.csv" VelMMS="100" InputChannel=")") + c.channel +
                            R"(" OutputChannel="GSig3")" + kRequired);
        Watch(true, 3);
        m_Cycle.gSigs[6] = true;
        PlaceTool(10, 0, 0);
        ASSERT_EQ(Run(*command, 1000), 9);
        int on = 0;
        for (const CycleRecord& r : m_Records)
            on += r.output;
        EXPECT_EQ(on, c.onCycles);
    }
}

TEST_F(SequenceTest, OverrideFiftyHalvesSpeedAndAcceleration)
{
    WriteProgramFile("job/far.csv", "100;0;0\n");
    std::vector<double> first, fastest;
    for (float override : {100.0f, 50.0f}) {
        m_Records.clear();
        auto command = Load(R"(File="far.csv" VelMMS="100")" + kRequired);
        m_Cycle.cartesianVelocity = 0.0f;
        PlaceTool(0, 0, 0);
        ASSERT_EQ(Run(*command, 10000, override), 9);
        first.push_back(m_Records[0].step);
        double largest = 0.0;
        for (const CycleRecord& r : m_Records)
            largest = std::max(largest, r.step);
        fastest.push_back(largest);
        EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{100, 0, 0}));
    }
    // The first step of a start from rest is a crawl (a quarter of a·dt²/2)
    // that tells the joints' response.
    EXPECT_NEAR(first[0], 0.25 * 1000.0 * 0.004 * 0.004 / 2, 1e-6);
    EXPECT_NEAR(first[1] / first[0], 0.5, 1e-3);
    EXPECT_NEAR(fastest[0], 0.4, 1e-4);
    EXPECT_NEAR(fastest[1], 0.2, 1e-4);
}

// One leg of 100 mm at 100 mm/s and 1000 mm/s² takes its least time to the
// cycle: 1.1 s (275 cycles) and the crawl of its first cycle, braking just
// in time, its last step at most a·dt²/2 (rest on the point) and no step
// changing by more than a·dt². It used to brake two cycles early and creep
// onto the point.
TEST_F(SequenceTest, ALegTakesItsLeastTimeAndLandsAtRest)
{
    WriteProgramFile("job/far.csv", "100;0;0\n");
    auto command = Load(R"(File="far.csv" VelMMS="100")" + kRequired);
    PlaceTool(0, 0, 0);
    ASSERT_EQ(Run(*command, 10000), 9);
    const double change = 1000.0 * 0.004 * 0.004;
    std::size_t moving = 0;
    double before = 0.0, last = 0.0;
    for (const CycleRecord& r : m_Records) {
        EXPECT_LE(std::fabs(r.step - before), change + 2e-5); // float positions
        before = r.step;
        if (r.step > 0.0) {
            ++moving;
            last = r.step;
        }
    }
    EXPECT_LE(moving, 276u);
    EXPECT_LE(last, change / 2.0 + 2e-5);
    EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{100, 0, 0}));
}

// A joint that turns 2 degrees per mm along x and 3 along z (a stand-in
// for a kinematic, set from the TCP after every cycle): the profile keeps
// within its velocity and acceleration, not only within the TCP's, on
// the way along x, down from the corner above the point along z and up
// again; and it uses the joint's limits, not a share far below them.
TEST_F(SequenceTest, KeepsEveryJointsVelocityAndAccelerationAlongEachWay)
{
    WriteProgramFile("job/pts.csv", "60;0;0\n");
    struct Case {
        const char* name;
        double vel, acc; // the joint's limits, degrees/s and /s²
        bool velocityBinds; // the cruise reaches the joint's velocity
    };
    // The TCP alone would take 100 mm/s at 1000 mm/s².
    for (const Case& c :
         {Case{"velocity binds", 150.0, 2000.0, true}, Case{"acceleration binds", 1000.0, 1000.0, false}}) {
        SCOPED_TRACE(c.name);
        m_Records.clear();
        auto command = Load(R"(File="pts.csv" VelMMS="100" DeltaZ="20")" + kRequired);
        DataTypes::MotionLimits limits;
        limits.jointVel[0] = c.vel;
        limits.jointAcc[0] = c.acc;
        command->SetMotionLimits(limits);
        const auto joint = [](const DataTypes::Vector3& t) { return 2.0 * t.x + 3.0 * t.z; };
        PlaceTool(0, 0, 20);
        m_Cycle.targetJointPos[0] = static_cast<float>(joint(m_Cycle.tcp.GetTranslation()));
        m_BeforeNextCycle = [&](std::size_t, const CycleRecord& record) {
            m_Cycle.targetJointPos[0] = static_cast<float>(joint(record.tcp));
        };
        ASSERT_EQ(Run(*command, 20000), 9);
        double fastest = 0.0, hardest = 0.0, previous = 0.0, before = joint({0, 0, 20});
        for (const CycleRecord& r : m_Records) {
            const double velocity = (joint(r.tcp) - before) / 0.004;
            fastest = std::max(fastest, std::fabs(velocity));
            hardest = std::max(hardest, std::fabs(velocity - previous) / 0.004);
            previous = velocity;
            before = joint(r.tcp);
        }
        EXPECT_LE(fastest, c.vel);
        EXPECT_LE(hardest, c.acc);
        EXPECT_GE(hardest, 0.8 * c.acc) << "the profile keeps a share of the joint's acceleration far below it";
        if (c.velocityBinds) {
            EXPECT_GE(fastest, 0.85 * c.vel) << "the cruise keeps far below the joint's velocity";
        }
        EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{60, 0, 20}));
    }
}

TEST_F(SequenceTest, RepeatedPointWithoutLiftIsVisitedOnce)
{
    WriteProgramFile("job/twice.csv", "10;0;0\n10;0;0\n20;0;0\n");
    auto command = Load(R"(File="twice.csv" VelMMS="100" OutputChannel="DOut1")" + kRequired);
    Watch(false, 1);
    PlaceTool(0, 0, 0);
    ASSERT_EQ(Run(*command, 5000), 9);
    int visits = 0;
    std::vector<double> indices;
    for (std::size_t i = 0; i < m_Records.size(); ++i) {
        visits += m_Records[i].output && (i == 0 || !m_Records[i - 1].output);
        indices.push_back(m_Records[i].pathIndex);
    }
    EXPECT_EQ(visits, 2);
    EXPECT_EQ(Compressed(indices), (std::vector<double>{0, 2, -1}));
}

TEST_F(SequenceTest, FinishingCycleRule)
{
    WriteProgramFile("job/one.csv", "10;0;0\n");
    struct Case {
        const char* deltaZ;
        double accLin;
        bool sameCycle;
    };
    // A rise whose last cycle starts within 0.01 mm of the approach point
    // finishes in that cycle; a rise ending with a longer step in the next.
    for (const Case& c : {Case{"0.005", 1000.0, true}, Case{"5", 100000.0, false}}) {
        SCOPED_TRACE(c.deltaZ);
        m_Records.clear();
        auto command =
            Load(std::string(R"(File="one.csv" VelMMS="300" DeltaZ=")") + c.deltaZ + "\"" + kRequired, true, c.accLin);
        PlaceTool(10, 0, std::stof(c.deltaZ));
        ASSERT_EQ(Run(*command, 5000), 9);
        const DataTypes::Vector3 above{10, 0, std::stof(c.deltaZ)};
        const std::size_t f = m_Records.size() - 1;
        EXPECT_EQ(m_Records[f].tcp, above);
        if (c.sameCycle) {
            EXPECT_NE(m_Records[f - 1].tcp, above);
            EXPECT_LT(Distance3(m_Records[f - 1].tcp, above), 0.01);
        } else {
            EXPECT_EQ(m_Records[f - 1].tcp, above);
            EXPECT_GE(Distance3(m_Records[f - 2].tcp, above), 0.01);
        }
    }
}

TEST_F(SequenceTest, PointsFarFromTheOriginAreReached)
{
    WriteProgramFile("job/far.csv", "3000.1;0;0\n3000.3;0.2;0.1\n2999.9;-0.1;0\n3000.05;2999.95;-3000.05\n");
    auto command = Load(R"(File="far.csv" VelMMS="100" DeltaZ="1" OutputChannel="DOut1")" + kRequired);
    Watch(false, 1);
    PlaceTool(2990, 0, 0);
    // The cycle hands back the position computed from the joints, a float
    // step off what the command wrote (0.24 µm at 3000 mm).
    m_BeforeNextCycle = [this](std::size_t cycle, const CycleRecord&) {
        DataTypes::Vector3 t = m_Cycle.tcp.GetTranslation();
        const float away = cycle % 2 ? 1e9f : -1e9f;
        t.x = std::nextafter(t.x, away);
        t.y = std::nextafter(t.y, -away);
        m_Cycle.tcp.SetTranslation(t);
    };
    ASSERT_EQ(Run(*command, 50000), 9);
    int visits = 0;
    for (std::size_t i = 1; i < m_Records.size(); ++i)
        visits += m_Records[i].output && !m_Records[i - 1].output;
    EXPECT_EQ(visits, 4);
}

TEST_F(SequenceTest, OverrideZeroAndAccelerationZeroHoldThePosition)
{
    WriteProgramFile("job/pts.csv", "10;0;0\n");
    auto command = Load(R"(File="pts.csv" VelMMS="100")" + kRequired);
    PlaceTool(0, 0, 0);
    for (int i = 0; i < 20; ++i)
        Cycle(*command);
    const DataTypes::Vector3 held = m_Records.back().tcp;
    for (int i = 0; i < 5; ++i) {
        const CycleRecord r = Cycle(*command, 0.0f);
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.tcp, held);
    }
    auto still = Load(R"(File="pts.csv" VelMMS="100" acc="0")" + kRequired);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Cycle(*still).tcp, held);
    EXPECT_EQ(Run(*command, 5000), 9);
    EXPECT_EQ(m_Records.back().tcp, (DataTypes::Vector3{10, 0, 0}));
}

TEST_F(SequenceTest, RobotWithoutZ)
{
    WriteProgramFile("job/pts.csv", "10;5;3\n");
    struct Case {
        float c;
        DataTypes::Vector3 point;
    };
    // A half turn drops y and z; C = 0 and (mended) every other angle only z.
    for (const Case& c : {Case{0.0f, {10, 5, 0}}, Case{-180.0f, {10, 0, 0}}, Case{45.0f, {10, 5, 0}}}) {
        SCOPED_TRACE(c.c);
        m_Records.clear();
        auto command = Load(R"(File="pts.csv" VelMMS="100" DeltaZ="4")" + kRequired);
        m_Cycle.cartesianAxisAvailable = {true, true, false};
        m_Cycle.SetABC(0, 0, c.c);
        PlaceTool(0, 0, 0);
        ASSERT_EQ(Run(*command, 5000), 9);
        EXPECT_EQ(command->m_ApproachOffset, (DataTypes::Vector3{0, 0, 0}));
        EXPECT_EQ(m_Records.back().tcp, c.point);
        for (const CycleRecord& r : m_Records)
            EXPECT_EQ(r.tcp.z, 0.0f);
    }
    auto refused = Load(R"(File="pts.csv")" + kRequired);
    m_Cycle.cartesianAxisAvailable = {false, true, true};
    DrainRelay();
    ExpectThrowText<std::runtime_error>([&] { Cycle(*refused); },
                                        "Point Sequence command can no be used - only one axis ");
    const std::vector<std::string> infos = Infos();
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "CommandPointSequence: Not all axis available - can not use commmand paht"),
              infos.end());
}

TEST_F(SequenceTest, StopAndFailureSwitchTheOutputOff)
{
    WriteProgramFile("job/pts.csv", "10;0;0\n20;0;0\n");
    auto command = Load(R"(File="pts.csv" VelMMS="100" InputChannel="D_In1" OutputChannel="DOut2")" + kRequired);
    Watch(false, 2);
    PlaceTool(10, 0, 0);
    for (int i = 0; i < 5; ++i)
        Cycle(*command);
    ASSERT_TRUE(Watched()); // waiting at the first point
    command->OnProgramStopped(&m_Cycle);
    EXPECT_FALSE(Watched());
    EXPECT_EQ(Number("#path_index"), -1.0);

    auto failing = Load(R"(File="pts.csv" OffsetX="gone.y" OffsetY="" OffsetZ="" Frame="base" OutputChannel="DOut2")");
    m_Cycle.dOuts[1] = true;
    EXPECT_THROW(Cycle(*failing), std::invalid_argument);
    EXPECT_FALSE(m_Cycle.dOuts[1]);
}

TEST_F(SequenceTest, EmptyListEndsAtTheFirstCycle)
{
    WriteProgramFile("job/pts.csv", "10;0;0\n");
    auto command = Load(R"(File="pts.csv" OnlyArea="1" StartX="50" EndX="60")" + kRequired);
    SetNumber("#path_index", 3);
    PlaceTool(1, 1, 1);
    const CycleRecord record = Cycle(*command);
    EXPECT_EQ(record.code, 9);
    EXPECT_EQ(record.pathIndex, -1.0);
    EXPECT_EQ(record.tcp, (DataTypes::Vector3{1, 1, 1}));
}

TEST_F(SequenceTest, LargeListsArePreparedOverSeveralCyclesAsAWhole)
{
    const std::size_t count = 70000;
    std::string csv;
    for (std::size_t i = 0; i < count; ++i)
        csv += std::to_string(i % 1000) + ";" + std::to_string(i / 1000) + ";" + std::to_string(i % 7) + "\n";
    WriteProgramFile("job/grid.csv", csv);
    SetNumber("dy", -4);
    for (const char* frame : {"base", "robot frame"}) {
        SCOPED_TRACE(frame);
        const std::string attributes = std::string(R"(File="grid.csv" OffsetX="2" OffsetY="dy" OffsetZ="" Frame=")") +
            frame +
            R"(" Scaling="0.5" OffsetAlpha="10" OffsetBeta="20" OffsetGamma="30" OnlyArea="1")"
            R"( StartX="100" EndX="400" StartY="-100" EndY="40" StartZ="-10" EndZ="10")";
        auto command = Load(attributes);
        m_Cycle.cartesianAxisAvailable = {true, true, false};
        m_Cycle.SetABC(0, 0, 0);
        PlaceTool(0, 0, 0);
        int holding = 0;
        while (Cycle(*command).step == 0.0 && holding < 10)
            ++holding;
        EXPECT_EQ(holding, 2); // the third cycle prepares the rest and moves

        // The same as the three steps one after the other on the whole list.
        auto whole = Load(attributes);
        whole->m_Points.clear();
        if (std::string(frame) == "base") {
            whole->DeletePointsWithArea();
            ASSERT_TRUE(whole->AddOffset());
        } else {
            ASSERT_TRUE(whole->AddOffset());
            whole->DeletePointsWithArea();
        }
        ASSERT_TRUE(whole->EliminateNonExistingCoordinates(&m_Cycle));
        ASSERT_EQ(command->m_Points.size(), whole->m_Points.size());
        EXPECT_GT(command->m_Points.size(), 1000u);
        for (std::size_t i = 0; i < whole->m_Points.size(); ++i) {
            ASSERT_EQ(command->m_Points[i].x, whole->m_Points[i].x) << i;
            ASSERT_EQ(command->m_Points[i].y, whole->m_Points[i].y) << i;
            ASSERT_EQ(command->m_Points[i].z, 0.0f) << i;
        }
        EXPECT_EQ(command->m_PointCount, static_cast<int>(whole->m_Points.size()));
    }
}

TEST_F(SequenceTest, CyclesAllocateNothingOncePrepared)
{
    WriteProgramFile("job/pts.csv", "10;0;0\n20;0;0\n30;5;0\n");
    auto command =
        Load(R"(File="pts.csv" VelMMS="100" DeltaZ="3" InputChannel="Wait20" OutputChannel="GSig1")" + kRequired);
    PlaceTool(0, 0, 0);
    for (int i = 0; i < 3; ++i)
        Cycle(*command);
    // Three points with their waits; the finish (its DEBUG line) excluded.
    AllocationCounter counter;
    int code = -1;
    while (code == -1 && command->m_PointIndex < 2) {
        const DataTypes::Vector3 before = m_Cycle.tcp.GetTranslation();
        code = command->InterpolateExternalPath(kCycleMs, 100.0f, &m_Cycle);
        m_Cycle.cartesianVelocity = static_cast<float>(Distance3(before, m_Cycle.tcp.GetTranslation()) / 0.004);
        m_Clock.Advance(std::chrono::milliseconds(kCycleMs));
    }
    EXPECT_EQ(counter.Count(), 0u);
    EXPECT_EQ(code, -1);
}

} // namespace
