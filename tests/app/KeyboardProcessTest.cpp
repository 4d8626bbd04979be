// The controller executable driven through a pipe on its standard input by
// a python3 script (tests/data/app/keyboard_pipe.py): "exit" runs the
// ordered shutdown and ends the process with status 0; once standard input
// has ended the reader only polls, so the idle process keeps using next to
// no CPU.

#include "SourcePaths.h"
#include "core/Process.h"

#include "ControllerPortTestSupport.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the script reported: its result lines and the controller's output.
struct PipeRun {
    std::vector<std::string> results; // the lines before "OUTPUT"
    std::string output;
    std::string all;

    // The words after a result line's first word.
    std::vector<std::string> Result(const std::string& name) const
    {
        for (const std::string& line : results)
            if (line.rfind(name + " ", 0) == 0) {
                std::istringstream words(line.substr(name.size() + 1));
                std::vector<std::string> values;
                for (std::string word; words >> word;)
                    values.push_back(word);
                return values;
            }
        return {};
    }
    // Log lines of the controller without their time.
    int Count(const std::string& line) const
    {
        int n = 0;
        for (const std::string& text : LinesWithoutTime(output))
            n += text == line ? 1 : 0;
        return n;
    }
};

PipeRun RunThroughPipe(const std::string& mode)
{
    System::Process script;
    const std::vector<std::string> args{"/usr/bin/python3",
                                        TestDataPath("app/keyboard_pipe.py").string(),
                                        mode,
                                        ZORVAN_EXECUTABLE,
                                        "--simulate",
                                        "--port",
                                        std::to_string(FreeControllerPort())};
    script.Start("/usr/bin/python3", args);
    PipeRun run;
    EXPECT_TRUE(script.Wait(150s, &run.all));
    std::istringstream lines(run.all);
    std::string line;
    while (std::getline(lines, line) && line != "OUTPUT")
        run.results.push_back(line);
    std::ostringstream rest;
    rest << lines.rdbuf();
    run.output = rest.str();
    return run;
}

class KeyboardProcessTest : public ::testing::Test {
protected:
    void CopyDemo() { fs::copy(fs::path(ZORVAN_SOURCE_DIR) / "Data", "Data", fs::copy_options::recursive); }
};

TEST_F(KeyboardProcessTest, ExitOnStandardInputRunsTheOrderedShutdownWithStatusZero)
{
    CopyDemo();
    const PipeRun run = RunThroughPipe("exit");
    ASSERT_EQ(run.Result("STARTED"), std::vector<std::string>{"1"}) << run.all;
    EXPECT_EQ(run.Result("STATUS"), std::vector<std::string>{"0"}) << run.all;
    EXPECT_NE(run.output.find("You entered: \"exit\"\n"), std::string::npos) << run.all;
    for (const char* line : {"Software shutdown...", "RobotMaster: Resetting Joints", "Shutdown complete"})
        EXPECT_EQ(run.Count(std::string("INFO:\t") + line), 1) << line << "\n" << run.all;
    EXPECT_EQ(run.output.find("Could not write configuration"), std::string::npos) << run.all;
}

// Idle: no project, so no control cycle; only the main loop's slow passes
// and the keyboard run. The keyboard thread's own share stays below 1 % of
// a core; what the ended input adds to the whole process stays within the
// main loop's own variation on a busy machine (a reader that spun on the
// ended input would add a whole core).
TEST_F(KeyboardProcessTest, AfterStandardInputEndedTheIdleProcessStaysBelowOnePercent)
{
    CopyDemo();
    fs::remove("Data/Projects/Corvane.prj");
    const PipeRun run = RunThroughPipe("idle");
    ASSERT_EQ(run.Result("STARTED"), std::vector<std::string>{"1"}) << run.all;
    const auto open = run.Result("OPEN");
    const auto ended = run.Result("ENDED");
    ASSERT_EQ(open.size(), 2u) << run.all;
    ASSERT_EQ(ended.size(), 2u) << run.all;
    const double keyboard = std::stod(ended[1]);
    EXPECT_GE(keyboard, 0.0) << "the keyboard thread was found";
    EXPECT_LT(keyboard, 1.0) << "keyboard thread after the input ended, % of a core";
    EXPECT_LT(std::stod(ended[0]) - std::stod(open[0]), 5.0)
        << "the process with the input ended (" << ended[0] << " %) against open (" << open[0] << " %)";
    EXPECT_EQ(run.Result("STATUS"), std::vector<std::string>{"0"}) << run.all;
}

} // namespace
} // namespace ZorvanTest
