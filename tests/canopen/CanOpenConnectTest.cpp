// Bringing the bus up: the NMT command, the connect sequence against
// emulated nodes as one trace of frames and pauses (in virtual time), the
// closed interface, silent nodes and the seam's real reader.

#include "CanOpenProtocolRig.h"

#include "hardware/can/SocketCanInterface.h"

#include "support/hardware/CanPcap.h"
#include "support/hardware/CanSeamPeer.h"

#include <algorithm>
#include <future>
#include <set>
#include <thread>

namespace {

// "6NN 40 <index> <sub> 00 00 00 00": an upload request as the trace shows it.
std::string Request(unsigned node, int index, int subIndex)
{
    char text[64];
    std::snprintf(text, sizeof text, "%03X 40 %02X %02X %02X 00 00 00 00", 0x600 + node, index & 0xFF, index >> 8,
                  subIndex);
    return text;
}

// The trace of a connect up to its set-up step: through the pause after
// the statusword requests (the first 0x6041 request, then its group's 10 ms).
std::vector<std::string> UpToSetUp(const std::vector<std::string>& trace)
{
    auto at = std::find_if(trace.begin(), trace.end(),
                           [](const std::string& entry) { return entry.find(" 40 41 60 00") == 3; });
    at = std::find(at, trace.end(), "wait 10ms");
    return {trace.begin(), at == trace.end() ? at : at + 1};
}

// Six drives (nodes 5 to 10, named "Drive<n>", firmware "FW-1.0") and two
// I/O modules: node 20 ("IO20", "IO-FW") with one input and one output byte,
// node 21 ("IO21") with two input bytes and one output byte; registered and
// emulated.
class CanOpenConnectTest : public CanOpenTest {
protected:
    void SetUp() override
    {
        CanOpenTest::SetUp();
        rig.InitValid();
        rig.protocol->AddDIOModule(CanId(20u), 8, 8, -1);
        rig.protocol->AddDIOModule(CanId(21u), 16, 8, -1);
        for (unsigned node = 5; node <= 10; ++node)
            rig.emulator.AddDrive(node);
        rig.emulator.AddDigitalIO(20, 1, 1);
        rig.emulator.AddDigitalIO(21, 2, 1);
        DrainRelay();
        rig.TakeTrace();
        rig.traceFrames.clear();
    }
    // The identification requests of one node with texts of these lengths
    // in one pass k (a text is asked up to its terminating zero).
    static void Identify(std::vector<std::string>& trace, unsigned node, int k, std::size_t name, std::size_t version)
    {
        if (k <= static_cast<int>(name) + 1)
            trace.insert(trace.end(), {Request(node, 0x1008, k), "wait 3ms"});
        if (k <= static_cast<int>(version) + 1)
            trace.insert(trace.end(), {Request(node, 0x100A, k), "wait 3ms"});
    }

    ProtocolRig rig;
    RootPathScope root{rig.folder.Path()};
};

TEST_F(CanOpenConnectTest, NmtCommands)
{
    ASSERT_TRUE(ZorvanTest::HaveTshark()) << "tshark is missing: scripts/setup.sh installs it";
    struct Case {
        unsigned node;
        std::uint8_t command;
        const char* frame;
        const char* line;
        const char* answer = nullptr;
    };
    const Case cases[] = {
        {0, 1, "000 01 00", "CANopen: NMT-Request ENTER_OPERATIONAL for all devices"},
        {5, 0x81, "000 81 05", "CANopen: NMT-Request RESET_NODE for device 0x05",
         "CANopen: Device 5 changed state to UNKNOWN"}, // its boot-up
        {5, 3, "000 03 05", "CANopen: NMT-Request UNKNOWN for device 0x05"},
        {7, 2, "000 02 07", "CANopen: NMT-Request ENTER_STOP for device 0x07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        rig.protocol->SendNMT(CanId(c.node), c.command);
        EXPECT_THAT(rig.TakeTrace(), ElementsAre(c.frame, "wait 50ms"));
        if (c.answer != nullptr)
            EXPECT_THAT(Lines(LogLevel::INFO), ElementsAre(c.line, c.answer));
        else
            EXPECT_THAT(Lines(LogLevel::INFO), ElementsAre(c.line));
    }
    // The nodes act on them: the reset sends a boot-up, the stop holds SDOs.
    EXPECT_EQ(rig.emulator.Get(5).nmtState, 0x7F);
    EXPECT_EQ(rig.emulator.Get(7).nmtState, 0x04);
    EXPECT_EQ(rig.emulator.Get(6).nmtState, 0x05);

    const ZorvanTest::TempDir dir("pcap");
    ZorvanTest::WriteCanPcap(dir / "nmt.pcap", rig.traceFrames);
    const auto rows =
        ZorvanTest::TsharkFields(dir / "nmt.pcap",
                                 {"canopen.nmt_ctrl.cd", "canopen.nmt_ctrl.node_id", "_ws.col.Info", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0][0], "0x01");
    EXPECT_EQ(rows[0][1], "0x00");
    EXPECT_THAT(rows[0][2], testing::HasSubstr("Start remote node [All]"));
    EXPECT_EQ(rows[1][0], "0x81");
    EXPECT_EQ(rows[1][1], "0x05");
    EXPECT_THAT(rows[1][2], testing::HasSubstr("Reset node [0x5]"));
    EXPECT_EQ(rows[2][0], "0x03");
    for (const auto& row : rows)
        EXPECT_EQ(row[3], "");
}

TEST_F(CanOpenConnectTest, ConnectBringsEveryNodeUp)
{
    const auto start = rig.clock.Now();
    rig.protocol->Connect();
    const auto trace = rig.TakeTrace();

    std::vector<std::string> expected = {"wait 100ms"};
    for (unsigned node = 5; node <= 10; ++node) {
        char text[64];
        std::snprintf(text, sizeof text, "%03X 2B 17 10 00 E8 03 00 00", 0x600 + node);
        expected.push_back(text);
    }
    expected.push_back("wait 5ms");
    for (int k = 1; k <= 32; ++k) {
        for (unsigned node = 5; node <= 10; ++node)
            Identify(expected, node, k, ("Drive" + std::to_string(node)).size(), 6);
        Identify(expected, 20, k, 4, 5);
        Identify(expected, 21, k, 4, 5);
    }
    for (unsigned node = 5; node <= 10; ++node)
        expected.insert(expected.end(), {Request(node, 0x3202, 0), "wait 3ms"});
    // No parameter file for this type: nothing but its line.
    expected.insert(expected.end(), {"wait 100ms", "000 01 00", "wait 50ms", "wait 2000ms"});
    for (int index : {0x6040, 0x6041}) {
        for (unsigned node = 5; node <= 10; ++node)
            expected.insert(expected.end(), {Request(node, index, 0), "wait 3ms"});
        expected.push_back("wait 10ms");
    }
    EXPECT_TRUE(SameTrace(UpToSetUp(trace), expected));
    EXPECT_GE(rig.clock.Now() - start, std::chrono::milliseconds(2300));

    const auto lines = Lines(LogLevel::INFO);
    EXPECT_EQ(lines.front(), "CANopen: connecting");
    EXPECT_THAT(lines, testing::Contains("CANopen: Connection succeeded"));
    for (unsigned node = 5; node <= 10; ++node) {
        SCOPED_TRACE(node);
        char line[96];
        std::snprintf(line, sizeof line, "CANopen: Device ID: 0x%02X Name: 'Drive%u' Firmware 'FW-1.0'", node, node);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
        const std::string pre = "CANopen: Device " + std::to_string(node) + " changed state to PRE-OPERATIONAL";
        const std::string op = "CANopen: Device " + std::to_string(node) + " changed state to OPERATIONAL";
        // The PDO set-up takes each drive through pre-operational once more;
        // whether a heartbeat falls into that stretch depends on the timing.
        const auto preAt = std::find(lines.begin(), lines.end(), pre);
        EXPECT_GE(std::count(lines.begin(), lines.end(), pre), 1);
        EXPECT_GE(std::count(lines.begin(), lines.end(), op), 1);
        EXPECT_LT(preAt, std::find(lines.begin(), lines.end(), op));
        EXPECT_EQ(rig.emulator.Get(node).nmtState, 0x05);
        EXPECT_EQ(rig.emulator.GetObject(node, 0x1017, 0), 1000u);
        // Set up for the profile (CSP, PDOs mapped), left ready to switch on.
        EXPECT_EQ(rig.Axis(node - 5)->m_ErrorText.Get(), "ready_to_switch_on");
        EXPECT_EQ(rig.emulator.GetObject(node, 0x6041, 0) & 0x6F, 0x21u);
        EXPECT_EQ(rig.emulator.GetObject(node, 0x6061, 0), 8u);
        EXPECT_EQ(rig.Axis(node - 5)->m_ActualProfile.load(), AxisModuleCanOpen::CSP);
        EXPECT_EQ(rig.emulator.GetObject(node, 0x1A00, 0), 4u);
        EXPECT_EQ(rig.emulator.GetObject(node, 0x1600, 1), 0x607A0020u);
        EXPECT_EQ(rig.emulator.GetObject(node, 0x1400, 1), 0x200u + node) << "receive PDO valid";
    }
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Device ID: 0x14") != std::string::npos ||
                                    line.find("Device ID: 0x15") != std::string::npos;
                            }),
              0);
    for (unsigned m = 0; m < 2; ++m) {
        const unsigned node = 20 + m;
        SCOPED_TRACE(node);
        EXPECT_EQ(rig.emulator.Get(node).nmtState, 0x05) << "the I/O modules are started too";
        EXPECT_EQ(rig.emulator.Get(node).dictionary.at({0x1017, 0}).value, 0u) << "and get no heartbeat";
        EXPECT_EQ(rig.Dio(m)->m_DeviceName.Get(), "IO" + std::to_string(node));
        EXPECT_EQ(rig.Dio(m)->m_SoftwareVersion.Get(), "IO-FW");
        EXPECT_EQ(rig.Dio(m)->m_InputBytes.load(), static_cast<int>(m + 1));
        EXPECT_EQ(rig.Dio(m)->m_OutputBytes.load(), 1);
        EXPECT_EQ(rig.emulator.GetObject(node, 0x1600, 0), 1u);
        EXPECT_EQ(rig.emulator.GetObject(node, 0x1600, 1), 0x62000108u);
        EXPECT_EQ(rig.emulator.GetObject(node, 0x1400, 1), 0x200u + node);
        EXPECT_EQ(rig.emulator.GetObject(node, 0x1A00, 0), m + 1);
        EXPECT_EQ(rig.emulator.GetObject(node, 0x1A00, 1), 0x60000108u);
        EXPECT_EQ(rig.emulator.GetObject(node, 0x1800, 1), 0x180u + node);
    }
    EXPECT_EQ(rig.emulator.GetObject(21, 0x1A00, 2), 0x60000208u);
    EXPECT_THAT(Lines(LogLevel::ERROR), testing::Not(testing::Contains(testing::HasSubstr("SDO ERROR"))))
        << "no write refused";
}

// Connect starts from scratch: what an earlier run left in the records
// (state, profile, referencing, homing) is reset before the nodes report.
TEST_F(CanOpenConnectTest, ConnectResetsTheRecordsFirst)
{
    auto drive = rig.Axis(0);
    drive->m_TargetProfile.store(AxisModuleCanOpen::CSP);
    drive->m_Referenced.store(true);
    drive->m_HomingState.store(6);
    drive->m_HomingStatusBits.store(0x1400);
    rig.Dio(0)->m_ErrorText.Set("fault");
    // Reset before the interface is opened, so also when it cannot be.
    rig.bus->Disconnect();
    rig.bus->SetConnectResult(false);
    rig.protocol->Connect();
    EXPECT_EQ(drive->m_ErrorText.Get(), "na");
    EXPECT_EQ(drive->m_TargetProfile.load(), AxisModuleCanOpen::None);
    EXPECT_FALSE(drive->m_Referenced.load());
    EXPECT_EQ(drive->m_HomingState.load(), 0);
    EXPECT_EQ(drive->m_HomingStatusBits.load(), 0);
    EXPECT_EQ(rig.Dio(0)->m_ErrorText.Get(), "na");
}

TEST_F(CanOpenConnectTest, InterfaceThatCannotOpen)
{
    rig.bus->Disconnect();
    rig.bus->SetConnectResult(false);
    EXPECT_FALSE(rig.protocol->GetConnectionStatus());
    rig.protocol->Connect();
    EXPECT_THAT(rig.TakeTrace(), IsEmpty());
    EXPECT_THAT(Lines(LogLevel::ERROR), ElementsAre("CANopen: No connection!"));
    // The mutex is free again: another thread takes it at once.
    auto other = std::async(std::launch::async, [&] {
        std::unique_lock lock(rig.protocol->Mutex(), std::try_to_lock);
        return lock.owns_lock();
    });
    EXPECT_TRUE(other.get());

    rig.protocol->Disconnect(); // closed: nothing to do
    EXPECT_FALSE(rig.protocol->GetConnectionStatus());
    rig.bus->SetConnectResult(true);
    ASSERT_TRUE(rig.bus->Connect());
    EXPECT_TRUE(rig.protocol->GetConnectionStatus());
    rig.protocol->Disconnect();
    EXPECT_FALSE(rig.protocol->GetConnectionStatus()) << "follows the socket";
    EXPECT_THAT(rig.TakeTrace(), IsEmpty()) << "no NMT frame on the way out";
}

TEST_F(CanOpenConnectTest, SecondConnectRepeatsEverything)
{
    rig.folder.WriteFile("Data/Robots/CANopenTest/CANopenParameter.xml",
                         R"(<CANopenParameter><Parameter NodeID="6" Name="Homing" AdressHex="6098" SubAdressHex="0" )"
                         R"(SizeInByte="1" ValueDec="35"/></CANopenParameter>)");
    rig.protocol->Connect();
    const auto first = rig.TakeTrace();
    DrainRelay();
    rig.emulator.SetObject(6, 0x6098, 0, 1, 0);
    rig.bus->Disconnect();
    rig.protocol->Connect();
    // The PDOs are mapped once per module, so only the set-up step differs.
    EXPECT_TRUE(SameTrace(UpToSetUp(rig.TakeTrace()), UpToSetUp(first)));
    EXPECT_EQ(rig.emulator.GetObject(6, 0x6098, 0), 35u) << "the parameter file is written again";
    EXPECT_EQ(rig.bus->GetConnectCount(), 2) << "the rig's own and the reopening";
}

// A node that never answers costs only its fixed pauses: its texts stay
// empty and no step waits for it.
TEST_F(CanOpenConnectTest, SilentNode)
{
    rig.emulator.Update(7, [](auto& node) { node.silent = true; });
    rig.protocol->Connect();
    const auto trace = UpToSetUp(rig.TakeTrace());
    std::vector<std::string> toSeven;
    std::set<std::string> waits;
    for (const std::string& entry : trace) {
        if (entry.rfind("607 40 08 10", 0) == 0 || entry.rfind("607 40 0A 10", 0) == 0)
            toSeven.push_back(entry);
        if (entry.rfind("wait", 0) == 0)
            waits.insert(entry);
    }
    EXPECT_THAT(toSeven, ElementsAre(Request(7, 0x1008, 1), Request(7, 0x100A, 1)));
    EXPECT_THAT(waits, ElementsAre("wait 100ms", "wait 10ms", "wait 2000ms", "wait 3ms", "wait 50ms", "wait 5ms"));
    EXPECT_THAT(Lines(LogLevel::INFO), testing::Contains("CANopen: Device ID: 0x07 Name: '' Firmware ''"));
    EXPECT_EQ(rig.emulator.Get(6).nmtState, 0x05);
}

// Over the SocketCAN binding's seam, with real (short) pauses: the answers
// come on the binding's reader while Connect sleeps. A pause also lasts
// until the seam is drained and the reader has handled every answer, as a
// bus would be within it: the identification asks for a text's next
// character only after the last one came, so an answer still on its way
// through the reader on a loaded machine would end the name there.
TEST_F(CanOpenTest, ConnectOverTheSeam)
{
    ZorvanTest::CanSeamPeer peer;
    ZorvanTest::CanOpenNodeEmulator emulator(peer.Bus());
    emulator.AddDrive(5);
    emulator.AddDrive(6);
    emulator.AddDigitalIO(9, 2, 1);
    auto can = std::make_shared<Zorvan::Hardware::CANInterfaceSocketCAN>([&] { return peer.Open(); });
    HardwareProtocolCANopen protocol(can, AxisModuleCanOpen::CSP);
    // A pause ends when the seam is quiet, however long the loaded machine
    // takes: the ceiling is for a seam that never drains, after which the
    // sequence runs on without waiting and the test fails once.
    bool drained = true;
    protocol.SetWaitFunction([&](std::chrono::nanoseconds pause) {
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(2)));
        emulator.Poll();
        if (drained)
            drained = peer.WaitDrained(std::chrono::minutes(2));
    });
    protocol.AddExternalJoint(External(5), -1);
    protocol.AddExternalJoint(External(6), -1);
    protocol.AddDIOModule(CanId(9u), 16, 8, -1);
    protocol.Connect();
    EXPECT_TRUE(drained) << "a pause never saw the seam quiet";
    EXPECT_TRUE(protocol.GetConnectionStatus());
    const auto modules = protocol.GetModules();
    for (const auto& axis : modules->m_ExternalAxes) {
        EXPECT_TRUE(WaitUntil([&] {
            return axis->m_DeviceName.Get() == "Drive" + std::to_string(axis->m_CanId.GetValue()) &&
                axis->m_SoftwareVersion.Get() == "FW-1.0";
        })) << axis->m_DeviceName.Get();
    }
    EXPECT_TRUE(WaitUntil([&] { return modules->m_DIOModules[0]->m_DeviceName.Get() == "IO9"; }));
    for (unsigned node : {5u, 6u, 9u})
        EXPECT_TRUE(WaitUntil([&] { return emulator.Get(node).nmtState == 0x05; })) << node;
    protocol.Disconnect();
}

// The cycle never waits for a connect: a tick that finds the mutex held
// returns at once. The first pause of Connect (the mutex held) lets three
// ticks pass before it goes on. Run it in the ThreadSanitizer build too.
TEST_F(CanOpenTest, TicksSkipWhileConnecting)
{
    ZorvanTest::CanSeamPeer peer;
    ZorvanTest::CanOpenNodeEmulator emulator(peer.Bus());
    emulator.AddDrive(5);
    emulator.AddDigitalIO(9, 1, 1);
    auto can = std::make_shared<Zorvan::Hardware::CANInterfaceSocketCAN>([&] { return peer.Open(); });
    TestCanOpen protocol(can, AxisModuleCanOpen::CSP);
    protocol.AddExternalJoint(External(5), -1);
    protocol.AddDIOModule(CanId(9u), 8, 8, -1);

    std::atomic<int> ticks{0};
    std::atomic<bool> connecting{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> ticksPassed{true};
    protocol.SetWaitFunction([&](std::chrono::nanoseconds pause) {
        if (!connecting.exchange(true)) {
            const int before = ticks.load();
            ticksPassed = WaitUntil([&] { return ticks.load() >= before + 3; });
        }
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(1)));
        emulator.Poll();
    });
    std::thread tick([&] {
        const DataTypes::RobotState state;
        while (!stop.load()) {
            protocol.SetJoints(state);
            protocol.SendSync();
            ++ticks;
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    protocol.Connect();
    stop = true;
    tick.join();
    EXPECT_TRUE(ticksPassed.load()) << "a tick waited for the connect";
    EXPECT_TRUE(WaitUntil([&] { return emulator.Get(5).nmtState == 0x05; }));
    protocol.Disconnect();
}

} // namespace
