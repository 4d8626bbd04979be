// The controller executable, run in a temporary copy of the bundled demo
// (or of a broken one) on a free port, with a python3 CRI client of the
// standard library and signals: the options that end it early, the
// serious-failure start, the position-interface port, the signals, an
// exception during the start-up, and the demo itself.

#include "core/Process.h"
#include "SourcePaths.h"

#include "ControllerPortTestSupport.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A message of the client's output: seconds since it connected, text.
struct Message {
    double at;
    std::string text;
};

std::vector<Message> RunClient(int port, double seconds, const std::vector<std::string>& commands = {})
{
    System::Process client;
    std::vector<std::string> args{"/usr/bin/python3", TestDataPath("app/cri_client.py").string(), std::to_string(port),
                                  std::to_string(seconds)};
    args.insert(args.end(), commands.begin(), commands.end());
    client.Start("/usr/bin/python3", args);
    std::string out;
    EXPECT_TRUE(
        client.Wait(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds + 15.0)),
                    &out));
    std::vector<Message> messages;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos)
            messages.push_back({std::stod(line.substr(0, tab)), line.substr(tab + 1)});
        else
            messages.push_back({0, line});
    }
    return messages;
}

std::vector<Message> Starting(const std::vector<Message>& messages, const std::string& prefix)
{
    std::vector<Message> found;
    for (const Message& message : messages)
        if (message.text.rfind(prefix, 0) == 0)
            found.push_back(message);
    return found;
}

// The controller in a working folder of its own.
class Controller {
public:
    explicit Controller(fs::path folder) : m_Folder(std::move(folder)) {}
    ~Controller()
    {
        if (m_Process.Pid() > 0 && !m_Process.HasEnded())
            m_Process.Terminate(5s);
    }

    void Start(const std::vector<std::string>& options)
    {
        std::vector<std::string> args{"zorvan"};
        args.insert(args.end(), options.begin(), options.end());
        StartProgram(ZORVAN_EXECUTABLE, args);
    }
    void StartProgram(const std::string& program, const std::vector<std::string>& args)
    {
        System::ProcessOptions processOptions;
        // The console keyboard reads an input of its own, never the terminal.
        processOptions.pipeStdin = true;
        processOptions.pipeStdout = true;
        processOptions.pipeStderr = true;
        processOptions.searchPath = false;
        processOptions.workingDirectory = m_Folder.string();
        m_Process.Start(program, args, processOptions);
    }
    void Signal(int signal) { ::kill(m_Process.Pid(), signal); }
    bool Running() { return m_Process.IsRunning(); }
    // The reader of the controller's standard output goes away (a quit
    // pager, a restarted log pipe): its end of the pipe is closed, and what
    // the process reads there afterwards is the null device.
    void CloseStdoutReader()
    {
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, m_Process.StdoutFd());
        ::close(null);
    }
    // The exit status, or -1000 when it did not end in time.
    int Wait(std::chrono::seconds timeout = 120s)
    {
        if (!m_Process.Wait(timeout, &m_Out, &m_Out))
            return -1000;
        return m_Process.ExitCode();
    }
    // The log so far, each line without its time.
    std::vector<std::string> Lines()
    {
        m_Process.ReadStdout(m_Out);
        m_Process.ReadStderr(m_Out);
        return LinesWithoutTime(m_Out);
    }
    bool Logged(const std::string& line) { return Count(line) > 0; }
    int Count(const std::string& line)
    {
        int n = 0;
        for (const std::string& text : Lines())
            if (text == line)
                ++n;
        return n;
    }
    const std::string& Out() const { return m_Out; }
    // Waits up to timeout for a line containing text.
    bool WaitFor(const std::string& text, std::chrono::seconds timeout = 120s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            m_Process.ReadStdout(m_Out);
            m_Process.ReadStderr(m_Out);
            if (m_Out.find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    fs::path m_Folder;
    System::Process m_Process;
    std::string m_Out;
};

class ProcessTest : public ::testing::Test {
protected:
    // A copy of the bundled demo in the scratch folder.
    void CopyDemo() { fs::copy(fs::path(ZORVAN_SOURCE_DIR) / "Data", "Data", fs::copy_options::recursive); }
    static std::string Bytes(const fs::path& file) { return fs::exists(file) ? ReadWholeFile(file) : "<none>"; }
};

TEST_F(ProcessTest, OptionsThatEndTheProcessExitZeroBeforeARobotMasterExists)
{
    for (const char* option : {"--help", "-v", "-w", "--no-such-option"}) {
        SCOPED_TRACE(option);
        Controller controller(fs::current_path());
        controller.Start({option});
        EXPECT_EQ(controller.Wait(), 0) << controller.Out();
        EXPECT_TRUE(controller.Logged("INFO:\tFennick - Zorvan")) << controller.Out();
        EXPECT_EQ(controller.Out().find("Binary path"), std::string::npos) << controller.Out();
    }
}

// A project that cannot be read: the clients see the reason every 2 s, it
// is logged at FATAL each time, nothing else changes, and the files stay
// as they were.
struct UnreadableCase {
    const char* name;
    const char* projectText; // nullptr: no project file
    int signal;
    const char* signalLine;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }

class UnreadableProjectTest : public ProcessTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableProjectTest, ShowsTheReasonEndsOnTheSignalAndLeavesTheFilesAlone)
{
    const UnreadableCase& c = GetParam();
    {
        fs::remove_all("Data");
        CopyDemo();
        if (c.projectText == nullptr)
            fs::remove("Data/Projects/Corvane.prj");
        else
            std::ofstream("Data/Projects/Corvane.prj") << c.projectText;
        std::ofstream("Data/variableStorage.xml") << "<?xml version=\"1.0\"?>\n<Variables>kept as it is</Variables>\n";
        const std::string projectBefore = Bytes("Data/Projects/Corvane.prj");
        const std::string variablesBefore = Bytes("Data/variableStorage.xml");

        const int port = FreeControllerPort();
        Controller controller(fs::current_path());
        controller.Start({"--simulate", "--port", std::to_string(port)});
        // Until the second error message, however long a loaded machine
        // takes for it.
        const std::vector<Message> messages = RunClient(port, 120.0, {"--until", "MESSAGE ERROR: ", "2"});
        ASSERT_FALSE(messages.empty());
        ASSERT_NE(messages[0].text, "NOCONNECT") << controller.Out();

        const auto errors = Starting(messages, "MESSAGE ERROR: ");
        ASSERT_GE(errors.size(), 2u) << controller.Out();
        for (std::size_t i = 1; i < errors.size(); ++i) {
            EXPECT_EQ(errors[i].text, errors[0].text);
            // The main loop's 2 s pause lies between them (a loaded machine
            // may add to it, never take from it).
            EXPECT_GE(errors[i].at - errors[i - 1].at, 1.5);
        }
        const std::string reason = errors[0].text.substr(std::string("MESSAGE ERROR: ").size());
        EXPECT_GE(controller.Count("FATAL:\t" + reason), static_cast<int>(errors.size()));
        // CYCLESTAT has its turn every 21st pass, 42 s apart in this mode:
        // compared when it came.
        for (const char* kind : {"STATUS ", "CYCLESTAT "}) {
            const auto lines = Starting(messages, kind);
            if (std::string(kind) == "STATUS ") {
                ASSERT_FALSE(lines.empty());
            }
            for (const Message& line : lines)
                EXPECT_EQ(line.text, lines[0].text) << kind << "never changes without a control cycle";
        }

        ASSERT_TRUE(controller.WaitFor("Main loop started"));
        controller.Signal(c.signal);
        EXPECT_EQ(controller.Wait(), 0) << controller.Out();
        for (const char* line : {c.signalLine, "Zorvan: Exiting...", "Software shutdown...", "Shutdown complete"})
            EXPECT_TRUE(controller.Logged(std::string("INFO:\t") + line)) << line;
        EXPECT_TRUE(controller.Logged("ERROR:\tShutdown: Could not write configuration, no robot master"));
        EXPECT_EQ(Bytes("Data/Projects/Corvane.prj"), projectBefore);
        EXPECT_EQ(Bytes("Data/variableStorage.xml"), variablesBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableProjectTest,
                         ::testing::Values(UnreadableCase{"Missing", nullptr, SIGTERM, "SIGTERM received."},
                                           UnreadableCase{"Malformed", "<ProjectFile><Robot Name=\"x\"", SIGINT,
                                                          "SIGINT received."}),
                         [](const auto& info) { return std::string(info.param.name); });

// The listener's autodetection may move CRI; the position interface keeps
// the configured port + 20.
TEST_F(ProcessTest, PositionInterfaceGetsTheConfiguredPortPlusTwentyAlsoWhenCriMovedAndBinaryPathFromPath)
{
    CopyDemo();
    const int port = FreeControllerPort();
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    // Started through PATH, as "zorvan" without a folder: the binary path
    // still names the executable's folder.
    Controller controller(fs::current_path());
    const fs::path executable(ZORVAN_EXECUTABLE);
    controller.StartProgram("/bin/sh",
                            {"sh", "-c", "PATH=\"$0:$PATH\" exec zorvan --simulate --port \"$1\" --autodetectport",
                             executable.parent_path().string(), std::to_string(port)});
    ASSERT_TRUE(controller.WaitFor("Main loop started")) << controller.Out();
    EXPECT_TRUE(controller.Logged("INFO:\tBinary path: '" + executable.parent_path().string() + "'"))
        << controller.Out();
    EXPECT_EQ(controller.Out().find("CRIServerManager: port " + std::to_string(port) + ","), std::string::npos)
        << "the port in use was skipped";
    EXPECT_TRUE(controller.Logged("INFO:\tPosition Interface: Setting port " + std::to_string(port + 20)))
        << controller.Out();
    controller.Signal(SIGTERM);
    EXPECT_EQ(controller.Wait(), 0) << controller.Out();
    ::close(blocker);
}

// Clients that send as fast as they can while the process is told to end:
// the shutdown runs once and the process ends with 0.
TEST_F(ProcessTest, SigtermDuringAClientFloodEndsCleanly)
{
    CopyDemo();
    const int port = FreeControllerPort();
    Controller controller(fs::current_path());
    controller.Start({"--simulate", "--port", std::to_string(port)});
    ASSERT_TRUE(controller.WaitFor("Main loop started")) << controller.Out();

    std::atomic<bool> flooding{true};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                char buffer[4096];
                for (int n = 1; flooding; ++n) {
                    const std::string frame = "CRISTART " + std::to_string(n % 9000 + 1) +
                        " ALIVEJOG 1 0 0 0 0 0 0 0 0 CRIEND CRISTART 1 CMD Reset CRIEND";
                    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0)
                        break;
                    ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                }
            }
            ::close(fd);
        });
    std::this_thread::sleep_for(1500ms);
    controller.Signal(SIGTERM);
    const int status = controller.Wait();
    flooding = false;
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(status, 0) << controller.Out();
    EXPECT_EQ(controller.Count("INFO:\tSoftware shutdown..."), 1);
    EXPECT_EQ(controller.Count("INFO:\tShutdown complete"), 1);
}

TEST_F(ProcessTest, ExceptionDuringTheStartUpIsFatalWithStatus255)
{
    // A working folder removed under the process: the start-up cannot take
    // its root path.
    fs::create_directory("gone");
    Controller controller(fs::current_path() / "gone");
    controller.StartProgram("/bin/sh",
                            {"sh", "-c", "rmdir ../gone && exec \"$0\" --simulate --port \"$1\"", ZORVAN_EXECUTABLE,
                             std::to_string(FreeControllerPort())});
    EXPECT_EQ(controller.Wait(), 255) << controller.Out();
    bool found = false;
    for (const std::string& line : controller.Lines())
        found = found || line.rfind("FATAL:\tException during initialization: ", 0) == 0;
    EXPECT_TRUE(found) << controller.Out();
}

// A CRI client that connects the moment the port opens, keeps the watchdog
// fed and waits for one message.
class EarlyClient {
public:
    ~EarlyClient()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    bool Connect(int port, std::chrono::seconds timeout = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && !ConnectedToItself())
                return true;
            ::close(m_Fd);
            m_Fd = -1;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    void Send(const std::string& body)
    {
        const std::string frame = "CRISTART " + std::to_string(m_Counter++) + " " + body + " CRIEND";
        ::send(m_Fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // An ALIVEJOG when the last one is 100 ms old: a client silent for a few
    // seconds is closed by the controller's watchdog.
    void KeepAlive()
    {
        if (std::chrono::steady_clock::now() >= m_NextAlive) {
            Send("ALIVEJOG 0 0 0 0 0 0 0 0 0");
            m_NextAlive = std::chrono::steady_clock::now() + 100ms;
        }
    }
    // Reads until a message that begins with prefix and contains part.
    bool WaitFor(const std::string& prefix, const std::string& part = "", std::chrono::seconds timeout = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            KeepAlive();
            for (std::size_t begin; (begin = m_Buffer.find("CRISTART ")) != std::string::npos;) {
                const std::size_t finish = m_Buffer.find(" CRIEND", begin);
                if (finish == std::string::npos)
                    break;
                const std::size_t blank = m_Buffer.find(' ', begin + 9);
                const std::string payload =
                    blank < finish ? m_Buffer.substr(blank + 1, finish - blank - 1) : std::string();
                m_Buffer.erase(0, finish + 7);
                if (payload.rfind(prefix, 0) == 0 && payload.find(part) != std::string::npos)
                    return true;
            }
            pollfd wait{m_Fd, POLLIN, 0};
            if (::poll(&wait, 1, 50) > 0) {
                char bytes[8192];
                const ssize_t got = ::recv(m_Fd, bytes, sizeof bytes, 0);
                if (got <= 0)
                    return false;
                m_Buffer.append(bytes, static_cast<std::size_t>(got));
            }
        }
        return false;
    }

private:
    // A connect to a port nobody listens on yet may be given that very port
    // as its own and connect to itself.
    bool ConnectedToItself() const
    {
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        return ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            ::getpeername(m_Fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
            local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
    }

    int m_Fd = -1;
    std::chrono::steady_clock::time_point m_NextAlive{};
    int m_Counter = 1;
    std::string m_Buffer;
};

// A save asked for while the start-up still loads the programs: SaveConfig
// the moment the port opens, then kill -9. The file still names both
// programs, the next start loads them, and an override the client set
// during the start-up is what the ordered shutdown saves.
TEST_F(ProcessTest, SavesDuringTheStartUpNeverLoseTheProgramsNorTheClientsOverride)
{
    CopyDemo();
    const fs::path project = "Data/Projects/Corvane.prj";
    const auto names = [&](const std::string& text) {
        return text.find("File=\"DemoMotion.xml\" FileLogic=\"DemoLogic.xml\"") != std::string::npos;
    };
    ASSERT_TRUE(names(ReadWholeFile(project)));
    // The controller, and a client as soon as its port opens.
    const auto start = [](Controller& controller, EarlyClient& client) {
        const int port = FreeControllerPort();
        controller.Start({"--simulate", "--port", std::to_string(port)});
        ASSERT_TRUE(client.Connect(port)) << controller.Out();
    };
    {
        Controller controller(fs::current_path());
        EarlyClient client;
        ASSERT_NO_FATAL_FAILURE(start(controller, client));
        client.Send("CMD Override 55");
        client.Send("CMD SaveConfig");
        // Acknowledged once the save held for the start-up has landed.
        ASSERT_TRUE(client.WaitFor("CMDACK 2")) << controller.Out();
        EXPECT_NE(ReadWholeFile(project).find("Override=\"55\""), std::string::npos) << ReadWholeFile(project);
        controller.Signal(SIGKILL);
        controller.Wait();
        EXPECT_TRUE(names(ReadWholeFile(project))) << ReadWholeFile(project);
    }
    Controller controller(fs::current_path());
    EarlyClient client;
    ASSERT_NO_FATAL_FAILURE(start(controller, client));
    client.Send("CMD Override 55");
    ASSERT_TRUE(client.WaitFor("CMDACK 1")) << controller.Out();
    // RUNSTATE <which> <main file> ...: both programs loaded again.
    EXPECT_TRUE(client.WaitFor("RUNSTATE MAIN ", " DemoMotion.xml ")) << controller.Out();
    EXPECT_TRUE(client.WaitFor("RUNSTATE LOGIC ", " DemoLogic.xml ")) << controller.Out();
    ASSERT_TRUE(controller.WaitFor("Main loop started")) << controller.Out();
    controller.Signal(SIGTERM);
    EXPECT_EQ(controller.Wait(), 0) << controller.Out();
    const std::string saved = ReadWholeFile(project);
    EXPECT_TRUE(names(saved)) << saved;
    EXPECT_NE(saved.find("Override=\"55\""), std::string::npos) << saved;
}

// A signal at any moment of the start-up takes the ordered shutdown, as one
// after it does: before the project is read, right after a client's
// override was acknowledged (the port listening, the start-up still in its
// pauses), while the apps start. The override acknowledged is in the
// project file, which still names both programs.
TEST_F(ProcessTest, ASignalDuringTheStartUpTakesTheOrderedShutdown)
{
    CopyDemo();
    const fs::path project = "Data/Projects/Corvane.prj";
    const std::string original = ReadWholeFile(project);
    struct Moment {
        const char* name;
        const char* line; // in the log; null: the port listens and an override is acknowledged
        int signal;
        const char* received;
    };
    const Moment moments[] = {
        {"before the project is read", "Reading audio configuration from ", SIGINT, "SIGINT received."},
        {"an override acknowledged", nullptr, SIGTERM, "SIGTERM received."},
        {"while the apps start", " APPS ", SIGHUP, "SIGHUP received."},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        std::ofstream(project, std::ios::binary | std::ios::trunc) << original;
        const int port = FreeControllerPort();
        Controller controller(fs::current_path());
        EarlyClient client;
        controller.Start({"--simulate", "--port", std::to_string(port)});
        if (moment.line != nullptr) {
            ASSERT_TRUE(controller.WaitFor(moment.line)) << controller.Out();
        } else {
            ASSERT_TRUE(client.Connect(port)) << controller.Out();
            client.Send("CMD Override 55");
            ASSERT_TRUE(client.WaitFor("CMDACK 1")) << controller.Out();
        }
        controller.Signal(moment.signal);
        ASSERT_EQ(controller.Wait(), 0) << controller.Out();
        for (const char* line : {moment.received, "Zorvan: Exiting...", "Software shutdown...", "Shutdown complete"})
            EXPECT_TRUE(controller.Logged(std::string("INFO:\t") + line)) << line << "\n" << controller.Out();
        EXPECT_EQ(controller.Out().find("Shutdown: Could not write configuration"), std::string::npos)
            << controller.Out();
        const std::string saved = ReadWholeFile(project);
        EXPECT_NE(saved.find("File=\"DemoMotion.xml\" FileLogic=\"DemoLogic.xml\""), std::string::npos) << saved;
        if (moment.line == nullptr) {
            EXPECT_NE(saved.find("Override=\"55\""), std::string::npos) << saved;
        }
    }
}

// The bundled demo in simulation: the control cycle runs, the motors are
// on, the logic program runs in REPEAT, the motion program waits; SIGTERM
// runs the ordered shutdown (the program stopped, the robot reset).
TEST_F(ProcessTest, DemoStartsInSimulationAndEndsInTheOrderedShutdown)
{
    CopyDemo();
    // What an upload cut by kill -9 left (no writer holds it any more).
    const fs::path leftover = "Data/Programs/.k9.bin.upload.Ab3dE9";
    std::ofstream(leftover) << "half";
    const int port = FreeControllerPort();
    Controller controller(fs::current_path());
    controller.Start({"--simulate", "--port", std::to_string(port)});
    // Once the start-up is through, a round of the status slots: RUNSTATE
    // comes before CYCLESTAT in it.
    ASSERT_TRUE(controller.WaitFor("Main loop started")) << controller.Out();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(controller.Logged("INFO:\tRemoved 1 unfinished upload(s) an earlier run left"));
    const std::vector<Message> messages = RunClient(port, 120.0, {"--until", "CYCLESTAT ", "1"});
    controller.Lines();
    EXPECT_TRUE(controller.Logged("INFO:\tFennick - Zorvan"));
    EXPECT_TRUE(controller.Logged("INFO:\tVersion 15.0.2"));
    ASSERT_FALSE(messages.empty());
    ASSERT_NE(messages[0].text, "NOCONNECT") << controller.Out();
    const auto cycle = Starting(messages, "CYCLESTAT ");
    ASSERT_FALSE(cycle.empty());
    EXPECT_NE(cycle.back().text.rfind("CYCLESTAT 0.0 ", 0), 0u) << cycle.back().text;
    const auto status = Starting(messages, "STATUS ");
    ASSERT_FALSE(status.empty());
    EXPECT_NE(status.back().text.find("NoError"), std::string::npos) << status.back().text;
    // RUNSTATE <which> <main file> <active file> <count> <current> <run state> <replay mode>
    const auto fields = [](const std::string& text) {
        std::vector<std::string> parts;
        std::istringstream stream(text);
        for (std::string part; stream >> part;)
            parts.push_back(part);
        return parts;
    };
    const auto logic = Starting(messages, "RUNSTATE LOGIC ");
    ASSERT_FALSE(logic.empty());
    const auto logicFields = fields(logic.back().text);
    ASSERT_EQ(logicFields.size(), 8u) << logic.back().text;
    EXPECT_EQ(logicFields[2], "DemoLogic.xml");
    EXPECT_EQ(logicFields[6], "2") << "running: " << logic.back().text;
    EXPECT_EQ(logicFields[7], "1") << "REPEAT although the project's flag is off: " << logic.back().text;
    const auto motion = Starting(messages, "RUNSTATE MAIN ");
    ASSERT_FALSE(motion.empty());
    const auto motionFields = fields(motion.back().text);
    ASSERT_EQ(motionFields.size(), 8u) << motion.back().text;
    EXPECT_EQ(motionFields[2], "DemoMotion.xml") << "loaded";
    EXPECT_NE(motionFields[6], "2") << "not started: " << motion.back().text;
    EXPECT_EQ(motionFields[7], "0") << "SINGLE, as the project says";

    controller.Signal(SIGTERM);
    EXPECT_EQ(controller.Wait(), 0) << controller.Out();
    for (const char* line : {"SIGTERM received.", "Zorvan: Exiting...", "Software shutdown...",
                             "RobotMaster: Resetting Joints", "Shutdown complete"})
        EXPECT_TRUE(controller.Logged(std::string("INFO:\t") + line)) << line;
    EXPECT_EQ(controller.Out().find("Shutdown: Could not write configuration"), std::string::npos);
    // The demo starts and ends without a fault: it names no greeting, has
    // stored no variables yet, the host has no dhcpcd, the client left. (The
    // app server's port may be taken by another process on this machine,
    // which is moved past.)
    for (const std::string& line : controller.Lines()) {
        if (line.rfind("ERROR:\tCould not start gRPC-Server on ", 0) != 0) {
            EXPECT_NE(line.rfind("ERROR:", 0), 0u) << line;
        }
    }
}

// The console's reader goes away, then the terminal closes: the process
// keeps running (SIGPIPE is ignored; the console is dropped, the log files
// go on), and SIGHUP takes the ordered shutdown, which saves an override set
// just before it. Started with SIGHUP ignored (nohup), it keeps ignoring it.
TEST_F(ProcessTest, ALostConsoleIsDroppedAndSighupTakesTheOrderedShutdown)
{
    CopyDemo();
    const fs::path project = "Data/Projects/Corvane.prj";
    const auto logged = [](const std::string& text) {
        const std::string log = fs::exists("log01.txt") ? ReadWholeFile("log01.txt") : std::string();
        return log.find(text) != std::string::npos;
    };
    // The client keeps its connection alive meanwhile (see WaitFor).
    const auto waitLogged = [&](EarlyClient& client, const std::string& text) {
        for (int i = 0; i < 6000 && !logged(text); ++i) {
            client.KeepAlive();
            std::this_thread::sleep_for(20ms);
        }
        return logged(text);
    };
    {
        const int port = FreeControllerPort();
        Controller controller(fs::current_path());
        EarlyClient client;
        controller.Start({"--simulate", "--port", std::to_string(port)});
        // Connected once the start-up is through: a client silent while it
        // runs (seconds in a slow build) is closed by the watchdog.
        ASSERT_TRUE(controller.WaitFor("Main loop started")) << controller.Out();
        ASSERT_TRUE(client.Connect(port)) << controller.Out();
        client.Send("CMD Override 40");
        ASSERT_TRUE(client.WaitFor("CMDACK 1")) << controller.Out();

        controller.CloseStdoutReader();
        // The next INFO line (the main loop's status line at the latest)
        // finds no reader.
        ASSERT_TRUE(waitLogged(client,
                               "WARN:\tConsole output dropped: standard output cannot be written, the log goes on in "
                               "the log files"))
            << controller.Out();
        EXPECT_TRUE(controller.Running());
        client.Send("CMD Override 41");
        // (Its id follows the frames that keep the connection alive.)
        ASSERT_TRUE(client.WaitFor("CMDACK ")) << controller.Out();
        controller.Signal(SIGHUP);
        EXPECT_EQ(controller.Wait(), 0) << controller.Out();
        const std::string log = ReadWholeFile("log01.txt");
        std::size_t at = 0;
        for (const char* line : {"SIGHUP received.", "Zorvan: Exiting...", "Software shutdown...",
                                 "RobotMaster: Resetting Joints", "Shutdown complete"}) {
            at = log.find(std::string("INFO:\t") + line, at);
            EXPECT_NE(at, std::string::npos) << line << " in order in the log file:\n" << log;
            at = at == std::string::npos ? 0 : at;
        }
        EXPECT_NE(ReadWholeFile(project).find("Override=\"41\""), std::string::npos) << ReadWholeFile(project);
    }
    // nohup: SIGHUP ignored from the start stays ignored.
    const int port = FreeControllerPort();
    Controller controller(fs::current_path());
    controller.StartProgram("/bin/sh",
                            {"sh", "-c", "trap '' HUP; exec \"$0\" --simulate --port \"$1\"", ZORVAN_EXECUTABLE,
                             std::to_string(port)});
    ASSERT_TRUE(controller.WaitFor("Main loop started")) << controller.Out();
    EXPECT_TRUE(controller.Logged("INFO:\tSIGHUP stays ignored, as the process was started")) << controller.Out();
    const auto statusLines = [&] {
        int n = 0;
        for (const std::string& line : controller.Lines())
            n += line.rfind("INFO:\tPos: ", 0) == 0 ? 1 : 0;
        return n;
    };
    const int before = statusLines();
    controller.Signal(SIGHUP);
    // Two status lines later the main loop has passed its stop check many
    // times: a handled SIGHUP would have ended it.
    for (int i = 0; i < 3000 && statusLines() < before + 2 && controller.Running(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(controller.Running()) << controller.Out();
    controller.Signal(SIGTERM);
    EXPECT_EQ(controller.Wait(), 0) << controller.Out();
    EXPECT_TRUE(controller.Logged("INFO:\tSIGTERM received.")) << controller.Out();
    EXPECT_FALSE(controller.Logged("INFO:\tSIGHUP received.")) << controller.Out();
}

} // namespace
} // namespace ZorvanTest
