#include "core/Process.h"

#include "HostTestSupport.h"
#include "support/ExpectThrowText.h"
#include "support/ScopedPath.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::size_t OpenDescriptorCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// True when this process has no child left, ended or not.
bool NoChildLeft()
{
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// State letter of a process from /proc, or 0 when it is gone.
char ProcessState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

} // namespace

TEST(Exec, ExitStatusTable)
{
    struct Row {
        const char* script;
        int maxReturnCode;
        bool throws;
        int returnCode; // when it throws
    };
    const Row rows[] = {
        {"printf out; exit 0", 0, false, 0},
        {"printf out; exit 1", 0, true, 1},
        {"printf out; exit 1", 1, false, 0},
        {"printf out; exit 255", 254, true, 255},
        {"printf out; exit 255", 255, false, 0},
        {"printf out; exit 3", -1, true, 3},
        // Ended by a signal: a failure whatever the maximum, reported as 0.
        {"printf out; kill -KILL $$", 255, true, 0},
        {"printf out; kill -TERM $$", 255, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.script) + " max " + std::to_string(row.maxReturnCode));
        try {
            std::string output = System::Exec(row.maxReturnCode, 5s, "/bin/sh", {"sh", "-c", row.script});
            EXPECT_FALSE(row.throws);
            EXPECT_EQ(output, "out");
        } catch (const System::ReturnCodeException& e) {
            EXPECT_TRUE(row.throws);
            EXPECT_EQ(e.returnCode, row.returnCode);
            EXPECT_EQ(std::string(e.what()),
                      "/bin/sh child process failed with status " + std::to_string(row.returnCode));
        }
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST(Exec, ArgumentsReachTheProgramUnchangedWithoutAShell)
{
    ZorvanTest::TempDir dir;
    const std::string marker = (dir / "touched").string();
    const std::string hostile = "a b; touch " + marker + " $(touch " + marker + ") `touch " + marker + "` *";
    // Looked up on PATH (no slash), variadic form.
    EXPECT_EQ(System::Exec(0, 5s, "printf", "printf", "[%s]", hostile.c_str()), "[" + hostile + "]");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A missing program by path, and a name found in no folder of PATH (PATH is
// the test's own empty folder).
TEST(Exec, MissingProgramIsAnError)
{
    ZorvanTest::TempDir dir;
    // A lookup by name depends on this folder only, not on the caller's
    // PATH (a normal user may not enter its folders: exec reports EACCES).
    const ZorvanTest::ScopedPath path(dir.Path().string());
    for (const std::string& program : {(dir / "missing" / "zorvan-tool").string(), std::string("zorvan-tool")}) {
        try {
            System::Exec(0, 5s, program, {program});
            ADD_FAILURE() << program;
        } catch (const System::ReturnCodeException& e) {
            ADD_FAILURE() << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), program + " exec failed: No such file or directory");
        }
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST(Exec, OutputLargerThanAPipeBufferComesBackWhole)
{
    std::string expected;
    for (int i = 1; i <= 40000; ++i)
        expected += std::to_string(i) + "\n";
    ASSERT_GT(expected.size(), 200u * 1024u);
    EXPECT_EQ(System::Exec(0, 10s, "seq", "seq", "1", "40000"), expected);
}

// The program's own child (an orphan once the program ends) lives on until
// the test ends it: Exec returns after the time-out and the program's end,
// not after the orphan's.
TEST(Exec, TimeOutSendsSigtermAndThrows)
{
    // The signal must find the shell's trap in place: a shell still starting
    // when its time runs out dies of the default action and proves nothing.
    // The orphan's pid file is written after the trap, so an attempt without
    // it is repeated with a longer time.
    bool trapped = false;
    for (auto timeOut : {300ms, 1000ms, 3000ms, 10000ms}) {
        ZorvanTest::TempDir dir;
        const std::string marker = (dir / "term").string();
        const std::string orphan = (dir / "orphan").string();
        const std::string script =
            "trap 'echo term > " + marker + "; exit 0' TERM; sleep 1000 & echo $! > " + orphan + "; wait";
        const auto start = std::chrono::steady_clock::now();
        std::future<std::string> outcome = std::async(std::launch::async, [&]() -> std::string {
            try {
                System::Exec(0, timeOut, "/bin/sh", {"sh", "-c", script});
                return "no time-out";
            } catch (const std::runtime_error& e) {
                return e.what();
            }
        });
        const bool returned = outcome.wait_for(60s) == std::future_status::ready;
        const std::string pid = ZorvanTest::ReadWholeFile(orphan);
        if (!pid.empty())
            ::kill(std::stoi(pid), SIGKILL);
        ASSERT_TRUE(returned) << "Exec waited for the orphan";
        EXPECT_EQ(outcome.get(), "/bin/sh wait timed out");
        EXPECT_GE(std::chrono::steady_clock::now() - start, timeOut);
        EXPECT_TRUE(NoChildLeft());
        if (pid.empty())
            continue;
        trapped = true;
        EXPECT_EQ(ZorvanTest::ReadWholeFile(marker), "term\n");
        break;
    }
    EXPECT_TRUE(trapped) << "the shell never reached its trap";
}

TEST(Exec, HundredTimeOutsLeaveNoChildAndNoDescriptor)
{
    const std::size_t descriptorsBefore = OpenDescriptorCount();
    int timeOuts = 0;
    for (int i = 0; i < 100; ++i) {
        try {
            System::Exec(0, 5ms, "sleep", "sleep", "10");
        } catch (const System::ReturnCodeException&) {
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) == "sleep wait timed out")
                ++timeOuts;
        }
    }
    EXPECT_EQ(timeOuts, 100);
    EXPECT_TRUE(NoChildLeft());
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
}

TEST(Exec, ConcurrentCallsKeepTheirOwnOutput)
{
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &mismatches]() {
            for (int i = 0; i < 10; ++i) {
                std::string text = std::to_string(t) + "-" + std::to_string(i);
                if (System::Exec(0, 5s, "printf", "printf", "%s", text.c_str()) != text)
                    ++mismatches;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, 0);
}

TEST(Process, ChildInheritsOnlyTheStandardDescriptors)
{
    // A descriptor opened elsewhere without O_CLOEXEC.
    int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    int high = ::fcntl(plain, F_DUPFD, 200);
    ::close(plain);
    ASSERT_GE(high, 200);

    System::Process child;
    child.Start("/bin/sh", {"sh", "-c", "ls /proc/$$/fd"});
    std::string out;
    ASSERT_TRUE(child.Wait(5s, &out));
    ::close(high);
    EXPECT_EQ(out, "0\n1\n2\n");
}

TEST(Process, PipesToStdinStdoutAndStderr)
{
    System::ProcessOptions options;
    options.pipeStdin = true;
    options.pipeStderr = true;

    System::Process cat;
    cat.Start("/bin/sh", {"sh", "-c", "cat; echo err >&2; exit 4"}, options);
    EXPECT_TRUE(cat.WriteStdin("hello\n", 5s));
    cat.CloseStdin();
    std::string out, err;
    ASSERT_TRUE(cat.Wait(5s, &out, &err));
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(err, "err\n");
    EXPECT_EQ(cat.ExitCode(), 4);
    EXPECT_EQ(cat.TermSignal(), 0);

    // More than a pipe buffer into a child that reads it all.
    System::Process count;
    count.Start("wc", {"wc", "-c"}, options);
    EXPECT_TRUE(count.WriteStdin(std::string(1 << 20, 'x'), 5s));
    count.CloseStdin();
    out.clear();
    ASSERT_TRUE(count.Wait(5s, &out));
    EXPECT_EQ(out, "1048576\n");
}

TEST(Process, WritingToAChildThatLeftFailsWithoutSigpipe)
{
    System::ProcessOptions options;
    options.pipeStdin = true;
    System::Process child;
    child.Start("true", {"true"}, options);
    ASSERT_TRUE(child.Wait(5s));
    EXPECT_FALSE(child.WriteStdin("data", 1s));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Process, ReadWhileRunningAndWorkingDirectory)
{
    ZorvanTest::TempDir dir;
    System::ProcessOptions options;
    options.workingDirectory = dir.Path().string();
    options.pipeStdin = true;
    System::Process child;
    child.Start("/bin/sh", {"sh", "-c", "pwd; read line"}, options);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        child.ReadStdout(out);
        child.Wait(10ms);
    }
    EXPECT_EQ(out, std::filesystem::canonical(dir.Path()).string() + "\n");
    EXPECT_TRUE(child.IsRunning());
    EXPECT_TRUE(child.WriteStdin("\n", 1s));
    EXPECT_TRUE(child.Wait(5s));
    EXPECT_FALSE(child.IsRunning());
    EXPECT_EQ(child.ExitCode(), 0);
}

TEST(Process, TerminateUsesSigtermThenSigkillAfterTheGrace)
{
    System::Process polite;
    polite.Start("sleep", {"sleep", "10"});
    EXPECT_TRUE(polite.IsRunning());
    polite.Terminate(5s);
    EXPECT_FALSE(polite.IsRunning());
    EXPECT_EQ(polite.TermSignal(), SIGTERM);

    System::Process stubborn;
    stubborn.Start("/bin/sh", {"sh", "-c", "trap '' TERM; echo ready; exec sleep 10"});
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out != "ready\n" && std::chrono::steady_clock::now() < deadline) {
        stubborn.Wait(10ms);
        stubborn.ReadStdout(out);
    }
    ASSERT_EQ(out, "ready\n");
    auto start = std::chrono::steady_clock::now();
    stubborn.Terminate(200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(stubborn.HasEnded());
    EXPECT_EQ(stubborn.TermSignal(), SIGKILL);
    EXPECT_TRUE(NoChildLeft());
}

TEST(Process, TerminationReachesProgramsTheChildStarted)
{
    System::Process child;
    child.Start("/bin/sh", {"sh", "-c", "sleep 10 & echo $!; wait"});
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        child.Wait(10ms);
        child.ReadStdout(out);
    }
    pid_t grandchild = static_cast<pid_t>(std::stol(out));
    child.Terminate();

    // Gone, or ended and waiting for its new parent to collect it.
    char state = ProcessState(grandchild);
    for (int i = 0; i < 200 && state != 0 && state != 'Z'; ++i) {
        std::this_thread::sleep_for(10ms);
        state = ProcessState(grandchild);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << state;
}

TEST(Process, DestructorEndsAndReapsARunningChild)
{
    const std::size_t descriptorsBefore = OpenDescriptorCount();
    {
        System::ProcessOptions options;
        options.pipeStdin = true;
        options.pipeStderr = true;
        System::Process child;
        child.Start("sleep", {"sleep", "10"}, options);
        EXPECT_GT(child.Pid(), 0);
    }
    EXPECT_TRUE(NoChildLeft());
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
}

TEST(Process, StartWhileAChildRunsIsRefused)
{
    System::Process child;
    child.Start("sleep", {"sleep", "10"});
    EXPECT_THROW(child.Start("true", {"true"}), std::logic_error);
    child.Terminate();
    child.Start("true", {"true"});
    EXPECT_TRUE(child.Wait(5s));
    EXPECT_EQ(child.ExitCode(), 0);
}

// A child asked to get a signal at its parent's death is made another way
// (fork); it starts in the same state as any other child.
TEST(Process, AChildWithAParentDeathSignalStartsLikeAnyOther)
{
    ZorvanTest::TempDir dir;
    // A descriptor opened elsewhere without O_CLOEXEC, an ignored and a
    // blocked signal on the starting thread.
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    const int high = ::fcntl(plain, F_DUPFD, 200);
    ::close(plain);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, &old);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    for (const int deathSignal : {0, SIGKILL}) {
        SCOPED_TRACE(deathSignal);
        System::ProcessOptions options;
        options.parentDeathSignal = deathSignal;
        options.pipeStdin = true;
        options.pipeStderr = true;
        options.workingDirectory = dir.Path().string();
        const auto run = [&options](const std::vector<std::string>& args, const std::string& input = "") {
            System::Process child;
            child.Start(args.front(), args, options);
            EXPECT_TRUE(child.WriteStdin(input, 5s));
            child.CloseStdin();
            std::string out, err;
            EXPECT_TRUE(child.Wait(10s, &out, &err));
            return std::to_string(child.ExitCode()) + "|" + out + "|" + err;
        };
        EXPECT_EQ(run({"sh", "-c", "ls /proc/$$/fd; pwd; cat; echo err >&2; exit 3"}, "in\n"),
                  "3|0\n1\n2\n" + std::filesystem::canonical(dir.Path()).string() + "\nin\n|err\n");
        // The masks of the program itself: SIGUSR1 not blocked, SIGUSR2 not
        // ignored.
        const std::string masks = run({"sh", "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"});
        ASSERT_EQ(masks.size(), std::string("0|SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n|").size())
            << masks;
        EXPECT_EQ(std::stoull(masks.substr(10, 16), nullptr, 16) & (1ull << (SIGUSR1 - 1)), 0u) << masks;
        EXPECT_EQ(std::stoull(masks.substr(35, 16), nullptr, 16) & (1ull << (SIGUSR2 - 1)), 0u) << masks;
        // PR_GET_PDEATHSIG is 2.
        EXPECT_EQ(
            run({"/usr/bin/python3", "-c",
                 "import ctypes\nv = ctypes.c_int()\nctypes.CDLL(None).prctl(2, ctypes.byref(v))\nprint(v.value)"}),
            "0|" + std::to_string(deathSignal) + "\n|");
        {
            // PATH: the test's own folder, which has no such program.
            const ZorvanTest::ScopedPath path(dir.Path().string());
            for (const std::string& program :
                 {(dir / "missing" / "zorvan-tool").string(), std::string("zorvan-tool")}) {
                System::Process child;
                ZorvanTest::ExpectThrowText<std::runtime_error>([&] { child.Start(program, {program}, options); },
                                                                (program + " exec failed: No such file or directory")
                                                                    .c_str());
            }
        }
        System::ProcessOptions nowhere = options;
        nowhere.workingDirectory = (dir / "missing").string();
        System::Process child;
        ZorvanTest::ExpectThrowText<std::runtime_error>([&] { child.Start("true", {"true"}, nowhere); },
                                                        "true exec failed: No such file or directory");
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGUSR2, &old, nullptr);
    ::close(high);
    EXPECT_TRUE(NoChildLeft());
}

// The signal comes when the thread that started the child ends: the app
// monitor, which reaps its children before it ends.
TEST(Process, ParentDeathSignalComesWhenTheStartingThreadEnds)
{
    System::Process child;
    std::thread starter([&child] {
        System::ProcessOptions options;
        options.parentDeathSignal = SIGKILL;
        options.ownProcessGroup = false;
        child.Start("sleep", {"sleep", "1000"}, options);
    });
    starter.join();
    ASSERT_TRUE(child.Wait(30s));
    EXPECT_EQ(child.TermSignal(), SIGKILL);
}

// A child asked to end (RequestTerminate, as a stop does for all children
// before it waits) gets SIGTERM once: a second one would cut short what it
// does on the first.
TEST(Process, TerminateAfterARequestSendsNoSecondSigterm)
{
    System::Process child;
    child.Start("/usr/bin/python3",
                {"python3", "-c",
                 "import signal, sys\n"
                 "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])\n"
                 "print('ready', flush=True)\n"
                 "signal.sigwait([signal.SIGTERM])\n"
                 "print('term', flush=True)\n"
                 // The time a second signal has to come.
                 "again = signal.sigtimedwait([signal.SIGTERM], 2.0)\n"
                 "print('again' if again else 'once', flush=True)\n"});
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (out != "ready\n" && std::chrono::steady_clock::now() < deadline) {
        child.Wait(10ms);
        child.ReadStdout(out);
    }
    ASSERT_EQ(out, "ready\n");
    child.RequestTerminate();
    // The child is at work on the request when the wait for its end begins.
    while (out != "ready\nterm\n" && std::chrono::steady_clock::now() < deadline) {
        child.Wait(10ms);
        child.ReadStdout(out);
    }
    ASSERT_EQ(out, "ready\nterm\n");
    child.Terminate(30s);
    child.ReadStdout(out);
    EXPECT_EQ(out, "ready\nterm\nonce\n");
    EXPECT_EQ(child.ExitCode(), 0);
}

// Entries asked for come first and take the place of inherited ones of the
// same name; the rest is inherited. Both ways of starting a child.
TEST(Process, EnvironmentEntriesComeFirstAndReplaceInheritedOnes)
{
    ::setenv("ZORVAN_PROCESS_TEST_A", "inherited", 1);
    ::setenv("ZORVAN_PROCESS_TEST_B", "kept", 1);
    for (const int deathSignal : {0, SIGKILL}) {
        SCOPED_TRACE(deathSignal);
        System::ProcessOptions options;
        options.parentDeathSignal = deathSignal;
        options.environment = {"ZORVAN_PROCESS_TEST_A=asked=for", "ZORVAN_PROCESS_TEST_C="};
        System::Process child;
        child.Start("/usr/bin/python3",
                    {"python3", "-c",
                     "env = open('/proc/self/environ', 'rb').read().split(b'\\0')\n"
                     "print(env[0].decode(), env[1].decode())\n"
                     "print(sum(e.startswith(b'ZORVAN_PROCESS_TEST_A=') for e in env))\n"
                     "print([e.decode() for e in env if e.startswith(b'ZORVAN_PROCESS_TEST_B=')])\n"},
                    options);
        std::string out;
        ASSERT_TRUE(child.Wait(30s, &out));
        EXPECT_EQ(out, "ZORVAN_PROCESS_TEST_A=asked=for ZORVAN_PROCESS_TEST_C=\n1\n['ZORVAN_PROCESS_TEST_B=kept']\n");
    }
    ::unsetenv("ZORVAN_PROCESS_TEST_A");
    ::unsetenv("ZORVAN_PROCESS_TEST_B");
}

// No file the child writes grows past the limit: the write past it fails
// (the program goes on and reports it) instead of ending the program.
TEST(Process, FileSizeLimitStopsWritesPastIt)
{
    ZorvanTest::TempDir dir;
    System::ProcessOptions options;
    options.fileSizeLimitBytes = 4096;
    options.pipeStderr = true;
    options.workingDirectory = dir.Path().string();
    System::Process child;
    child.Start("/usr/bin/python3",
                {"python3", "-c",
                 "import os\n"
                 "fd = os.open('big', os.O_WRONLY | os.O_CREAT)\n"
                 "os.write(fd, b'x' * 4000)\n"
                 "try:\n"
                 "    os.write(fd, b'y' * 200)\n"
                 "    os.write(fd, b'z' * 200)\n"
                 "    print('no limit')\n"
                 "except OSError as e:\n"
                 "    print(e.errno == 27)\n"},
                options);
    std::string out, err;
    ASSERT_TRUE(child.Wait(30s, &out, &err));
    EXPECT_EQ(out, "True\n") << err;
    EXPECT_EQ(child.ExitCode(), 0);
    EXPECT_EQ(std::filesystem::file_size(dir / "big"), 4096u);
}
