// What the server does beside answering: the kinematic error bits of the
// state thread, the external-axis velocities for the control cycle, the
// project save, the coils that need no robot and the string byte order.
#include "fieldbus/ModbusServer.h"

#include "ModbusTestSupport.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <stdexcept>

using namespace ZorvanTest;
using Zorvan::Logging::LogLevel;
using Zorvan::Modbus::ModbusServer;

namespace {

// Addresses of the bits a mask sets.
std::vector<unsigned> Addresses(std::uint32_t mask)
{
    // Bit k stands for address FirstErrorBit + k. Going upwards gives a sorted list, so the tests
    // can compare it directly with their expected vectors.
    std::vector<unsigned> addresses;
    for (unsigned k = 0; k < 32; ++k)
        if ((mask >> k) & 1u)
            addresses.push_back(ModbusServer::FirstErrorBit + k);
    return addresses;
}

// Gives each test a server with a scripted link but does not start it, so that tests can also
// check the behaviour without a mapping.
class ModbusState : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        m_Link = std::make_shared<ScriptedLink>();
        Server().Init(m_Link);
    }
    // Publishes cycles and waits until the state thread took them.
    void Publish(std::initializer_list<int> states)
    {
        // Each state is published as a cycle of its own; {22, 0} is two cycles, not one combined
        // state.
        for (int state : states)
            m_Link->Publish(state);
        const auto end = std::chrono::steady_clock::now() + 2s;
        // Running out of time is not reported here. The checks that follow in the test then fail
        // on the missing bits.
        while (!m_Link->CyclesTaken() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(5ms); // the OR follows the take
    }
    // Reads the error bits 2043 to 2063 from the coils or from the discrete inputs and returns the
    // addresses of those set, in rising order. Both tables go through the same code, so their
    // results can be compared with one expected list.
    std::vector<unsigned> SetBits(modbus_t* client, bool coils)
    {
        std::uint8_t bits[21] = {};
        const int n = coils ? modbus_read_bits(client, 2043, 21, bits) : modbus_read_input_bits(client, 2043, 21, bits);
        // A fatal ASSERT cannot be used in a function that returns a value. The array starts as
        // zeros, so a failed read is reported here and does not yield random addresses.
        EXPECT_EQ(n, 21);
        std::vector<unsigned> set;
        for (unsigned k = 0; k < 21; ++k)
            if (bits[k])
                set.push_back(2043 + k);
        return set;
    }
    // Shared with the server, so the test can publish states and look at the recorded calls while
    // the server uses the same object.
    std::shared_ptr<ScriptedLink> m_Link;
};

} // namespace

TEST(ModbusErrorBits, TheMarkingTable)
{
    struct Case {
        int state;
        std::vector<unsigned> addresses;
    };
    // State 0 sets 2044 alone; the other states here set 2043 together with one bit of their own
    // group. Several states may share a bit: 13 and 17 give 2049, and 30, 33 and 35 give 2057. The
    // states -1, 26 and 36 end at 2045.
    const std::vector<Case> cases = {
        {0, {2044}},        {22, {2043, 2052}}, {17, {2043, 2049}}, {13, {2043, 2049}}, {18, {2043, 2050}},
        {14, {2043, 2050}}, {12, {2043, 2046}}, {21, {2043, 2051}}, {23, {2043, 2053}}, {24, {2043, 2054}},
        {25, {2043, 2055}}, {28, {2043, 2056}}, {30, {2043, 2057}}, {33, {2043, 2057}}, {35, {2043, 2057}},
        {50, {2043, 2058}}, {51, {2043, 2059}}, {61, {2043, 2060}}, {98, {2043, 2061}}, {99, {2043, 2062}},
        {19, {2043, 2063}}, {26, {2043, 2045}}, {-1, {2043, 2045}}, {36, {2043, 2045}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Addresses(ModbusServer::KinematicErrorBits(c.state)), c.addresses) << c.state;
}

TEST_F(ModbusState, ErrorBitsStickInBothTablesUntilCoil2042Rises)
{
    StartServer();
    LibmodbusClient client(m_Port);
    ASSERT_TRUE(client.Connected());
    // Starting from empty tables, any bit seen later comes from a published state or a write of
    // this test.
    EXPECT_EQ(SetBits(*client, true), std::vector<unsigned>{});

    // The bits are ORed: 22 brings 2043 and 2052, then 0 adds 2044 without clearing the others.
    Publish({22, 0});
    const std::vector<unsigned> expected = {2043, 2044, 2052};
    EXPECT_EQ(SetBits(*client, true), expected);
    EXPECT_EQ(SetBits(*client, false), expected);
    // State 17 brings 2043, which is set already, and 2049, so the set grows from three addresses
    // to four.
    Publish({17});
    EXPECT_EQ(SetBits(*client, false), (std::vector<unsigned>{2043, 2044, 2049, 2052}));

    // Writing 0 to 2042 is no edge; 1 clears both tables once.
    ASSERT_EQ(modbus_write_bit(*client, 2042, 0), 1);
    EXPECT_EQ(SetBits(*client, true).size(), 4u);
    ASSERT_EQ(modbus_write_bit(*client, 2042, 1), 1);
    EXPECT_EQ(SetBits(*client, true), std::vector<unsigned>{});
    EXPECT_EQ(SetBits(*client, false), std::vector<unsigned>{});
    // Coil 2042 is still 1 from the write before, so writing 1 again must leave the bits of state
    // 18 in place. To clear them, 2042 would have to go to 0 first.
    Publish({18});
    ASSERT_EQ(modbus_write_bit(*client, 2042, 1), 1); // no new edge
    EXPECT_EQ(SetBits(*client, false), (std::vector<unsigned>{2043, 2050}));

    // A PLC's writes to 2043..2063 reach the discrete inputs.
    const std::uint8_t values[3] = {0, 1, 1};
    // Writes 0, 1, 1 to 2049, 2050 and 2051. Of these 2050 was set already, 2051 is new, and 2043
    // lies outside the write and stays.
    ASSERT_EQ(modbus_write_bits(*client, 2049, 3, values), 3);
    EXPECT_EQ(SetBits(*client, false), (std::vector<unsigned>{2043, 2050, 2051}));
}

TEST_F(ModbusState, ExternalAxisVelocitiesComeFromRegisters181To186)
{
    float velocity = 5.0f;
    // The output is overwritten even when the call returns false: the 5.0 set before must become
    // 0.
    EXPECT_FALSE(Server().GetExternalJointVelocity(0, velocity)) << "no mapping";
    EXPECT_EQ(velocity, 0.0f);

    StartServer();
    LibmodbusClient client(m_Port);
    // Each axis takes two registers, low word first, as a signed 32-bit number in tenths. 0xFFF6
    // and 0xFFFF make -10, so -1.0; 25 and 0 make 2.5; 0 and 1 make 65536, so 6553.6. The two
    // sevens land in 187 and 188, past the last axis, and must not show up as axis 3.
    const std::uint16_t registers[8] = {0xFFF6, 0xFFFF, 25, 0, 0, 1, 7, 7};
    ASSERT_EQ(modbus_write_registers(*client, 181, 8, registers), 8);
    // The getter may lag behind the reply to the write, so the test waits for axis 2, whose pair
    // is the last of the three.
    ASSERT_TRUE(Eventually([&] { return Server().GetExternalJointVelocity(2, velocity); }));

    struct Case {
        int axis;
        bool result;
        float velocity;
    };
    for (const Case& c : {Case{0, true, -1.0f}, Case{1, true, 2.5f}, Case{2, true, 6553.6f}, Case{3, false, 0.0f},
                          Case{-1, false, 0.0f}}) {
        // A value that no case expects, so that an output left untouched is noticed, also for the
        // axes 3 and -1 that do not exist.
        velocity = 99.0f;
        EXPECT_EQ(Server().GetExternalJointVelocity(c.axis, velocity), c.result) << c.axis;
        EXPECT_FLOAT_EQ(velocity, c.velocity) << c.axis;
    }
    // Registers 183 and 184 are the pair of axis 1. A velocity of zero makes the getter return
    // false, just as a missing mapping does.
    const std::uint16_t zeros[2] = {0, 0};
    ASSERT_EQ(modbus_write_registers(*client, 183, 2, zeros), 2);
    EXPECT_TRUE(Eventually([&] { return !Server().GetExternalJointVelocity(1, velocity); }));
    EXPECT_EQ(velocity, 0.0f);

    // A reset acts at once for the cycle and on the registers before the
    // next request.
    Server().ResetExternalJointVelocities();
    EXPECT_FALSE(Server().GetExternalJointVelocity(0, velocity));
    std::uint16_t back[6];
    // The registers still held the values of axes 0 and 2 when the reset was called. They must
    // read as zero now, or the next request could bring the old velocities back.
    ASSERT_EQ(modbus_read_registers(*client, 181, 6, back), 6);
    for (std::uint16_t value : back)
        EXPECT_EQ(value, 0);
    EXPECT_FALSE(Server().GetExternalJointVelocity(2, velocity));

    // After a stop the mapping is gone and so are the velocities.
    const std::uint16_t again[2] = {10, 0};
    ASSERT_EQ(modbus_write_registers(*client, 181, 2, again), 2);
    // Makes sure that a velocity is in force before the shutdown; otherwise the last check would
    // pass without proving anything.
    ASSERT_TRUE(Eventually([&] { return Server().GetExternalJointVelocity(0, velocity); }));
    Server().Shutdown();
    EXPECT_FALSE(Server().GetExternalJointVelocity(0, velocity));
}

TEST_F(ModbusState, ShutdownCoilsCallTheHookOnceForEachRisingEdge)
{
    // The hook may be called from a thread of the server while the test polls the count, so both
    // take this lock.
    std::mutex mutex;
    std::vector<bool> calls;
    Server().SetShutdownHook([&](bool writeConfiguration) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(writeConfiguration);
    });
    auto callCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    };
    StartServer();
    LibmodbusClient client(m_Port);
    // The coil starts at 0, so the sequence 1, 1, 0, 1 rises at its first and its last write: two
    // calls, not three.
    for (int value : {1, 1, 0, 1})
        ASSERT_EQ(modbus_write_bit(*client, 51, value), 1);
    ASSERT_TRUE(Eventually([&] { return callCount() == 2; }));
    EXPECT_EQ(calls, (std::vector<bool>{true, true}));
    EXPECT_EQ(m_Log.Count("Modbus: Shutdown requested"), 2u);
    // Coil 2003 calls the same hook. Only the number of calls is checked for it, not the argument.
    ASSERT_EQ(modbus_write_bit(*client, 2003, 1), 1);
    EXPECT_TRUE(Eventually([&] { return callCount() == 3; }));
    // A refused write (value 0x1234) acts on nothing and leaves the image.
    RawClient raw(m_Port);
    // Sets the coil back to 0 first. Otherwise a wrongly accepted write could not make a rising
    // edge, and the check would miss it.
    ASSERT_EQ(modbus_write_bit(*client, 2003, 0), 1);
    // Function 5 accepts only 0xFF00 for on and 0x0000 for off, so another value is answered with
    // exception 3, illegal data value.
    EXPECT_EQ(ExceptionOf(raw.Ask(Request(5, 2003, 0x1234))), 3);
    // 2100 lies past the table: an exception, nothing changes.
    EXPECT_EQ(ExceptionOf(raw.Ask(Request(5, 2100, 0xFF00))), 2);
    // A request after them has its reply only once their handling is over.
    EXPECT_EQ(ExceptionOf(raw.Ask(Request(1, 0, 1))), 0);
    EXPECT_EQ(callCount(), 3u);
}

TEST_F(ModbusState, CoilWritesPassTheRobotsAddressesToTheLinkWithTheirEdges)
{
    StartServer();
    LibmodbusClient client(m_Port);
    // The first write is an edge and reaches the link as "coil rising"; the second changes nothing
    // but is still passed on, as "coil".
    ASSERT_EQ(modbus_write_bit(*client, 52, 1), 1);
    ASSERT_EQ(modbus_write_bit(*client, 52, 1), 1);
    const std::uint8_t values[4] = {1, 0, 1, 1};
    ASSERT_EQ(modbus_write_bits(*client, 2040, 4, values), 4); // 2042 and 2043 stay with the server
    std::uint8_t bit = 0;
    ASSERT_EQ(modbus_read_bits(*client, 0, 1, &bit), 1); // answered after the write's handling
    // The last number of a call is not the value written: 2041 was written as 0 and is listed with
    // 1. Starting the server adds "variables on" ahead of the client's calls.
    const std::vector<ScriptedLink::Call> expected = {{"variables on", 0, 0}, {"coil rising", 52, 1},
                                                      {"coil", 52, 1},        {"coil rising", 2040, 1},
                                                      {"coil", 2041, 1},      {"read coils", 0, 1}};
    EXPECT_EQ(m_Link->Calls(), expected);
    Server().Shutdown();
    // The shutdown has to tell the link as its last call that the variables are off, matching the
    // "variables on" of the start.
    EXPECT_EQ(m_Link->Calls().back(), (ScriptedLink::Call{"variables off", 0, 0}));
}

TEST_F(ModbusState, ProjectSavesGoThroughTheHook)
{
    // No hook is set at this point, so the save can only log its error. The server need not be
    // started for any of this.
    Server().SaveProject();
    EXPECT_TRUE(m_Log.Has("Modbus: Could not save project, no project manager", LogLevel::ERROR));
    int saves = 0;
    Server().SetSaveProjectHook([&saves] {
        ++saves;
        return true;
    });
    // Removes the error of the first save, so that the count below covers the second save alone.
    // The third one then has to log the line anew.
    m_Log.Clear();
    Server().SaveProject();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(m_Log.CountContaining("Could not save project"), 0u);
    Server().SetSaveProjectHook([] { return false; }); // the project manager is gone
    Server().SaveProject();
    EXPECT_TRUE(m_Log.Has("Modbus: Could not save project, no project manager", LogLevel::ERROR));
}

TEST_F(ModbusState, Coil150SwapsTheStringByteOrder)
{
    EXPECT_FALSE(Server().IsStringByteOrderSwapped()) << "no mapping yet";
    StartServer();
    EXPECT_FALSE(Server().IsStringByteOrderSwapped());
    bool ok = false;
    // A second client library checks the coil write independently of libmodbus. The script's
    // assert makes Python exit with an error if the server refuses the write, which the test sees
    // in ok.
    RunPython("from pymodbus.client import ModbusTcpClient\n"
              "c = ModbusTcpClient('127.0.0.1', port=" +
                  std::to_string(m_Port) +
                  ", timeout=30)\n"
                  "c.connect()\n"
                  "assert not c.write_coil(150, True, slave=1).isError()\n",
              ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(Server().IsStringByteOrderSwapped());
}

TEST_F(ModbusState, CoilEdgesNeedTheMapping)
{
    // Written out with try and catch because the text of the exception is checked too;
    // EXPECT_THROW below looks only at the type. SetUp has set a link but nothing has started the
    // server, so there is no mapping.
    try {
        Server().CoilRisingEdge(52);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Modbus mapping table not initialized yet");
    }
    EXPECT_THROW(Server().CoilFallingEdge(52), std::logic_error);
    EXPECT_THROW(Server().CoilChanged(52), std::logic_error);
}

TEST_F(ModbusState, AHandlerThatThrowsDropsOnlyItsClient)
{
    // Throws for start address 13 alone, so that one request fails while the other client's
    // request at address 0 goes through the same handler normally.
    struct ThrowingLink : ScriptedLink {
        void ReadInputRegisters(ModbusServer&, const Zorvan::Modbus::Tables&, std::uint16_t start, int) override
        {
            if (start == 13)
                throw std::runtime_error("no such register");
        }
    };
    // Replaces the link that SetUp passed in; this has to happen before the start.
    Server().Init(std::make_shared<ThrowingLink>());
    StartServer();
    RawClient bad(m_Port);
    RawClient good(m_Port);
    bad.Send(Request(4, 13, 1));
    // The client gets its connection closed after the exception in the handler.
    EXPECT_TRUE(bad.ClosedWithin());
    EXPECT_TRUE(m_Log.Has("Modbus: Exception during read (function code 4, address 13, count 1)", LogLevel::ERROR));
    // The drop is logged with the system's text for ECANCELED. Building it with strerror keeps the
    // test independent of how the C library words it.
    EXPECT_TRUE(m_Log.Has(std::string("Modbus: Lost client while replying (") + std::strerror(ECANCELED) + ")",
                          LogLevel::INFO));
    // A full reply to a read of 2 registers has 13 bytes: 7 of header, 1 function code, 1 byte
    // count and 4 of data. An exception reply would be shorter, at 9.
    EXPECT_EQ(good.Ask(Request(4, 0, 2)).size(), 13u);
}
