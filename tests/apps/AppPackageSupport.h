#pragma once
// App packages for the tests: folders staged below the working folder and
// zipped with the real zip tool (never through the code under test),
// hostile packages made with Python's zipfile, stub zip/unzip scripts on a
// PATH of the test's own, and the manager's job callbacks recorded.

#include "AppsFolderSupport.h"

#include "support/ScopedPath.h"

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <optional>

namespace ZorvanTest {

// Puts a folder of stub tools first on PATH for its life.
class StubTools {
public:
    StubTools() : m_Folder("stubs"), m_Path(ScopedPath::Before(m_Folder.Path().string())) {}

    // A shell script named tool with the given body.
    void Write(const std::string& tool, const std::string& body)
    {
        const auto file = m_Folder.WriteFile(tool, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(file, std::filesystem::perms(0755));
    }
    const std::filesystem::path& Folder() const { return m_Folder.Path(); }

private:
    TempDir m_Folder;
    ScopedPath m_Path;
};

// Runs a tool and returns its standard output; fails the test when it
// does not exit with 0.
inline std::string RunTool(const std::vector<std::string>& args, const std::filesystem::path& folder = {})
{
    System::Process tool;
    System::ProcessOptions options;
    options.pipeStderr = true;
    options.workingDirectory = folder.string();
    tool.Start(args.front(), args, options);
    std::string out, err;
    EXPECT_TRUE(tool.Wait(120s, &out, &err));
    EXPECT_EQ(tool.ExitCode(), 0) << args.front() << ": " << err;
    return out;
}

// The names a zip archive lists, sorted.
inline std::vector<std::string> ZipNames(const std::filesystem::path& archive)
{
    std::vector<std::string> names = SplitLines(RunTool({"unzip", "-Z1", archive.string()}));
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string FileText(const std::filesystem::path& file) { return ReadWholeFile(file); }

inline unsigned ModeOf(const std::filesystem::path& file)
{
    struct stat status {};
    ::stat(file.c_str(), &status);
    return status.st_mode & 07777;
}

// A python3 snippet with file_client imported.
inline void RunPackagePython(const std::string& scenario) { RunPython("from file_client import *\n" + scenario, 0); }

class AppPackageTest : public AppsFolderTest {
protected:
    static std::filesystem::path DataFolder() { return std::filesystem::current_path() / "Data"; }

    // Stages stage/<package>/<relative> files and zips the staged folders
    // into Data/Packages/<package>.zip with the real zip tool; returns the
    // package's name relative to Data.
    static std::string Package(const std::string& package, const std::map<std::string, std::string>& files)
    {
        const std::filesystem::path stage = std::filesystem::current_path() / "stage" / package;
        std::filesystem::remove_all(stage);
        std::set<std::string> tops;
        for (const auto& [relative, content] : files) {
            const auto file = stage / relative;
            std::filesystem::create_directories(file.parent_path());
            if (relative.back() == '/')
                std::filesystem::create_directories(file);
            else
                std::ofstream(file, std::ios::binary) << content;
            tops.insert(relative.substr(0, relative.find('/')));
        }
        std::filesystem::create_directories(DataFolder() / "Packages");
        const std::filesystem::path archive = DataFolder() / "Packages" / (package + ".zip");
        std::filesystem::remove(archive);
        std::vector<std::string> args = {"zip", "-r", "-q", archive.string()};
        for (const auto& top : tops)
            args.push_back("./" + top);
        RunTool(args, stage);
        return "Packages/" + package + ".zip";
    }

    // Entries below Data/Apps other than Temp and the process records, and
    // entries inside Temp.
    static std::vector<std::string> AppsEntries()
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(AppsFolder()))
            names.push_back(entry.path().lexically_relative(AppsFolder()).string());
        std::sort(names.begin(), names.end());
        std::erase_if(names, [](const std::string& name) {
            return name == "Temp" || name == Zorvan::Apps::AppManager::PROCESSES_DIR ||
                name.starts_with(std::string(Zorvan::Apps::AppManager::PROCESSES_DIR) + "/");
        });
        return names;
    }

    // The outcome of one job: "ok", "ok <text>" or "failed <subject>: <text>".
    struct JobResult {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::string> text;
        void Set(const std::string& value)
        {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(text) << "second callback: " << value;
            text = value;
            changed.notify_all();
        }
        std::string Wait()
        {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, 120s, [this] { return text.has_value(); }))
                return "<no callback>";
            return *text;
        }
    };

    void Install(const std::string& package, bool update, JobResult& result)
    {
        manager->InstallAppAsync(
            package, [&result] { result.Set("ok"); },
            [&result](const std::filesystem::path& subject, const std::string& text) {
                result.Set("failed " + subject.string() + ": " + text);
            },
            update);
    }
    std::string Install(const std::string& package, bool update = false)
    {
        JobResult result;
        Install(package, update, result);
        return result.Wait();
    }
    void Backup(const std::string& name, JobResult& result)
    {
        manager->BackupAppAsync(
            name, [&result](const std::string& app, const std::string& text) { result.Set("ok " + app + " " + text); },
            [&result](const std::string& app, const std::string& text) { result.Set("failed " + app + ": " + text); });
    }
    std::string Backup(const std::string& name)
    {
        JobResult result;
        Backup(name, result);
        return result.Wait();
    }
};

} // namespace ZorvanTest
