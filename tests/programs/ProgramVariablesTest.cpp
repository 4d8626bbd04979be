// Program variables: names, lookups, the change test of every setter with
// what it hands to the state object and the hook, the flags rules of
// SetVariable, and the hook's thread contract.

#include "ProgramsTestSupport.h"

#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <thread>

using namespace ZorvanTest;
using ::testing::ElementsAre;
using Zorvan::Logging::LogLevel;
using Zorvan::Programs::SYSTEM_VARIABLE_POSITION_NAME;

namespace {

// NaN compares unequal even to itself, so the rows that use it show that the change test then
// reports a change rather than missing one.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// In the order in which a fresh memory lists them, and in lower case. The tests compare whole
// lists, so both matter; user variables follow after these ten.
const std::vector<std::string> kSystemNames = {"#position",    "#programrunning", "#logicprogramrunning",
                                               "#parts-good",  "#parts-bad",      "#userframe-a",
                                               "#userframe-b", "#userframe-c",    "#position-userframe",
                                               "#path_index"};

TEST_F(ProgramMemoryTest, FreshMemoryHoldsTheSystemVariablesInOrder)
{
    EXPECT_EQ(Memory().GetVariableNames(), kSystemNames);
    // The path index starts at -1, not at zero. The allocation test at the end of the file relies
    // on this.
    EXPECT_DOUBLE_EQ(Memory().GetVariable("#path_index").m_Value, -1.0);
    for (const std::string& name : kSystemNames) {
        const MemoryPosition variable = Memory().GetVariable(name);
        EXPECT_TRUE(variable.m_IsSystem) << name;
        EXPECT_FALSE(variable.m_IsPersistent) << name;
    }
    EXPECT_EQ(Memory().GetVariableType("#position"), MemoryPosition::TypePosition);
    EXPECT_EQ(Memory().GetVariableType("#programrunning"), MemoryPosition::TypeNumber);
    EXPECT_EQ(Memory().GetVariableType("#userframe-a"), MemoryPosition::TypePosition);
}

TEST_F(ProgramMemoryTest, NamesDifferingInLetterCaseAreOneVariableListedInLowerCase)
{
    // The setters return whether the variable existed before the call: false for the creating
    // write, true for the next one.
    EXPECT_FALSE(Memory().SetVariableSingle("Counter", 1.0, true, false));
    EXPECT_TRUE(Memory().SetVariableSingle("COUNTER", 2.0, true, false));
    EXPECT_TRUE(
        Memory().SetVariablePos("#POSITION", PositionState(1, 2, 3, 0, 0, 0), true, StoreContentType::Both, false));
    EXPECT_TRUE(Memory().HasVariable("cOuNtEr"));
    EXPECT_DOUBLE_EQ(Memory().GetVariable("counter").m_Value, 2.0);
    // "#POSITION" was resolved to the built-in variable, so the list grows by one name and not by
    // two.
    std::vector<std::string> expected = kSystemNames;
    expected.push_back("counter");
    EXPECT_EQ(Memory().GetVariableNames(), expected);
    EXPECT_FLOAT_EQ(Memory().GetVariable("#Position").m_State.tcp(2, 3), 3.0f);
}

// Lookups work on the lower-case name, but the exception must carry the caller's spelling, so that
// a user finds the name as it stands in the program.
TEST_F(ProgramMemoryTest, MissingVariablesAreNamedAsTheCallerWroteThem)
{
    EXPECT_FALSE(Memory().HasVariable("Ghost"));
    // Asking for the type of a missing variable gives 0 and does not throw, unlike GetVariable.
    EXPECT_EQ(Memory().GetVariableType("Ghost"), 0);
    ExpectThrowText<ProgramMemory::VariableNotDefined>([&] { Memory().GetVariable("Ghost"); },
                                                       "Variable name \"Ghost\" not defined!");
    try {
        Memory().GetVariable("Ghost");
    } catch (const ProgramMemory::VariableNotDefined& e) {
        EXPECT_EQ(e.GetName(), "Ghost");
    }
    // With the create flag off, a write to a missing name is dropped. The false result is the only
    // sign of it.
    EXPECT_FALSE(Memory().SetVariableSingle("Ghost", 1.0, false, false));
    EXPECT_FALSE(Memory().SetVariablePos("Ghost", DataTypes::RobotState(), false, StoreContentType::Both, false));
    EXPECT_FALSE(Memory().HasVariable("ghost"));
}

// One row: a variable prepared before the hook is installed, one write
// through a setter, and what that write must do.
struct ChangeCase {
    const char* name;
    // Runs before the hook is installed, so its own reports do not count.
    std::function<void(ProgramMemory&)> prepare;
    std::function<bool(ProgramMemory&)> write; // returns the setter's existed result
    bool changed; // one state-object update and one hook call
    // Expected return value of the write. It is independent of changed: a new variable is a change
    // that did not exist before.
    bool existed;
    // Whether the state object holds the written value (not the prepared one).
    std::function<bool(Zorvan::StateSingleton&)> stateHoldsNewValue;
    // What the memory stores afterwards (the write is stored even when it
    // is no change).
    std::function<bool(ProgramMemory&)> stored;
};

// gtest prints a parameter through this operator. Without it a failing row would show up as raw
// bytes.
std::ostream& operator<<(std::ostream& out, const ChangeCase& row) { return out << row.name; }

// The counter suits the number rows because the state object takes it over without the persistent
// flag and offers a getter to compare with.
void PreparePartsGood(ProgramMemory& memory) { memory.SetVariableSingle("#parts-good", 1.0, false, false); }

// A persistent position p at (100, 200, 300, A 10, B 20, C 30), joints 0.5 ...
DataTypes::RobotState BaseP()
{
    return PositionState(100, 200, 300, 10, 20, 30, {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 0, 0, 0});
}

// Prepared as "p" but written by WriteP as "P", so the position rows pass through the letter-case
// rule as well.
void PrepareP(ProgramMemory& memory) { memory.SetVariablePos("p", BaseP(), true, StoreContentType::Both, true); }

bool WriteP(ProgramMemory& memory, const DataTypes::RobotState& state)
{
    return memory.SetVariablePos("P", state, true, StoreContentType::Both, true);
}

// Gives false when p is missing instead of throwing, so the row fails with its name in the report.
std::function<bool(Zorvan::StateSingleton&)> StatePJoint(std::size_t joint, float value)
{
    return [joint, value](Zorvan::StateSingleton& state) {
        const auto positions = state.GetPersistentPositionVariables();
        auto it = positions.find("p");
        return it != positions.end() && it->second.targetJointPos[joint] == value;
    };
}

std::function<bool(Zorvan::StateSingleton&)> StatePartsGood(double value)
{
    return [value](Zorvan::StateSingleton& state) { return state.GetPartsGood() == value; };
}

// Compares exactly. That is how the rows show that 1.005 was stored even though it did not count
// as a change. The lambda keeps only the pointer, so the name has to be a string literal or live
// as long.
std::function<bool(ProgramMemory&)> StoredNumber(const char* name, double value)
{
    return [name, value](ProgramMemory& memory) { return memory.GetVariable(name).m_Value == value; };
}

std::function<bool(ProgramMemory&)> StoredPJoint(std::size_t joint, float value)
{
    return [joint, value](ProgramMemory& memory) {
        const float stored = memory.GetVariable("p").m_State.targetJointPos[joint];
        // Two NaNs count as the same here, because == alone would fail the row that stores a NaN
        // joint.
        return stored == value || (std::isnan(stored) && std::isnan(value));
    };
}

// Takes the state by value, so the caller's base position stays as it was.
DataTypes::RobotState WithJoint(DataTypes::RobotState state, std::size_t joint, float value)
{
    state.targetJointPos[joint] = value;
    return state;
}

const ChangeCase kChangeCases[] = {
    {"number 1.0 to 1.005 is no change", PreparePartsGood,
     [](ProgramMemory& m) { return m.SetVariableSingle("#PARTS-GOOD", 1.005, false, false); }, false, true,
     StatePartsGood(1.005), StoredNumber("#parts-good", 1.005)},
    {"number 1.0 to 1.02 is a change", PreparePartsGood,
     [](ProgramMemory& m) { return m.SetVariableSingle("#parts-good", 1.02, false, false); }, true, true,
     StatePartsGood(1.02), StoredNumber("#parts-good", 1.02)},
    {"number 1.0 to 1.005 through SetVariable is no change", PreparePartsGood,
     [](ProgramMemory& m) {
         return m.SetVariable(MemoryPosition("#parts-good", 1.005, true), StoreContentType::Unchanged, true);
     },
     false, true, StatePartsGood(1.005), StoredNumber("#parts-good", 1.005)},
    {"number 1.0 to 1.02 through SetVariable is a change", PreparePartsGood,
     [](ProgramMemory& m) {
         return m.SetVariable(MemoryPosition("#Parts-Good", 1.02, true), StoreContentType::Unchanged, true);
     },
     true, true, StatePartsGood(1.02), StoredNumber("#parts-good", 1.02)},
    {"number NaN to NaN is a change", [](ProgramMemory& m) { m.SetVariableSingle("#parts-good", kNaN, false, false); },
     [](ProgramMemory& m) { return m.SetVariableSingle("#parts-good", kNaN, false, false); }, true, true,
     [](Zorvan::StateSingleton& s) { return std::isnan(s.GetPartsGood()); },
     [](ProgramMemory& m) { return std::isnan(m.GetVariable("#parts-good").m_Value); }},
    {"a new number is a change", [](ProgramMemory&) {},
     [](ProgramMemory& m) { return m.SetVariableSingle("Fresh", 3.0, true, true); }, true, false,
     [](Zorvan::StateSingleton& s) { return s.GetPersistentNumberVariables().count("fresh") == 1; },
     StoredNumber("fresh", 3.0)},
    {"a missing number without create is nothing", [](ProgramMemory&) {},
     [](ProgramMemory& m) { return m.SetVariableSingle("fresh", 3.0, false, true); }, false, false,
     [](Zorvan::StateSingleton& s) { return s.GetPersistentNumberVariables().count("fresh") == 1; },
     [](ProgramMemory& m) { return !m.HasVariable("fresh"); }},
    {"A differing by 0.005 degrees is no change", PrepareP,
     [](ProgramMemory& m) { return WriteP(m, PositionState(100, 200, 300, 10.005f, 20, 30, BaseP().targetJointPos)); },
     false, true, [](Zorvan::StateSingleton& s) { return s.GetPersistentPositionVariables().at("p").a == 10.005f; },
     [](ProgramMemory& m) { return m.GetVariable("p").m_State.a == 10.005f; }},
    {"A differing by 0.02 degrees is a change", PrepareP,
     [](ProgramMemory& m) { return WriteP(m, PositionState(100, 200, 300, 10.02f, 20, 30, BaseP().targetJointPos)); },
     true, true, [](Zorvan::StateSingleton& s) { return s.GetPersistentPositionVariables().at("p").a == 10.02f; },
     [](ProgramMemory& m) { return m.GetVariable("p").m_State.a == 10.02f; }},
    {"TCP within 1e-4 is no change", PrepareP,
     [](ProgramMemory& m) {
         DataTypes::RobotState state = BaseP();
         // Alters one rotation element and leaves a, b and c alone, so the matrix comparison alone
         // decides this row.
         state.tcp(0, 1) += 5e-5f;
         return WriteP(m, state);
     },
     false, true,
     [](Zorvan::StateSingleton& s) { return s.GetPersistentPositionVariables().at("p").tcp != BaseP().tcp; },
     [](ProgramMemory& m) { return m.GetVariable("p").m_State.tcp != BaseP().tcp; }},
    {"TCP 1e-3 apart is a change", PrepareP,
     [](ProgramMemory& m) {
         DataTypes::RobotState state = BaseP();
         // The same element as in the row before, now moved ten times the 1e-4 limit.
         state.tcp(0, 1) += 1e-3f;
         return WriteP(m, state);
     },
     true, true,
     [](Zorvan::StateSingleton& s) { return s.GetPersistentPositionVariables().at("p").tcp != BaseP().tcp; },
     [](ProgramMemory& m) { return m.GetVariable("p").m_State.tcp != BaseP().tcp; }},
    {"joints 1e-6 apart are a change", PrepareP,
     [](ProgramMemory& m) { return WriteP(m, WithJoint(BaseP(), 0, 0.500001f)); }, true, true,
     StatePJoint(0, 0.500001f), StoredPJoint(0, 0.500001f)},
    {"an equal position is no change", PrepareP, [](ProgramMemory& m) { return WriteP(m, BaseP()); }, false, true,
     [](Zorvan::StateSingleton&) { return false; }, StoredPJoint(0, 0.5f)},
    {"a NaN joint never compares equal", [](ProgramMemory& m) { WriteP(m, WithJoint(BaseP(), 2, kNaN)); },
     [](ProgramMemory& m) { return WriteP(m, WithJoint(BaseP(), 2, kNaN)); }, true, true,
     [](Zorvan::StateSingleton&) { return true; }, StoredPJoint(2, kNaN)},
    {"a new position is a change", [](ProgramMemory&) {}, [](ProgramMemory& m) { return WriteP(m, BaseP()); }, true,
     false, StatePJoint(0, 0.5f), StoredPJoint(0, 0.5f)},
    {"a pose written into a number keeps the number", PreparePartsGood,
     [](ProgramMemory& m) { return m.SetVariablePos("#parts-good", BaseP(), false, StoreContentType::Both, false); },
     false, true, StatePartsGood(2.0), // never written: the counter stays 1
     [](ProgramMemory& m) {
         // The write returns true because the name exists, yet neither type nor value may follow
         // the pose.
         const MemoryPosition v = m.GetVariable("#parts-good");
         return v.m_Type == MemoryPosition::TypeNumber && v.m_Value == 1.0;
     }},
};

class ChangeDetectionTest : public ProgramMemoryTest, public ::testing::WithParamInterface<ChangeCase> {};

// Checks the four results of one write together: the return value, the number of hook calls, the
// copy in the state object and the content of the memory.
TEST_P(ChangeDetectionTest, ChangesAreHandedOnOnceAndOnlyRealOnes)
{
    const ChangeCase& row = GetParam();
    row.prepare(Memory());
    // Has to follow the preparation, which is itself a change in most rows and would be counted.
    m_Hook.Install(Memory());

    EXPECT_EQ(row.write(Memory()), row.existed);

    EXPECT_EQ(m_Hook.Count(), row.changed ? 1u : 0u);
    // The state object gets the new value only along with a change. After a small step it keeps
    // the prepared value, for example 1.0, while the memory already holds 1.005.
    EXPECT_EQ(row.stateHoldsNewValue(m_State), row.changed);
    EXPECT_TRUE(row.stored(Memory()));
    // The second condition keeps front() from being called on an empty list when the count check
    // above has already failed.
    if (row.changed && m_Hook.Count() == 1) {
        // The hook's copy is the stored variable as it is now.
        const MemoryPosition reported = m_Hook.Seen().front();
        MemoryPosition now;
        ASSERT_TRUE(Memory().TryGetVariable(reported.m_Name, now));
        EXPECT_EQ(reported.m_Type, now.m_Type);
        // The NaN row reports NaN, which == would reject even though the copy is right.
        EXPECT_TRUE(reported.m_Value == now.m_Value || (std::isnan(reported.m_Value) && std::isnan(now.m_Value)));
        EXPECT_EQ(reported.m_State.tcp, now.m_State.tcp);
    }
}

INSTANTIATE_TEST_SUITE_P(Setters, ChangeDetectionTest, ::testing::ValuesIn(kChangeCases));

// Equality looks at name, type, number, and the pose and target joints of the state. The actual
// joints, inputs and both flags may differ, as they do between a and b.
TEST(MemoryPositionTest, EqualityIgnoresFlagsAndOtherStateMembers)
{
    DataTypes::RobotState other = BaseP();
    other.actualJointPos[0] = 42.0f;
    other.dIns[3] = true;
    // The constructor turns the name into lower case, so "P" and "p" give equal variables.
    MemoryPosition a("P", BaseP(), false);
    MemoryPosition b("p", other, true);
    b.m_IsPersistent = true;
    EXPECT_EQ(a.m_Name, "p");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(MemoryPosition("p", 1.0, false) == MemoryPosition("p", BaseP(), false)); // types differ
    EXPECT_FALSE(MemoryPosition("p", 1.0, false) == MemoryPosition("q", 1.0, false));
    // A NaN number is unequal to itself, in line with the change test, which reports NaN to NaN as
    // a change.
    EXPECT_FALSE(MemoryPosition("n", static_cast<double>(kNaN), false) ==
                 MemoryPosition("n", static_cast<double>(kNaN), false));
}

TEST_F(ProgramMemoryTest, SetVariableLeavesAPersistentVariableUntouchedWithoutOverwrite)
{
    Memory().SetVariableSingle("kept", 5.0, true, true);
    m_Hook.Install(Memory());

    // Returns true because the variable exists, although nothing is written. The result does not
    // tell whether the value was taken.
    EXPECT_TRUE(Memory().SetVariable(MemoryPosition("KEPT", 9.0, false), StoreContentType::Unchanged, false));

    const MemoryPosition kept = Memory().GetVariable("kept");
    EXPECT_EQ(kept.m_Value, 5.0);
    EXPECT_TRUE(kept.m_IsPersistent);
    EXPECT_EQ(m_State.GetPersistentNumberVariables().at("kept"), 5.0);
    EXPECT_EQ(m_Hook.Count(), 0u);

    // A missing name is created, with the given flags.
    MemoryPosition fresh("stored", 3.0, false);
    // The constructor takes only the system flag, so persistence is set on the object afterwards.
    fresh.m_IsPersistent = true;
    EXPECT_FALSE(Memory().SetVariable(fresh, StoreContentType::Unchanged, false));
    EXPECT_TRUE(Memory().GetVariable("stored").m_IsPersistent);
    // Without overwrite, a missing variable is still created and its persistent copy handed to the
    // state object; only existing persistent ones are protected.
    EXPECT_EQ(m_State.GetPersistentNumberVariables().at("stored"), 3.0);
}

// The flags belong to the stored variable and are set when it is created. A later SetVariable
// brings a new value but can neither raise nor clear them.
TEST_F(ProgramMemoryTest, StoredFlagsWinOverTheGivenOnes)
{
    Memory().SetVariableSingle("ordinary", 1.0, true, false);
    Memory().SetVariableSingle("durable", 1.0, true, true);

    MemoryPosition flagged("ordinary", 2.0, true);
    flagged.m_IsPersistent = true;
    EXPECT_TRUE(Memory().SetVariable(flagged, StoreContentType::Unchanged, true));
    MemoryPosition plain("durable", 2.0, false);
    EXPECT_TRUE(Memory().SetVariable(plain, StoreContentType::Unchanged, true));

    const MemoryPosition ordinary = Memory().GetVariable("ordinary");
    EXPECT_EQ(ordinary.m_Value, 2.0);
    EXPECT_FALSE(ordinary.m_IsSystem);
    EXPECT_FALSE(ordinary.m_IsPersistent);
    const MemoryPosition durable = Memory().GetVariable("durable");
    EXPECT_EQ(durable.m_Value, 2.0);
    EXPECT_TRUE(durable.m_IsPersistent);
    // The refused persistent flag must leave no trace in the state object either, or the variable
    // would turn up as persistent after the next Initialize.
    EXPECT_EQ(m_State.GetPersistentNumberVariables().count("ordinary"), 0u);
}

// A number written to a position is kept beside the pose. The type stays TypePosition and the
// joints are not lost, unlike with ChangeNumVariable in the next test.
TEST_F(ProgramMemoryTest, SetVariableSingleOnAPositionKeepsTypeOne)
{
    Memory().SetVariablePos("spot", BaseP(), true, StoreContentType::Both, false);
    EXPECT_TRUE(Memory().SetVariableSingle("Spot", 12.5, false, false));
    const MemoryPosition spot = Memory().GetVariable("spot");
    EXPECT_EQ(spot.m_Type, MemoryPosition::TypePosition);
    EXPECT_EQ(Memory().GetVariableType("spot"), MemoryPosition::TypePosition);
    EXPECT_EQ(spot.m_Value, 12.5);
    EXPECT_EQ(spot.m_State.targetJointPos, BaseP().targetJointPos);
}

TEST_F(ProgramMemoryTest, OperatorEditsTurnVariablesIntoTheirKindAndKeepTheFlags)
{
    Memory().SetVariableSingle("edit", 1.0, true, true);
    // The order is x, y, z, a, b, c and nine joints: the 2 becomes tcp(1, 3), the 20 becomes b and
    // the last 8 becomes joint 8.
    Memory().ChangePositionVariable("EDIT", {1, 2, 3, 10, 20, 30, 0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6, 7, 8});
    MemoryPosition edit = Memory().GetVariable("edit");
    EXPECT_EQ(edit.m_Type, MemoryPosition::TypePosition);
    EXPECT_TRUE(edit.m_IsPersistent);
    EXPECT_FLOAT_EQ(edit.m_State.tcp(1, 3), 2.0f);
    EXPECT_FLOAT_EQ(edit.m_State.b, 20.0f);
    EXPECT_EQ(edit.m_State.targetJointPos[8], 8.0f);

    // Turns the same variable back into a number, so the change of kind is shown in both
    // directions with the persistent flag intact.
    Memory().ChangeNumVariable("edit", 4.0);
    edit = Memory().GetVariable("edit");
    EXPECT_EQ(edit.m_Type, MemoryPosition::TypeNumber);
    EXPECT_EQ(edit.m_Value, 4.0);
    EXPECT_TRUE(edit.m_IsPersistent);

    // A missing name changes nothing.
    Memory().ChangeNumVariable("absent", 1.0);
    Memory().ChangePositionVariable("absent", {});
    EXPECT_FALSE(Memory().HasVariable("absent"));
}

TEST_F(ProgramMemoryTest, TheHookGetsACopyThatLaterWritesDoNotTouch)
{
    std::vector<std::shared_ptr<const MemoryPosition>> kept;
    // Keeps the pointers beyond the callback, as a listener that passes them to another thread
    // would.
    Memory().SetVariableChangedCallback([&kept](std::shared_ptr<const MemoryPosition> v) { kept.push_back(v); });
    Memory().SetVariableSingle("n", 1.0, true, false);
    Memory().SetVariableSingle("n", 2.0, true, false);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]->m_Value, 1.0);
    EXPECT_EQ(kept[1]->m_Value, 2.0);
    // Two reports need two objects. One reused while a listener still holds it would change the
    // value 1.0 seen earlier.
    EXPECT_NE(kept[0].get(), kept[1].get());
    // Copies outlive the memory.
    m_Memory.reset();
    EXPECT_EQ(kept[1]->m_Name, "n");
}

// The callback reads from and writes to the same memory, which works only if the setter has
// released its lock before it calls the hook.
TEST_F(ProgramMemoryTest, AListenerMayCallBackIntoTheMemory)
{
    std::vector<double> seen;
    Memory().SetVariableChangedCallback([this, &seen](std::shared_ptr<const MemoryPosition> v) {
        // Would deadlock if the variables lock were still held.
        seen.push_back(Memory().GetVariable(v->m_Name).m_Value);
        // Calls the hook again from inside the hook. The recursion ends by itself: the first write
        // creates echo with 5.0 and is reported, and the write made by that report stores 5.0
        // again, which is no change.
        Memory().SetVariableSingle("echo", v->m_Value, true, false);
    });
    // Runs on a second thread so that the test can put a time limit on the write.
    auto done = std::async(std::launch::async, [this] { Memory().SetVariableSingle("source", 5.0, true, false); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "listener deadlocked";
    // Read only once the future is ready, which places the push_backs of the other thread before
    // this line.
    EXPECT_THAT(seen, ElementsAre(5.0, 5.0)); // source, then echo
    EXPECT_EQ(Memory().GetVariable("echo").m_Value, 5.0);
}

TEST_F(ProgramMemoryTest, ASlowListenerDoesNotHoldUpTheCycleWritingPosition)
{
    std::promise<void> entered;
    std::promise<void> release;
    // The listener waits on this until the test lets it go, which holds the writer inside the
    // callback for as long as needed.
    std::shared_future<void> released = release.get_future().share();
    Memory().SetVariableChangedCallback([&](std::shared_ptr<const MemoryPosition> v) {
        // Only the slow variable blocks. The position write calls the same callback, and a second
        // set_value on entered would throw.
        if (v->m_Name == "slow") {
            entered.set_value();
            released.wait();
        }
    });
    std::thread writer([this] { Memory().SetVariableSingle("slow", 1.0, true, false); });
    // Waits until the listener is running; otherwise the cycle might write before there is
    // anything to be held up by.
    entered.get_future().wait();

    auto cycle = std::async(std::launch::async, [this] {
        Memory().SetVariablePos(SYSTEM_VARIABLE_POSITION_NAME, BaseP(), true, StoreContentType::Both, false);
    });
    // The result is kept, not checked at once, because the listener must be released first in
    // either case.
    const bool cycleFinished = cycle.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Comes before the join, which would otherwise wait forever for the blocked writer. It also
    // lets the cycle thread finish if it did hang on the listener.
    release.set_value();
    writer.join();
    EXPECT_TRUE(cycleFinished) << "the cycle waited for the listener";
    EXPECT_EQ(Memory().GetVariable("#position").m_State.targetJointPos, BaseP().targetJointPos);
}

// Measures two cases of the cyclic writes after a warm-up: at rest, where nothing is reported, and
// moving, where each step produces a report and its copy has to come from reused storage.
TEST_F(ProgramMemoryTest, CycleWritesAllocateNothingInSteadyState)
{
    // Fills the memory, so that the lookups are measured among a hundred user variables and not
    // just the built-in ones.
    for (int i = 0; i < 100; ++i)
        Memory().SetVariableSingle("user" + std::to_string(i), i, true, false);
    std::size_t reports = 0;
    Memory().SetVariableChangedCallback(
        [&reports](std::shared_ptr<const MemoryPosition> v) { reports += v->m_Name.size() > 0 ? 1 : 0; });
    DataTypes::RobotState state = BaseP();
    // Built once outside the cycle, so that making the object is not counted. Its value equals the
    // initial -1, so writing it is no change and all the counted reports come from the position.
    const Zorvan::Programs::MemoryPosition pathIndex(Zorvan::Programs::SYSTEM_VARIABLE_PATH_INDEX, -1.0, true);
    auto cycle = [&](int step, bool moving) {
        if (moving)
            state.targetJointPos[0] = static_cast<float>(step) * 0.01f;
        // Joints are compared exactly, so a step of 0.01 on one joint is enough to make this write
        // a change.
        Memory().SetVariablePos(SYSTEM_VARIABLE_POSITION_NAME, state, true, StoreContentType::Both, false);
        Memory().SetVariable(pathIndex, StoreContentType::Unchanged, true);
    };
    // Leaves joint 0 at 0.49. The pass at rest then writes this same state again and again and
    // must report nothing.
    for (int step = 0; step < 50; ++step) // first reports fill the pool
        cycle(step, true);

    for (bool moving : {false, true}) {
        const std::size_t before = reports;
        // Created anew in each pass, so the two cases are counted apart and the warm-up is left
        // out.
        AllocationCounter counter;
        // Starts at 100 so that the first moving step goes from 0.49 to 1.0 and is a change too.
        // That gives exactly 1000 reports for 1000 steps.
        for (int step = 100; step < 1100; ++step)
            cycle(step, moving);
        EXPECT_EQ(counter.Count(), 0u) << (moving ? "moving" : "at rest");
        EXPECT_EQ(reports - before, moving ? 1000u : 0u);
    }
}

} // namespace
