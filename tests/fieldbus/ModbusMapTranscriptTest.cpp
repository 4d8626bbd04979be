// The whole Modbus map for one fixed robot state, compared with recorded
// transcripts: every coil, discrete input, input and holding register read
// and written through a libmodbus client, with the robot calls and log
// lines each write caused; the same reads through a pymodbus client; and the
// exact cells each single-address read or write of the register handlers
// fills, on a mapping of the test's own.
//
// Recording: ZORVAN_RECORD_MODBUS_MAP=1 writes the transcripts into
// tests/data/fieldbus/MapTranscripts instead of comparing.
#include "RobotMapTestSupport.h"

#include "fieldbus/ModbusRobotBinding.h"
#include "kinematics/KinematicState.h"
#include "support/PythonScenario.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace ZorvanTest;
using Zorvan::Hardware::JointErrorCode;
using Zorvan::Modbus::BitTable;
using Zorvan::Modbus::ModbusServer;

namespace {

// Marks a register cell that no handler has filled. A handler storing just this value would go
// unnoticed; the values the cells test writes cannot equal it, as their mask 0x7F7F clears the top
// bit that 0xBEEF has set.
constexpr std::uint16_t Sentinel = 0xBEEF;

// The first line where a text differs from the recorded one.
void ExpectSame(const std::string& name, const std::string& recorded, const std::string& text)
{
    // The quick way out for equal texts. Otherwise both are walked line by line and only the first
    // difference is reported, since one missing line would make all the later ones differ as well.
    // Texts that differ just in a final line break pass the walk.
    if (recorded == text)
        return;
    std::istringstream a(recorded);
    std::istringstream b(text);
    std::string lineA;
    std::string lineB;
    for (int line = 1;; ++line) {
        const bool moreA = static_cast<bool>(std::getline(a, lineA));
        const bool moreB = static_cast<bool>(std::getline(b, lineB));
        if (!moreA && !moreB)
            break;
        // A text that ends early counts as a difference too, and its side is shown as <end>.
        if (!moreA || !moreB || lineA != lineB) {
            ADD_FAILURE() << name << " line " << line << "\nrecorded: " << (moreA ? lineA : "<end>")
                          << "\nnow:      " << (moreB ? lineB : "<end>");
            return;
        }
    }
}

// The recorded transcript name, or the difference to it.
void Compare(const std::string& name, const std::string& text)
{
    const std::filesystem::path file = TestDataPath("fieldbus/MapTranscripts/" + name + ".txt");
    // A recording run returns before any comparison, so it passes whatever the text holds; the new
    // files have to be read through before they serve as the reference.
    if (std::getenv("ZORVAN_RECORD_MODBUS_MAP") != nullptr) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
        return;
    }
    const std::string recorded = ReadWholeFile(file);
    ASSERT_FALSE(recorded.empty()) << file;
    ExpectSame(name, recorded, text);
}

// A write request as its transcript line: table, first address, values.
template <typename T>
std::string Request(const char* tag, unsigned first, const std::vector<T>& values)
{
    // Request("HR", 187, {5000}) gives "HR 187 = 5000". Bits come out as numbers too, because
    // to_string promotes a uint8_t to int.
    std::string text = std::string(tag) + ' ' + std::to_string(first) + " =";
    for (T v : values)
        text += ' ' + std::to_string(v);
    return text;
}

// Values of a table, 16 a line, lines that are all zero left out.
template <typename T>
void Dump(std::ostream& out, const char* tag, const std::vector<T>& values)
{
    for (std::size_t line = 0; line < values.size(); line += 16) {
        const std::size_t end = std::min(values.size(), line + 16);
        // The last line may be shorter than 16, hence the computed end. A skipped line means 16
        // zeros, or fewer at the end of the table, and stays readable as such because each printed
        // line carries its first address.
        if (std::all_of(values.begin() + static_cast<std::ptrdiff_t>(line),
                        values.begin() + static_cast<std::ptrdiff_t>(end), [](T v) { return v == 0; }))
            continue;
        out << tag << ' ' << line << ':';
        // Without the cast to unsigned the stream would print the uint8_t values of the bit tables
        // as characters.
        for (std::size_t a = line; a < end; ++a)
            out << ' ' << static_cast<unsigned>(values[a]);
        out << '\n';
    }
}

// Fixture with one fixed robot state, a clock that moves only when told to, and one client. A test
// calls StartServer for the client side; tests that use Step also call Snapshot before the first
// one, because Step compares with the images stored last.
class MapTranscript : public RobotMapTest {
protected:
    void SetUp() override
    {
        RobotMapTest::SetUp();
        // The clock has to be in place before Populate, which advances it to empty the message
        // display.
        Zorvan::StateSingleton::Instance().SetClock(m_Clock.Function());
        Populate();
    }
    void TearDown() override
    {
        // The client goes first, while the server still exists. The state singleton outlives the
        // fixture, so it must give up the function that refers to m_Clock before that member is
        // destroyed.
        m_Client.reset();
        Zorvan::StateSingleton::Instance().SetClock({});
        RobotMapTest::TearDown();
    }

    // One robot with every source of the map set to a value of its own.
    void Populate()
    {
        AddModules();
        // Module n gets codes[n], so AddModules has to provide at least eleven modules. A
        // different code for each shows in the transcript if two modules are mixed up.
        const std::uint16_t codes[] = {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x1000, 0x200};
        for (unsigned n = 0; n < std::size(codes); ++n)
            Protocol().GetModule(n)->m_ErrorCode.store(static_cast<JointErrorCode>(codes[n]));
        for (unsigned n : {0u, 2u, 4u, 7u})
            Protocol().GetAxis(n)->m_Referenced.store(true);
        Protocol().m_SupplyVoltage = 24130;

        DataTypes::RobotState state;
        state.tcp.SetTranslation(-1.5f, 700.25f, 123.5f);
        state.a = -180.0f;
        state.b = 12.5f;
        state.c = 90.25f;
        state.targetJointPos = {12.34f, -45.6f, 90.0f, -0.5f, 33.3f, 180.0f, 1000.5f, -2.0f, 7.0f};
        state.targetToolAxes = {1.5f, -2.25f, 55.5f};
        // Values that depend on the joint: joint 3 gets a board temperature of -3.75, a motor
        // temperature of 33.5 and a current of 103. A register that takes the wrong joint or the
        // wrong array therefore changes the transcript.
        for (unsigned j = 0; j < 16; ++j) {
            state.temperatureBoard[j] = -1.25f * static_cast<float>(j);
            state.temperatureMotor[j] = 30.5f + static_cast<float>(j);
            state.jointCurrents[j] = 100 + static_cast<int>(j);
        }
        state.currentAll = 1234;
        state.kinematicState = Zorvan::Kinematic::JointLimitMax;
        // Different strides for the three signal arrays: global signals 0, 3, 6, outputs 0, 5, 10,
        // inputs 1, 8, 15 and so on. Bits taken from the wrong array or shifted by one then give
        // another pattern.
        for (std::size_t k = 0; k < state.gSigs.size(); k += 3)
            state.gSigs[k] = true;
        for (std::size_t k = 0; k < state.dOuts.size(); k += 5)
            state.dOuts[k] = true;
        for (std::size_t k = 1; k < state.dIns.size(); k += 7)
            state.dIns[k] = true;
        m_Link->SetState(state);
        m_Link->workload = 0.437f;
        m_Link->velocities = {-12.34f, 0.0f, 3.0f};
        m_Robot->GetTimer()->frequency.store(250.5f);
        m_Robot->GetTimer()->cycleTimeMax.store(4'567'000);

        auto& stateObject = Zorvan::StateSingleton::Instance();
        // The counters live as long as the process: each is raised to its
        // value, past 16 bits of minutes so the high words count too.
        const std::pair<Zorvan::SystemVar, int> counters[] = {{Zorvan::SystemVar::UpTimeComplete, 65600},
                                                              {Zorvan::SystemVar::UpTimeMotion, 5},
                                                              {Zorvan::SystemVar::ProgramStarts, 42}};
        for (const auto& counter : counters) {
            // The two times are raised by 60000 a step, the program starts by 1. The target 65600
            // is 65536 + 64, so its high word is 1 and its low word 64.
            const int step = counter.first == Zorvan::SystemVar::ProgramStarts ? 1 : 60000;
            while (stateObject.GetSystemVar(counter.first) < counter.second)
                stateObject.IncreaseSystemVariables(counter.first, step);
            // The loop can only raise a counter. If earlier tests in the same process have already
            // passed the target, this check fails rather than letting a different number into the
            // transcript.
            ASSERT_EQ(stateObject.GetSystemVar(counter.first), counter.second);
        }
        // The messages of earlier tests go; then the clock stands still and
        // the one message stays on the display
        // (one of its own at least, so the time it shows from is this clock's).
        Zorvan::StateSingleton::DisplayAndServerSetMessage("drained");
        std::string drained;
        // The fixture advances its clock only in this loop. From then on the time is fixed, so
        // each later read finds the same message on the display.
        while (stateObject.DisplayGetMessage(&drained))
            m_Clock.Advance(std::chrono::milliseconds(600));
        Zorvan::StateSingleton::DisplayAndServerSetMessage("Hello PLC");

        auto& memory = m_Robot->GetProgramMemory();
        // A fraction, a value beyond 16 bits and a negative one, so that the transcript pins down
        // how each of them is turned into register contents.
        memory.SetVariableSingle("mb_num_r1", 2.5, true, false);
        memory.SetVariableSingle("mb_num_r3", 70000.4, true, false);
        memory.SetVariableSingle("mb_num_w2", -7, true, false);
        DataTypes::RobotState position;
        position.targetJointPos = {10.06f, -20.0f, 30.0f, 0, 0, 0, 1.0f, 0, -3277.0f};
        position.tcp.SetTranslation(-1.25f, 2.0f, 3.0f);
        position.SetABC(45.0f, 0.0f, -90.0f);
        memory.SetVariablePos("mb_pos_r2", position, true, Zorvan::Programs::StoreContentType::Both, false);
        memory.SetVariablePos("mb_pos_w16", position, true, Zorvan::Programs::StoreContentType::Both, false);
        ASSERT_EQ(m_Robot->GetIPO().LoadProgramSynchronous("main.xml", true), 0);
        ASSERT_EQ(m_Robot->GetLogicIPO().LoadProgramSynchronous("logic.xml", true), 0);
        // Last of all, so that what the preparation logged does not appear among the effects of
        // the first request.
        m_Log.Clear();
    }

    void StartServer()
    {
        const int port = FreePort();
        Server().SetPort(port);
        // The port and the robot binding are set before Start. The client connects only once the
        // log reports the server as started, as an earlier attempt could be refused.
        Zorvan::Modbus::BindRobotMaster(Server(), m_Robot, m_Map);
        Server().Start();
        ASSERT_TRUE(m_Log.WaitFor("Modbus Server started"));
        m_Client = std::make_unique<LibmodbusClient>(port);
        ASSERT_TRUE(m_Client->Connected());
        // The listener logs the accept after the client's connect returned:
        // left out of the transcripts, which would have it or not.
        ASSERT_TRUE(m_Log.WaitFor("Modbus: Accepted new client"));
        m_Log.Clear();
    }

    // What the robot and the log saw since the last call.
    void Effects(std::ostream& out)
    {
        // Every line written here begins with two blanks. The pymodbus test recognises the
        // server-side lines by them and drops them, so the indent must stay, and no value line may
        // begin that way.
        for (const std::string& call : m_Link->Calls())
            out << "  call " << call << '\n';
        // Reading and clearing are separate steps, so a call arriving in between would be lost.
        // Step therefore first sends a read that is answered only after the write's handlers are
        // done.
        m_Link->ClearCalls();
        for (const RelayedEntry& line : m_Log.Lines())
            out << "  log " << static_cast<int>(line.level) << ' ' << line.text << '\n';
        m_Log.Clear();
        // Fetches and zeroes the count in one atomic step, so a save made meanwhile is either
        // reported now or kept for the next call.
        const int saves = m_Saves.exchange(0);
        if (saves != 0)
            out << "  saves " << saves << '\n';
    }

    std::vector<std::uint16_t> ClientRegisters(bool input, unsigned size)
    {
        std::vector<std::uint16_t> values(size);
        // Modbus allows at most 125 registers in one read: a size of 300 is fetched as 125, 125
        // and 50. A failed block is reported with its first address and leaves zeros in its part
        // of the result, as EXPECT does not end the loop.
        for (unsigned a = 0; a < size; a += 125) {
            const int n = static_cast<int>(std::min(125u, size - a));
            const int got = input ? modbus_read_input_registers(**m_Client, static_cast<int>(a), n, &values[a])
                                  : modbus_read_registers(**m_Client, static_cast<int>(a), n, &values[a]);
            EXPECT_EQ(got, n) << a;
        }
        return values;
    }
    std::vector<std::uint8_t> ClientBits(bool input, unsigned size)
    {
        std::vector<std::uint8_t> values(size);
        // The protocol limit for bits is 2000 a read. libmodbus unpacks them to one byte each,
        // hence a vector of bytes whose index is the address.
        for (unsigned a = 0; a < size; a += 2000) {
            const int n = static_cast<int>(std::min(2000u, size - a));
            const int got = input ? modbus_read_input_bits(**m_Client, static_cast<int>(a), n, &values[a])
                                  : modbus_read_bits(**m_Client, static_cast<int>(a), n, &values[a]);
            EXPECT_EQ(got, n) << a;
        }
        return values;
    }
    void DumpAll(std::ostream& out)
    {
        // The order DI, CO, IR, HR is part of the transcript, and the table list in the pymodbus
        // script repeats it; change both together.
        Dump(out, "DI", ClientBits(true, ModbusServer::DiscreteInputCount));
        Dump(out, "CO", ClientBits(false, ModbusServer::CoilCount));
        Dump(out, "IR", ClientRegisters(true, ModbusServer::InputRegisterCount));
        Dump(out, "HR", ClientRegisters(false, ModbusServer::HoldingRegisterCount));
    }
    // The changes between two images of one table.
    template <typename T>
    static void Changes(std::ostream& out, const char* tag, const std::vector<T>& before, const std::vector<T>& after)
    {
        // The earlier image must be at least as long as the new one, because its cells are read by
        // the new one's index. Snapshot and Step ensure this by fetching both with the same table
        // size.
        for (std::size_t a = 0; a < after.size(); ++a)
            if (before[a] != after[a])
                out << "  " << tag << ' ' << a << ' ' << static_cast<unsigned>(before[a]) << " -> "
                    << static_cast<unsigned>(after[a]) << '\n';
    }
    // A write request, then what it caused and what it changed in the
    // holding registers and both bit tables as the client reads them.
    template <typename Write>
    void Step(std::ostream& out, const std::string& what, Write write)
    {
        out << what << '\n';
        EXPECT_TRUE(write()) << what;
        // The write handlers run after the reply: the next request waits.
        std::uint16_t sync = 0;
        EXPECT_EQ(modbus_read_input_registers(**m_Client, 0, 1, &sync), 1);
        // Collected before the three tables are read, so that these lines hold what the write
        // caused. The second call at the end gathers what the reads of the tables caused, which
        // thus stands below the changes.
        Effects(out);
        auto registers = ClientRegisters(false, ModbusServer::HoldingRegisterCount);
        auto coils = ClientBits(false, ModbusServer::CoilCount);
        auto inputs = ClientBits(true, ModbusServer::DiscreteInputCount);
        Changes(out, "HR", m_Holding, registers);
        Changes(out, "CO", m_Coils, coils);
        Changes(out, "DI", m_Inputs, inputs);
        // The new images become the basis of the next step, so each step lists only its own
        // changes and not those of all the steps before.
        m_Holding = std::move(registers);
        m_Coils = std::move(coils);
        m_Inputs = std::move(inputs);
        Effects(out);
    }
    void Snapshot()
    {
        m_Holding = ClientRegisters(false, ModbusServer::HoldingRegisterCount);
        m_Coils = ClientBits(false, ModbusServer::CoilCount);
        m_Inputs = ClientBits(true, ModbusServer::DiscreteInputCount);
        // Reading the tables can leave calls and log lines behind. They go to a stream that no
        // test looks at, or the first step would report them as its own.
        Effects(m_Discard);
    }
    bool WriteRegisters(unsigned address, const std::vector<std::uint16_t>& values)
    {
        // Sends the request for writing several registers even for a single value, so the
        // transcripts cover that function code and not the one for a single register. Success
        // means that the reply confirms the full count.
        return modbus_write_registers(**m_Client, static_cast<int>(address), static_cast<int>(values.size()),
                                      values.data()) == static_cast<int>(values.size());
    }
    bool WriteBits(unsigned address, const std::vector<std::uint8_t>& values)
    {
        return modbus_write_bits(**m_Client, static_cast<int>(address), static_cast<int>(values.size()),
                                 values.data()) == static_cast<int>(values.size());
    }

    // Runs of consecutive addresses whose effect reads alike, one line each.
    class Runs {
    public:
        explicit Runs(std::ostream& out) : m_Out(out) {}
        // The last run is written only here, so the object has to go out of scope before anything
        // else is written to the same stream.
        ~Runs() { Flush(); }
        void Add(unsigned address, const std::string& effect)
        {
            // Addresses 7, 8 and 9 with the same effect become one line that begins "7..9:". A
            // different effect or a gap in the addresses closes the run and opens a new one.
            if (m_Count != 0 && effect == m_Effect && address == m_First + m_Count) {
                ++m_Count;
                return;
            }
            Flush();
            m_First = address;
            m_Count = 1;
            m_Effect = effect;
        }

    private:
        void Flush()
        {
            // A run with an empty effect is left out of the text but still separates its
            // neighbours: the same effect at 5 and 7 with nothing at 6 gives two lines.
            if (m_Count == 0 || m_Effect.empty())
                return;
            m_Out << m_First;
            if (m_Count > 1)
                m_Out << ".." << m_First + m_Count - 1;
            m_Out << ':' << m_Effect << '\n';
        }
        std::ostream& m_Out;
        unsigned m_First = 0;
        unsigned m_Count = 0;
        std::string m_Effect;
    };
    // The cells of registers that differ from the sentinel, as ranges with
    // their values; then restores the sentinel.
    static std::string Filled(std::uint16_t* registers, unsigned size)
    {
        // With 10 and 20 in cells 4 and 5 and 7 in cell 9 the result is " 4-5=10,20 9-9=7". An
        // untouched table gives an empty string, which Runs and the write loop take as nothing to
        // report.
        std::ostringstream effect;
        for (unsigned a = 0; a < size; ++a) {
            if (registers[a] == Sentinel)
                continue;
            unsigned end = a;
            while (end + 1 < size && registers[end + 1] != Sentinel)
                ++end;
            effect << ' ' << a << '-' << end << '=';
            for (unsigned k = a; k <= end; ++k) {
                effect << (k == a ? "" : ",") << registers[k];
                registers[k] = Sentinel;
            }
            // Continues behind the range just written; the loop's own increment then steps over
            // its last cell.
            a = end;
        }
        return effect.str();
    }
    static std::string FilledBits(std::uint8_t* bits, unsigned size)
    {
        // As for the registers, but with 2 as the untouched mark, which no bit value can equal.
        // Each bit is one digit, so no commas are needed: 1, 0, 1 in cells 4 to 6 gives "
        // 4-6=101".
        std::ostringstream effect;
        for (unsigned a = 0; a < size; ++a) {
            if (bits[a] == 2)
                continue;
            unsigned end = a;
            while (end + 1 < size && bits[end + 1] != 2)
                ++end;
            effect << ' ' << a << '-' << end << '=';
            for (unsigned k = a; k <= end; ++k) {
                effect << static_cast<unsigned>(bits[k]);
                bits[k] = 2;
            }
            a = end;
        }
        return effect.str();
    }

    FakeClock m_Clock;
    // Held by pointer so that a client can be made once the port is known, and dropped before the
    // server goes or before another client takes over.
    std::unique_ptr<LibmodbusClient> m_Client;
    // The last images of the three tables that Step compares; input registers are not among them,
    // so a step does not report changes there.
    std::vector<std::uint16_t> m_Holding;
    std::vector<std::uint8_t> m_Coils;
    std::vector<std::uint8_t> m_Inputs;
    std::ostringstream m_Discard;
};

TEST_F(MapTranscript, EveryAddressReadAloneAndInBlocksThroughAClient)
{
    StartServer();
    std::ostringstream out;
    // One address per request, lowest first, then every table in blocks.
    std::vector<std::uint8_t> inputs(ModbusServer::DiscreteInputCount);
    // Each address is its own request, so a handler that serves an address only as part of a
    // longer block would show as a difference between the sections "alone" and "blocks".
    for (unsigned a = 0; a < inputs.size(); ++a)
        ASSERT_EQ(modbus_read_input_bits(**m_Client, static_cast<int>(a), 1, &inputs[a]), 1) << a;
    std::vector<std::uint8_t> coils(ModbusServer::CoilCount);
    for (unsigned a = 0; a < coils.size(); ++a)
        ASSERT_EQ(modbus_read_bits(**m_Client, static_cast<int>(a), 1, &coils[a]), 1) << a;
    std::vector<std::uint16_t> input(ModbusServer::InputRegisterCount);
    for (unsigned a = 0; a < input.size(); ++a)
        ASSERT_EQ(modbus_read_input_registers(**m_Client, static_cast<int>(a), 1, &input[a]), 1) << a;
    std::vector<std::uint16_t> holding(ModbusServer::HoldingRegisterCount);
    for (unsigned a = 0; a < holding.size(); ++a)
        ASSERT_EQ(modbus_read_registers(**m_Client, static_cast<int>(a), 1, &holding[a]), 1) << a;
    out << "alone\n";
    Dump(out, "DI", inputs);
    Dump(out, "CO", coils);
    Dump(out, "IR", input);
    Dump(out, "HR", holding);
    Effects(out);
    out << "blocks\n";
    DumpAll(out);
    Effects(out);
    // Strings with the first character in the high byte.
    ASSERT_EQ(modbus_write_bit(**m_Client, 150, 1), 1);
    out << "swapped\n";
    DumpAll(out);
    Effects(out);
    // The pymodbus test reads this file too and prints the same three sections in the same format.
    // A change to a heading, an order or the line layout here needs the same change in its script.
    Compare("reads", out.str());
}

TEST_F(MapTranscript, EveryHoldingRegisterWrittenThroughAClient)
{
    StartServer();
    Snapshot();
    std::ostringstream out;
    // The robot is not reset between the steps: each write meets the state the earlier ones left,
    // so the ascending order is part of what was recorded.
    for (unsigned a = 0; a < ModbusServer::HoldingRegisterCount; ++a) {
        // A value of its own per address; texts stay printable and name no
        // file, so no program loads in the background.
        const auto value = static_cast<std::uint16_t>((a * 7919u + 13u) & 0x7F7Fu);
        // Address 0 is written with 13. For address 1 the sum is 7932, or 0x1EFC, and the mask
        // turns it into 0x1E7C, which is 7804.
        Step(out, "HR " + std::to_string(a) + " = " + std::to_string(value),
             [&] { return WriteRegisters(a, {value}); });
    }
    // The values that choose between operations, and whole blocks.
    const std::pair<unsigned, std::vector<std::uint16_t>> writes[] = {
        {187, {5000}},
        {187, {12000}},
        {2105, {2500}},
        {188, {0}},
        {188, {1}},
        {188, {2}},
        {2106, {3}},
        {260, {1}},
        {260, {2}},
        {260, {0}},
        {261, {0}},
        {261, {1}},
        {261, {2}},
        {261, {3}},
        {261, {4}},
        {332, {1}},
        {332, {99}},
        {181, {25, 0, 0xFFF6, 0xFFFF, 7, 0}},
        {2099, {0xFFFF, 0xFFFF, 100, 0, 3, 0}},
        {183, {9}},
        {200, {0xFFFF, 0, 0x8001, 0x1234, 0, 0, 0xF00F}},
        {207, {0x00FF, 0xFF00, 0x5555, 0xAAAA}},
        {267, std::vector<std::uint16_t>(32, 0)},
        {299, std::vector<std::uint16_t>(32, 0)},
        {267, {0x6F6E, 0x6170, 0x6570, 0x782E, 0x6C6D, 0}},
        {299, {0x2E2E, 0x782F, 0}},
        {440, {1, 2, 0xFFFF, 0x8000}},
        {2000, {5, 6, 7}},
        {456, {100, 200, 300, 400, 500, 600, 700, 800, 900, 10, 20, 30, 40, 50, 60, 1}},
        {472, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 2}},
        {488, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}},
        {504, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 3}},
        {130, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}},
        {2068, {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45,
                46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60}},
        {2098, {333}},
    };
    // The list goes on from the state that the loop above left and runs in its own order. Moving
    // or inserting an entry can therefore change the recorded lines of those behind it.
    for (const auto& write : writes)
        Step(out, Request("HR", write.first, write.second), [&] { return WriteRegisters(write.first, write.second); });
    Compare("holding-writes", out.str());
}

TEST_F(MapTranscript, EveryCoilSetAndClearedThroughAClient)
{
    StartServer();
    Snapshot();
    std::ostringstream out;
    // Move-to targets and velocity for the group coils.
    for (unsigned k = 0; k < 30; ++k)
        ASSERT_TRUE(WriteRegisters(130 + k, {static_cast<std::uint16_t>(k % 2 == 0 ? 150 * (k + 1) : 0)}));
    // By now registers 130 to 159 hold 150, 0, 450, 0 and so on up to 4350, 0, written one
    // register at a time.
    ASSERT_TRUE(WriteRegisters(180, {250}));
    // Taken again because the targets and the velocity have changed the holding registers since
    // the first snapshot; otherwise the step for coil 0 would list all of them.
    Snapshot();
    for (unsigned a = 0; a < ModbusServer::CoilCount; ++a) {
        if (a == 150)
            continue; // the text byte order, written below
        // Setting and clearing are separate steps, so the transcript tells a coil that acts on its
        // rising edge from one that acts on both or simply keeps its value.
        Step(out, "CO " + std::to_string(a) + " = 1", [&] { return WriteBits(a, {1}); });
        Step(out, "CO " + std::to_string(a) + " = 0", [&] { return WriteBits(a, {0}); });
    }
    const std::pair<unsigned, std::vector<std::uint8_t>> writes[] = {
        {60, std::vector<std::uint8_t>(15, 1)},
        {60, std::vector<std::uint8_t>(15, 0)},
        {2007, {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}},
        {2007, std::vector<std::uint8_t>(11, 0)},
        {100, {0, 1, 1, 1, 1}},
        {100, {0, 0, 0, 0, 0}},
        {2018, {0, 0, 1, 1}},
        {2018, {0, 0, 0, 0}},
        {198, {1, 1, 1, 0, 1, 1, 0, 0, 1}},
        {295, {1, 0, 1, 1, 0, 1, 1, 0, 1, 1}},
        {360, {1, 1, 1, 1, 1, 1}},
        {110, {1, 1, 1}},
        {110, {0, 0, 0}},
        {2042, {1}},
        {150, {1}},
        {150, {0}},
    };
    // Several coils in one request, which the single steps above do not cover: here the handlers
    // see a whole range of addresses at once.
    for (const auto& write : writes)
        Step(out, Request("CO", write.first, write.second), [&] { return WriteBits(write.first, write.second); });
    Compare("coil-writes", out.str());
}

TEST_F(MapTranscript, CellsEachSingleReadAndWriteFillsOnAMapping)
{
    std::ostringstream out;
    // Fills all four tables with their untouched marks. Coil 150 gets 0 instead, because it
    // selects the byte order of texts and has to hold a real value. The coil pass below turns it
    // into 2 through FilledBits, so the second call before the writes also puts that 0 back.
    auto sentinel = [&] {
        std::fill(IR(), IR() + T().inputRegisterCount, Sentinel);
        std::fill(HR(), HR() + T().holdingRegisterCount, Sentinel);
        std::fill(T().coils, T().coils + T().coilCount, std::uint8_t{2});
        std::fill(T().discreteInputs, T().discreteInputs + T().discreteInputCount, std::uint8_t{2});
        T().coils[150] = 0;
    };
    sentinel();
    out << "input registers\n";
    {
        // The extra braces end the life of runs, and so write its last line, before the next
        // heading goes out.
        Runs runs(out);
        for (unsigned a = 0; a < T().inputRegisterCount; ++a) {
            ReadInput(a, 1);
            // The whole table is searched and not just cell a, since a read of one address may
            // fill a group of cells around it.
            runs.Add(a, Filled(IR(), T().inputRegisterCount));
        }
    }
    out << "holding registers\n";
    {
        Runs runs(out);
        for (unsigned a = 0; a < T().holdingRegisterCount; ++a) {
            ReadHolding(a, 1);
            runs.Add(a, Filled(HR(), T().holdingRegisterCount));
        }
    }
    for (const BitTable table : {BitTable::DiscreteInputs, BitTable::Coils}) {
        const bool inputs = table == BitTable::DiscreteInputs;
        out << (inputs ? "discrete inputs\n" : "coils\n");
        std::uint8_t* bits = inputs ? T().discreteInputs : T().coils;
        const unsigned size = inputs ? T().discreteInputCount : T().coilCount;
        // Created after the heading and destroyed at the end of each pass, so the last run of the
        // discrete inputs stands before the heading of the coils.
        Runs runs(out);
        for (unsigned a = 0; a < size; ++a) {
            ReadBits(a, 1, table);
            runs.Add(a, FilledBits(bits, size));
        }
    }
    Effects(out);
    // Writes: each address alone over the sentinel, then what it changed
    // in the registers and what it called.
    out << "holding register writes\n";
    sentinel();
    for (unsigned a = 0; a < T().holdingRegisterCount; ++a) {
        const auto value = static_cast<std::uint16_t>((a * 7919u + 13u) & 0x7F7Fu);
        WriteHolding(a, {value});
        // Takes the written value itself out of the table, so that only other cells changed by the
        // write are listed, and the next address again starts from untouched cells.
        HR()[a] = Sentinel;
        std::ostringstream effect;
        effect << Filled(HR(), T().holdingRegisterCount);
        const std::string cells = effect.str();
        std::ostringstream calls;
        Effects(calls);
        // An address whose write changed no other cell and caused no call, log line or save gets
        // no line at all. Otherwise its cells follow on the same line and the effects below it.
        if (!cells.empty() || !calls.str().empty())
            out << a << " = " << value << ':' << cells << '\n' << calls.str();
    }
    Compare("cells", out.str());
}

// A second client of its own make: pymodbus reads every address alone and
// every table in blocks, then swaps the text byte order, as the libmodbus
// reads above do; it sees the values recorded there (the robot calls and
// log lines of that transcript are the server's side, left out here).
TEST_F(MapTranscript, EveryAddressReadAloneAndInBlocksByPymodbus)
{
    StartServer();
    // Closes the libmodbus connection that StartServer made, so that the Python client has the
    // server to itself.
    m_Client.reset();
    // One Python assignment that hands the server's table sizes to the script, so the script has
    // no numbers of its own to keep up to date.
    const std::string sizes = "DI, CO, IR, HR = " + std::to_string(ModbusServer::DiscreteInputCount) + ", " +
        std::to_string(ModbusServer::CoilCount) + ", " + std::to_string(ModbusServer::InputRegisterCount) + ", " +
        std::to_string(ModbusServer::HoldingRegisterCount) + "\n";
    // The script's dump function prints just as Dump does, with 16 values a line and all-zero
    // lines left out. Its read function cuts the bits to the requested count because pymodbus
    // returns whole bytes: a read of one coil gives eight entries.
    PythonScenario client("import logging\n"
                          "logging.disable(logging.CRITICAL)\n"
                          "from pymodbus.client import ModbusTcpClient\n"
                          "c = ModbusTcpClient('127.0.0.1', port=" +
                              std::to_string(Server().GetPort()) + ", timeout=30)\n" + sizes,
                          R"(
assert c.connect()
def dump(tag, values):
    for line in range(0, len(values), 16):
        part = values[line:line + 16]
        if any(part):
            print(tag + ' ' + str(line) + ':' + ''.join(' ' + str(int(v)) for v in part))
def read(call, address, count):
    reply = call(address, count, slave=1)
    assert not reply.isError(), (call.__name__, address, count, reply)
    values = reply.bits[:count] if hasattr(reply, 'bits') else reply.registers
    assert len(values) == count, (call.__name__, address, count)
    return values
def blocks(call, size, most):
    values = []
    for a in range(0, size, most):
        values += read(call, a, min(most, size - a))
    return values
tables = (('DI', c.read_discrete_inputs, DI, 2000), ('CO', c.read_coils, CO, 2000),
          ('IR', c.read_input_registers, IR, 125), ('HR', c.read_holding_registers, HR, 125))
print('alone')
for tag, call, size, most in tables:
    dump(tag, [read(call, a, 1)[0] for a in range(size)])
for section in ('blocks', 'swapped'):
    if section == 'swapped':
        assert not c.write_coil(150, True, slave=1).isError()
    print(section)
    for tag, call, size, most in tables:
        dump(tag, blocks(call, size, most))
c.close()
)");
    std::string seen;
    for (const std::string& line : client.Finish(std::chrono::seconds(300)))
        seen += line + '\n';
    // The libmodbus transcript without its server-side lines.
    std::istringstream recorded(ReadWholeFile(TestDataPath("fieldbus/MapTranscripts/reads.txt")));
    // Keeps the headings and the value lines and drops those that Effects wrote. What remains is
    // what a client alone can see.
    std::string values;
    for (std::string line; std::getline(recorded, line);)
        if (line.rfind("  ", 0) != 0)
            values += line + '\n';
    ASSERT_FALSE(values.empty());
    // Compares directly and not through Compare, so this test never records. In a recording run it
    // still checks against the file on disk, which the libmodbus read test must have written
    // first.
    ExpectSame("reads by pymodbus", values, seen);
}

} // namespace
