// The request path on crafted bytes: a libmodbus context on one end of a
// socket pair, the test reading the replies on the other, recorder
// callbacks noting each handler call and whether the reply had been sent.
#include "fieldbus/ModbusReply.h"

#include "fieldbus/ModbusAdapter.h"
#include "fieldbus/ModbusServer.h"

#include "ModbusTestSupport.h"

#include <gtest/gtest.h>

#include <modbus/modbus.h>

#include <cerrno>
#include <stdexcept>

using namespace ZorvanTest;
using namespace Zorvan::Modbus;

namespace {

// Feeds hand-built request frames straight into Reply and checks the reply bytes, the return value
// and the handler calls. SetUp installs handlers that pass their arguments to Note, which appends
// to g_Calls and polls the peer's socket to tell whether the reply was already out. Run then takes
// that reply off the socket, so the next request starts with nothing waiting. The handlers are
// static callbacks and share their state through globals, which SetUp resets for each test.
struct HandlerCall {
    std::string handler;
    unsigned start;
    int count;
    bool afterReply;
    // Compares afterReply as well, so a handler that runs on the wrong side of the reply fails the
    // comparison even with the right range.
    bool operator==(const HandlerCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const HandlerCall& c)
{
    return out << c.handler << "(" << c.start << ", " << c.count << ")" << (c.afterReply ? " after" : " before");
}

std::vector<HandlerCall> g_Calls;
int g_PeerSocket = -1;
const char* g_Throw = nullptr; // the handler that throws, if any

// A zero timeout makes this a pure look: it neither blocks nor takes bytes, so the reply stays
// there for Run. A reply left over from an earlier request would count as well.
bool ReplyWaiting()
{
    pollfd p{g_PeerSocket, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void Note(const char* handler, std::uint16_t start, int count)
{
    // The call is recorded before the throw, so a failing handler still shows up in g_Calls.
    g_Calls.push_back({handler, start, count, ReplyWaiting()});
    if (g_Throw != nullptr && std::string(g_Throw) == handler)
        throw std::runtime_error("handler failed");
}

class ModbusReplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_Sockets), 0);
        g_PeerSocket = m_Sockets[1];
        g_Calls.clear();
        g_Throw = nullptr;
        m_Context = Context::CreateTcpPi("127.0.0.1", "1502");
        ASSERT_TRUE(m_Context);
        // The context gets an already connected socket, so the fixture needs no listen or accept.
        m_Context->SetSocket(m_Sockets[0]);
        m_Mapping = Mapping::Create(ModbusServer::CoilCount, ModbusServer::DiscreteInputCount,
                                    ModbusServer::HoldingRegisterCount, ModbusServer::InputRegisterCount);
        ASSERT_TRUE(m_Mapping);
        // The order of the arguments matters, since all six lambdas have the same signature:
        // inputs come before coils, and input registers before holding registers.
        Callbacks::SetupCallbacks([](std::uint16_t s, int n) { Note("read inputs", s, n); },
                                  [](std::uint16_t s, int n) { Note("read coils", s, n); },
                                  [](std::uint16_t s, int n) { Note("read input registers", s, n); },
                                  [](std::uint16_t s, int n) { Note("read holding registers", s, n); },
                                  [](std::uint16_t s, int n) { Note("write coils", s, n); },
                                  [](std::uint16_t s, int n) { Note("write holding registers", s, n); });
    }
    void TearDown() override
    {
        // The callbacks are static and outlive the fixture; without this, later tests in the same
        // process would still run the recording handlers.
        ModbusServer::InstallCallbacks();
        m_Context.reset();
        close(m_Sockets[0]);
        close(m_Sockets[1]);
    }
    // Runs the request path; the reply the peer got.
    Bytes Run(const Bytes& request, int* result = nullptr)
    {
        const int r = Reply(m_Context.get(), request.data(), static_cast<int>(request.size()), m_Mapping.get());
        if (result)
            *result = r;
        // The wait is bounded because some requests get no answer at all; those tests expect an
        // empty result.
        return ReceiveReply(m_Sockets[1], 100ms);
    }
    const Tables& T() const { return m_Mapping->GetTables(); }

    // Starting at -1 keeps TearDown from closing an unrelated descriptor if socketpair fails,
    // because TearDown runs after a fatal failure in SetUp too.
    int m_Sockets[2] = {-1, -1};
    std::unique_ptr<Context> m_Context;
    std::unique_ptr<Mapping> m_Mapping;
};

struct PathCase {
    const char* name;
    Bytes request;
    int exception; // 0: a normal reply
    std::vector<HandlerCall> calls;
};

} // namespace

TEST_F(ModbusReplyTest, CountsAndRangesReachOrMissTheHandlersInTheirOrderAroundTheReply)
{
    // A count over the limit gives exception 3 before a handler is called. A range past the table
    // gives exception 2, but a read handler has run by then, as with 10 coils at 2060; a write
    // handler runs after the reply and is not called. For the read and write at 2127, the two
    // registers are 2127 and 2128, and 2128 alone is already refused, so only the read handler is
    // seen. Single and mask writes report a count of 1.
    const std::vector<PathCase> cases = {
        {"2000 coils", Request(1, 0, 2000), 0, {{"read coils", 0, 2000, false}}},
        {"2001 coils", Request(1, 0, 2001), 3, {}},
        {"2000 inputs", Request(2, 10, 2000), 0, {{"read inputs", 10, 2000, false}}},
        {"2001 inputs", Request(2, 10, 2001), 3, {}},
        {"125 holding registers", Request(3, 0, 125), 0, {{"read holding registers", 0, 125, false}}},
        {"126 holding registers", Request(3, 0, 126), 3, {}},
        {"125 input registers", Request(4, 2003, 125), 0, {{"read input registers", 2003, 125, false}}},
        {"126 input registers", Request(4, 2003, 126), 3, {}},
        {"10 coils at 2060", Request(1, 2060, 10), 2, {{"read coils", 2060, 10, false}}},
        {"1968 coils written", WriteMultiple(15, 0, 1968, Bytes(246, 0)), 0, {{"write coils", 0, 1968, true}}},
        {"1969 coils written", WriteMultiple(15, 0, 1969, Bytes(247, 0)), 3, {}},
        {"123 registers written",
         WriteMultiple(16, 0, 123, Bytes(246, 0)),
         0,
         {{"write holding registers", 0, 123, true}}},
        {"124 registers written", WriteMultiple(16, 0, 124, {}), 3, {}},
        {"single coil", Request(5, 53, 0xFF00), 0, {{"write coils", 53, 1, true}}},
        {"single register", Request(6, 187, 5000), 0, {{"write holding registers", 187, 1, true}}},
        {"mask write", Frame(22, {0, 4, 0, 0xF2, 0, 0x25}), 0, {{"write holding registers", 4, 1, true}}},
        {"read and write",
         ReadWrite(0, 4, 10, {7, 8}),
         0,
         {{"read holding registers", 0, 4, false}, {"write holding registers", 10, 2, true}}},
        {"single coil, value 0x1234", Request(5, 53, 0x1234), 3, {}},
        {"single coil past the table", Request(5, 2100, 0xFF00), 2, {}},
        {"coils written past the table", WriteMultiple(15, 2060, 8, {0xFF}), 2, {}},
        {"register written past the table", Request(6, 2128, 1), 2, {}},
        {"read and write past the table", ReadWrite(0, 4, 2127, {1, 2}), 2, {{"read holding registers", 0, 4, false}}},
        {"count 0", Request(3, 0, 0), 3, {}},
        {"unknown function", Frame(99, {0, 0, 0, 1}), 1, {}},
        {"under 12 bytes", Frame(3, {0, 0, 0}), 0, {}},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_Calls.clear();
        int result = 0;
        const Bytes reply = Run(c.request, &result);
        EXPECT_EQ(g_Calls, c.calls);
        if (std::string(c.name) == "under 12 bytes")
            continue; // libmodbus answers what it makes of it
        // An exception reply is the shortest one: 7 header bytes, the function code and the
        // exception code make 9.
        ASSERT_GE(reply.size(), 9u);
        // On success and on an exception reply alike, Reply returns the number of bytes sent.
        EXPECT_EQ(result, static_cast<int>(reply.size()));
        EXPECT_EQ(ExceptionOf(reply), c.exception);
    }
}

TEST_F(ModbusReplyTest, ReadAndWriteAnswersWhatTheReadHandlerFilledAndStoresTheWriteRange)
{
    // The handler is a plain function: it reaches the mapping through a static.
    static Tables* tables = nullptr;
    // Assigned apart from the initialiser, which runs only once per process; a repeated test has a
    // new mapping and would otherwise write through a stale pointer.
    tables = const_cast<Tables*>(&T());
    // Replaces the handler from SetUp for this test only, and still calls Note so that the order
    // can be checked.
    Callbacks::onReadHoldingRegisters = [](std::uint16_t start, int count) {
        Note("read holding registers", start, count);
        for (int i = 0; i < count; ++i)
            tables->holdingRegisters[start + i] = static_cast<std::uint16_t>(500 + i);
    };
    const Bytes reply = Run(ReadWrite(20, 3, 40, {0x1111, 0x2222}));
    // 7 header bytes, the function code and the byte count, then three registers of two bytes.
    ASSERT_EQ(reply.size(), 9u + 6u);
    EXPECT_EQ(reply[7], 23);
    // Registers travel high byte first: 500 is 0x01F4, followed by 501 and 502.
    EXPECT_EQ(Bytes(reply.begin() + 9, reply.end()), (Bytes{0x01, 0xF4, 0x01, 0xF5, 0x01, 0xF6}));
    EXPECT_EQ(T().holdingRegisters[40], 0x1111);
    EXPECT_EQ(T().holdingRegisters[41], 0x2222);
    const std::vector<HandlerCall> expected = {{"read holding registers", 20, 3, false},
                                               {"write holding registers", 40, 2, true}};
    EXPECT_EQ(g_Calls, expected);
}

TEST_F(ModbusReplyTest, AThrowingReadHandlerGetsNoAnswerAndAThrowingWriteHandlerCancelsAfterIt)
{
    LogWatcher log;
    // Read handlers run before the reply is built, so a throw here leaves the peer without any
    // answer.
    g_Throw = "read coils";
    int result = 0;
    Bytes reply = Run(Request(1, 0, 8), &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(log.Has("Modbus: Exception during read (function code 1, address 0, count 8)",
                        Zorvan::Logging::LogLevel::ERROR));

    // Only the write handler throws this time; the read half of the same request completes and its
    // value is sent.
    g_Throw = "write holding registers";
    reply = Run(ReadWrite(0, 1, 30, {5}), &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, ECANCELED);
    // 9 bytes plus 2 for the one register read. The return value is -1 all the same, so a caller
    // can't infer from it that nothing was sent.
    EXPECT_EQ(reply.size(), 11u) << "the reply went out before the write handler";
    EXPECT_TRUE(log.Has("Modbus: Exception during write (function code 23, address 30, count 1): handler failed",
                        Zorvan::Logging::LogLevel::ERROR));
}

TEST_F(ModbusReplyTest, WithoutAContextNothingIsAnsweredAndTheCallerIsTold)
{
    LogWatcher log;
    const Bytes request = Request(3, 0, 1);
    // Cleared first, so that EINVAL can only come from the calls below.
    errno = 0;
    EXPECT_EQ(Reply(nullptr, request.data(), static_cast<int>(request.size()), m_Mapping.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.Has("Modbus: Can not send response, context is NULL", Zorvan::Logging::LogLevel::ERROR));
    EXPECT_TRUE(g_Calls.empty());
}

TEST_F(ModbusReplyTest, ExceptionRepliesComeAtOnceAndLeaveTheFollowingRequestAlone)
{
    // libmodbus waits its response time-out before an illegal-function or
    // count exception; the adapter makes that wait 1 us (how long a reply
    // takes on a loaded machine is no finding: the setting is).
    std::uint32_t seconds = 99;
    // 99 is neither expected value, so the checks below fail if the getter leaves the variables
    // untouched.
    std::uint32_t microseconds = 99;
    ASSERT_EQ(modbus_get_response_timeout(static_cast<modbus_t*>(m_Context->Raw()), &seconds, &microseconds), 0);
    EXPECT_EQ(seconds, 0u);
    EXPECT_EQ(microseconds, 1u);
    // An unknown function, a count of zero and a count over the limit, each followed by a valid
    // one-register read on the same context.
    for (const Bytes& request : {Frame(99, {0, 0, 0, 1}), Request(1, 0, 0), Request(3, 0, 2001)}) {
        EXPECT_NE(ExceptionOf(Run(request)), 0);
        EXPECT_EQ(Run(Request(3, 0, 1)).size(), 11u) << "the request after an exception";
    }
}

TEST(ModbusCounts, LimitsOfTheRequestPath)
{
    struct Limit {
        bool (*valid)(int);
        int highest;
    };
    // Each limit is tested on both sides of its edge, for example 125 accepted and 126 refused.
    // The parameter is a signed int, so zero and negative counts have to be refused as well.
    for (const Limit& limit : {Limit{validCoilCntRead, 2000}, Limit{validCoilCntWrite, 1968},
                               Limit{validRegisterCntRead, 125}, Limit{validRegisterCntWrite, 123}}) {
        EXPECT_FALSE(limit.valid(0));
        EXPECT_TRUE(limit.valid(1));
        EXPECT_TRUE(limit.valid(limit.highest));
        EXPECT_FALSE(limit.valid(limit.highest + 1));
        EXPECT_FALSE(limit.valid(-1));
    }
}
