// The dispatcher: kinds, ids, ALIVEJOG, the passive rule and what the end of
// each kind's chain answers to each role; exceptions of rows.

#include "CRITestSupport.h"

#include "cri/CRIFrame.h"

#include "support/AllocationCounter.h"

namespace ZorvanTest {
namespace {

using Zorvan::CRIGuard;
using Zorvan::CRIKind;
using Zorvan::CRIMatch;
using Zorvan::CRIRequest;
using Zorvan::CRIRow;
using Zorvan::CRIServer;
using Level = Zorvan::Logging::LogLevel;

// A reply; id -1 stands for the connection's own running id.
struct Reply {
    int id;
    std::string payload;
};

std::vector<std::string> Describe(const std::vector<Frame>& frames)
{
    std::vector<std::string> out;
    for (const Frame& frame : frames)
        out.push_back(std::to_string(frame.id) + " " + frame.payload);
    return out;
}

std::vector<std::string> Describe(const std::vector<Reply>& replies, const std::vector<Frame>& got)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        // A running id is taken from what arrived, so only its place counts.
        const int id = replies[i].id >= 0 ? replies[i].id : i < got.size() ? got[i].id : -1;
        out.push_back(std::to_string(id) + " " + replies[i].payload);
    }
    return out;
}

// Everything logged except the lines of the ping itself (it logs none).
std::vector<RelayedEntry> LoggedEntries() { return DrainRelay(); }

struct DispatchCase {
    const char* frame;
    std::vector<Reply> activeReplies;
    std::vector<RelayedEntry> activeLog;
    std::vector<Reply> passiveReplies;
    std::vector<RelayedEntry> passiveLog;
};

const std::string Pltf = "CRI-Server: handling PLTF RequestInfo command...";

std::vector<DispatchCase> Cases()
{
    const auto notParsed = [](const std::string& kind, const std::string& frame) {
        return std::vector<RelayedEntry>{
            {Level::WARN, "CRI-Server 1: CRI message read but not parsed: " + kind + ": " + frame}};
    };
    return {
        // Dropped without a trace: no id, an id beyond int, no kind token.
        {"CRISTART x CMD GetVersion CRIEND", {}, {}, {}, {}},
        {"CRISTART 99999999999 CMD Foo CRIEND", {}, {}, {}, {}},
        {"CRISTART -99999999999 PROG 1 X CRIEND", {}, {}, {}, {}},
        {"CRISTART 7CRIEND", {}, {}, {}, {}},
        // Kinds that only begin with the name.
        {"CRISTART 3 CMDS Foo CRIEND",
         {{-1, "CMDERROR 3 could not parse command"}},
         {{Level::ERROR, "CRI-Server: Could not parse robot command 'Foo'!"}},
         {},
         {}},
        {"CRISTART 4 PROGRAM 1 Foo CRIEND",
         {{-1, "PROGERROR 4 0 unknown_command"}},
         {},
         {},
         notParsed("PROGRAM", "CRISTART 4 PROGRAM 1 Foo CRIEND")},
        {"CRISTART 4 PROG 12 CRIEND",
         {{-1, "PROGERROR 4 0 unknown_command"}},
         {},
         {},
         notParsed("PROG", "CRISTART 4 PROG 12 CRIEND")},
        {"CRISTART 5 CONFIGX Foo CRIEND",
         {},
         notParsed("CONFIGX", "CRISTART 5 CONFIGX Foo CRIEND"),
         {},
         notParsed("CONFIGX", "CRISTART 5 CONFIGX Foo CRIEND")},
        {"CRISTART 5 CRIEND",
         {},
         notParsed("CRIEND", "CRISTART 5 CRIEND"),
         {},
         notParsed("CRIEND", "CRISTART 5 CRIEND")},
        {"CRISTART 5 Config Foo CRIEND",
         {},
         notParsed("Config", "CRISTART 5 Config Foo CRIEND"),
         {},
         notParsed("Config", "CRISTART 5 Config Foo CRIEND")},
        // Chain ends.
        {"CRISTART 6 CMD NoSuchKeyword 1 2 CRIEND",
         {{-1, "CMDERROR 6 could not parse command"}},
         {{Level::ERROR, "CRI-Server: Could not parse robot command 'NoSuchKeyword'!"}},
         {},
         {}},
        {"CRISTART 6 CMD CRIEND",
         {{-1, "CMDERROR 6 could not parse command"}},
         {{Level::ERROR, "CRI-Server: Could not parse robot command 'CRIEND'!"}},
         {},
         {}},
        {"CRISTART 7 CONFIG Foo CRIEND", {}, {}, {}, {}},
        {"CRISTART 7 KINEMATIC Foo CRIEND", {}, {}, {}, {}},
        {"CRISTART 7 INFO Foo CRIEND", {}, {}, {}, {}},
        {"CRISTART 8 VAR Foo CRIEND", {}, {{Level::ERROR, "CRI-Server: Could not parse VAR command!"}}, {}, {}},
        {"CRISTART 9 SYSTEM Foo CRIEND",
         {},
         {{Level::ERROR, "CRI-Server: ERROR Could not parse system command 'CRISTART 9 SYSTEM Foo CRIEND'"}},
         {},
         {}},
        {"CRISTART 10 CANBridge Foo CRIEND",
         {},
         {{Level::ERROR, "CRI-Server 1: Could not parse CANBridge command: 'CRISTART 10 CANBridge Foo CRIEND'"}},
         {},
         {}},
        {"CRISTART 11 NAVIGATION Foo CRIEND", {{11, "INFO SLAMState 0"}}, {}, {{11, "INFO SLAMState 0"}}, {}},
        {"CRISTART 12 NAVIGATION qSLAMState CRIEND", {{12, "INFO SLAMState 0"}}, {}, {{12, "INFO SLAMState 0"}}, {}},
        {"CRISTART 13 NAVIGATIONX CRIEND", {{13, "INFO SLAMState 0"}}, {}, {{13, "INFO SLAMState 0"}}, {}},
        {"CRISTART 14 PLTF RequestInfo CRIEND",
         {{-1, "PLTF Info #NONE"}},
         {{Level::INFO, Pltf}},
         {{-1, "PLTF Info #NONE"}},
         {{Level::INFO, Pltf}}},
        {"CRISTART 15 PLTF Other CRIEND", {}, {}, {}, {}},
        {"CRISTART 16 SENSOR Foo CRIEND", {}, {}, {}, {}},
        {"CRISTART 16 SENSOR ListSensors CRIEND", {{16, "INFO SensorList "}}, {}, {{16, "INFO SensorList "}}, {}},
        {"CRISTART 16 AUDIO Status CRIEND", {{-1, "AUDIO IsMuted 0"}}, {}, {{-1, "AUDIO IsMuted 0"}}, {}},
        {"CRISTART 16 AUDIO Volume CRIEND", {}, {}, {}, {}},
        {"CRISTART 17 APP List CRIEND", {{-1, "APP List"}}, {}, {{-1, "APP List"}}, {}},
        {"CRISTART 18 APP Foo Enable CRIEND",
         {},
         {{Level::ERROR, "App \"Foo\" unknown!"}},
         {},
         {{Level::ERROR, "App \"Foo\" unknown!"}}},
        {"CRISTART 18 APP My\\ App UIEvent CRIEND",
         {},
         {{Level::ERROR, "App \"My App\" unknown!"}},
         {},
         {{Level::ERROR, "App \"My App\" unknown!"}}},
        {"CRISTART 19 APPS List CRIEND",
         {},
         notParsed("APPS", "CRISTART 19 APPS List CRIEND"),
         {},
         notParsed("APPS", "CRISTART 19 APPS List CRIEND")},
    };
}

TEST_F(CRITest, EachKindAndChainEndAnswersEachRoleAsItsPartSays)
{
    for (const bool active : {true, false}) {
        CRIServer* connection = nullptr;
        auto client = Open(connection);
        if (active) {
            connection->SetActive(true, false);
            ASSERT_EQ(client->ReadPayload(), "CMD Active true");
        }
        DrainRelay();
        for (const DispatchCase& c : Cases()) {
            SCOPED_TRACE(std::string(active ? "active: " : "passive: ") + c.frame);
            client->Send(c.frame);
            const std::vector<Frame> got = client->Ping();
            const std::vector<Reply>& replies = active ? c.activeReplies : c.passiveReplies;
            EXPECT_EQ(Describe(got), Describe(replies, got));
            EXPECT_EQ(LoggedEntries(), active ? c.activeLog : c.passiveLog);
            ASSERT_TRUE(connection->IsRunning()) << "a routine refusal ended the connection";
        }
        m_Connections.clear();
    }
}

TEST_F(CRITest, AliveJogSetsTheValuesReadAndReloadsTheWatchdogOnEitherRole)
{
    struct Case {
        const char* values;
        std::array<float, 9> expected;
    };
    const Case cases[] = {
        {"1 2 3 4 5 6 7 8 9", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"1 2 3", {1, 2, 3, 9, 9, 9, 9, 9, 9}},
        {"", {9, 9, 9, 9, 9, 9, 9, 9, 9}},
        {"1 2 x 4 5 6 7 8 9", {1, 2, 9, 9, 9, 9, 9, 9, 9}},
        {"1 nan 3 inf 5 1e40 7 -inf 9", {1, 0, 3, 0, 5, 0, 7, 0, 9}},
        {"-100.5   0x10 1e2 -0 .5 +3 4 5 6", {-100.5f, 16, 100, 0, 0.5f, 3, 4, 5, 6}},
    };
    for (const bool active : {true, false}) {
        FakeClock clock;
        CRIServer* connection = nullptr;
        auto client = Open(connection, false);
        connection->SetClock(clock.Function());
        connection->StartServer();
        ASSERT_TRUE(WaitFor([&] { return connection->GetWatchdog() == CRIServer::WatchdogReload; }));
        if (active)
            connection->SetActive(true, false);
        DrainRelay();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(active ? "active: " : "passive: ") + c.values);
            client->SendFrame(1, "ALIVEJOG 9 9 9 9 9 9 9 9 9");
            for (int tick = 0; tick < 10; ++tick)
                connection->CheckWatchdog();
            client->Send(std::string("CRISTART 2 ALIVEJOG ") + c.values + " CRIEND");
            client->Ping();
            EXPECT_EQ(connection->GetWatchdog(), CRIServer::WatchdogReload);
            std::array<float, 9> values{};
            for (std::size_t axis = 0; axis < 9; ++axis)
                values[axis] = connection->GetJogValue(axis);
            EXPECT_EQ(values, c.expected);
        }
        EXPECT_TRUE(LoggedEntries().empty()) << "ALIVEJOG logs nothing";
        m_Connections.clear();
        DrainRelay();
    }
}

TEST_F(CRITest, ReadingAndDispatchingAnAliveJogFrameAllocatesNothing)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection, false);
    Zorvan::CRIFrameReader reader;
    const std::string stream = "CRISTART 12 ALIVEJOG 1 -2.5 3e1 4 5 6 7 8 9 CRIEND\r\n";
    auto dispatch = [&] {
        reader.Consume(
            stream.data(), stream.size(),
            [&](char* frame, std::size_t length) { connection->ParseMessage(frame, static_cast<int>(length)); }, [] {});
    };
    dispatch();
    AllocationCounter counter;
    for (int i = 0; i < 1000; ++i)
        dispatch();
    EXPECT_EQ(counter.Count(), 0u);
    EXPECT_EQ(connection->GetJogValue(2), 30.0f);
    EXPECT_EQ(connection->GetWatchdog(), CRIServer::WatchdogReload);
}

// Rows of a test: each kind's rows as the system builds them, plus the rows
// given, in front.
std::shared_ptr<const Zorvan::CRIRowTable> WithRows(CRIKind kind, std::vector<CRIRow> rows)
{
    Zorvan::CRIRowTable table = Zorvan::CRIRowTable::Build();
    auto& chain = table.Of(kind).rows;
    chain.insert(chain.begin(), rows.begin(), rows.end());
    return std::make_shared<const Zorvan::CRIRowTable>(std::move(table));
}

TEST_F(CRITest, ARowThatThrowsIsLoggedAndTheConnectionServesTheNextFrame)
{
    auto rows = WithRows(CRIKind::CMD,
                         {
                             CRIRow{"Throw",
                                    [](CRIServer&, CRIRequest& request) {
                                        request.NextToken();
                                        throw std::runtime_error("boom");
                                    },
                                    CRIGuard::Any},
                             CRIRow{"ThrowOther", [](CRIServer&, CRIRequest&) { throw 42; }, CRIGuard::Any},
                         });
    CRIServer* connection = nullptr;
    auto client = Open(connection, true, rows);
    client->SendFrame(20, "CMD Throw arg");
    EXPECT_TRUE(client->Ping().empty());
    EXPECT_EQ(LoggedEntries(),
              (std::vector<RelayedEntry>{
                  {Level::ERROR, "CRI-Server 1: Exception while parsing message of type 'arg': boom"}}));
    client->SendFrame(21, "CMD ThrowOther");
    EXPECT_TRUE(client->Ping().empty());
    EXPECT_EQ(LoggedEntries(),
              (std::vector<RelayedEntry>{
                  {Level::ERROR,
                   "CRI-Server 1: Exception while parsing message of type 'ThrowOther': unknown exception"}}));
    EXPECT_TRUE(connection->IsRunning());
    EXPECT_EQ(m_Hooks.closed.load(), 0);
}

TEST_F(CRITest, ARowWithoutGuardIsForTheActiveConnectionAndPassiveOnesGoOnComparing)
{
    std::vector<std::string> ran;
    std::mutex mutex;
    auto record = [&](const char* what) {
        return [&, what](CRIServer&, CRIRequest& request) {
            std::lock_guard lock(mutex);
            ran.push_back(std::string(what) + " " + std::to_string(request.Id()));
        };
    };
    CRIRow unguarded;
    unguarded.keyword = "Change";
    unguarded.handle = record("change");
    auto rows = WithRows(CRIKind::CMD,
                         {unguarded, CRIRow{"Change", record("reading"), CRIGuard::Any},
                          CRIRow{"Change", record("never"), CRIGuard::Any},
                          CRIRow{"Cha", record("prefix"), CRIGuard::Any, CRIMatch::Prefix}});
    CRIServer* connection = nullptr;
    auto client = Open(connection, true, rows);
    client->SendFrame(1, "CMD Change");
    client->SendFrame(2, "CMD Chair");
    client->Ping();
    connection->SetActive(true, false);
    client->SendFrame(3, "CMD Change");
    client->Ping();
    std::lock_guard lock(mutex);
    // Only the first row that runs runs; the passive one goes on to the
    // next row of the keyword.
    EXPECT_EQ(ran, (std::vector<std::string>{"reading 1", "prefix 2", "change 3"}));
    EXPECT_TRUE(LoggedEntries().size() == 1) << "only the role change logs";
}

} // namespace
} // namespace ZorvanTest

namespace ZorvanTest {
namespace {

// The WARN lines of one connection since the last drain.
std::vector<std::string> WarningsOf(unsigned number)
{
    const std::string prefix = "CRI-Server " + std::to_string(number) + ": ";
    std::vector<std::string> lines;
    for (const std::string& line : Logged(Level::WARN))
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line.substr(prefix.size()));
    return lines;
}

// A client that floods the log with frames nobody parses gets ten lines per
// ten seconds; the next line after the pause, and the connection's end,
// say how many were held back. Each connection has a budget of its own.
TEST_F(CRITest, UnparsedFramesAreWarnedTenTimesPerTenSecondsPerConnectionWithTheCountOfTheRest)
{
    CRIServer* first = nullptr;
    CRIServer* second = nullptr;
    const std::unique_ptr<Client> flooder = Open(first, true, nullptr, 1);
    const std::unique_ptr<Client> other = Open(second, true, nullptr, 2);
    const auto flood = [&](int count) {
        std::string frames;
        for (int i = 0; i < count; ++i)
            frames += "CRISTART " + std::to_string(i + 1) + " BOGUS " + std::to_string(i) + " CRIEND";
        flooder->Send(frames);
        flooder->Ping();
    };
    const std::string line = "CRI message read but not parsed: BOGUS: CRISTART 1 BOGUS 0 CRIEND";
    DrainRelay();
    flood(25);
    const std::vector<std::string> warned = WarningsOf(1);
    ASSERT_EQ(warned.size(), CRIServer::ClientWarningsPerInterval);
    EXPECT_EQ(warned.front(), line);

    other->SendFrame(1, "BOGUS 0");
    other->Ping();
    EXPECT_EQ(WarningsOf(2), std::vector<std::string>{line});

    m_StillClock.Advance(CRIServer::ClientWarningInterval);
    flood(1);
    EXPECT_EQ(WarningsOf(1), (std::vector<std::string>{"15 more warnings of this client suppressed", line}));
    flood(15); // 9 more fit into this interval
    EXPECT_EQ(WarningsOf(1).size(), 9u);
    flooder->Close();
    first->StopServer();
    EXPECT_EQ(WarningsOf(1), std::vector<std::string>{"6 more warnings of this client suppressed"});
}

} // namespace
} // namespace ZorvanTest
