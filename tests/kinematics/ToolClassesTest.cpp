// The gripper classes on the robot state's digital outputs and the bus
// gripper's state stepping, and the tool factory.

#include "core/RobotState.h"
#include "kinematics/tools/ToolBus.h"
#include "kinematics/tools/ToolCobotPump.h"
#include "kinematics/tools/ToolFactory.h"
#include "kinematics/tools/ToolOneChannelDigital.h"
#include "kinematics/tools/ToolStatic.h"
#include "kinematics/tools/ToolTwoChannelDigital.h"

#include "ToolTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace Zorvan::Kinematic::Tool;
using DataTypes::RobotState;
using ZorvanTest::ExpectThrowText;
using ZorvanTest::ToolXml;
using namespace std::chrono_literals;

namespace {

// Outputs that are on, by index.
std::vector<int> OnOutputs(const RobotState& state)
{
    std::vector<int> on;
    // Walks the 64 outputs upwards, so the result is sorted and expected lists must be written in
    // ascending order.
    for (int i = 0; i < 64; ++i)
        if (state.dOuts[i])
            on.push_back(i);
    return on;
}

// Fixture for the gripper classes. It adds to the tools folder of its base a robot state that
// lives for one test.
class ToolClassesTest : public ZorvanTest::ToolRootTest {
protected:
    // Init throws when the file doesn't fit the class, so tests of a refusal call Init themselves
    // instead of going through here.
    template <typename T>
    std::unique_ptr<T> Make(const std::string& name)
    {
        auto tool = std::make_unique<T>();
        tool->Init(name);
        return tool;
    }

    // Plays both sides of the interface: the tool writes its outputs here, and tests flip the same
    // outputs as a robot program would. Values persist from one Update to the next, which the
    // tests of commands by output depend on.
    RobotState m_State;
};

TEST_F(ToolClassesTest, ChannelsCountOutputsFromOne)
{
    struct Case {
        const char* channel;
        int output;
    };
    // Channel n in the file addresses output n - 1, so 3 becomes 2 and 64 becomes 63. Channel 0
    // also lands on output 0. Beyond 64 or below zero the result is -1, which addresses no output.
    const std::vector<Case> cases = {{"0", 0}, {"1", 0}, {"3", 2}, {"64", 63}, {"65", -1}, {"-4", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        // The file is rewritten for each case. ChannelEnable is -1 so that the enable output can't
        // show up in the list and the open/close output stands alone.
        WriteTool("c.xml",
                  ToolXml("", "Motion=\"digital\"",
                          std::string("Protocol=\"digital\" ChannelEnable=\"-1\" ChannelOpenClose=\"") + c.channel +
                              "\""));
        auto tool = Make<ToolOneChannelDigital>("c.xml");
        EXPECT_EQ(tool->m_ChannelOpenClose, c.output);
        // A fresh state per case, since an output switched on by the previous case would otherwise
        // still be on.
        RobotState state;
        tool->SetTargetState(0.0f);
        tool->Update(state);
        // Closing switches the output on. With -1 nothing may be switched, yet the reported state
        // below still goes to closed.
        EXPECT_EQ(OnOutputs(state), c.output < 0 ? std::vector<int>{} : std::vector<int>{c.output});
        EXPECT_FLOAT_EQ(state.targetToolAxes[0], 0.0f);
    }
}

TEST_F(ToolClassesTest, MissingChannelsAreLoggedAndAddressNothing)
{
    // Two ways to be missing: ChannelOpen is present but isn't a number, the other two are absent.
    // Both end as -1 with the same kind of log line.
    WriteTool("c.xml", ToolXml("", "Motion=\"digital\"", "Protocol=\"digital2channel\" ChannelOpen=\"x\""));
    auto tool = Make<ToolTwoChannelDigital>("c.xml");
    EXPECT_EQ(tool->m_ChannelEnable, -1);
    EXPECT_EQ(tool->m_ChannelOpen, -1);
    EXPECT_EQ(tool->m_ChannelClose, -1);
    // Errors hands over the lines logged since its last call, so a check also clears the way for
    // the next one.
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"ToolTwoChannelDigital: Could not read parameter \"ChannelEnable\"",
                                        "ToolTwoChannelDigital: Could not read parameter \"ChannelOpen\"",
                                        "ToolTwoChannelDigital: Could not read parameter \"ChannelClose\""}));
    // Without any usable channel the tool still runs its cycle: no output changes, and the state
    // follows the target to closed.
    tool->SetTargetState(0.0f);
    tool->Update(m_State);
    EXPECT_TRUE(OnOutputs(m_State).empty());
    EXPECT_FLOAT_EQ(tool->GetCurrentState(), 0.0f);
}

TEST_F(ToolClassesTest, EveryClassRefusesAnotherProtocol)
{
    WriteTool("bus.xml", ToolXml("", "Motion=\"digital\"", "Protocol=\"bus\""));
    WriteTool("digital.xml", ToolXml("", "Motion=\"digital\"", "Protocol=\"digital\""));
    // Takes the tool as a temporary, so each refusal is tested on a fresh object. The exception
    // text is shared by the classes; the log line is what tells them apart.
    const auto refuses = [this](auto&& tool, const char* name, const char* line) {
        SCOPED_TRACE(line);
        ExpectThrowText<ToolConfigurationException>([&] { tool.Init(name); }, "wrong gripper protocol");
        EXPECT_EQ(Errors(), std::vector<std::string>{line});
    };
    refuses(ToolOneChannelDigital(), "bus.xml", "ToolOneChannelDigital: Wrong protocol type for this type of gripper!");
    refuses(ToolTwoChannelDigital(), "digital.xml",
            "ToolTwoChannelDigital: Wrong protocol type for this type of gripper!");
    refuses(ToolCobotPump(), "digital.xml", "ToolCobotPump: Wrong protocol type for this type of gripper!");
    // This class logs under the name ToolAnalog, so that is the name to search for in a log.
    refuses(ToolBus(), "digital.xml", "ToolAnalog: Wrong protocol type for this type of gripper!");
}

TEST_F(ToolClassesTest, OneChannelFollowsTargetAndOutput)
{
    CopyFixtureTool("OneChannel.xml");
    // In this file the channels lead to output 0 for enable and output 2 for open/close, and
    // output 2 on means closed.
    auto tool = Make<ToolOneChannelDigital>("OneChannel.xml");
    EXPECT_EQ(tool->m_ChannelEnable, 0);
    EXPECT_EQ(tool->m_ChannelOpenClose, 2);
    tool->Update(m_State);
    EXPECT_EQ(OnOutputs(m_State), std::vector<int>{0});
    // Before any command the state is taken from the output: off reads as open, 100.
    EXPECT_FLOAT_EQ(m_State.targetToolAxes[0], 100.0f);

    tool->SetTargetState(20.0f);
    tool->Update(m_State);
    EXPECT_EQ(OnOutputs(m_State), (std::vector<int>{0, 2}));
    // A digital gripper knows just its end positions, so a target of 20 closes it fully and the
    // state reads 0, not 20.
    EXPECT_FLOAT_EQ(tool->GetCurrentState(), 0.0f);

    // A program switches the output off: the gripper opens.
    m_State.dOuts[2] = false;
    tool->Update(m_State);
    // The switched output overrides the earlier target of 20. If the target stayed, the next cycle
    // would close the gripper again against the program.
    EXPECT_FLOAT_EQ(tool->GetTargetState(), 100.0f);
    EXPECT_FLOAT_EQ(tool->GetCurrentState(), 100.0f);
    EXPECT_EQ(OnOutputs(m_State), std::vector<int>{0});
}

TEST_F(ToolClassesTest, OneChannelTakesAnOutputAlreadyOnAtStart)
{
    CopyFixtureTool("OneChannel.xml");
    auto tool = Make<ToolOneChannelDigital>("OneChannel.xml");
    m_State.dOuts[2] = true;
    // The first Update adopts what it finds. An output already on becomes a closed target, so a
    // gripper holding a part at start isn't opened by the tool's own default.
    tool->Update(m_State);
    EXPECT_FLOAT_EQ(tool->GetTargetState(), 0.0f);
    EXPECT_FLOAT_EQ(tool->GetCurrentState(), 0.0f);
    EXPECT_TRUE(m_State.dOuts[2]);
}

TEST_F(ToolClassesTest, TwoChannelWithBothOutputsOffStartsHalfOpen)
{
    CopyFixtureTool("TwoChannel.xml");
    auto tool = Make<ToolTwoChannelDigital>("TwoChannel.xml");
    // Several cycles, to show that the undecided start stays undecided: neither the open output 4
    // nor the close output 5 is switched on later without a command.
    for (int cycle = 0; cycle < 3; ++cycle)
        tool->Update(m_State);
    // With both outputs off the position is unknown to the tool, and it reports the middle value.
    EXPECT_FLOAT_EQ(tool->GetCurrentState(), 50.0f);
    EXPECT_EQ(OnOutputs(m_State), std::vector<int>{7}); // only the enable output

    // Both switched on in one cycle: the close output wins.
    m_State.dOuts[4] = true;
    m_State.dOuts[5] = true;
    tool->Update(m_State);
    EXPECT_FLOAT_EQ(tool->GetTargetState(), 0.0f);
    EXPECT_FLOAT_EQ(tool->GetCurrentState(), 0.0f);
    EXPECT_EQ(OnOutputs(m_State), (std::vector<int>{5, 7}));

    // 60 is rounded to an end position, here fully open. Output 4 goes on and 5 off in the same
    // cycle, so the two aren't left on together.
    tool->SetTargetState(60.0f);
    tool->Update(m_State);
    EXPECT_FLOAT_EQ(tool->GetCurrentState(), 100.0f);
    EXPECT_EQ(OnOutputs(m_State), (std::vector<int>{4, 7}));
}

TEST_F(ToolClassesTest, TwoChannelOutputsSwitchedByAProgramCommandTheGripper)
{
    CopyFixtureTool("TwoChannel.xml");
    auto tool = Make<ToolTwoChannelDigital>("TwoChannel.xml");
    m_State.dOuts[5] = true; // closed at start
    tool->Update(m_State);
    EXPECT_FLOAT_EQ(tool->GetCurrentState(), 0.0f);
    EXPECT_EQ(OnOutputs(m_State), (std::vector<int>{5, 7}));

    // Close is already on, so open is the output that changed, and the change is taken as the
    // command. This differs from both being switched on in one cycle, where close wins.
    m_State.dOuts[4] = true; // open switched on while close is on
    tool->Update(m_State);
    EXPECT_FLOAT_EQ(tool->GetTargetState(), 100.0f);
    EXPECT_FLOAT_EQ(tool->GetCurrentState(), 100.0f);
    EXPECT_EQ(OnOutputs(m_State), (std::vector<int>{4, 7}));
}

// Adds a hand-driven clock, because the pump's blow-off ends by elapsed time. The tests move the
// time through Cycle, so they don't wait and don't depend on the speed of the computer.
class PumpTest : public ToolClassesTest {
protected:
    // The clock is replaced after Init and before the first Update, so no time stamp of the real
    // clock gets mixed with the fake one.
    std::unique_ptr<ToolCobotPump> MakePump(const std::string& name)
    {
        auto pump = Make<ToolCobotPump>(name);
        pump->SetClock(m_Clock.Function());
        return pump;
    }
    // Advances the time before the update, so step is the time that passes between the previous
    // Update and this one.
    void Cycle(ToolCobotPump& pump, std::chrono::nanoseconds step = 4ms)
    {
        m_Clock.Advance(step);
        pump.Update(m_State);
    }

    // Stands still between calls of Advance, which makes checks to the nanosecond possible.
    ZorvanTest::FakeClock m_Clock{ZorvanTest::FakeClock::TimePoint(std::chrono::seconds(1000))};
};

TEST_F(PumpTest, GripsAndReleasesThroughTheBlowOffPulse)
{
    CopyFixtureTool("Pump.xml");
    auto pump = MakePump("Pump.xml");
    EXPECT_EQ(pump->m_BlowoffDuration, 200ms);
    Cycle(*pump);
    EXPECT_TRUE(OnOutputs(m_State).empty());
    EXPECT_FLOAT_EQ(m_State.targetToolAxes[0], 100.0f);

    pump->SetTargetState(0.0f);
    Cycle(*pump);
    // Output 9 is the suction and output 10 the blow-off. They aren't on together after an update.
    EXPECT_EQ(OnOutputs(m_State), std::vector<int>{9});
    EXPECT_FLOAT_EQ(pump->GetCurrentState(), 0.0f);

    pump->SetTargetState(100.0f);
    Cycle(*pump);
    EXPECT_EQ(OnOutputs(m_State), std::vector<int>{10});
    // 50 marks the blow-off pulse: no longer gripping, not yet released.
    EXPECT_FLOAT_EQ(pump->GetCurrentState(), 50.0f);

    // The pulse starts at the time of the Update that saw the release. It ends once more than the
    // duration has passed, so at 200 ms it still blows and 1 ns later it is over.
    Cycle(*pump, 200ms); // exactly the duration: still blowing
    EXPECT_EQ(OnOutputs(m_State), std::vector<int>{10});
    Cycle(*pump, 1ns);
    EXPECT_TRUE(OnOutputs(m_State).empty());
    EXPECT_FLOAT_EQ(pump->GetCurrentState(), 100.0f);
    EXPECT_EQ(pump->m_Phase, ToolCobotPump::Released);
}

TEST_F(PumpTest, OutputsSwitchedByAProgramAreCommands)
{
    CopyFixtureTool("Pump.xml");
    auto pump = MakePump("Pump.xml");
    Cycle(*pump);
    m_State.dOuts[9] = true; // suction on: grip
    Cycle(*pump);
    EXPECT_FLOAT_EQ(pump->GetCurrentState(), 0.0f);
    // Suction is still on here, as after a grip. The newly switched blow-off counts as the
    // command, and the tool itself turns the suction off.
    m_State.dOuts[10] = true; // blow-off on: release
    Cycle(*pump);
    EXPECT_FLOAT_EQ(pump->GetCurrentState(), 50.0f);
    EXPECT_EQ(OnOutputs(m_State), std::vector<int>{10});
    // 300 ms is past the 200 ms pulse, so one cycle is enough to reach the released state.
    Cycle(*pump, 300ms);
    EXPECT_FLOAT_EQ(pump->GetCurrentState(), 100.0f);
    EXPECT_TRUE(OnOutputs(m_State).empty());
}

TEST_F(PumpTest, StartStatesOfTheOutputs)
{
    CopyFixtureTool("Pump.xml");
    {
        auto pump = MakePump("Pump.xml");
        m_State.dOuts[9] = true; // gripping at start keeps gripping
        Cycle(*pump);
        EXPECT_FLOAT_EQ(pump->GetCurrentState(), 0.0f);
        EXPECT_EQ(OnOutputs(m_State), std::vector<int>{9});
    }
    {
        // A new pump on the same state: output 9 is still on from the block above, so switching on
        // 10 gives the case of both.
        auto pump = MakePump("Pump.xml");
        m_State.dOuts[10] = true; // both on: released, both switched off
        Cycle(*pump);
        // The start with both outputs on goes straight to released, without a pulse and its state
        // of 50.
        EXPECT_FLOAT_EQ(pump->GetCurrentState(), 100.0f);
        EXPECT_TRUE(OnOutputs(m_State).empty());
    }
}

TEST_F(PumpTest, NegativeDurationEndsTheBlowOffInTheNextCycle)
{
    // Channels 1 and 2 address outputs 0 and 1. The duration of -5 is raised to zero by the tool.
    WriteTool("p.xml",
              ToolXml("", "Motion=\"digital\"",
                      "Protocol=\"cobotpump\" ChannelSuction=\"1\" ChannelBlowoff=\"2\" BlowoffDurationMS=\"-5\""));
    auto pump = MakePump("p.xml");
    EXPECT_EQ(pump->m_BlowoffDuration, 0ns);
    pump->SetTargetState(0.0f);
    Cycle(*pump);
    pump->SetTargetState(100.0f);
    Cycle(*pump);
    EXPECT_FLOAT_EQ(pump->GetCurrentState(), 50.0f);
    // Some time has to pass even with a zero duration, because the pulse lasts until more than the
    // duration has elapsed; 1 ns is enough. The cycle before it therefore still reports 50.
    Cycle(*pump, 1ns);
    EXPECT_FLOAT_EQ(pump->GetCurrentState(), 100.0f);
}

TEST_F(ToolClassesTest, BusGripperStepsTowardsItsTarget)
{
    CopyFixtureTool("BusGripper.xml");
    auto tool = Make<ToolBus>("BusGripper.xml");
    EXPECT_EQ(tool->m_BusID, 24);
    EXPECT_FLOAT_EQ(tool->m_GearScale, 1.5f);
    EXPECT_FLOAT_EQ(tool->m_GearZero, -2.0f);
    EXPECT_FLOAT_EQ(tool->m_StateScale, 1.0f);
    tool->SetTargetState(10.0f);
    std::vector<float> states;
    for (int cycle = 0; cycle < 5; ++cycle) {
        tool->Update(m_State);
        // Update publishes the current state in targetToolAxes, so the list records the way to the
        // target and not the target itself.
        states.push_back(m_State.targetToolAxes[0]);
    }
    // Steps of 3 per cycle, the last one shortened: from 9 the state goes to 10 and not to 12,
    // then rests. These small whole numbers are exact in a float, so plain equality holds.
    EXPECT_EQ(states, (std::vector<float>{3.0f, 6.0f, 9.0f, 10.0f, 10.0f}));
    EXPECT_FLOAT_EQ(m_State.actualToolAxes[0], 10.0f);
}

// MotionMax below MotionMin: a negative scale. The gripper must still
// converge instead of running to a limit.
TEST_F(ToolClassesTest, BusGripperWithReversedRangeConverges)
{
    WriteTool("r.xml",
              ToolXml("", "Motion=\"linear\" MotionMin=\"100\" MotionMax=\"0\" MotionVel=\"3\"",
                      "Protocol=\"bus\" BusID=\"5\" GearScale=\"1\" GearZero=\"0\""));
    auto tool = Make<ToolBus>("r.xml");
    // The scale is (MotionMax - MotionMin) / 100 = (0 - 100) / 100 = -1.
    EXPECT_FLOAT_EQ(tool->m_StateScale, -1.0f);
    tool->SetTargetState(10.0f);
    std::vector<float> states, positions;
    for (int cycle = 0; cycle < 5; ++cycle) {
        tool->Update(m_State);
        states.push_back(m_State.targetToolAxes[0]);
        positions.push_back(m_State.actualToolAxes[0]);
    }
    EXPECT_EQ(states, (std::vector<float>{3.0f, 6.0f, 9.0f, 10.0f, 10.0f}));
    // The position is MotionMin plus state times scale, so state 3 gives 100 - 3 = 97. State and
    // position run in opposite directions, and the step has to be judged on the right one to
    // approach the target.
    EXPECT_EQ(positions, (std::vector<float>{97.0f, 94.0f, 91.0f, 90.0f, 90.0f}));
    // Back again, 10, 7, 4, 1, 0, to cover the other direction as well; ten cycles leave more than
    // enough steps.
    tool->SetTargetState(0.0f);
    for (int cycle = 0; cycle < 10; ++cycle)
        tool->Update(m_State);
    EXPECT_FLOAT_EQ(tool->GetCurrentState(), 0.0f);
}

TEST_F(ToolClassesTest, BusGripperWithoutScaleJumpsAndMissingParametersAreLogged)
{
    // Digital motion leaves the state scale at zero, so there is no range to step through and the
    // state takes the target in one cycle.
    WriteTool("b.xml", ToolXml("", "Motion=\"digital\"", "Protocol=\"bus\""));
    auto tool = Make<ToolBus>("b.xml");
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"ToolAnalog: Could not read parameter \"BusID\"",
                                        "ToolAnalog: Could not read parametr \"GearScale\"",
                                        "ToolAnalog: Could not read parameter \"GearZero\""}));
    EXPECT_EQ(tool->m_BusID, -1);
    tool->SetTargetState(70.0f);
    tool->Update(m_State);
    EXPECT_FLOAT_EQ(tool->GetCurrentState(), 70.0f);
}

TEST_F(ToolClassesTest, CycleStepsAllocateNothing)
{
    for (const char* name : {"OneChannel.xml", "TwoChannel.xml", "Pump.xml", "BusGripper.xml"})
        CopyFixtureTool(name);
    // Created before the counter starts, since loading files and building objects may allocate;
    // what counts is the cyclic part.
    std::vector<std::shared_ptr<Tool>> tools = {CreateTool("OneChannel.xml"), CreateTool("TwoChannel.xml"),
                                                CreateTool("Pump.xml"), CreateTool("BusGripper.xml")};
    for (const auto& tool : tools)
        ASSERT_TRUE(tool);
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        for (int cycle = 0; cycle < 40; ++cycle) {
            // The tools share one state without disturbing one another's outputs: 0 and 2, then 4,
            // 5 and 7, then 9 and 10.
            for (const auto& tool : tools) {
                // The target changes every ten cycles, so in 40 cycles each tool is told to close
                // twice and to open twice, and the switching paths are covered along with the idle
                // ones.
                tool->SetTargetState(cycle % 20 < 10 ? 0.0f : 100.0f);
                tool->JogGripper(0.1f);
                tool->Update(m_State);
            }
        }
        // Read while the counter is still alive, and checked after its scope so that the
        // assertion's own allocations don't count.
        allocations = counter.Count();
    }
    EXPECT_EQ(allocations, 0u);
}

TEST_F(ToolClassesTest, FactoryPicksTheClassByProtocol)
{
    for (const char* name : {"OneChannel.xml", "TwoChannel.xml", "Pump.xml", "BusGripper.xml", "Pen.xml"})
        CopyFixtureTool(name);
    WriteTool("plain.xml",
              ToolXml("", "Motion=\"digital\"", "Protocol=\"digital\" ChannelEnable=\"-1\" ChannelOpenClose=\"2\""));
    // The temporary shared pointer lives to the end of the statement, long enough for the cast and
    // the comparison. The tools examined further down are kept in variables.
    EXPECT_NE(dynamic_cast<ToolOneChannelDigital*>(CreateTool("OneChannel.xml").get()), nullptr);
    EXPECT_NE(dynamic_cast<ToolOneChannelDigital*>(CreateTool("plain.xml").get()), nullptr);
    EXPECT_NE(dynamic_cast<ToolTwoChannelDigital*>(CreateTool("TwoChannel.xml").get()), nullptr);
    EXPECT_NE(dynamic_cast<ToolCobotPump*>(CreateTool("Pump.xml").get()), nullptr);
    const auto bus = CreateTool("BusGripper.xml");
    ASSERT_NE(dynamic_cast<ToolBus*>(bus.get()), nullptr);
    EXPECT_EQ(bus->m_Filename, "BusGripper.xml");
    // Row 2, column 3 is the z translation, so the tool tip lies 150 along the flange's z axis.
    EXPECT_FLOAT_EQ(bus->m_ToolMatrix(2, 3), 150.0f);

    // Protocol "none": no gripper and the bare flange, whatever OFFSET says.
    const auto pen = CreateTool("Pen.xml");
    ASSERT_NE(dynamic_cast<ToolStatic*>(pen.get()), nullptr);
    EXPECT_EQ(pen->m_Filename, "Pen.xml"); // the project saves it as the robot's tool
    // A tolerance of zero asks for the exact identity, not for an offset that happens to be small.
    EXPECT_TRUE(pen->m_ToolMatrix.Equals(DataTypes::Matrix44(), 0.0f));
    EXPECT_TRUE(pen->m_ToolMatrixInverse.Equals(DataTypes::Matrix44(), 0.0f));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ToolClassesTest, FactoryReturnsNothingAndNeverThrows)
{
    // The file is well formed, and just the protocol word is unknown. The factory treats this like
    // an empty name: a null pointer and no log line.
    WriteTool("unknown.xml", ToolXml("", "Motion=\"digital\"", "Protocol=\"laser\""));
    WriteTool("noOffset.xml", ToolXml("-", "Motion=\"digital\"", "Protocol=\"digital\""));

    EXPECT_EQ(CreateTool(""), nullptr);
    EXPECT_EQ(CreateTool("unknown.xml"), nullptr);
    EXPECT_TRUE(Errors().empty());

    // A file that can't be loaded also gives null, but the exception is caught and its text goes
    // into one log line.
    EXPECT_EQ(CreateTool("missing.xml"), nullptr);
    EXPECT_EQ(Errors(),
              std::vector<std::string>{"Could not load tool configuration \"missing.xml\": file does not exist"});
    EXPECT_EQ(CreateTool("noOffset.xml"), nullptr);
    EXPECT_EQ(Errors(),
              std::vector<std::string>{"Could not load tool configuration \"noOffset.xml\": element \"OFFSET\" "
                                       "not found in tool configuration file \"" +
                                       ToolPath("noOffset.xml") + "\""});
    // Two lines for a name that leaves the tools folder: the refusal by the path check, then the
    // factory's usual line, which reads as if the file didn't exist.
    EXPECT_EQ(CreateTool("../../etc/passwd"), nullptr);
    const std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), 2u);
    // rfind with position 0 tests whether the line starts with the text, so whatever follows the
    // name isn't fixed by this test.
    EXPECT_EQ(errors[0].rfind("Tool: refused tool file name \"../../etc/passwd\"", 0), 0u);
    EXPECT_EQ(errors[1], "Could not load tool configuration \"../../etc/passwd\": file does not exist");
}

} // namespace
