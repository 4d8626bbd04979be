#pragma once
// Helpers for the host, process, network and identity tests.

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace HostTest {

// Collects what the logger's console writer prints (standard output and
// standard error) while it lives.
class ConsoleCapture {
public:
    ConsoleCapture()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~ConsoleCapture() { Stop(); }
    const std::string& Stop()
    {
        if (m_Running) {
            m_Text = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
            m_Running = false;
        }
        return m_Text;
    }

private:
    bool m_Running = true;
    std::string m_Text;
};

// An executable shell script in dir.
inline std::filesystem::path WriteScript(const ZorvanTest::TempDir& dir, const std::string& name,
                                         const std::string& body)
{
    std::filesystem::path file = dir.WriteFile(name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec);
    return file;
}

// Standard output of a test-side command line (fixed texts only).
inline std::string RunShell(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

} // namespace HostTest
