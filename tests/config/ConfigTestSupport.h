#pragma once
// Helpers shared by the configuration tests: the real xmllint as the judge
// of written files, and folder listings.

#include "core/Process.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ZorvanTest {

// Runs "xmllint --noout" on the file; its complaints land in errors.
inline bool XmllintAccepts(const std::filesystem::path& file, std::string& errors)
{
    System::ProcessOptions options;
    options.pipeStdout = true;
    options.pipeStderr = true;
    System::Process process;
    process.Start("xmllint", {"xmllint", "--noout", file.string()}, options);
    std::string out;
    if (!process.Wait(std::chrono::seconds(10), &out, &errors))
        return false;
    errors += out;
    return process.ExitCode() == 0 && errors.empty();
}

inline void ExpectXmllintAccepts(const std::filesystem::path& file)
{
    std::string complaints;
    EXPECT_TRUE(XmllintAccepts(file, complaints)) << complaints << "\n" << ReadWholeFile(file);
}

// Names of the entries of a folder, sorted, without the log files that the
// process's logger keeps in the working folder.
inline std::vector<std::string> FolderEntries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!(name.rfind("log", 0) == 0 && entry.path().extension() == ".txt"))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace ZorvanTest
