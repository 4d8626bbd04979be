// The relays: program events to every client, server messages through the
// manager's queue and the listener, and the log relay, with real clients.

#include "ManagerTestSupport.h"

#include <regex>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;
using Zorvan::CRIServerManager;
using Level = Zorvan::Logging::LogLevel;

// The payloads a client received up to its ping's reply, without STATUS.
std::vector<std::string> Received(Client& client)
{
    std::vector<std::string> payloads;
    // The ping's reply comes after what the connection sent before it, so an empty result shows
    // that nothing was sent, without waiting for a timeout.
    for (const Frame& frame : client.Ping())
        if (!StartsWith(frame.payload, "STATUS "))
            payloads.push_back(frame.payload);
    return payloads;
}

// Fixture for the relay tests. It leaves the start of the manager to each test, because some of
// the rules depend on what was sent before the first client connected.
class RelayTest : public ManagerTest {
protected:
    void SetUp() override
    {
        // The base's set-up goes first, since the manager is touched right after it. The flag is
        // then in place before any connection exists.
        ManagerTest::SetUp();
        Manager().m_IgnoreTimeout = true;
    }
    // count clients, connected and registered in this order; their start
    // messages read.
    std::vector<Client*> ConnectClients(int count)
    {
        std::vector<Client*> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(&Connect());
            // Waiting for the registration before the next connect fixes the order: entry i of the
            // result is the connection accepted as number i + 1. EXPECT is used because gtest's
            // ASSERT macros return without a value, which does not compile in a function that
            // returns one.
            EXPECT_TRUE(WaitForRegistered(static_cast<std::size_t>(i + 1)));
            // With the start messages read away, a later Received holds only what was sent
            // afterwards, so the tests can compare whole lists.
            ReadBurst(*clients.back());
        }
        return clients;
    }
};

// ---- Program events ----------------------------------------------------------------------------

TEST_F(RelayTest, ProgramEventsReachEveryClientPassiveOnesIncluded)
{
    StartManager();
    const std::vector<Client*> clients = ConnectClients(3);
    // The callbacks are static, as the interpreters call them without a manager at hand. The two
    // numbers come out in the order given, and an empty text leaves no trailing space: 1, 0,
    // "main.xml", "" becomes "EXECACK 1 0 main.xml".
    CRIServerManager::IpoResultsCallback(Zorvan::EXECACK, 0, 0, "main.xml", "");
    CRIServerManager::IpoResultsCallback(Zorvan::EXECACK, 1, 0, "main.xml", "");
    CRIServerManager::IpoResultsCallback(Zorvan::EXECEND, 2, 0, "main.xml", "program ended");
    for (Client* client : clients)
        EXPECT_EQ(Received(*client),
                  (std::vector<std::string>{"EXECACK 0 0 main.xml", "EXECACK 1 0 main.xml",
                                            "EXECEND 2 0 main.xml program ended"}));
    // The registry, and so the relays' order, is the order of acceptance.
    std::vector<unsigned> numbers;
    for (const std::shared_ptr<CRIServer>& connection : Manager().GetInstances())
        numbers.push_back(connection->GetConnectionNumber());
    EXPECT_EQ(numbers, (std::vector<unsigned>{1, 2, 3}));
}

TEST_F(RelayTest, AProgramRunOnTheSimulatedRobotReachesEveryClient)
{
    StartManager(RoleRequestRows());
    const std::vector<Client*> clients = ConnectClients(3);
    // The second client takes the active role; the others are passive.
    clients[1]->SendFrame(1, "CMD SetActive true");
    ReadUntil(*clients[1], [](const std::string& p) { return p == "CMD Active true"; });
    // The pings empty each client's input of what the change of role sent, before the run begins.
    for (Client* client : clients)
        client->Ping();

    // Without the cycle the run ends by the operator's stop only (the
    // cycle would end it first for the bus the test does not connect).
    m_Robot->GetTimer()->Stop();
    Zorvan::Programs::IPO& ipo = m_Robot->GetIPO();
    ASSERT_EQ(ipo.LoadProgramSynchronous("Tiny.xml", true), 0);
    ASSERT_TRUE(ipo.Start());
    // The stop follows the start at once, so how far the run gets is open. The checks below
    // therefore look at the first and the last event and leave the ones between unchecked.
    ipo.Stop(Zorvan::Programs::IPO::USER, "stopped by the operator");
    for (Client* client : clients) {
        std::vector<std::string> events;
        // Other payloads may arrive during the run, so the list is narrowed to program events
        // before its ends are compared.
        for (const std::string& payload : Received(*client))
            if (StartsWith(payload, "EXEC"))
                events.push_back(payload);
        // An ASSERT, because front() and back() must not be called on an empty list. Two events at
        // least means that start and end came as separate messages.
        ASSERT_GE(events.size(), 2u);
        EXPECT_TRUE(StartsWith(events.front(), "EXECACK 0 0 Tiny.xml")) << events.front();
        EXPECT_TRUE(StartsWith(events.back(), "EXECEND ")) << events.back();
        EXPECT_NE(events.back().find("Tiny.xml"), std::string::npos) << events.back();
    }
}

TEST_F(RelayTest, EachInterpretersEventsAsTheirMessages)
{
    StartManager();
    Client& client = *ConnectClients(1)[0];
    using Callback = void (*)(Zorvan::CRIEventType, int, int, const std::string&, const std::string&);
    struct Case {
        Callback callback;
        Zorvan::CRIEventType event;
        const char* name;
        const char* expected; // nullptr: nothing
    };
    // The cases share 3, 1 and "a reason", so differences come from callback and event. The
    // callback picks the prefix: none, MOVETO or PLTF. EXECACK and EXECPAUSE drop the text,
    // EXECEND and EXECERROR append it: "MOVETOEXECPAUSE 3 1 goto" but "MOVETOEXECEND 3 1 goto a
    // reason". The event value 14 yields no message.
    const Case cases[] = {
        {&CRIServerManager::IpoResultsCallback, Zorvan::EXECPAUSE, "main.xml", "EXECPAUSE 3 1 main.xml"},
        {&CRIServerManager::IpoResultsCallback, Zorvan::EXECERROR, "sub.xml", "EXECERROR 3 1 sub.xml a reason"},
        // A program index outside the loaded programs comes without a name.
        {&CRIServerManager::IpoResultsCallback, Zorvan::EXECERROR, "", "EXECERROR 3 1 n/a a reason"},
        {&CRIServerManager::IpoResultsCallback, static_cast<Zorvan::CRIEventType>(14), "main.xml", nullptr},
        {&CRIServerManager::IpoMoveToResultsCallback, Zorvan::EXECACK, "goto", "MOVETOEXECACK 3 1 goto"},
        {&CRIServerManager::IpoMoveToResultsCallback, Zorvan::EXECPAUSE, "goto", "MOVETOEXECPAUSE 3 1 goto"},
        {&CRIServerManager::IpoMoveToResultsCallback, Zorvan::EXECEND, "goto", "MOVETOEXECEND 3 1 goto a reason"},
        {&CRIServerManager::IpoPltfResultCallback, Zorvan::EXECACK, "tour", "PLTFEXECACK 3 1 tour"},
        // A mission pause sends nothing.
        {&CRIServerManager::IpoPltfResultCallback, Zorvan::EXECPAUSE, "tour", nullptr},
        {&CRIServerManager::IpoPltfResultCallback, Zorvan::EXECERROR, "tour", "PLTFEXECERROR 3 1 tour a reason"},
    };
    for (const Case& c : cases) {
        c.callback(c.event, 3, 1, c.name, "a reason");
        const std::vector<std::string> expected =
            c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
        // Reading after each single event keeps a message from slipping into the next case, and
        // lets the nullptr cases show that nothing came.
        EXPECT_EQ(Received(client), expected) << (c.expected ? c.expected : "nothing");
    }
}

TEST_F(RelayTest, AnEventTextIsCutToTheMessageBuffer)
{
    StartManager();
    Client& client = *ConnectClients(1)[0];
    CRIServerManager::IpoResultsCallback(Zorvan::EXECERROR, 1, 0, "main.xml", std::string(2000, 'x'));
    const std::vector<std::string> received = Received(client);
    ASSERT_EQ(received.size(), 1u);
    // The head "EXECERROR 1 0 main.xml " takes 23 characters, so 488 of the 2000 x's remain. The
    // cut falls at the end of the text; event, numbers and program name survive.
    EXPECT_EQ(received[0].size(), 511u);
    EXPECT_TRUE(StartsWith(received[0], "EXECERROR 1 0 main.xml xxx"));
}

TEST_F(RelayTest, AnEventWithoutClientIsLost)
{
    StartManager();
    // Program events are not queued: with no connection registered there is nobody to take this
    // one, and the client below must not get it later.
    CRIServerManager::IpoResultsCallback(Zorvan::EXECACK, 0, 0, "early.xml", "");
    Client& client = *ConnectClients(1)[0];
    CRIServerManager::IpoResultsCallback(Zorvan::EXECACK, 0, 0, "later.xml", "");
    EXPECT_EQ(Received(client), std::vector<std::string>{"EXECACK 0 0 later.xml"});
}

// ---- Server messages ------------------------------------------------------------------------------

TEST_F(RelayTest, ElevenServerMessagesBeforeAPassGiveTheNewestTenOldestFirst)
{
    StartManager();
    Client& client = *ConnectClients(1)[0];
    // Eleven texts are one more than a connection keeps. It makes no difference whether the
    // listener takes them in one pass or several, as long as nothing is sent in between.
    for (int i = 1; i <= 11; ++i)
        Zorvan::StateSingleton::ServerSetMessage("text " + std::to_string(i));
    // The listener's pass hands them to the connection, the main loop's
    // pass sends them.
    ASSERT_TRUE(WaitFor([&] { return Manager().GetQueuedServerMessageCount() == 0; }));
    // The test makes the sending pass itself, after the wait. Sent earlier, some texts could still
    // be in the manager's queue and the list would be incomplete.
    Manager().CallSendServerMessage();
    std::vector<std::string> expected;
    // Starts at 2, because "text 1" was pushed out by "text 11".
    for (int i = 2; i <= 11; ++i)
        expected.push_back("MESSAGE text " + std::to_string(i));
    EXPECT_EQ(Received(client), expected);
}

TEST_F(RelayTest, AnErrorMessageReachesEveryClientOnce)
{
    StartManager();
    const std::vector<Client*> clients = ConnectClients(2);
    // Here the main loop does the sending, so the test reads until the message arrives instead of
    // calling the pass by hand.
    RunMainLoop(false);
    Manager().SendErrorMessage("Could not start referencing program: none set");
    for (Client* client : clients) {
        EXPECT_EQ(ReadUntil(*client, [](const std::string& p) { return StartsWith(p, "MESSAGE "); }),
                  "MESSAGE ErrorMsg Could not start referencing program: none set");
        // A second read that runs into its 300 ms limit shows that no duplicate follows.
        EXPECT_EQ(ReadUntil(
                      *client, [](const std::string& p) { return StartsWith(p, "MESSAGE "); }, 300ms),
                  std::nullopt);
    }
}

TEST_F(RelayTest, AServerMessageWithoutClientIsDroppedAtTheNextListenerPass)
{
    StartManager();
    Zorvan::StateSingleton::ServerSetMessage("nobody listens");
    // The queue running empty without a connection shows that the listener discards the text. The
    // client must connect after that, or it would be a rightful receiver.
    ASSERT_TRUE(WaitFor([&] { return Manager().GetQueuedServerMessageCount() == 0; }));
    Client& client = *ConnectClients(1)[0];
    RunMainLoop(false);
    // Absence can only be shown by waiting: half a second of main loop passes without the text.
    EXPECT_EQ(ReadUntil(
                  client, [](const std::string& p) { return StartsWith(p, "MESSAGE nobody"); }, 500ms),
              std::nullopt);
}

TEST_F(RelayTest, TheManagersQueueKeepsTheNewestHundredWhileNoListenerRuns)
{
    StartManager();
    Client& client = *ConnectClients(1)[0];
    Manager().Stop();
    // The count below holds only once the listener has ended; one still running could take texts
    // out of the queue.
    ASSERT_TRUE(WaitFor([&] { return Has(Logged(Level::INFO), "CRIServerManager: Stopped"); }));
    for (int i = 1; i <= 250; ++i)
        Zorvan::StateSingleton::ServerSetMessage("text " + std::to_string(i));
    // Of 250 texts the oldest 150 are gone. The exact count also shows that nothing drains the
    // queue meanwhile.
    EXPECT_EQ(Manager().GetQueuedServerMessageCount(), 100u);
    // The listener again: the kept texts (151 to 250) go to the connection,
    // which keeps its newest ten.
    Manager().Start();
    ASSERT_TRUE(WaitFor([&] { return Manager().GetQueuedServerMessageCount() == 0; }));
    Manager().CallSendServerMessage();
    std::vector<std::string> expected;
    // Two limits apply one after the other: the queue leaves 151 to 250, the connection's ten
    // leave 241 to 250.
    for (int i = 241; i <= 250; ++i)
        expected.push_back("MESSAGE text " + std::to_string(i));
    EXPECT_EQ(Received(client), expected);
}

// ---- Log relay ------------------------------------------------------------------------------------

TEST_F(RelayTest, LogLinesAsTheClientsSeeThem)
{
    StartManager();
    Client& client = *ConnectClients(1)[0];
    const std::shared_ptr<CRIServer> connection = Manager().GetActiveServer();
    // Log lines carry the time since the log's start, so the stamps are built from it to give
    // fixed numbers.
    const Zorvan::SteadyTime start = Zorvan::Log::instance()->startTime;
    struct Case {
        Level level;
        std::chrono::microseconds after;
        const char* text;
        const char* expected;
    };
    // Times are whole milliseconds, cut and not rounded: 1234600 us gives 1234 and 5 us gives 0.
    // The upper-case tokens are reserved, so they are put in lower case and a note is added; text
    // already in lower case passes without the note. A level outside the enumeration reads
    // UNKNOWN.
    const Case cases[] = {
        {Level::INFO, 1234600us, "CRIServerManager: Starting", "LOGMSG INFO 1234 CRIServerManager: Starting"},
        {Level::ERROR, 5us, "a CRISTART b CRISTART c CRIEND d",
         "LOGMSG ERROR 0 a cristart b cristart c criend d (CRI logger: reserved token were changed)"},
        {Level::WARN, 2000us, "cristart and criend stay", "LOGMSG WARN 2 cristart and criend stay"},
        {Level::APP_INFO, 0us, "app", "LOGMSG APP_INFO 0 app"},
        {static_cast<Level>(42), 0us, "odd", "LOGMSG UNKNOWN 0 odd"},
    };
    std::vector<std::string> texts;
    std::vector<Zorvan::SteadyTime> stamps;
    std::vector<Level> levels;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        texts.push_back(c.text);
        stamps.push_back(start + c.after);
        levels.push_back(c.level);
        expected.push_back(c.expected);
    }
    // The three lists run in parallel: entry i of each belongs to line i. The call goes straight
    // to one connection, so other log output does not mix in.
    connection->PublishLogMessage(texts, stamps, levels);
    EXPECT_EQ(Received(client), expected);
}

TEST_F(RelayTest, LoggedLinesGoToEveryClientAndAreNotReplayedToLaterOnes)
{
    StartManager();
    Zorvan::Log::addInfo("before any client");
    // This publishing pass takes up the line while there is no client; the ones connecting next
    // must not see it.
    Manager().CallPublishLogMessage();
    const std::vector<Client*> clients = ConnectClients(2);
    Zorvan::Log::addWarn("for both");
    Manager().CallPublishLogMessage();
    // The time is not known in advance, so the pattern accepts any number there. Counting the
    // matches catches a line sent twice as well as a missing one.
    const std::regex line(R"(LOGMSG WARN \d+ for both)");
    for (Client* client : clients) {
        const std::vector<std::string> received = Received(*client);
        EXPECT_EQ(std::count_if(received.begin(), received.end(),
                                [&](const std::string& p) { return std::regex_match(p, line); }),
                  1);
        for (const std::string& payload : received)
            EXPECT_EQ(payload.find("before any client"), std::string::npos);
    }
}

} // namespace
} // namespace ZorvanTest
