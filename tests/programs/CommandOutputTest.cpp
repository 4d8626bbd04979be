// Output, Gripper and CopyUserFrame: their elements, what they write into
// the cycle's state and the frame registry, and a sequence of them within
// one cycle.

#include "CommandLogicSupport.h"

#include "programs/commands/CommandCopyUserFrame.h"
#include "programs/commands/CommandDIO.h"
#include "programs/commands/CommandGripper.h"
#include "programs/commands/CommandStoreData.h"

#include "config/UserFramesSingleton.h"

#include "support/ExpectThrowText.h"

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;
using Zorvan::UserFramesSingleton;

// Adds nothing to the base fixture; the tests below only share this suite name.
class CommandOutputTest : public LogicCommandTest {};

// Which entry of which array a command set, or none.
struct Written {
    // True selects gSigs, false selects dOuts. It is also false when nothing was written, so read
    // it together with the index.
    bool globalSignal;
    // Zero-based, so one lower than the number in the channel text: "GSig3" ends up at index 2.
    int index; // -1: nothing written
    // Compares both members, so the right number in the wrong array still fails a test.
    bool operator==(const Written&) const = default;
};

// Returns the first entry that is on, looking through gSigs before dOuts. It relies on a new
// RobotState having everything off, and it can't show a written false or a second entry that was
// set.
Written WhatWasWritten(const DataTypes::RobotState& state)
{
    for (std::size_t i = 0; i < state.gSigs.size(); ++i)
        if (state.gSigs[i])
            return {true, static_cast<int>(i)};
    for (std::size_t i = 0; i < state.dOuts.size(); ++i)
        if (state.dOuts[i])
            return {false, static_cast<int>(i)};
    return {false, -1};
}

// Each row runs a channel text through reading and, if it is accepted, through one evaluation.
TEST_F(CommandOutputTest, OutputChannelTable)
{
    struct Case {
        std::string channel;
        bool valid;
        Written written;
        // The complete message expected, or empty if reading must report no error.
        std::string error;
    };
    // The number starts after a four-character prefix and is read by std::stoi, which skips
    // leading blanks, takes a sign and stops at the first other character: "DOut7x" gives 7 and
    // index 6, "DOut 9" gives index 8. Text without digits or too large for an int makes stoi
    // throw, and the exception's text ends up in the message; its wording belongs to the standard
    // library. The range is checked per array, so 100 is valid for GSig but 65 is not for DOut.
    const Case cases[] = {
        {"GSig3", true, {true, 2}, ""},
        {"gsig3", true, {true, 2}, ""},
        {"GSIG3", true, {false, 2}, ""}, // any other prefix is a digital output
        {"DOut3", true, {false, 2}, ""},
        {"xxxx3", true, {false, 2}, ""},
        {"DOut7x", true, {false, 6}, ""},
        {"DOut 9", true, {false, 8}, ""},
        {"DOut+9", true, {false, 8}, ""},
        {"DOut64", true, {false, 63}, ""},
        {"GSig100", true, {true, 99}, ""},
        {"DOut", false, {false, -1}, "Error: could not read Digital-Out command: invalid channel name in DIO command"},
        {"DOutx", false, {false, -1}, "Error: could not read Digital-Out command: stoi"},
        {"DOut99999999999", false, {false, -1}, "Error: could not read Digital-Out command: stoi"},
        {"DOut65", false, {false, -1}, "Error: could not read Digital-Out command: channel 65 outside 1..64"},
        {"DOut0", false, {false, -1}, "Error: could not read Digital-Out command: channel 0 outside 1..64"},
        {"DOut-1", false, {false, -1}, "Error: could not read Digital-Out command: channel -1 outside 1..64"},
        {"GSig101", false, {false, -1}, "Error: could not read Digital-Out command: channel 101 outside 1..100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        CommandDIO output;
        // Clears what the previous row left behind, because the error list is compared as a whole.
        DrainRelay();
        EXPECT_EQ(Read(output, "<Output Nr=\"1\" Channel=\"" + c.channel + "\" State=\"true\"/>"), c.valid);
        EXPECT_EQ(Errors(), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        // A rejected command has no valid channel to run with, so the row ends here.
        if (!c.valid)
            continue;
        // The successor 4 is what EvaluateLogic has to return below.
        Link(output, 0, 4);
        DataTypes::RobotState state;
        EXPECT_EQ(output.EvaluateLogic(kCycleMs, &state), 4);
        EXPECT_EQ(WhatWasWritten(state), c.written);
    }
}

TEST_F(CommandOutputTest, OnlyTrueAndtrueSwitchOn)
{
    const std::pair<const char*, bool> cases[] = {{"True", true}, {"true", true}, {"TRUE", false},
                                                  {"1", false},   {"on", false},  {"false", false}};
    for (const auto& [text, on] : cases) {
        SCOPED_TRACE(text);
        CommandDIO output;
        ASSERT_TRUE(Read(output, std::string("<Output Channel=\"DOut5\" State=\"") + text + "\"/>", true));
        DataTypes::RobotState state;
        // Starting from the opposite value exposes a skipped write: "TRUE" must turn an entry that
        // is on to off.
        state.dOuts[4] = !on; // the command writes either way
        output.EvaluateLogic(kCycleMs, &state);
        EXPECT_EQ(state.dOuts[4], on);
    }
}

// The info lines show the zero-based index, so DOut12 is reported as channel 11, and an unknown
// state such as "no" counts as 0.
TEST_F(CommandOutputTest, OutputLinesAndTexts)
{
    CommandDIO output;
    ASSERT_TRUE(Read(output, R"(<Output Nr="7" Channel="DOut12" State="true"/>)"));
    CommandDIO signal;
    ASSERT_TRUE(Read(signal, R"(<Output Nr="8" Channel="GSig5" State="no"/>)"));
    EXPECT_EQ(Infos(),
              (std::vector<std::string>{"   Nr. 7: DOut channel 11 state 1", "   Nr. 8: GSig channel 4 state 0"}));
    CommandDIO quiet;
    // The last argument makes reading quiet. The check for no lines also needs the Infos() call
    // above to have taken out the earlier two.
    ASSERT_TRUE(Read(quiet, R"(<Output Nr="7" Channel="DOut12" State="true"/>)", true));
    EXPECT_TRUE(Infos().empty());
    // State is missing here, and that is an error; a missing Nr is not, as other tests read
    // outputs without one.
    CommandDIO incomplete;
    EXPECT_FALSE(Read(incomplete, R"(<Output Channel="DOut12"/>)"));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Could not read CommandDIO, incomplete arguments"});

    // Only the first successor is linked, so the other two appear as -2 in the texts.
    Link(output, 2, 3);
    Link(signal, 3, 4);
    EXPECT_EQ(output.ToString(), "Command DIO 11 to 1 - Pre: 2 - Succ: 3 -2 -2");
    EXPECT_EQ(signal.ToString(), "Command GSig 4 to 0 - Pre: 3 - Succ: 4 -2 -2");
}

// The constructor takes the zero-based index directly, without the range check done on reading. 64
// and 100 are therefore the first values past dOuts and gSigs. Evaluation must skip the write, yet
// still return the successor so that the program goes on.
TEST_F(CommandOutputTest, ABuiltOutputOutsideTheArraysWritesNothing)
{
    for (const auto& [channel, global] : {std::pair{64, false}, std::pair{100, true}, std::pair{-1, false},
                                          std::pair{-1, true}, std::pair{1000000, false}}) {
        SCOPED_TRACE(testing::Message() << channel << " " << global);
        CommandDIO output(channel, true, global);
        Link(output, 0, 1);
        DataTypes::RobotState state;
        EXPECT_EQ(output.EvaluateLogic(kCycleMs, &state), 1);
        EXPECT_EQ(WhatWasWritten(state).index, -1);
    }
    // 63 is the last valid index, the counterpart to the 64 above.
    CommandDIO built(63, true, false);
    DataTypes::RobotState state;
    built.EvaluateLogic(kCycleMs, &state);
    EXPECT_TRUE(state.dOuts[63]);
}

// Positions are limited to 0..100 on reading, and a missing or unreadable one becomes 0 without
// making Read fail. NaN needs its own row because every ordered comparison with it is false, so a
// limit built on comparisons alone may let it through.
TEST_F(CommandOutputTest, GripperPositionTable)
{
    const std::pair<std::string, float> cases[] = {
        {R"(<Gripper Nr="3" Position="150"/>)", 100.0f},
        {R"(<Gripper Nr="3" Position="-5"/>)", 0.0f},
        {R"(<Gripper Nr="3"/>)", 0.0f},
        {R"(<Gripper Nr="3" Position="closed"/>)", 0.0f},
        {R"(<Gripper Nr="3" Position="nan"/>)", 0.0f},
        {R"(<Gripper Nr="3" Position="42.5"/>)", 42.5f},
    };
    for (const auto& [xml, target] : cases) {
        SCOPED_TRACE(xml);
        CommandGripper gripper;
        DrainRelay();
        // The describing line is written also when reading quietly.
        EXPECT_TRUE(Read(gripper, xml, true));
        char line[64];
        std::snprintf(line, sizeof line, "   Nr. 3: Gripper Position %.1lf", static_cast<double>(target));
        EXPECT_EQ(Infos(), std::vector<std::string>{line});
        DataTypes::RobotState state;
        // The 7s show that all three axes are overwritten: the second and third must become 0, not
        // keep their old value.
        state.targetToolAxes = {7, 7, 7};
        gripper.EvaluateLogic(kCycleMs, &state);
        EXPECT_EQ(state.targetToolAxes, (std::array<float, 3>{target, 0, 0}));
    }
    // One the interpreter builds keeps its values.
    CommandGripper built(150, 20, -3);
    // The limit applies only to reading, so 150 and -3 pass through unchanged.
    Link(built, 1, 2);
    DataTypes::RobotState state;
    EXPECT_EQ(built.EvaluateLogic(kCycleMs, &state), 2);
    EXPECT_EQ(state.targetToolAxes, (std::array<float, 3>{150, 20, -3}));
    EXPECT_EQ(built.ToString(), "Command Gripper position: 150.000000 20.000000 -3.000000 - Pre: 1 - Succ: 2 -2 -2");
}

// Frame names match regardless of case: the source is registered as CopySource and found as
// COPYSOURCE, and the target is found as copytarget. ToString keeps the spelling of the XML.
TEST_F(CommandOutputTest, CopyUserFrameCopiesThroughTheRegistry)
{
    ScopedUserFrame source("CopySource", TurnedFrame());
    auto copy = Make<CommandCopyUserFrame>(R"(<CopyUserFrame Nr="2" Source="COPYSOURCE" Destination="CopyTarget"/>)");
    Link(*copy, 0, 3);
    EXPECT_EQ(copy->EvaluateLogic(kCycleMs, &m_Cycle), 3);
    EXPECT_TRUE(UserFramesSingleton::Instance()->IsUserFrameDefined("copytarget"));
    const DataTypes::UserFrame copied = UserFramesSingleton::Instance()->GetUserFrame("copytarget");
    EXPECT_TRUE(copied.GetMatrixBaseToUser().Equals(TurnedFrame().GetMatrixBaseToUser(), 1e-6f));
    // The registry is shared by the whole process, so the copied frame is removed by hand or later
    // tests would still find it.
    UserFramesSingleton::Instance()->DeleteUserFrame("copytarget");
    EXPECT_EQ(copy->ToString(),
              "Command CopyUserFrame Source: COPYSOURCE Destination: CopyTarget - Pre: 0 - Succ: 3 -2 -2");
}

TEST_F(CommandOutputTest, CopyUserFrameErrors)
{
    DrainRelay();
    CommandCopyUserFrame element;
    // Reading checks that both names are present but not whether the frames exist or may be
    // overwritten.
    ASSERT_TRUE(Read(element, R"(<CopyUserFrame Nr="2" Source="a" Destination="#base"/>)", true));
    EXPECT_EQ(Infos(), std::vector<std::string>{"   Nr. 2: CopyUserFrame Source: a Destination: #base"});
    CommandCopyUserFrame incomplete;
    EXPECT_FALSE(Read(incomplete, R"(<CopyUserFrame Nr="2" Source="a"/>)"));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Could not read CopyUserFrame, incomplete arguments"});

    // Built-in destinations load fine and fail when they run.
    for (const auto& [destination, lower] : {std::pair{"#base", "#base"}, std::pair{"#TOOL", "#tool"}}) {
        SCOPED_TRACE(destination);
        auto copy = Make<CommandCopyUserFrame>(std::string("<CopyUserFrame Source=\"#base\" Destination=\"") +
                                               destination + "\"/>");
        // The message carries the lower-case name, so "#TOOL" is reported as "#tool".
        const std::string text = std::string("Built-in reference frame \"") + lower + "\" cannot be overwritten.";
        ExpectThrowText<Zorvan::CannotOverwriteBuiltInUserFrameException>(
            [&] { copy->EvaluateLogic(kCycleMs, &m_Cycle); }, text.c_str());
    }
    // Here the name keeps its spelling, unlike in the message for built-in frames.
    auto missing = Make<CommandCopyUserFrame>(R"(<CopyUserFrame Source="NoSuchFrame" Destination="x"/>)");
    ExpectThrowText<Zorvan::UserFrameNotFoundException>([&] { missing->EvaluateLogic(kCycleMs, &m_Cycle); },
                                                        "User-defined reference frame \"NoSuchFrame\" was not found.");
    // A failed lookup must not leave a destination frame behind.
    EXPECT_FALSE(UserFramesSingleton::Instance()->IsUserFrameDefined("x"));
}

TEST_F(CommandOutputTest, OutputGripperAndCopyAfterAnotherLogicCommandRunInOneCycle)
{
    auto store = Make<CommandStoreData>(R"(<Store Type="number" Name="before" Value="1"/>)");
    auto output = Make<CommandDIO>(R"(<Output Channel="GSig9" State="true"/>)");
    auto gripper = Make<CommandGripper>(R"(<Gripper Position="30"/>)");
    auto copy = Make<CommandCopyUserFrame>(R"(<CopyUserFrame Source="#base" Destination="CycleCopy"/>)");
    // The numbers are positions in the stepper's list: store leads to 1, output to 2, gripper to
    // 3, and the -2 after copy ends the program. Reordering the list means changing these links
    // too.
    Link(*store, -42, 1);
    Link(*output, 0, 2);
    Link(*gripper, 1, 3);
    Link(*copy, 2, -2);
    CycleStepper stepper({store, output, gripper, copy});
    // One call must run all four; a command that waited for the next cycle would shorten this
    // list.
    EXPECT_EQ(stepper.Cycle(m_Cycle), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(stepper.Ended());
    EXPECT_TRUE(m_Cycle.gSigs[8]);
    EXPECT_EQ(m_Cycle.targetToolAxes[0], 30.0f);
    EXPECT_TRUE(UserFramesSingleton::Instance()->IsUserFrameDefined("cyclecopy"));
    // The checks above are EXPECT, not ASSERT, so a failing one still reaches this removal.
    UserFramesSingleton::Instance()->DeleteUserFrame("cyclecopy");
}

} // namespace
