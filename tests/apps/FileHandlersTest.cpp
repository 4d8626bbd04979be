// Listing and removing files for apps from a C++ client: the data tree,
// the app's own folder, refusals inside the reply, and paths that try to
// leave their place by dots, separators, other apps' names or links.

#include "AppsTestSupport.h"

#include <grpcpp/grpcpp.h>

#include <fstream>

#include <sys/stat.h>

namespace ZorvanTest {
namespace {

namespace fs = std::filesystem;

// Starts the manager's gRPC server on a local port and calls ListFiles and RemoveFiles through a
// C++ stub in the name of an app. Each test runs a table of requests against a small file tree,
// and helpers turn the replies into strings that are compared with the rows. A refused path still
// ends with an ok gRPC status and carries the refusal inside the reply. The listing rows leave the
// tree as it is; the removing test restores it before every row. Log lines are searched once,
// after the whole table.
class FileHandlersTest : public AppsTest {
protected:
    void SetUp() override
    {
        AppsTest::SetUp();
        // "foo" is the beginning of "foobar", so a check that only compared the start of the path
        // text would let foo into Apps/foobar.
        AddApp("foo");
        AddApp("foobar");
        MakeTree();
        manager->StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, {}, {});
        // A port of -1 means that no server is running, and nothing after this could work.
        ASSERT_NE(manager->GetPort(), -1);
        const auto channel =
            grpc::CreateChannel("127.0.0.1:" + std::to_string(manager->GetPort()), grpc::InsecureChannelCredentials());
        // Waits for the connection, so that the first call of a test does not run into a server
        // that is still starting.
        ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
        stub = zorvanapp::ZorvanApp::NewStub(channel);
        // Drops the lines logged during the set-up, so the tests search only what their requests
        // caused.
        DrainRelay();
    }
    // Data/file.txt, Data/fifo, Data/Programs/{a,b}.xml, a link
    // Data/Programs/out to the folder "outside" beside Data, and a file in
    // each app's folder.
    void MakeTree()
    {
        // Runs again before each row of the removing test, so each step must bear what is already
        // there: existing folders are accepted and files are written anew.
        fs::create_directories(data / "Programs");
        fs::create_directories(data / "Apps" / "foo" / "AppData");
        fs::create_directories(data / "Apps" / "foobar");
        fs::create_directories(outside);
        std::ofstream(data / "file.txt") << "f";
        std::ofstream(data / "Programs" / "a.xml") << "a";
        std::ofstream(data / "Programs" / "b.xml") << "b";
        std::ofstream(data / "Apps" / "foo" / "AppData" / "x") << "x";
        std::ofstream(data / "Apps" / "foobar" / "x") << "x";
        std::ofstream(outside / "secret") << "s";
        std::error_code error;
        if (!fs::exists(data / "fifo", error))
            ::mkfifo((data / "fifo").c_str(), 0600);
        // symlink_status looks at the link and not at the folder behind it. The check is needed
        // because creating a link under an existing name throws.
        if (!fs::is_symlink(fs::symlink_status(data / "Programs" / "out", error)))
            fs::create_directory_symlink(outside, data / "Programs" / "out");
    }
    zorvanapp::ListFilesResponse List(const std::string& app, const std::string& path)
    {
        zorvanapp::ListFilesRequest request;
        request.set_app_name(app);
        request.set_path(path);
        // A context serves a single call, so each request gets a new one.
        grpc::ClientContext context;
        zorvanapp::ListFilesResponse response;
        EXPECT_TRUE(stub->ListFiles(&context, request, &response).ok());
        return response;
    }
    zorvanapp::RemoveFilesResponse Remove(const std::vector<std::string>& files, const std::string& app = "foo")
    {
        zorvanapp::RemoveFilesRequest request;
        request.set_app_name(app);
        for (const std::string& file : files)
            request.add_files(file);
        grpc::ClientContext context;
        zorvanapp::RemoveFilesResponse response;
        EXPECT_TRUE(stub->RemoveFiles(&context, request, &response).ok());
        return response;
    }
    // "name:type" per entry, sorted.
    static std::vector<std::string> Entries(const zorvanapp::ListFilesResponse& response)
    {
        std::vector<std::string> entries;
        for (const auto& entry : response.entries())
            entries.push_back(entry.name() + ":" + std::to_string(entry.type()));
        // A directory is read in no fixed order; without sorting the comparison would depend on
        // the file system.
        std::sort(entries.begin(), entries.end());
        return entries;
    }
    // "name ok|error" per result.
    static std::vector<std::string> Results(const zorvanapp::RemoveFilesResponse& response)
    {
        std::vector<std::string> results;
        // Left in the order of the reply, since that order and the place where the list ends are
        // what the tests check.
        for (const auto& result : response.results())
            results.push_back(result.name() + " " + (result.success() ? "ok" : result.error()));
        return results;
    }

    const fs::path data = fs::current_path() / "Data";
    const fs::path outside = fs::current_path() / "outside";
    std::unique_ptr<zorvanapp::ZorvanApp::Stub> stub;
};

TEST_F(FileHandlersTest, ListingStaysInsideTheDataTreeAndTheAppsOwnFolder)
{
    struct Row {
        std::string app;
        std::string path;
        std::string error; // "" when listed
        std::vector<std::string> entries;
    };
    // An empty path means Data itself. Types are 1 for a file, 2 for a folder and 0 for anything
    // else, such as the fifo. Apps is closed even to an app whose own folder inside it is open.
    // "Apps/foo/../foobar" begins like the app's own folder but is judged by where it ends, a
    // leading backslash counts like a leading slash, and the link Programs/out is judged by its
    // target.
    const std::vector<Row> rows = {
        {"foo", "", "", {"Apps:2", "Programs:2", "fifo:0", "file.txt:1"}},
        {"foo", "Apps", "access to Apps directory prohibited", {}},
        {"foobar", "Apps", "access to Apps directory prohibited", {}},
        {"foo", "Apps/foo/AppData", "", {"x:1"}},
        {"foo", "Apps/foobar", "access to Apps directory prohibited", {}},
        {"foo", "Apps/foo/../foobar", "access to Apps directory prohibited", {}},
        {"foo", "../x", "first path segment is '..'", {}},
        {"foo", "/etc", "access outside Data directory prohibited", {}},
        {"foo", "\\x", "access outside Data directory prohibited", {}},
        {"foo", "Programs/out", "access outside Data directory prohibited", {}},
        {"foo", "Programs/missing", "item does not exist", {}},
        {"foo", "Programs/a.xml", "item is no directory", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.app + " '" + row.path + "'");
        const auto response = List(row.app, row.path);
        EXPECT_EQ(response.success(), row.error.empty());
        // The error field is optional; a reply without it is compared as an empty text, so a
        // listed folder must carry no error.
        EXPECT_EQ(response.has_error() ? response.error() : "", row.error);
        EXPECT_EQ(Entries(response), row.entries);
    }
    // The data folder's own listing shows the link as the folder it leads to;
    // an upload's temporary file is no entry yet.
    std::ofstream(data / "Programs" / ".b.xml.upload.Ab3dE9") << "half";
    // The link appears as a folder here although listing through it was refused above.
    EXPECT_EQ(Entries(List("foo", "Programs")), (std::vector<std::string>{"a.xml:1", "b.xml:1", "out:2"}));
    // The log tells apart what the replies do not: they say "prohibited" for Apps in general,
    // while the log names the folder of another app.
    const auto warnings = Lines(LogLevel::WARN);
    EXPECT_TRUE(
        Contains(warnings, "AppManager: App 'foo' tried to list files in directory of another app 'Apps/foobar'"));
    EXPECT_TRUE(Contains(warnings, "AppManager: App 'foo' tried to list files outside Data directory"));
    EXPECT_TRUE(
        Contains(warnings, "AppManager: Failed to list files for app 'foo': 'Programs/missing' does not exist"));
}

TEST_F(FileHandlersTest, RemovingGoesOnAfterMissingFilesAndStopsAtRefusals)
{
    // After the request the paths in gone must no longer exist and those in kept must.
    struct Row {
        const char* name;
        std::vector<std::string> files;
        bool success;
        std::vector<std::string> results;
        std::vector<fs::path> gone;
        std::vector<fs::path> kept;
    };
    const fs::path a = data / "Programs" / "a.xml", b = data / "Programs" / "b.xml";
    // Two kinds of failure: a path that is outside Data, in a closed part of Apps, or empty ends
    // the request, and later files are neither touched nor reported. A missing item, a fifo or a
    // path starting with ".." is reported, and the next file is still removed. Either kind makes
    // success false, while a request without files succeeds. "Programs/.." is reported as ".", so
    // the reply names the path in its shortened form.
    const std::vector<Row> rows = {
        {"program, absolute, program",
         {"Programs/a.xml", (outside / "secret").string(), "Programs/b.xml"},
         false,
         {"Programs/a.xml ok", (outside / "secret").string() + " access outside Data prohibited"},
         {a},
         {outside / "secret", b}},
        {"missing, then a program",
         {"Programs/missing.xml", "Programs/b.xml"},
         false,
         {"Programs/missing.xml item does not exist", "Programs/b.xml ok"},
         {b},
         {a}},
        {"nothing", {}, true, {}, {}, {a, b}},
        {"the data folder as a dot", {".", "Programs/a.xml"}, false, {". empty path"}, {}, {a, data}},
        {"the data folder by climbing", {"Programs/.."}, false, {". empty path"}, {}, {a, data / "Programs"}},
        {"the apps folder", {"Apps"}, false, {"Apps access to Apps directory prohibited"}, {}, {data / "Apps"}},
        {"another app's file",
         {"Apps/foobar/x"},
         false,
         {"Apps/foobar/x access to Apps directory prohibited"},
         {},
         {data / "Apps" / "foobar" / "x"}},
        {"own app data",
         {"Apps/foo/AppData/x"},
         true,
         {"Apps/foo/AppData/x ok"},
         {data / "Apps" / "foo" / "AppData" / "x"},
         {}},
        {"through a link out",
         {"Programs/out/secret"},
         false,
         {"Programs/out/secret access outside Data prohibited"},
         {},
         {outside / "secret"}},
        {"a fifo",
         {"fifo", "Programs/a.xml"},
         false,
         {"fifo item is no file or directory", "Programs/a.xml ok"},
         {a},
         {}},
        {"the link itself",
         {"Programs/out"},
         true,
         {"Programs/out ok"},
         {data / "Programs" / "out"},
         {outside / "secret"}},
        {"invalid, then a program",
         {"../x", "Programs/a.xml"},
         false,
         {"../x first path segment is '..'", "Programs/a.xml ok"},
         {a},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Brings back what the row before removed.
        MakeTree();
        const auto response = Remove(row.files);
        EXPECT_EQ(response.success(), row.success);
        // Compares the length too: the first row names three files but gets two results, because
        // the second one ended the request.
        EXPECT_EQ(Results(response), row.results);
        // Asks for the name itself without following it, so a link left behind with a missing
        // target would still count as present.
        for (const fs::path& path : row.gone)
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        // For "the link itself" the file outside must survive: only the link is removed, not what
        // it leads to.
        for (const fs::path& path : row.kept)
            EXPECT_TRUE(fs::exists(path)) << path;
    }
    const auto errors = Lines(LogLevel::ERROR);
    EXPECT_TRUE(Contains(errors, "AppManager: App 'foo' tried to remove files from empty path"));
    EXPECT_TRUE(Contains(errors, "AppManager: App 'foo' tried to remove files outside Data directory"));
    // The log gives the full path below Data, whereas the reply repeats the path as the app sent
    // it.
    EXPECT_TRUE(Contains(errors,
                         "AppManager: App 'foo' failed to remove files: '" +
                             (data / "Programs" / "missing.xml").string() + "' does not exist"));
}

} // namespace
} // namespace ZorvanTest
