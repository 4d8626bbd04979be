#pragma once
// A dangerous test case (one that hands the code something that could make
// it signal every process of the machine) run again inside a private pid
// namespace: unshare, as root or in a user namespace of its own, where a
// fault can reach only the processes of that namespace. Where no namespace
// can be made the case runs as it is, without its most dangerous rows.

#include "core/Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace ZorvanTest {

// This process is such a run (it is pid 1 of its namespace).
inline bool InPrivatePidNamespace()
{
    const char* value = std::getenv("ZORVAN_TEST_PID_NAMESPACE");
    return value != nullptr && std::string(value) == "1" && ::getpid() == 1;
}

// The unshare command line that makes a private pid namespace here; empty
// when none can be made.
inline const std::vector<std::string>& PidNamespaceCommand()
{
    static const std::vector<std::string> command = [] {
        const std::vector<std::vector<std::string>> candidates = {{"unshare", "--pid", "--fork", "--mount-proc"},
                                                                  {"unshare", "--user", "--map-root-user", "--pid",
                                                                   "--fork", "--mount-proc"}};
        for (const auto& candidate : candidates) {
            try {
                std::vector<std::string> args = candidate;
                args.push_back("true");
                System::ProcessOptions options;
                options.pipeStderr = true;
                System::Process probe;
                probe.Start(args.front(), args, options);
                if (probe.Wait(std::chrono::seconds(30)) && probe.ExitCode() == 0)
                    return candidate;
            } catch (const std::exception&) {
            }
        }
        return std::vector<std::string>{};
    }();
    return command;
}

// Runs the current test case again inside a private pid namespace: empty
// when none can be made here, else whether it passed; output gets what it
// printed.
inline std::optional<bool> RunCaseInPrivatePidNamespace(std::string& output)
{
    std::vector<std::string> args = PidNamespaceCommand();
    if (args.empty())
        return std::nullopt;
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    System::ProcessOptions options;
    options.pipeStderr = true;
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The leak check's tracer does not belong in a namespace's first process.
    options.environment = {"ZORVAN_TEST_PID_NAMESPACE=1",
                           std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0"};
    System::Process inner;
    inner.Start(args.front(), args, options);
    std::string out, err;
    const bool ended = inner.Wait(std::chrono::seconds(600), &out, &err);
    output = out + err;
    return ended && inner.ExitCode() == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

} // namespace ZorvanTest
