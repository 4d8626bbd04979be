// Starting the app server: the port range check, the fallback over the next
// nine ports when ports are taken (by Python listeners, or by another
// manager), a controller without app interface when all ten are taken, and
// a unix socket served where its address names it.

#include "AppsFolderSupport.h"

#include <sys/stat.h>

namespace ZorvanTest {
namespace {

class ServerStartTest : public AppsTest {
protected:
    // A Python process listening on the first count ports of a range of
    // rangeLength free ports of 127.0.0.1 (its first port in base) until
    // it is ended. Another process may take one of the ports between the
    // search and the bind: then a new range is taken.
    std::unique_ptr<PythonClient> Hold(int rangeLength, int count, int& base)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            base = FreePortRange(rangeLength);
            auto holder =
                std::make_unique<PythonClient>("import socket\n"
                                               "held = []\n"
                                               "for p in range(" +
                                                   std::to_string(base) + ", " + std::to_string(base + count) +
                                                   "):\n"
                                                   "    s = socket.socket()\n"
                                                   "    s.bind(('127.0.0.1', p))\n"
                                                   "    s.listen()\n"
                                                   "    held.append(s)\n"
                                                   "say('held')\n"
                                                   "time.sleep(120)\n",
                                               0);
            if (holder->ReadLine() == "held")
                return holder;
        }
        ADD_FAILURE() << "no range of " << rangeLength << " ports could be held";
        return nullptr;
    }
    void Start(int port) { manager->StartGrpcServer("127.0.0.1", port, {}, {}, {}, {}, {}); }
};

bool PortTaken(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return taken;
}

TEST_F(ServerStartTest, PortOutsideTheRangeFallsBackToTheDefault)
{
    for (const int port : {0, 70000}) {
        SCOPED_TRACE(port);
        if (PortTaken(Zorvan::Apps::AppManager::DefaultPort))
            GTEST_SKIP() << "port 5000 is taken on this machine";
        manager = std::make_unique<Zorvan::Apps::AppManager>();
        DrainRelay();
        Start(port);
        const auto errors = Lines(LogLevel::ERROR);
        EXPECT_TRUE(
            Contains(errors,
                     "port (\"" + std::to_string(port) + "\") is not in range [1 - 65535]. Using default 5000"));
        EXPECT_EQ(manager->GetPort(), 5000);
        manager.reset();
    }
}

TEST_F(ServerStartTest, TakenPortsMoveTheServerToTheNextFreeOne)
{
    int base = 0;
    const auto holder = Hold(10, 4, base);
    ASSERT_TRUE(holder);
    DrainRelay();
    Start(base);
    EXPECT_EQ(manager->GetPort(), base + 4);
    const auto errors = Lines(LogLevel::ERROR);
    for (int p = base; p < base + 4; ++p)
        EXPECT_TRUE(Contains(errors, "Could not start gRPC-Server on 127.0.0.1:" + std::to_string(p)));
    EXPECT_EQ(errors.size(), 4u);
    // The server answers there.
    AddApp("Probe", false);
    const auto lines = RunPython("channel, stub = connect(PORT)\n"
                                 "say(status_of(lambda: stub.SetProgramVariables(pb.SetProgramVariablesRequest("
                                 "app_name='Probe'))))\n",
                                 manager->GetPort());
    EXPECT_EQ(lines, std::vector<std::string>{"CANCELLED app is not installed or enabled"});
}

TEST_F(ServerStartTest, ServerStartLogsWhereItListens)
{
    const int port = FreePort();
    Start(port);
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "gRPC-Server listening on 127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(manager->IsGrpcServerStarted());
}

TEST_F(ServerStartTest, TenTakenPortsLeaveTheControllerWithoutAppInterface)
{
    int base = 0;
    const auto holder = Hold(10, 10, base);
    ASSERT_TRUE(holder);
    DrainRelay();
    EXPECT_NO_THROW(Start(base));
    EXPECT_EQ(manager->GetPort(), -1);
    EXPECT_FALSE(manager->IsGrpcServerStarted());
    const auto errors = Lines(LogLevel::ERROR);
    ASSERT_EQ(errors.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(errors[static_cast<std::size_t>(i)],
                  "Could not start gRPC-Server on 127.0.0.1:" + std::to_string(base + i));
}

// Without SO_REUSEPORT a second server cannot share the first one's port.
TEST_F(ServerStartTest, SecondManagerMovesPastThePortTheFirstServes)
{
    const int base = FreePortRange(3);
    Start(base);
    ASSERT_EQ(manager->GetPort(), base);
    Zorvan::Apps::AppManager second;
    second.StartGrpcServer("127.0.0.1", base, {}, {}, {}, {}, {});
    EXPECT_EQ(second.GetPort(), base + 1);
}

// A unix socket has no port: the socket file is the one the address names
// (never "<name>:5000"), served to a Python client, and handed to an app's
// process absolute (it runs in its own folder), which reaches the server
// through it.
class UnixSocketServerTest : public AppsFolderTest {};

TEST_F(UnixSocketServerTest, AUnixSocketAddressIsServedAsWritten)
{
    const DebianPath path;
    const TempDir dir{"sock"};
    // Relative: a socket's path has room for 107 bytes only.
    const std::filesystem::path socket = std::filesystem::relative(dir / "apps.sock");
    const std::string absolute = "unix:" + std::filesystem::absolute(socket).string();
    DrainRelay();
    manager->StartGrpcServer("unix:" + socket.string(), Zorvan::Apps::AppManager::DefaultPort, {}, {}, {}, {}, {});
    struct stat status {};
    ASSERT_EQ(::lstat(socket.c_str(), &status), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_FALSE(std::filesystem::exists(socket.string() + ":5000"));
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "gRPC-Server listening on unix:" + socket.string()));
    EXPECT_TRUE(manager->IsGrpcServerStarted());
    EXPECT_EQ(manager->InterfaceAddress(), absolute);

    AddApp("Probe", false);
    const auto lines = RunPython("channel = grpc.insecure_channel('unix:" + socket.string() +
                                     "')\n"
                                     "grpc.channel_ready_future(channel).result(timeout=10)\n"
                                     "stub = rpc.ZorvanAppStub(channel)\n"
                                     "say(status_of(lambda: stub.GetRobotState(pb.RobotStateRequest("
                                     "app_name='Probe'))))\n",
                                 0);
    EXPECT_EQ(lines, std::vector<std::string>{"CANCELLED app is not installed or enabled"});

    const std::filesystem::path folder = WriteApp("sock", "Sock", "  <executable path=\"run.py\"/>\n");
    std::ofstream(folder / "run.py") << "import sys\n"
                                        "import grpc\n"
                                        "channel = grpc.insecure_channel(sys.argv[1])\n"
                                        "grpc.channel_ready_future(channel).result(timeout=10)\n"
                                        "print('reached', sys.argv[1])\n"
                                        "import time\n"
                                        "time.sleep(1000)\n";
    LogWatch log;
    manager->LoadApps();
    manager->EnableApp("Sock");
    EXPECT_TRUE(log.WaitForLine(LogLevel::APP_INFO, "[app: \"Sock\" exec: \"run.py\"]: reached " + absolute))
        << testing::PrintToString(log.Texts(LogLevel::APP_INFO));
    manager->DisableApp("Sock");
}

} // namespace
} // namespace ZorvanTest
