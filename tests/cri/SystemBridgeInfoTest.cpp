// SYSTEM, CANBridge and INFO requests of a client: the reading keywords by
// role, shutdown codes through the process's hook, the CAN bridge on the
// QTX protocol over the tests' CAN bus (frames out byte-exact, frames in as
// one line to the active client, through the real server manager), client
// identification and the legacy warning on an injected clock, and the
// project information.

#include "BridgeTestSupport.h"
#include "CRITestSupport.h"
#include "ManagerTestSupport.h"
#include "cri/CRIRobotBinding.h"

#include "cri/CRISystemHooks.h"
#include "project/ProjectManager.h"

#include "support/AllocationCounter.h"

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;
using Zorvan::CRIShutdownKind;
using Zorvan::CRISystemHooks;
using Zorvan::operationMode;
using Level = Zorvan::Logging::LogLevel;
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanMessage;

// The mode lives in a process-wide singleton, so a store here is seen by all connections in the
// process and outlasts the test that made it. That is why SystemTest::TearDown puts it back to
// Normal.
std::atomic<operationMode>& Mode() { return Zorvan::StateSingleton::Instance().m_OperationMode; }

const char* KindName(CRIShutdownKind kind)
{
    // There is no default label, so a compiler can warn when a new kind is added without a name.
    // The return after the switch covers values that match no enumerator.
    switch (kind) {
    case CRIShutdownKind::Software: return "software";
    case CRIShutdownKind::PowerOff: return "power-off";
    case CRIShutdownKind::Reboot: return "reboot";
    }
    return "?";
}

// Texts relayed since the last drain, every level, in order.
std::vector<std::string> AllLogged()
{
    std::vector<std::string> texts;
    // Reading consumes the relay: a second call returns only what was logged in between. The tests
    // lean on this and call it after each request to see just that request's lines.
    for (const RelayedEntry& entry : DrainRelay())
        texts.push_back(entry.text);
    return texts;
}

std::vector<std::string> Payloads(const std::vector<Frame>& frames)
{
    std::vector<std::string> payloads;
    for (const Frame& frame : frames)
        payloads.push_back(frame.payload);
    return payloads;
}

int CountOf(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// The simulated gantry driving the QTX protocol over the tests' bus, an
// active and a passive client, the shutdown hook recording.
class SystemTest : public CRITest {
protected:
    void SetUp() override
    {
        CRITest::SetUp();
        m_Bus->Connect();
        m_Robot->SetHardwareProtocol(std::make_shared<RecordingQtx>(m_Bus));
        // The hook writes a log line instead of ending the process. Its calls thus land in the
        // same ordered list as the server's own lines, so one comparison checks kind, write flag
        // and order, as in "TEST: shutdown software write".
        CRISystemHooks::SetShutdownHook([](CRIShutdownKind kind, bool write) {
            Zorvan::Log::addInfo(std::string("TEST: shutdown ") + KindName(kind) + (write ? " write" : " nowrite"));
        });
        m_Active = Open(m_ActiveConnection);
        m_ActiveConnection->SetActive(true, false);
        m_Passive = Open(m_PassiveConnection, true, nullptr, 2);
        // The pings read away the frames that opening and the role change brought, and the drain
        // drops the log lines of the setup. Without both, the first exact comparison in a test
        // would also see leftovers.
        m_Active->Ping();
        m_Passive->Ping();
        DrainRelay();
    }
    void TearDown() override
    {
        // Hook and mode are process-wide and would outlive this fixture. Resetting them here
        // rather than in the test bodies also covers a test that stops early at a failed ASSERT
        // while the bridge is on.
        CRISystemHooks::ClearShutdownHook();
        Mode().store(operationMode::Normal);
        CRITest::TearDown();
    }

    // The frames one request brought before the ping's reply.
    static std::vector<Frame> Ask(Client& client, const std::string& body)
    {
        // The ping doubles as a barrier: once it is answered, the request before it has been
        // handled, so the caller can check log, bus and mode without waiting. The counter 5 is the
        // one that shows up in quoted frames such as 'CRISTART 5 SYSTEM ...'.
        client.SendFrame(5, body);
        return client.Ping();
    }

    std::shared_ptr<TestCanBus> m_Bus = std::make_shared<TestCanBus>();
    // Plain pointers for calling the server side directly; the fixture never deletes them. The
    // Client objects below are the other ends of the same connections and are owned here.
    CRIServer* m_ActiveConnection = nullptr;
    CRIServer* m_PassiveConnection = nullptr;
    std::unique_ptr<Client> m_Active;
    std::unique_ptr<Client> m_Passive;
};

// ---- SYSTEM ------------------------------------------------------------------------------------

TEST_F(SystemTest, ReadingKeywordsAnswerBothRolesWithoutAcknowledgement)
{
    std::string sixteenZeros;
    // Each value brings its own trailing space, so the expected reply also ends in one. The
    // payload is compared exactly, which makes that last space part of the checked format.
    for (int i = 0; i < 16; ++i)
        sixteenZeros += "0.000000 ";
    const std::string data = (m_Root.Path() / "Data").string();
    const struct {
        const char* body;
        std::string reply;
    } cases[] = {
        {"SYSTEM GetBoardTemp", "INFO BoardTemp " + sixteenZeros},
        {"SYSTEM GetMotorTemp", "INFO MotorTemp " + sixteenZeros},
        {"SYSTEM GetDataDirectory", "INFO DataDirectory " + data},
        {"SYSTEM GetPlatform", "INFO Platform Linux LinuxGeneric"},
        // The kind only has to begin with SYSTEM.
        {"SYSTEMx GetPlatform", "INFO Platform Linux LinuxGeneric"},
    };
    // Comparing with a list of exactly one payload also proves that no acknowledgement comes
    // along: an extra frame would make the list two long.
    for (Client* client : {m_Active.get(), m_Passive.get()}) {
        for (const auto& c : cases)
            EXPECT_EQ(Payloads(Ask(*client, c.body)), std::vector<std::string>{c.reply}) << c.body;
    }
    EXPECT_TRUE(Logged(Level::ERROR).empty());
}

TEST_F(SystemTest, AnUnknownSystemKeywordIsLoggedForTheActiveClientOnly)
{
    // The error quotes the whole frame with its counter, not just the keyword. For the passive
    // client the check below uses AllLogged, so a line of any other level would fail it too.
    EXPECT_TRUE(Ask(*m_Active, "SYSTEM Reboot now").empty());
    EXPECT_EQ(Logged(Level::ERROR),
              std::vector<std::string>{"CRI-Server: ERROR Could not parse system command 'CRISTART 5 SYSTEM Reboot now "
                                       "CRIEND'"});
    EXPECT_TRUE(Ask(*m_Passive, "SYSTEM Reboot now").empty());
    EXPECT_TRUE(AllLogged().empty());
}

TEST_F(SystemTest, ShutdownCodesGoToTheProcessHookOrTheHardwareAndAreNeverAnswered)
{
    // A number without a meaning (98) and text that yields no number get different messages.
    // 99999999999 is far above the 32-bit maximum of 2147483647 and is reported like the
    // unreadable "soon", not as an unknown code.
    const struct {
        const char* body;
        std::vector<std::string> log;
    } cases[] = {
        {"SYSTEM Shutdown 99", {"CRI-Server: Received software shutdown request", "TEST: shutdown software write"}},
        // Power-off first, then the hardware hears that the system goes down.
        {"SYSTEM Shutdown 100",
         {"CRI-Server: Received system shutdown request", "TEST: shutdown power-off write", "TEST: shutdown serial"}},
        {"SYSTEM Shutdown 101", {"CRI-Server: Received system restart request", "TEST: shutdown reboot write"}},
        {"SYSTEM Shutdown 102", {"CRI-Server: Received module restart request", "TEST: restart modules"}},
        {"SYSTEM Shutdown 98", {"CRI-Server: Unknown shutdown code 98"}},
        {"SYSTEM Shutdown", {"CRI-Server: Incomplete or incorrect shutdown command"}},
        {"SYSTEM Shutdown soon", {"CRI-Server: Incomplete or incorrect shutdown command"}},
        {"SYSTEM Shutdown 99999999999", {"CRI-Server: Incomplete or incorrect shutdown command"}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(Ask(*m_Active, c.body).empty()) << c.body;
        // The whole list is compared, so an additional line or a changed order fails. For code 100
        // this fixes that the hook is called before the hardware is told.
        EXPECT_EQ(AllLogged(), c.log) << c.body;
    }
    // A passive client's request is dropped without a trace.
    for (const char* body : {"SYSTEM Shutdown 99", "SYSTEM Shutdown 100", "SYSTEM Shutdown 98"}) {
        EXPECT_TRUE(Ask(*m_Passive, body).empty()) << body;
        EXPECT_TRUE(AllLogged().empty()) << body;
    }
}

TEST_F(SystemTest, WithoutAnInstalledHookAShutdownIsRefusedAloud)
{
    // SetUp has installed the recording hook, so it has to be removed first. TearDown clears it
    // once more, which means clearing an already empty hook must be allowed.
    CRISystemHooks::ClearShutdownHook();
    EXPECT_TRUE(Ask(*m_Active, "SYSTEM Shutdown 99").empty());
    EXPECT_EQ(AllLogged(),
              (std::vector<std::string>{"CRI-Server: Received software shutdown request",
                                        "CRI-Server: No shutdown function installed, cannot shut down"}));
}

// ---- CANBridge --------------------------------------------------------------------------------

TEST_F(SystemTest, SwitchOnDisablesTheMotorsOnceAndOnlyTheActiveClientSwitches)
{
    EXPECT_TRUE(Ask(*m_Passive, "CANBridge SwitchOn").empty());
    EXPECT_EQ(Mode().load(), operationMode::Normal);
    EXPECT_TRUE(AllLogged().empty());

    // Two requests in a row, but the counts below expect one line of each kind: the second
    // SwitchOn must notice that the bridge is already on and must not disable the motors again.
    EXPECT_TRUE(Ask(*m_Active, "CANBridge SwitchOn").empty());
    EXPECT_TRUE(Ask(*m_Active, "CANBridge SwitchOn").empty());
    EXPECT_EQ(Mode().load(), operationMode::CANBridge);
    std::vector<std::string> log = AllLogged();
    // Counting single lines leaves room for other log output of switching on. Switching off is
    // compared as a whole list further down, so there nothing but the one line may appear.
    EXPECT_EQ(CountOf(log, "RobotMaster: Disabling Motors"), 1);
    EXPECT_EQ(CountOf(log, Prefixed("Switching on CANBridge")), 1);

    // The passive client can neither send nor switch off.
    EXPECT_TRUE(Ask(*m_Passive, "CANBridge Msg ID 1 Len 0 CRIEND").empty());
    EXPECT_TRUE(Ask(*m_Passive, "CANBridge SwitchOff").empty());
    EXPECT_EQ(Mode().load(), operationMode::CANBridge);
    EXPECT_TRUE(AllLogged().empty());
    // This test never clears the bus, so the check covers the SwitchOn requests above as well as
    // the passive client's message.
    EXPECT_TRUE(m_Bus->Sent().empty());

    EXPECT_TRUE(Ask(*m_Active, "CANBridge SwitchOff").empty());
    EXPECT_TRUE(Ask(*m_Active, "CANBridge SwitchOff").empty());
    EXPECT_EQ(Mode().load(), operationMode::Normal);
    log = AllLogged();
    EXPECT_EQ(log, std::vector<std::string>{Prefixed("Switching off CANBridge")});
}

TEST_F(SystemTest, AMessageBeforeSwitchOnIsRefusedAndNothingIsSent)
{
    EXPECT_TRUE(Ask(*m_Active, "CANBridge Msg ID 291 Len 1 Data 7").empty());
    EXPECT_EQ(Logged(Level::ERROR),
              std::vector<std::string>{Prefixed("Request to send CAN message: switch to CANBridge mode first!")});
    EXPECT_TRUE(m_Bus->Sent().empty());
}

TEST_F(SystemTest, AWholeMessageReachesTheBusByteExact)
{
    Ask(*m_Active, "CANBridge SwitchOn");
    // Start from an empty bus, so that the first case finds exactly its own frame and nothing left
    // from switching on.
    m_Bus->ClearSent();
    DrainRelay();
    // In the second case 300 is 256 + 44 and arrives as 44, and -1 has all bits set and arrives as
    // 255. The identifiers 0 and 2047 are the two ends of the accepted range, as are the lengths 0
    // and 8.
    const struct {
        const char* body;
        unsigned id;
        unsigned length;
        CanMessage::Data data;
    } cases[] = {
        {"CANBridge Msg ID 291 Len 3 Data 1 2 255", 291, 3, {1, 2, 255, 0, 0, 0, 0, 0}},
        // Data values are cut to their low eight bits; values beyond the
        // length go along as given.
        {"CANBridge Msg ID 0 Len 2 Data 300 -1 9", 0, 2, {44, 255, 9, 0, 0, 0, 0, 0}},
        {"CANBridge Msg ID 2047 Len 8 Data 1 2 3 4 5 6 7 8", 2047, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"CANBridge Msg ID 16 Len 0", 16, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(Ask(*m_Active, c.body).empty()) << c.body;
        const std::vector<CanMessage> sent = m_Bus->TakeSent();
        // This has to be an ASSERT: with no frame sent, the accesses to sent[0] below would read
        // past the end of an empty vector.
        ASSERT_EQ(sent.size(), 1u) << c.body;
        EXPECT_EQ(sent[0].GetId(), CanId(c.id)) << c.body;
        EXPECT_EQ(sent[0].GetLength(), c.length) << c.body;
        // Only the bytes within the length are compared. With Len 0 the loop does not run, and
        // identifier and length decide the case alone.
        for (unsigned i = 0; i < c.length; ++i)
            EXPECT_EQ(sent[0][i], c.data[i]) << c.body << " byte " << i;
    }
    EXPECT_TRUE(Logged(Level::ERROR).empty());
}

TEST_F(SystemTest, AnIncompleteOrOutOfRangeMessageIsAnErrorAndNothingIsSent)
{
    Ask(*m_Active, "CANBridge SwitchOn");
    m_Bus->ClearSent();
    DrainRelay();
    // The list goes from cut-off messages to values just outside the limits (2048, 9, -1), too few
    // or unreadable data values, and numbers too large for 32 bits. A data value of 300 is
    // accepted and cut, whereas 99999999999 is refused because it cannot be read as a number of
    // that size.
    for (const char* body : {
             "CANBridge Msg",
             "CANBridge Msg ID 5",
             "CANBridge Msg ID 5 Len",
             "CANBridge Msg ID -1 Len 0",
             "CANBridge Msg ID 2048 Len 0",
             "CANBridge Msg ID 5 Len -1",
             "CANBridge Msg ID 5 Len 9 Data 1 2 3 4 5 6 7 8",
             "CANBridge Msg ID 5 Len 3 Data 1 2",
             "CANBridge Msg ID 5 Len 1 Data x",
             "CANBridge Msg ID 99999999999 Len 0",
             "CANBridge Msg ID 5 Len 1 Data 99999999999",
         }) {
        EXPECT_TRUE(Ask(*m_Active, body).empty()) << body;
        const std::vector<std::string> errors = Logged(Level::ERROR);
        ASSERT_EQ(errors.size(), 1u) << body;
        EXPECT_EQ(errors[0],
                  Prefixed("Invalid CAN message (identifier 0 to 2047, length 0 to 8 and that many data "
                           "values needed), nothing sent: 'CRISTART 5 " +
                           std::string(body) + " CRIEND'"));
    }
    EXPECT_TRUE(m_Bus->Sent().empty());
    // A bad message costs only itself: the bridge stays on, and the client can go on without a new
    // SwitchOn.
    EXPECT_EQ(Mode().load(), operationMode::CANBridge);
}

// Built on the plain CRITest, so the QTX protocol of SystemTest is not set. SwitchOn brings no
// error here; the protocol is found unsuitable only when a message is to be sent, and that puts
// the mode back to Normal.
TEST_F(CRITest, OnTheSimulatedProtocolTheBridgeClosesAtTheFirstMessage)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    connection->SetActive(true, false);
    client->SendFrame(1, "CANBridge SwitchOn");
    client->SendFrame(2, "CANBridge Msg ID 1 Len 1 Data 1");
    client->Ping();
    EXPECT_EQ(Mode().load(), operationMode::Normal);
    EXPECT_EQ(Logged(Level::ERROR),
              std::vector<std::string>{Prefixed("Hardware protocol is not supported by CAN bridge, closing bridge")});
}

TEST_F(SystemTest, APassiveConnectionNeverTakesAFrame)
{
    const CanMessage frame(CanId(5), 1, CanMessage::Data{1}, {});
    // The mode is stored directly, without a SwitchOn request, so that the callback's own decision
    // is tested: it takes a frame only if the connection is active and the bridge is on.
    Mode().store(operationMode::CANBridge);
    EXPECT_FALSE(m_PassiveConnection->CANReceiveCallback(frame));
    EXPECT_TRUE(m_ActiveConnection->CANReceiveCallback(frame));
    Mode().store(operationMode::Normal);
    EXPECT_FALSE(m_ActiveConnection->CANReceiveCallback(frame));
    // The pings confirm the return values: the refused frame left no line for the passive client,
    // and the active one got a line for the accepted frame but none for the one offered in Normal
    // mode.
    EXPECT_EQ(m_Passive->Ping().size(), 0u);
    EXPECT_EQ(m_Active->Ping().size(), 1u);
}

// Through the server manager: the first registered client is passive,
// the second owns the bridge.
TEST_F(BridgeManagerTest, EachReceivedFrameIsOneLineToTheActiveClientOnly)
{
    Client& first = Connect();
    // Waiting for each registration before the next connect fixes the order of the instances. The
    // front() and back() checks below depend on it: front is the first client, back the second.
    ASSERT_TRUE(WaitForRegistered(1));
    Client& second = Connect();
    ASSERT_TRUE(WaitForRegistered(2));
    second.SendFrame(1, "CMD SetActive true");
    // Both sides wait for their role line. That proves the change has reached them and takes the
    // line out of the stream, so the later exact checks do not meet it.
    ASSERT_TRUE(ReadUntil(second, [](const std::string& p) { return p == "CMD Active true"; }));
    ASSERT_TRUE(ReadUntil(first, [](const std::string& p) { return p == "CMD Active false"; }));
    second.SendFrame(2, "CANBridge SwitchOn");
    second.Ping();
    first.Ping();
    ASSERT_EQ(Mode().load(), operationMode::CANBridge);

    // Roles are frozen while the bridge is on.
    first.SendFrame(3, "CMD SetActive true");
    first.Ping();
    EXPECT_FALSE(Manager().GetInstances().front()->IsActive());
    EXPECT_TRUE(Manager().GetInstances().back()->IsActive());
    EXPECT_TRUE(Has(Logged(Level::ERROR),
                    "CRI-Server 1: Could not set connection active, CAN bridge is enabled by "
                    "other client"));
    // Read away whatever has arrived up to here, so that the next pings show only what the
    // injected frame causes.
    second.Ping();
    first.Ping();

    // The advance of 1500 ms shows up in the line as SystemTime 1500000000, that is, in
    // nanoseconds. The identifier 0x123 is written in decimal as 291, and the three data bytes are
    // filled up with zeros to eight.
    m_StillClock.Advance(1500ms);
    m_Bus->Inject(CanId(0x123), {1, 2, 0xFF});
    EXPECT_EQ(Payloads(second.Ping()),
              std::vector<std::string>{
                  "CANBridge Msg ID 291 Len 3 Data 1 2 255 0 0 0 0 0 Time 0 SystemTime 1500000000"});
    EXPECT_TRUE(first.Ping().empty());
    // A frame taken by the bridge must not reach the protocol as well. The counter stays at 0 here
    // and goes to 1 only for the frame injected after the owner has quit.
    EXPECT_EQ(m_ProtocolFrames.load(), 0);

    // QUIT of the owner switches the bridge off: frames go to the protocol
    // again and no client gets a line.
    second.SendFrame(4, "QUIT");
    // The end of the stream is awaited before the mode is read, because the bridge is switched off
    // as part of the owner's leaving.
    ASSERT_TRUE(second.WaitForEof());
    EXPECT_EQ(Mode().load(), operationMode::Normal);
    m_Bus->Inject(CanId(0x124), {1});
    EXPECT_EQ(m_ProtocolFrames.load(), 1);
    EXPECT_TRUE(first.Ping().empty());
}

// Five clients, the last one registered owns the bridge: the bus reader
// asks the four passive ones first. It allocates the queued text and its
// share of the queue's blocks, nothing else; with the bridge off nothing.
TEST_F(BridgeManagerTest, TheRelayOnTheBusReaderAllocatesOnlyTheQueuedText)
{
    std::vector<Client*> clients;
    for (std::size_t i = 1; i <= 5; ++i) {
        clients.push_back(&Connect());
        // Registering one after the other makes the last client the last one in the manager's
        // list, so the bus reader has to pass the other four to reach it.
        ASSERT_TRUE(WaitForRegistered(i));
    }
    Client& owner = *clients.back();
    owner.SendFrame(1, "CMD SetActive true");
    ASSERT_TRUE(ReadUntil(owner, [](const std::string& p) { return p == "CMD Active true"; }));
    owner.SendFrame(2, "CANBridge SwitchOn");
    owner.Ping();
    ASSERT_EQ(Mode().load(), operationMode::CANBridge);
    for (Client* client : clients)
        client->Ping(); // the role lines

    constexpr std::size_t Frames = 240;
    const auto inject = [&](std::size_t count) {
        // With 240 frames neither the modulo nor the cast to a byte changes a value. The last
        // frame therefore has identifier 239 and data 239 2 3, which is the line expected at the
        // end.
        for (std::size_t i = 0; i < count; ++i)
            m_Bus->Inject(CanId(static_cast<unsigned>(i % 2048)), {static_cast<std::uint8_t>(i), 2, 3});
    };
    inject(Frames); // warm-up: the queues have grown once
    std::size_t allocations = 0;
    {
        // The counter gets its own scope, so only the injection is measured and not the string
        // handling of the checks that follow.
        AllocationCounter counter;
        inject(Frames);
        allocations = counter.Count();
    }
    // The lower bound guards the measurement itself: each frame queues one text, so a smaller
    // count would mean that the counter does not see the relay's work.
    EXPECT_GE(allocations, Frames);
    // One block of the send queue per dozen texts, and a little slack for
    // the queue's index growing.
    EXPECT_LE(allocations, Frames + Frames / 8 + 4);
    // The longer time limit is there because 480 lines, 240 from the warm-up and 240 from the
    // counted run, have to arrive before the ping's reply.
    std::vector<std::string> lines = Payloads(owner.Ping(10000ms));
    EXPECT_EQ(lines.size(), 2 * Frames);
    EXPECT_EQ(lines.back(), "CANBridge Msg ID 239 Len 3 Data 239 2 3 0 0 0 0 0 Time 0 SystemTime 0");
    for (std::size_t i = 0; i + 1 < clients.size(); ++i)
        EXPECT_TRUE(clients[i]->Ping().empty()) << "client " << i + 1;
    EXPECT_EQ(m_ProtocolFrames.load(), 0);

    owner.SendFrame(3, "CANBridge SwitchOff");
    owner.Ping();
    {
        AllocationCounter counter;
        inject(Frames);
        EXPECT_EQ(counter.Count(), 0u);
    }
    // The 480 bridged frames never touched this counter, so it stands at exactly the 240 injected
    // after switching off.
    EXPECT_EQ(m_ProtocolFrames.load(), static_cast<int>(Frames));
}

// ---- INFO: identification and the legacy warning --------------------------------------------------

// Connections on the fake clock, the main loop's part played by the test.
class LegacyTest : public CRITest {
protected:
    void SetUp() override
    {
        CRITest::SetUp();
        // The base time must be taken before Connect, which sets the clock to it.
        m_Base = m_StillClock.Now();
        Connect();
    }
    // A new connection, started at the clock's base time.
    void Connect()
    {
        // Setting the clock back gives each connection the same start, so the 5 s limit can be
        // tested with the same offsets for every case of a table.
        m_StillClock.Set(m_Base);
        if (m_Client)
            m_Earlier.push_back(std::move(m_Client)); // open: no close lines
        // The old client has been moved away before this assignment, which would otherwise destroy
        // it and close its connection. The raised number goes to the new connection and into
        // Prefixed, so expected log texts always name the current one.
        m_Client = Open(m_Connection, true, nullptr, ++m_Number);
    }
    // The main loop at start + elapsed: the check, then the queued messages.
    std::vector<std::string> PassAt(std::chrono::nanoseconds elapsed)
    {
        // The offset counts from the connection's start, not from the previous pass: PassAt(5s)
        // after PassAt(1s) means second 5, not 6.
        m_StillClock.Set(m_Base + elapsed);
        m_Connection->CheckLegacyClient();
        m_Connection->SendServerMessage();
        return Payloads(m_Client->Ping());
    }
    // This hides the base class's function of the same name, so the call needs the CRITest::
    // qualifier to find the version that takes a number.
    std::string Prefixed(const std::string& text) const { return CRITest::Prefixed(text, m_Number); }

    CRIServer* m_Connection = nullptr;
    std::unique_ptr<Client> m_Client;
    std::vector<std::unique_ptr<Client>> m_Earlier;
    Zorvan::SteadyTime m_Base;
    unsigned m_Number = 0;
};

const std::string LegacyMessage = "MESSAGE Serious Failure You seem to be using a legacy client. Please update "
                                  "Lumo/Pelvor on your PC to V15! Ignore this if you are using a custom CRI "
                                  "application.";

TEST_F(LegacyTest, HelloRecordsTheVersionAndOnlyCurrentClientsEscapeTheWarning)
{
    // V902-13-7 gives 13 and 7 and counts as legacy, V902-14-2b gives 14 and 2 because reading
    // stops at the letter, and V902-abc-x gives 0 and 0. The two Tessel names with another version
    // format are reported as 14 and 0. A Hello without a version or without quotes around the name
    // records nothing.
    const struct {
        const char* body;
        const char* info; // the log line, "" for the incomplete-message warning
        int major;
        int minor;
        bool current;
    } cases[] = {
        {"INFO Hello \"Lumo\" V902-13-7 2026-12-13",
         "Client 'Lumo' version 'V902-13-7', current date (UTC) '2026-12-13'", 13, 7, false},
        {"INFO Hello \"Lumo\" V902-14-2b 2026-12-13",
         "Client 'Lumo' version 'V902-14-2b', current date (UTC) '2026-12-13'", 14, 2, true},
        {"INFO Hello \"Tessel_OL\" 1.2.3 2026-12-13",
         "Client 'Tessel_OL' version '1.2.3', current date (UTC) '2026-12-13'", 14, 0, true},
        {"INFO Hello \"Tessel_CL\" 3 2026-12-13", "Client 'Tessel_CL' version '3', current date (UTC) '2026-12-13'", 14,
         0, true},
        // A V902 version decides even for an accepted name.
        {"INFO Hello \"Tessel_CL\" V902-13-1 2026-12-13",
         "Client 'Tessel_CL' version 'V902-13-1', current date (UTC) '2026-12-13'", 13, 1, false},
        {"INFO Hello \"Lumo \\\"x\\\"\" V902-abc-x 2026-12-13",
         "Client 'Lumo \"x\"' version 'V902-abc-x', current date (UTC) '2026-12-13'", 0, 0, false},
        {"INFO Hello \"Lumo\"", "", 0, 0, false},
        {"INFO Hello Lumo V902-14-0 2026-12-13", "", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case needs a fresh connection: the version and the fact that the warning was sent
        // belong to the connection and would carry over into the next case.
        Connect();
        DrainRelay();
        // A pass before the Hello shows that a client which has not yet identified itself is not
        // warned early.
        EXPECT_TRUE(PassAt(1s).empty());
        m_Client->SendFrame(5, c.body);
        EXPECT_TRUE(m_Client->Ping().empty());
        if (c.info[0] != '\0') {
            EXPECT_EQ(Logged(Level::INFO), std::vector<std::string>{Prefixed(c.info)});
        } else {
            EXPECT_EQ(Logged(Level::WARN), std::vector<std::string>{Prefixed("Received incomplete Hello message")});
        }
        EXPECT_EQ(m_Connection->GetClientVersionMajor(), c.major);
        EXPECT_EQ(m_Connection->GetClientVersionMinor(), c.minor);
        EXPECT_EQ(m_Connection->IsCurrentClient(), c.current);
        // The warning comes once, only after 5 s, only for a legacy client.
        EXPECT_TRUE(PassAt(5s).empty());
        // One nanosecond past the limit is enough, while exactly 5 s is not: the comparison is
        // strictly greater. The pass at 60 s then shows that the warning is not repeated.
        const std::vector<std::string> late = PassAt(5s + 1ns);
        if (c.current) {
            EXPECT_TRUE(late.empty());
        } else {
            EXPECT_EQ(late, std::vector<std::string>{LegacyMessage});
            EXPECT_EQ(Logged(Level::WARN),
                      std::vector<std::string>{Prefixed("CRI client appears to be legacy Lumo/Pelvor or a custom "
                                                        "application. Sending compatibility warning.")});
        }
        EXPECT_TRUE(PassAt(60s).empty());
    }
}

TEST_F(LegacyTest, GetProjectFileMarksTheClientAsCurrentWithoutAProjectManager)
{
    // No Hello is sent at all. The request alone marks the client as current with major version
    // 14, even though it gets no reply here, and the pass at 10 s, well past the limit, brings no
    // warning.
    m_Client->SendFrame(5, "SYSTEM GetProjectFile");
    EXPECT_TRUE(m_Client->Ping().empty());
    EXPECT_TRUE(m_Connection->IsCurrentClient());
    EXPECT_EQ(m_Connection->GetClientVersionMajor(), 14);
    EXPECT_TRUE(PassAt(10s).empty());
}

// ---- INFO: project information -------------------------------------------------------------------

class ProjectInfoTest : public CRITest {
protected:
    void SetUp() override
    {
        CRITest::SetUp();
        // The connections get the numbers 1 and 2 and share one project manager, so what the
        // active client sets can be read by the passive one.
        m_Active = Connection(1, m_ActiveConnection);
        m_ActiveConnection->SetActive(true, false);
        m_Passive = Connection(2, m_PassiveConnection);
        m_Active->Ping();
        m_Passive->Ping();
        DrainRelay();
    }
    // A started connection with the project manager.
    std::unique_ptr<Client> Connection(unsigned number, CRIServer*& connection)
    {
        // The client side connects first, so that a connection is waiting when Accept is called in
        // the next statement.
        const int clientFd = m_Listener.Connect();
        auto owned = std::make_unique<CRIServer>(number, Zorvan::BindCRIRobot(m_Robot), m_Project,
                                                 std::weak_ptr<Zorvan::Cloud::MqttClient>(), m_Listener.Accept());
        // Hooks, clock and the skipped burst are set before StartServer, so the running connection
        // never works without them.
        m_Hooks.Install(*owned);
        owned->SetClock(m_StillClock.Function());
        owned->SkipConfigurationBurst();
        owned->StartServer();
        // The plain pointer must be taken before the move, after which owned is empty. The server
        // then belongs to m_Connections and the client end to the caller.
        connection = owned.get();
        m_Connections.push_back(std::move(owned));
        return std::make_unique<Client>(clientFd);
    }

    // The path is given with backslashes on purpose for the last check of the test below, which
    // expects Data/Projects/Corvane.prj in the reply.
    std::shared_ptr<Zorvan::ProjectManager> m_Project =
        std::make_shared<Zorvan::ProjectManager>("Data\\Projects\\Corvane.prj");
    CRIServer* m_ActiveConnection = nullptr;
    CRIServer* m_PassiveConnection = nullptr;
    std::unique_ptr<Client> m_Active;
    std::unique_ptr<Client> m_Passive;
};

TEST_F(ProjectInfoTest, OnlyTheActiveClientSetsTheInfoAndEveryClientReadsItEscaped)
{
    // The passive client's attempt has to leave three things untouched: it gets no reply, the name
    // stays empty and nothing is logged.
    m_Passive->SendFrame(5, "INFO SetProjectInfo \"Intruder\" \"Eve\"");
    EXPECT_TRUE(m_Passive->Ping().empty());
    EXPECT_EQ(m_Project->GetSettings().m_InfoRobotName, "");
    EXPECT_TRUE(AllLogged().empty());

    // On the wire the name is "Cell \"A\" left" with backslashes before the inner quotes. They are
    // removed on reading, so the settings hold plain quotes, and are put back in the reply to
    // GetProjectInfo.
    m_Active->SendFrame(5, "INFO SetProjectInfo \"Cell \\\"A\\\" left\" \"Ann\"");
    EXPECT_TRUE(m_Active->Ping().empty());
    EXPECT_EQ(m_Project->GetSettings().m_InfoRobotName, "Cell \"A\" left");
    EXPECT_EQ(m_Project->GetSettings().m_ConfigAuthor, "Ann");
    EXPECT_TRUE(m_Project->IsSavePending());

    // One quoted part changes the name only.
    m_Active->SendFrame(6, "INFO SetProjectInfo \"Cell B\"");
    m_Active->Ping();
    EXPECT_EQ(m_Project->GetSettings().m_InfoRobotName, "Cell B");
    EXPECT_EQ(m_Project->GetSettings().m_ConfigAuthor, "Ann");
    // Set the name with inner quotes again, as the step before replaced it with "Cell B", which
    // would not exercise the escaping in the reply.
    m_Active->SendFrame(6, "INFO SetProjectInfo \"Cell \\\"A\\\" left\" \"Ann\"");
    m_Active->Ping();

    for (Client* client : {m_Active.get(), m_Passive.get()}) {
        client->SendFrame(7, "INFO GetProjectInfo");
        EXPECT_EQ(Payloads(client->Ping()),
                  std::vector<std::string>{"INFO ProjectInfo \"Cell \\\"A\\\" left\" \"Ann\""});
    }
    // The project file's path with forward slashes; unknown INFO keywords
    // are ignored.
    m_Passive->SendFrame(8, "SYSTEM GetProjectFile");
    m_Passive->SendFrame(9, "INFO Whatever");
    // One ping covers both requests. The single payload belongs to GetProjectFile, so the unknown
    // INFO keyword added nothing.
    EXPECT_EQ(Payloads(m_Passive->Ping()), std::vector<std::string>{"INFO ProjectFile Data/Projects/Corvane.prj"});
}

TEST_F(SystemTest, WithoutAProjectManagerProjectInfoSendsNothing)
{
    // The requests come from the active client, so it is the absent project manager and not the
    // role that keeps the replies away.
    EXPECT_TRUE(Ask(*m_Active, "INFO GetProjectInfo").empty());
    EXPECT_TRUE(Ask(*m_Active, "INFO SetProjectInfo \"x\" \"y\"").empty());
    EXPECT_TRUE(Ask(*m_Active, "SYSTEM GetProjectFile").empty());
}

} // namespace
} // namespace ZorvanTest
