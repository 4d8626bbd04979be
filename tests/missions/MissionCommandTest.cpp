// The mission command base (reading "Disabled", the accessors, the links
// line) and the wait and robot-program commands' reading and timing.

#include "MissionTestSupport.h"

#include "missions/CommandPltfRobotProgram.h"
#include "missions/CommandPltfWait.h"
#include "support/ExpectThrowText.h"

#include <tinyxml2.h>

namespace ZorvanTest {
namespace {

using Level = Zorvan::Logging::LogLevel;
using Zorvan::ProgramsPltf::CommandPltf;
using Zorvan::ProgramsPltf::CommandPltfRobotProgram;
using Zorvan::ProgramsPltf::CommandPltfWait;

// Tests how mission commands read their XML, print themselves and use up time. PlainCommand is the
// smallest possible command: it counts calls of its reading hook, so the behaviour of the base
// class shows without a real command in the way. Element keeps a parsed element alive for the
// reading tests, which call ReadXML directly. The timing tests load whole missions and count the
// cycles until a command gives way.
class PlainCommand : public CommandPltf {
public:
    std::string ToString() const override { return "Plain - " + LinksText(); }
    int reads = 0;

protected:
    void ReadXMLSpecific(tinyxml2::XMLElement*, bool) override { ++reads; }
};

// An element parsed from its text, kept with its document.
class Element {
public:
    // The element belongs to the document and is valid as long as this object lives. Text that
    // does not parse can leave it null, so callers pass well-formed text.
    explicit Element(const std::string& text)
    {
        m_Document.Parse(text.c_str());
        m_Element = m_Document.RootElement();
    }
    tinyxml2::XMLElement* operator->() const { return m_Element; }
    tinyxml2::XMLElement* get() const { return m_Element; }
    const tinyxml2::XMLElement& operator*() const { return *m_Element; }

private:
    tinyxml2::XMLDocument m_Document;
    tinyxml2::XMLElement* m_Element = nullptr;
};

TEST_F(MissionTest, DisabledReadsAsABooleanOnly)
{
    // "no" is not a boolean the reader knows and counts as false, so an unreadable value leaves
    // the command enabled.
    const std::pair<const char*, bool> cases[] = {{"", false},
                                                  {"Disabled=\"false\"", false},
                                                  {"Disabled=\"0\"", false},
                                                  {"Disabled=\"no\"", false},
                                                  {"Disabled=\"TRUE\"", true},
                                                  {"Disabled=\"1\"", true}};
    for (const auto& [attribute, disabled] : cases) {
        SCOPED_TRACE(attribute);
        DrainRelay();
        PlainCommand command;
        Element element(std::string("<Any ") + attribute + "/>");
        command.ReadXML(element.get(), false);
        EXPECT_EQ(command.m_Disabled, disabled);
        // Disabling makes the command invalid, as disabled commands are not supported.
        EXPECT_EQ(command.m_Valid, !disabled);
        EXPECT_EQ(command.reads, 1) << "read also when disabled";
        EXPECT_EQ(Has(TextsOf(DrainRelay(), Level::ERROR),
                      "Disabled commands are not supported yet, please update the Corvane software!"),
                  disabled);
    }
}

TEST_F(MissionTest, AccessorsAndTheBaseStep)
{
    Element element("<Any Count=\"abc\" x=\"x\" y=\"3\"/>");
    // The two exceptions tell an attribute that is there but unreadable from one that is missing.
    ExpectThrowText<Zorvan::ProgramsPltf::XMLAttribParseException>([&] { CommandPltf::ReadInt(*element, "Count"); },
                                                                   "Could not parse attribute 'Count'");
    ExpectThrowText<Zorvan::ProgramsPltf::XMLAttribNotFoundException>([&] { CommandPltf::ReadInt(*element, "Nr"); },
                                                                      "Could not find attribute 'Nr'");
    // The Query functions do not throw. "x" is no number, so the default of 2.5 comes back, while
    // "3" replaces it.
    EXPECT_EQ(CommandPltf::QueryFloat(*element, "x", 2.5f), 2.5f);
    EXPECT_EQ(CommandPltf::QueryFloat(*element, "y", 2.5f), 3.0f);
    EXPECT_EQ(CommandPltf::QueryString(*element, "none", "d"), "d");

    PlainCommand command;
    // The values -42 and -2 are what a command carries before a mission links it.
    EXPECT_EQ(command.ToString(), "Plain - Pre: -42 - Succ: -2 -2 -2");
    testing::internal::CaptureStderr();
    // The base step does not touch the state, so a null pointer will do. It writes its line to
    // stderr, which is why the capture starts first.
    EXPECT_EQ(command.Interpolate(10, 100, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "IpoMotionStd\n");
    EXPECT_EQ(CommandPltfWait(1500).ToString(), "CommandPltf Wait duration: 1500 ms - Pre: -42 - Succ: -2 -2 -2");
    EXPECT_EQ(CommandPltfRobotProgram("Pick.xml").ToString(),
              "CommandPltf RobotProg: Pick.xml - Pre: -42 - Succ: -2 -2 -2");
}

TEST_F(MissionTest, WaitReading)
{
    struct Case {
        const char* attributes;
        bool valid;
        long duration;
        int type;
        const char* line; // INFO echo or ERROR
    };
    // Seconds times 1000 is cut to whole milliseconds: 0.0019 gives 1.9 and then 1. Negative times
    // are kept, and missing Seconds mean 0. The Type is case-sensitive, so "time" is refused. 1e9
    // seconds still reads and needs more than 32 bits, while 1e10, -2e9, infinity and nan are
    // refused before they become a duration.
    const Case cases[] = {
        {"Nr=\"3\" Type=\"Time\" Seconds=\"1.5\"", true, 1500, 0, "   Nr. 3: Wait 1500 ms"},
        {"Type=\"Time\" Seconds=\"0.0019\"", true, 1, 0, "   Nr. 0: Wait 1 ms"},
        {"Type=\"Time\" Seconds=\"-1\"", true, -1000, 0, "   Nr. 0: Wait -1000 ms"},
        {"Type=\"Time\"", true, 0, 0, "   Nr. 0: Wait 0 ms"},
        {"Type=\"Time\" Seconds=\"1e9\"", true, 1000000000000L, 0, "   Nr. 0: Wait 1000000000000 ms"},
        {"Nr=\"4\" Type=\"Conditional\" Condition=\"#in1\"", true, 0, 1, "   Nr. 4: Wait conditional: #in1"},
        {"Type=\"time\" Seconds=\"1\"", false, 0, 0, "Could not read CommandPltfWait, incomplete arguments"},
        {"Type=\"Conditional\"", false, 0, 0, "Could not read CommandPltfWait, incomplete arguments"},
        {"Seconds=\"1\"", false, 0, 0, "Could not read CommandPltfWait, incomplete arguments"},
        {"Type=\"Time\" Seconds=\"inf\"", false, 0, 0, "ERROR - IPO: Could not read wait command"},
        {"Type=\"Time\" Seconds=\"nan\"", false, 0, 0, "ERROR - IPO: Could not read wait command"},
        {"Type=\"Time\" Seconds=\"1e10\"", false, 0, 0, "ERROR - IPO: Could not read wait command"},
        {"Type=\"Time\" Seconds=\"-2e9\"", false, 0, 0, "ERROR - IPO: Could not read wait command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        DrainRelay();
        CommandPltfWait wait;
        Element element(std::string("<Wait ") + c.attributes + "/>");
        wait.ReadXML(element.get(), false);
        EXPECT_EQ(wait.m_Valid, c.valid);
        const auto entries = DrainRelay();
        // A valid wait echoes itself as INFO and a refused one leaves an ERROR, so the level to
        // search follows from the expected result.
        EXPECT_TRUE(Has(TextsOf(entries, c.valid ? Level::INFO : Level::ERROR), c.line));
        // The fields are compared for valid commands alone; a refused one promises nothing about
        // them.
        if (c.valid) {
            EXPECT_EQ(wait.m_Duration, c.duration);
            EXPECT_EQ(wait.m_WaitType, c.type);
        }
    }
}

TEST_F(MissionTest, WaitEndsInTheFirstCycleWhoseSumExceedsItsTime)
{
    struct Case {
        double seconds;
        int cycleMs;
        int cycles;
    };
    // The sum has to exceed the time, not just reach it: 2.0 s at 10 ms needs 201 cycles, and 0.1
    // s at 7 ms needs 15, as 14 * 7 = 98. The 0.02 s case ends after two cycles because it is read
    // as less than 20 ms: a float holds 0.02 slightly too small, and the cut leaves 19.
    for (const Case& c :
         {Case{2.0, 10, 201}, Case{0, 10, 1}, Case{-1, 4, 1}, Case{0.025, 4, 7}, Case{0.02, 10, 2}, Case{0.1, 7, 15}}) {
        SCOPED_TRACE(c.seconds);
        Load(WaitElement(c.seconds));
        m_Ipo->SetReplayMode(0);
        m_Ipo->Start();
        EXPECT_EQ(StepToEnd(c.cycleMs), c.cycles);
    }
    // Every lap of a repeated mission waits its whole time again.
    Load(WaitElement(0.05) + WaitElement(0));
    m_Ipo->SetReplayMode(1);
    m_Ipo->Start();
    for (int lap = 0; lap < 3; ++lap) {
        int cycles = 0;
        do {
            // The step that leaves command 0 is counted too. For 50 ms the sums run 10 to 60,
            // which makes 6 cycles. A sum left over from the lap before would shorten the later
            // laps.
            Step(10);
            ++cycles;
        } while (m_Ipo->getCurrentCommand() == 0);
        EXPECT_EQ(cycles, 6) << lap;
        // This finishes the zero wait, and the mission wraps to command 0 for the next lap.
        Step(10);
    }
}

TEST_F(MissionTest, AConditionalWaitHoldsUntilStopped)
{
    Load("<Wait Type=\"Conditional\" Condition=\"#never\"/>");
    m_Ipo->Start();
    // A thousand cycles of 10 ms are ten seconds of mission time. The duration of a conditional
    // wait is 0, so a wait that went by time would have ended in the first cycle.
    for (int i = 0; i < 1000; ++i)
        Step(10);
    EXPECT_TRUE(m_Ipo->IsRunning());
    EXPECT_EQ(m_Ipo->getCurrentCommand(), 0);
    m_Ipo->Stop(Zorvan::MissionInterpreter::USER, "");
    // The stop works while the command is still holding, so a condition that is not met cannot
    // block the end of the mission.
    EXPECT_EQ(m_Ipo->GetRunState(), 1);
}

TEST_F(MissionTest, RobotProgramReading)
{
    CommandPltfRobotProgram command;
    Element element("<RobotProg Nr=\"7\" ProgName=\"sub/Pick.xml\"/>");
    command.ReadXML(element.get(), false);
    EXPECT_TRUE(command.m_Valid);
    // The folder part of the name is kept as written.
    EXPECT_EQ(command.m_ProgramName, "sub/Pick.xml");
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO), "   Nr. 7: RobotProg sub/Pick.xml"));
}

} // namespace
} // namespace ZorvanTest
