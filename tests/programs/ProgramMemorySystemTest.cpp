// System, Modbus and persistent variables: persistence through the real
// storage file, the parts counters, Clear, the Modbus switch, new, deleted
// and renamed persistent variables (with the refusals for system
// variables), and the run-state hooks.

#include "ProgramsTestSupport.h"

#include <gmock/gmock.h>

#include <algorithm>

using namespace ZorvanTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Zorvan::StateSingleton;
using Zorvan::Logging::LogLevel;

namespace {

// Reaches the removal that clients are not offered.
class ErasingMemory : public ProgramMemory {
public:
    using ProgramMemory::EraseVariable;
    using ProgramMemory::ProgramMemory;
};

// Compares exactly, letter case included, so callers pass the lower-case form that
// GetVariableNames lists. Inside this namespace it hides the gmock matcher of the same name.
bool Contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Follows the values along their whole path: the memory's setters copy them into m_State, m_State
// writes the XML file, a second state object reads it, and a second memory takes the values over
// in Initialize. Nothing but the file links the two halves.
TEST_F(ProgramMemoryTest, PersistentVariablesAndCountersComeBackThroughTheStorageFile)
{
    m_State.ReadVariablesFromStorage(); // no file yet: the first run
    InitializeWith(SixAxisArm());
    // The two flags are create-if-missing and persistent. The value has seven digits on purpose:
    // at the default stream precision of six it would be written as 1.23457e+06, which the file
    // check below would catch.
    Memory().SetVariableSingle("Counter", 1234567.0, true, true);
    const DataTypes::RobotState place =
        PositionState(412.5f, -33.25f, 280.0f, 15.0f, -30.0f, 170.0f, {12, 25, -35, 20, 40, -15, 100, 0, 0});
    Memory().SetVariablePos("Place", place, true, StoreContentType::Both, true);
    // A program counts parts the way the Store command writes.
    Memory().SetVariable(MemoryPosition("#parts-good", 17.0, false), StoreContentType::Unchanged, true);
    // Works without the create flag because the counters exist as system variables from
    // construction. They reach the state object although they are not marked persistent.
    Memory().SetVariableSingle("#parts-bad", 3.0, false, false);
    EXPECT_EQ(m_State.GetPartsGood(), 17.0);
    EXPECT_EQ(m_State.GetPartsBad(), 3.0);
    // An ASSERT, since the rest of the test has nothing to read if the file was not written.
    ASSERT_TRUE(m_State.WriteVariablesToStorage());
    EXPECT_THAT(ReadWholeFile(m_Dir / "variableStorage.xml"), HasSubstr("counter=\"1234567\""));

    // The next start: a fresh state object reads the file, a fresh memory
    // takes the variables over in Initialize.
    StateSingleton nextState;
    // Must be set before the read, and to the same directory, or the new state object would not
    // find the file just written.
    nextState.m_RootPath = m_Dir.Path();
    nextState.ReadVariablesFromStorage();
    ProgramMemory next(nextState);
    DataTypes::RobotState robot;
    next.Initialize(SixAxisArm(), &robot);

    const MemoryPosition counter = next.GetVariable("counter");
    EXPECT_EQ(counter.m_Value, 1234567.0);
    EXPECT_TRUE(counter.m_IsPersistent);
    EXPECT_FALSE(counter.m_IsSystem);
    const MemoryPosition restored = next.GetVariable("place");
    EXPECT_EQ(restored.m_Type, MemoryPosition::TypePosition);
    EXPECT_TRUE(restored.m_IsPersistent);
    // This equality covers name, type and content but not the flags, which is why m_IsPersistent
    // is checked on its own.
    EXPECT_TRUE(restored == Memory().GetVariable("place"));
    // The joints are compared exactly, so writing to text and reading back must give the same
    // floats.
    EXPECT_EQ(restored.m_State.targetJointPos, place.targetJointPos);
    EXPECT_EQ(next.GetVariable("#parts-good").m_Value, 17.0);
    EXPECT_EQ(next.GetVariable("#parts-bad").m_Value, 3.0);
    // Taking them over is no change for the state object.
    EXPECT_FALSE(nextState.IsWriteQueued());
}

// For a persistent variable the memory holds one copy and m_State another. Each write here is
// followed by a look at m_State to show that the two stay in step, also when the write is refused.
TEST_F(ProgramMemoryTest, ChangesOfPersistentVariablesReachTheStateObjectOnEveryPath)
{
    Memory().SetVariableSingle("stock", 1.0, true, true);
    Memory().SetVariablePos("home", PositionState(1, 2, 3, 0, 0, 0), true, StoreContentType::Both, true);
    // Installed after the preparation, so the count at the end covers just the edits below. It
    // stays at zero for the two operator edits as well.
    m_Hook.Install(Memory());
    // Looks the number up by its lower-case name at each call; at() throws if the persistent copy
    // has gone missing.
    auto stored = [this] { return m_State.GetPersistentNumberVariables().at("stock"); };

    Memory().ChangeNumVariable("Stock", 2.0); // operator edit
    EXPECT_EQ(stored(), 2.0);
    Memory().SetVariable(MemoryPosition("stock", 3.0, false), StoreContentType::Unchanged, true); // arithmetic
    EXPECT_EQ(stored(), 3.0);
    Memory().SetVariable(MemoryPosition("stock", 9.0, false), StoreContentType::Unchanged, false); // Store: untouched
    EXPECT_EQ(stored(), 3.0);
    EXPECT_EQ(Memory().GetVariable("stock").m_Value, 3.0);

    // The fifteen numbers are x, y, z, a, b, c and then nine joints. So the leading 5 lands in
    // tcp(0, 3), and the 6 at index 11 becomes joint 5.
    Memory().ChangePositionVariable("home", {5, 6, 7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0});
    const DataTypes::RobotState home = m_State.GetPersistentPositionVariables().at("home");
    EXPECT_FLOAT_EQ(home.tcp(0, 3), 5.0f);
    EXPECT_EQ(home.targetJointPos[5], 6.0f);
    // Changes of persistent variables through SetVariable are not reported.
    EXPECT_EQ(m_Hook.Count(), 0u);
}

// Prepares one variable for each rule of Clear: an ordinary one that goes, a persistent one and
// two kinds of system variable that stay, and an erased built-in one that must come back.
TEST_F(ProgramMemoryTest, ClearKeepsSystemAndPersistentVariablesAndRecreatesMissingOnes)
{
    // Drops the fixture's memory first, so that only the one under test works on m_State.
    m_Memory.reset();
    ErasingMemory memory(m_State);
    memory.SetVariableSingle("scratch", 1.0, true, false);
    memory.SetVariableSingle("durable", 2.0, true, true);
    // The third constructor argument is the system flag. That flag alone carries the variable
    // through Clear, although it is not one of the built-in names.
    memory.SetVariable(MemoryPosition("logicvar", 3.0, true), StoreContentType::Unchanged, true);
    // A fresh memory holds -1 here, so finding 4 afterwards tells a kept variable from one that
    // was created again.
    memory.SetVariableSingle("#path_index", 4.0, false, false);
    ASSERT_TRUE(memory.EraseVariable("#ProgramRunning"));
    memory.SetVariableSingle("#parts-bad", 5.0, false, false);
    // Discards the log lines of the preparation; the list at the end must match the lines of Clear
    // exactly.
    DrainRelay();

    // The count in the log is taken before the erased variable is created again: 9 + 1 + 1 = 11
    // remained, while 12 names exist once Clear returns.
    memory.Clear();

    const std::vector<std::string> names = memory.GetVariableNames();
    EXPECT_FALSE(Contains(names, "scratch"));
    EXPECT_EQ(memory.GetVariable("durable").m_Value, 2.0);
    EXPECT_EQ(memory.GetVariable("logicvar").m_Value, 3.0);
    EXPECT_EQ(memory.GetVariable("#path_index").m_Value, 4.0); // kept, not reset
    EXPECT_EQ(memory.GetVariable("#parts-bad").m_Value, 5.0);
    const MemoryPosition running = memory.GetVariable("#programrunning"); // recreated
    EXPECT_EQ(running.m_Value, 0.0);
    EXPECT_TRUE(running.m_IsSystem);
    // Names are listed in order of creation, so the recreated variable stands at the end and not
    // in its former second place.
    EXPECT_EQ(names.back(), "#programrunning");
    // Nine system variables, the persistent one and the logic program's.
    EXPECT_THAT(LogTexts(LogLevel::INFO),
                ElementsAre("Clearing variables...", "ProgramMemory: 11 static variables remained"));
}

// Switching on creates 32 system variables. Switching off only takes their system flag away, and
// it is the next Clear that removes them.
TEST_F(ProgramMemoryTest, ModbusVariablesComeAndGoWithTheSwitch)
{
    Memory().SetModbusVariablesEnabled(true);
    std::vector<std::string> expected = Memory().GetVariableNames();
    // The list already holds the Modbus names. Cutting it to the ten built-in ones lets the loop
    // build the expected tail itself, number and position in turn for each n.
    expected.resize(10);
    for (int n = 1; n <= 16; ++n) {
        expected.push_back("mb_num_w" + std::to_string(n));
        expected.push_back("mb_pos_w" + std::to_string(n));
    }
    EXPECT_EQ(Memory().GetVariableNames(), expected);
    EXPECT_EQ(Memory().GetVariableType("mb_num_w16"), MemoryPosition::TypeNumber);
    EXPECT_EQ(Memory().GetVariableType("MB_POS_W16"), MemoryPosition::TypePosition);
    EXPECT_TRUE(Memory().GetVariable("mb_pos_w1").m_IsSystem);

    // Enabling twice adds nothing: 10 + 2 * 16 = 42 names before and after.
    Memory().SetModbusVariablesEnabled(true);
    EXPECT_EQ(Memory().GetVariableNames().size(), 42u);
    Memory().Clear(); // system while enabled
    EXPECT_EQ(Memory().GetVariableNames().size(), 42u);

    // This name is not among those the switch creates, so it is an ordinary variable and makes the
    // count 43.
    Memory().SetVariableSingle("mb_num_r1", 1.0, true, false); // a program's
    Memory().SetModbusVariablesEnabled(false);
    EXPECT_EQ(Memory().GetVariableNames().size(), 43u);
    EXPECT_FALSE(Memory().GetVariable("mb_num_w1").m_IsSystem);
    // With the flags gone, the 32 Modbus variables are ordinary and leave together with mb_num_r1,
    // so only the ten built-in ones remain.
    Memory().Clear();
    EXPECT_EQ(Memory().GetVariableNames().size(), 10u);
}

// Five calls give four variables. The kind is matched with its letter case, so "number" creates
// nothing and uses up no name.
TEST_F(ProgramMemoryTest, NewPersistentVariablesTakeTheNextFreeName)
{
    m_Hook.Install(Memory());
    Memory().AddNewPersistentVariable("Number");
    Memory().AddNewPersistentVariable("Number");
    Memory().AddNewPersistentVariable("Number");
    Memory().AddNewPersistentVariable("number");
    Memory().AddNewPersistentVariable("Position");

    std::vector<std::string> names = Memory().GetVariableNames();
    // Skips the ten system variables, which come first in the list.
    names.erase(names.begin(), names.begin() + 10);
    EXPECT_THAT(names, ElementsAre("unnamedvariable", "unnamedvariable1", "unnamedvariable2", "unnamedvariable3"));
    for (const char* name : {"unnamedvariable", "unnamedvariable1", "unnamedvariable2"}) {
        const MemoryPosition variable = Memory().GetVariable(name);
        EXPECT_EQ(variable.m_Type, MemoryPosition::TypeNumber);
        EXPECT_EQ(variable.m_Value, 0.0);
        EXPECT_TRUE(variable.m_IsPersistent);
        EXPECT_EQ(m_State.GetPersistentNumberVariables().count(name), 1u) << name;
    }
    // Numbers and positions share one series of names: the position gets suffix 3 because the
    // three numbers hold the names before it.
    EXPECT_EQ(Memory().GetVariableType("unnamedvariable3"), MemoryPosition::TypePosition);
    EXPECT_EQ(m_State.GetPersistentPositionVariables().count("unnamedvariable3"), 1u);
    EXPECT_EQ(m_Hook.Count(), 0u);
}

// The targets cover another variable in three spellings, the variable's own name in capitals and a
// system variable. Names are compared without letter case, so each of them counts as taken.
TEST_F(ProgramMemoryTest, RenamingOntoAnExistingNameChangesNothing)
{
    Memory().SetVariableSingle("alpha", 1.0, true, true);
    Memory().SetVariableSingle("beta", 2.0, true, true);
    const std::vector<std::string> before = Memory().GetVariableNames();
    for (const char* target : {"beta", "BETA", "Beta", "ALPHA", "#position"})
        Memory().ChangeVariableName("Alpha", target);
    // Comparing the whole ordered list also catches a variable that was removed and added again
    // under the same name.
    EXPECT_EQ(Memory().GetVariableNames(), before);
    EXPECT_EQ(Memory().GetVariable("alpha").m_Value, 1.0);
    EXPECT_EQ(Memory().GetVariable("beta").m_Value, 2.0);
    EXPECT_EQ(m_State.GetPersistentNumberVariables().size(), 2u);
}

// A rename has to move two entries, the one in memory and the one in m_State. If the old name
// stayed in m_State, it would come back at the next Initialize.
TEST_F(ProgramMemoryTest, RenamingMovesThePersistentCopyToo)
{
    Memory().SetVariableSingle("alpha", 1.0, true, true);
    Memory().SetVariableSingle("temp", 1.0, true, false);
    DrainRelay();

    Memory().ChangeVariableName("ALPHA", "Gamma");
    EXPECT_FALSE(Memory().HasVariable("alpha"));
    EXPECT_EQ(Memory().GetVariable("gamma").m_Value, 1.0);
    EXPECT_EQ(m_State.GetPersistentNumberVariables().count("gamma"), 1u);
    EXPECT_EQ(m_State.GetPersistentNumberVariables().count("alpha"), 0u);
    EXPECT_THAT(LogTexts(LogLevel::ERROR), IsEmpty());

    // An ordinary variable is renamed in memory, with the error line.
    Memory().ChangeVariableName("temp", "temp2");
    // The rename in memory goes through even though m_State has no entry to move; the error line
    // reports only the second half.
    EXPECT_TRUE(Memory().HasVariable("temp2"));
    EXPECT_THAT(LogTexts(LogLevel::ERROR),
                ElementsAre("Could not change name of variable temp: Variable does not exist in variable storage."));
}

// The refusal depends on the system flag and not on the leading #, as logicvar shows. The log
// names the variables in lower case, however the caller spelled them.
TEST_F(ProgramMemoryTest, ClientsCannotDeleteOrRenameSystemVariables)
{
    m_Hook.Install(Memory());
    Memory().SetVariable(MemoryPosition("logicvar", 3.0, true), StoreContentType::Unchanged, true);
    DrainRelay();
    const std::vector<std::string> before = Memory().GetVariableNames();

    Memory().DeletePersistentVariable("#ProgramRunning");
    Memory().DeletePersistentVariable("logicvar");
    Memory().ChangeVariableName("#path_index", "pathindex");
    Memory().ChangeVariableName("LogicVar", "other");

    EXPECT_EQ(Memory().GetVariableNames(), before);
    EXPECT_THAT(LogTexts(LogLevel::ERROR),
                ElementsAre("ProgramMemory: Cannot delete system variable \"#programrunning\"",
                            "ProgramMemory: Cannot delete system variable \"logicvar\"",
                            "ProgramMemory: Cannot rename system variable \"#path_index\"",
                            "ProgramMemory: Cannot rename system variable \"logicvar\""));
    // The interpreter's hook still reaches its variable.
    Memory().OnProgramRunStateChanged(true);
    // The run-state hook finds its variable by name, so a successful delete or rename would have
    // left it without a target.
    EXPECT_EQ(Memory().GetVariable("#programrunning").m_Value, 1.0);
}

// The storage file uses the variable name as an XML attribute name, as in counter="1234567". A
// blank, a leading digit, a < or an empty name would break that file.
TEST_F(ProgramMemoryTest, NewNamesMustBeStorable)
{
    Memory().SetVariableSingle("alpha", 1.0, true, true);
    DrainRelay();
    for (const char* bad : {"#alpha", "two words", "1st", "a:b", "", "a<b"})
        Memory().ChangeVariableName("alpha", bad);
    EXPECT_TRUE(Memory().HasVariable("alpha"));
    EXPECT_EQ(m_State.GetPersistentNumberVariables().count("alpha"), 1u);
    const std::vector<std::string> errors = LogTexts(LogLevel::ERROR);
    // One error for each of the six names. It is an ASSERT because the next line indexes into the
    // list.
    ASSERT_EQ(errors.size(), 6u);
    EXPECT_THAT(errors[1], HasSubstr("\"two words\" is not a valid variable name"));
}

TEST_F(ProgramMemoryTest, DeletingPersistentVariables)
{
    Memory().SetVariableSingle("alpha", 1.0, true, true);
    Memory().SetVariablePos("beta", PositionState(1, 2, 3, 0, 0, 0), true, StoreContentType::Both, true);
    Memory().SetVariableSingle("plain", 1.0, true, false);
    DrainRelay();

    Memory().DeletePersistentVariable("ALPHA");
    EXPECT_FALSE(Memory().HasVariable("alpha"));
    EXPECT_EQ(m_State.GetPersistentNumberVariables().count("alpha"), 0u);
    // LogTexts hands out the lines gathered since the last call, so each check below sees only the
    // lines of its own step.
    EXPECT_THAT(LogTexts(LogLevel::INFO), ElementsAre("ProgramMemory: Deleted persistent variable \"alpha\""));

    Memory().DeleteAllPersistentVariables();
    EXPECT_FALSE(Memory().HasVariable("beta"));
    EXPECT_TRUE(Memory().HasVariable("plain"));
    EXPECT_TRUE(m_State.GetPersistentPositionVariables().empty());
    EXPECT_THAT(LogTexts(LogLevel::INFO),
                ElementsAre("Clearing peristent variables...", "ProgramMemory: Reset persistent variables!"));
    // With no persistent variable left, the second call ends in a different log line instead of
    // reporting a reset.
    Memory().DeleteAllPersistentVariables();
    EXPECT_THAT(LogTexts(LogLevel::INFO), ElementsAre("Clearing peristent variables...", "No Variables defined.."));
}

// The second call with the same state is no change and must stay silent. Going back to false is a
// change again, which makes three reports in the order of the calls.
TEST_F(ProgramMemoryTest, RunStateHooksChangeTheirVariableOnceAndReportOnce)
{
    m_Hook.Install(Memory());
    Memory().OnProgramRunStateChanged(true);
    Memory().OnProgramRunStateChanged(true);
    EXPECT_EQ(Memory().GetVariable("#programrunning").m_Value, 1.0);
    EXPECT_THAT(m_Hook.Names(), ElementsAre("#programrunning"));

    Memory().OnLogicProgramRunStateChanged(true);
    Memory().OnProgramRunStateChanged(false);
    EXPECT_EQ(Memory().GetVariable("#programrunning").m_Value, 0.0);
    EXPECT_EQ(Memory().GetVariable("#logicprogramrunning").m_Value, 1.0);
    EXPECT_THAT(m_Hook.Names(), ElementsAre("#programrunning", "#logicprogramrunning", "#programrunning"));
    EXPECT_TRUE(Memory().GetVariable("#programrunning").m_IsSystem);
}

TEST_F(ProgramMemoryTest, InitializeTakesTheCountersOverAndCreatesMissingVariables)
{
    // These values go straight into the state object, as they would after reading a file. The
    // memory learns of them only in Initialize.
    m_State.SetPartsGood(42.0);
    m_State.SetPersistentUserNumVar("speed", 250.0);
    m_State.SetPersistentUserPosVar("home", PositionState(1, 2, 3, 0, 0, 0, {1, 2, 3}));
    // Switched on before Initialize, to show that the Modbus variables are there afterwards too.
    m_Memory->SetModbusVariablesEnabled(true);
    InitializeWith(Gantry());
    EXPECT_EQ(Memory().GetVariable("#parts-good").m_Value, 42.0);
    EXPECT_EQ(Memory().GetVariable("speed").m_Value, 250.0);
    EXPECT_TRUE(Memory().GetVariable("speed").m_IsPersistent);
    EXPECT_EQ(Memory().GetVariable("home").m_State.targetJointPos[2], 3.0f);
    EXPECT_TRUE(Memory().HasVariable("mb_pos_w16"));
}

} // namespace
