// Code 99 in the whole process: the bundled demo started in simulation by
// RunProcess, as main does, in a child of the test, with the command
// waiting in the console's slot for the main loop's first pass. With 99 the
// ordered software shutdown ends the process, with 100 the system shutdown
// runs the same sequence and, in simulation, ends with status 0 instead of
// powering off.

#include "SourcePaths.h"
#include "app/ProcessGlobals.h"
#include "app/StartUp.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Status of the child, -1000 when it did not end in time (then killed).
int WaitForChild(pid_t child, std::chrono::seconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2000 - WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1000;
}

struct ShutdownCase {
    int parameter;
    std::vector<const char*> lines; // in this order
};

void PrintTo(const ShutdownCase& c, std::ostream* out) { *out << c.parameter; }

class OperatorCommandsProcessTest : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(OperatorCommandsProcessTest, ShutdownCodeEndsTheDemoProcessWithStatusZero)
{
    const ShutdownCase& c = GetParam();
    const fs::path folder = fs::current_path() / ("run" + std::to_string(c.parameter));
    fs::create_directories(folder);
    fs::copy(fs::path(ZORVAN_SOURCE_DIR) / "Data", folder / "Data", fs::copy_options::recursive);
    const fs::path log = folder / "out.txt";
    std::mt19937 random(static_cast<unsigned>(::getpid()) + static_cast<unsigned>(c.parameter));
    const std::string port = std::to_string(20000 + random() % 30000);

    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child: the process as main runs it, nothing of the test.
        if (::chdir(folder.c_str()) != 0)
            ::_exit(120);
        std::FILE* out = std::freopen(log.c_str(), "w", stdout);
        if (out == nullptr || ::dup2(::fileno(stdout), STDERR_FILENO) < 0)
            ::_exit(121);
        Zorvan::Keys().SetCommand(Zorvan::OperatorCommand::Shutdown, c.parameter, 0.0f);
        std::string a0 = "zorvan", a1 = "--simulate", a2 = "--port", a3 = port, a4 = "--autodetectport";
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
        Zorvan::RunProcess(5, argv);
        ::_exit(122);
    }
    EXPECT_EQ(WaitForChild(child, 60s), 0) << ReadWholeFile(log);
    const std::string out = ReadWholeFile(log);
    std::size_t at = 0;
    for (const char* line : c.lines) {
        const std::size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << out;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_NE(out.find("Main loop started"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Codes, OperatorCommandsProcessTest,
                         ::testing::Values(ShutdownCase{99,
                                                        {"INFO:\tShutdown requested", "INFO:\tSoftware shutdown...",
                                                         "INFO:\tShutdown complete"}},
                                           ShutdownCase{100,
                                                        {"INFO:\tSystem shutdown requested",
                                                         "INFO:\tShutting down the system...",
                                                         "WARN:\tSystem shutdown prevented due to simulation mode!"}}),
                         [](const auto& info) { return "Parameter" + std::to_string(info.param.parameter); });

} // namespace
} // namespace ZorvanTest
