// scripts/fuzz.sh answers --help and refuses a bad time or target before it
// starts anything: stand-ins for the programs it runs first (the package
// check and installer, cmake) note every call instead.

#include "SourcePaths.h"
#include "core/Process.h"

#include "support/ScopedPath.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct FuzzScriptCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    // First line of standard output (exit 0) or standard error (refusals).
    std::string firstLine;
};

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Runs the script with args; its exit code, -1 when it did not end.
int RunFuzzScript(const std::vector<std::string>& args, std::string& out, std::string& err)
{
    std::vector<std::string> argv = {"bash", ZORVAN_SOURCE_DIR "/scripts/fuzz.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    System::Process script;
    System::ProcessOptions options;
    options.pipeStderr = true;
    options.nullStdin = true;
    script.Start("/bin/bash", argv, options);
    if (!script.Wait(60s, &out, &err))
        return -1;
    return script.ExitCode();
}

TEST(FuzzScript, ArgumentsAreCheckedBeforeAnythingIsBuilt)
{
    const ZorvanTest::TempDir standIns("stand-ins");
    const std::filesystem::path folder = std::filesystem::absolute(standIns.Path());
    const std::filesystem::path calls = folder / "calls";
    for (const char* tool : {"cmake", "dpkg-query", "apt-get", "sudo", "clang", "clang++"}) {
        const std::filesystem::path script =
            standIns.WriteFile(tool, "#!/bin/sh\necho \"$0 $*\" >> '" + calls.string() + "'\nexit 1\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    const ZorvanTest::ScopedPath path(ZorvanTest::ScopedPath::Before(folder.string()));

    const std::string usage = "Usage: scripts/fuzz.sh [seconds] [target ...]";
    const std::vector<FuzzScriptCase> cases = {
        {"help", {"--help"}, 0, usage},
        {"short help after valid arguments", {"60", "qtx_receive", "-h"}, 0, usage},
        {"a word for the seconds", {"abc"}, 2, "scripts/fuzz.sh: no fuzz target 'abc'"},
        {"zero seconds", {"0"}, 2, "scripts/fuzz.sh: the number of seconds must be from 1 to 999999999"},
        {"too many seconds", {"99999999999"}, 2, "scripts/fuzz.sh: the number of seconds must be from 1 to 999999999"},
        {"a path for a target", {"60", "../fuzz"}, 2, "scripts/fuzz.sh: no fuzz target '../fuzz'"},
        {"an unknown target", {"60", "no_such_target"}, 2, "scripts/fuzz.sh: no fuzz target 'no_such_target'"},
        {"an unknown option", {"--verbose"}, 2, "scripts/fuzz.sh: unknown option '--verbose'"},
    };
    for (const FuzzScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out, err;
        EXPECT_EQ(RunFuzzScript(c.args, out, err), c.exitCode) << out << err;
        EXPECT_EQ(FirstLine(c.exitCode == 0 ? out : err), c.firstLine) << out << err;
        EXPECT_FALSE(std::filesystem::exists(calls)) << ZorvanTest::ReadWholeFile(calls);
        std::filesystem::remove(calls);
    }

    // Valid arguments pass the checks: the set-up runs (and here fails). A
    // first argument that is no number is a target.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"5", "qtx_receive", "cri_rows"}, {"qtx_receive"}}) {
        SCOPED_TRACE(args.front());
        std::string out, err;
        const int exitCode = RunFuzzScript(args, out, err);
        EXPECT_NE(exitCode, 0);
        EXPECT_NE(exitCode, -1) << "fuzz.sh did not end";
        EXPECT_TRUE(std::filesystem::exists(calls)) << out << err;
        std::filesystem::remove(calls);
    }
}

} // namespace
