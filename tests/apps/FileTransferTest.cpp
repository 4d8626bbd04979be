// Uploads and downloads of app files through a Python gRPC client: the path
// rule, chunking, refusals, cancellations, and what is left on disk.

#include "AppPackageSupport.h"

namespace ZorvanTest {
namespace {

// Runs Python scenarios against the manager's gRPC server, compares the lines they print, and then
// looks at the disk and the log. Run() plays a whole script and returns all its lines; tests that
// must act while an upload is open use PythonClient and read line by line. An upload is collected
// in a hidden temporary file before it gets its real name. HiddenFiles() therefore tells both that
// a chunk has arrived and, at the end, that nothing was left behind.
class FileTransferTest : public AppPackageTest {
protected:
    void SetUp() override
    {
        AppPackageTest::SetUp();
        std::filesystem::create_directories(DataFolder() / "Projects");
        AddApp("MyApp");
        AddApp("Other");
        std::filesystem::create_directories(AppsFolder() / "MyApp/AppData");
        std::filesystem::create_directories(AppsFolder() / "Other");
        // The file that no request of MyApp may read or replace.
        std::ofstream(AppsFolder() / "Other/secret") << "other's";
        manager->StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, {}, {});
        ASSERT_NE(manager->GetPort(), -1);
        // Handed to the Python scripts, where it is known as PORT.
        port = manager->GetPort();
    }
    std::vector<std::string> Run(const std::string& scenario)
    {
        // Each scenario finds channel and stub ready, along with the helpers of file_client.
        return RunPython("from file_client import *\nchannel, stub = connect(PORT)\n" + scenario, port);
    }
    // Names of hidden (temporary) files anywhere below Data.
    static std::vector<std::string> HiddenFiles()
    {
        std::vector<std::string> names;
        // The iterator does not follow links to folders, so a link in Data that leads to /etc is
        // not searched. A folder whose name starts with a dot would be counted as well as a file.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(DataFolder()))
            if (entry.path().filename().string().starts_with("."))
                names.push_back(entry.path().string());
        return names;
    }
    int port = 0;
};

TEST_F(FileTransferTest, UploadPathRuleAndTargets)
{
    // Both links have harmless names and lead to forbidden places, /etc and the other app's
    // folder, so the path rule has to look at where a path really ends.
    std::filesystem::create_directory_symlink("/etc", DataFolder() / "leads-out");
    std::filesystem::create_directory_symlink(AppsFolder() / "Other", DataFolder() / "Projects/into-other");
    std::ofstream(DataFolder() / "Projects/plain") << "a file";
    // The system's temporary folder on another file system changes nothing.
    TempDir tmp("tmpdir");
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string shm = "/dev/shm";
    // /dev/shm is a file system in memory. A temporary file made there could not be renamed into
    // Data, as a rename does not cross file systems. The process id keeps runs at the same time
    // apart; without /dev/shm an ordinary folder is used.
    const std::filesystem::path tmpfs = std::filesystem::is_directory(shm)
        ? std::filesystem::path(shm) / ("zorvan-" + std::to_string(::getpid()))
        : tmp.Path();
    std::filesystem::create_directories(tmpfs);
    ::setenv("TMPDIR", tmpfs.c_str(), 1);

    const struct {
        const char* name;
        const char* reply;
    } rows[] = {
        {"Projects/a.prj", "success"},
        {"Apps/MyApp/AppData/x.bin", "success"},
        {"NewFolder/x.txt", "success"},
        {"Apps/Other/x", "error access to Apps directory prohibited"},
        {"Apps", "error access to Apps directory prohibited"},
        {"Projects/into-other/x", "error access to Apps directory prohibited"},
        {"../etc/passwd", "error first path segment is '..'"},
        {"/etc/passwd", "error access outside Data directory prohibited"},
        {"\\etc\\passwd", "error access outside Data directory prohibited"},
        {"leads-out/passwd", "error access outside Data directory prohibited"},
        {"", "error empty path"},
        {"Programs/..", "error empty path"},
        {"Projects", "error exists but is no file"},
        {"Projects/plain/x", "error path is no directory"},
        {"Missing/Deeper/x.txt", "error could not move temporary file"},
    };
    std::string scenario;
    // Each row becomes one upload and one printed line. The raw quotes keep the backslashes of
    // "\etc\passwd" as they are. The content ends in the first three characters of the path, so
    // Projects/a.prj holds "content of Pro" and a file written to the wrong target would show.
    for (const auto& row : rows)
        scenario += "say(upload(stub, 'MyApp', r'''" + std::string(row.name) + "''', b'content of ' + b'" +
            std::string(row.name).substr(0, 3) + "', 4))\n";
    const auto replies = Run(scenario);
    // Asserted, since replies and rows are paired by index.
    ASSERT_EQ(replies.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(replies[i], rows[i].reply) << rows[i].name;
    if (oldTmp)
        ::setenv("TMPDIR", oldTmp, 1);
    else
        ::unsetenv("TMPDIR");

    EXPECT_EQ(FileText(DataFolder() / "Projects/a.prj"), "content of Pro");
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/AppData/x.bin"), "content of App");
    EXPECT_EQ(FileText(DataFolder() / "NewFolder/x.txt"), "content of New");
    EXPECT_EQ(FileText(AppsFolder() / "Other/secret"), "other's");
    EXPECT_FALSE(std::filesystem::exists(AppsFolder() / "Other/x"));
    // The failed upload must not leave its first folder behind either.
    EXPECT_FALSE(std::filesystem::exists(DataFolder() / "Missing"));
    EXPECT_TRUE(HiddenFiles().empty());
    // Nothing may be left in the system's temporary folder.
    EXPECT_TRUE(std::filesystem::is_empty(tmpfs));
    // Only the folder made in /dev/shm is removed here; otherwise tmpfs is the folder that tmp
    // stands for.
    if (tmpfs != tmp.Path())
        std::filesystem::remove_all(tmpfs);
    const auto warnings = Lines(LogLevel::WARN);
    EXPECT_TRUE(Contains(warnings,
                         "AppManager: App 'MyApp' tried to upload file '../etc/passwd' to invalid directory: "
                         "first path segment is '..'"));
    EXPECT_TRUE(Contains(warnings, "AppManager: App 'MyApp' tried to upload file with empty path"));
    EXPECT_TRUE(
        Contains(warnings, "AppManager: App 'MyApp' tried to upload file '/etc/passwd' outside Data directory"));
    EXPECT_TRUE(
        Contains(warnings, "AppManager: App 'MyApp' tried to upload file 'Apps/Other/x' to directory of another app"));
    EXPECT_TRUE(Contains(warnings, "AppManager: App 'MyApp' failed to upload file 'Projects': exists but is no file"));
}

// The manager's own folders belong to no app, not even to one registered
// with such a folder: no app request writes its records or its scratch.
TEST_F(FileTransferTest, TheManagersOwnFoldersBelongToNoApp)
{
    // Registered under the names of the manager's folders, these apps would own them by the plain
    // rule that Apps/<name> belongs to the app of that name.
    AddApp(".processes");
    AddApp("Temp");
    // The first two apps aim at the folder of their own name, the third at a folder that is not
    // its own; all three must get the same refusal.
    const auto replies = Run("say(upload(stub, '.processes', 'Apps/.processes/x.run', b'x'))\n"
                             "say(upload(stub, 'Temp', 'Apps/Temp/job/target', b'MyApp'))\n"
                             "say(upload(stub, 'MyApp', 'Apps/.processes/x.run', b'x'))\n");
    EXPECT_EQ(replies, std::vector<std::string>(3, "error access to Apps directory prohibited"));
    EXPECT_FALSE(std::filesystem::exists(AppsFolder() / ".processes/x.run"));
    EXPECT_FALSE(std::filesystem::exists(AppsFolder() / "Temp/job"));
}

TEST_F(FileTransferTest, DownloadChunksAndRefusals)
{
    std::ofstream(DataFolder() / "Projects/big.bin", std::ios::binary) << std::string(102400, 'z');
    std::ofstream(DataFolder() / "Projects/empty.txt");
    std::ofstream(DataFolder() / "Projects/odd.bin", std::ios::binary) << std::string(51201, 'o');
    // Each message is shown as success, error and number of bytes, with at most 51200 bytes in
    // one. A message that is not full ends the file: 51201 bytes give 51200 and 1, while 102400
    // bytes fill two messages and need an empty third. An empty file is a single empty message.
    const struct {
        const char* name;
        const char* messages;
    } rows[] = {
        {"Projects/big.bin", "[(True, '', 51200), (True, '', 51200), (True, '', 0)]"},
        {"Projects/odd.bin", "[(True, '', 51200), (True, '', 1)]"},
        {"Projects/empty.txt", "[(True, '', 0)]"},
        {"Projects", "[(False, 'item is no regular file', 0)]"},
        {"Projects/none", "[(False, 'file does not exist', 0)]"},
        {"../x", "[(False, \"first path segment is '..'\", 0)]"},
        {"/etc/passwd", "[(False, 'access outside Data directory prohibited', 0)]"},
        {"Apps/Other/secret", "[(False, 'access to Apps directory prohibited', 0)]"},
        {"", "[(False, 'empty path', 0)]"},
    };
    std::string scenario;
    for (const auto& row : rows)
        scenario += "say(download(stub, 'MyApp', r'''" + std::string(row.name) + "''')[0])\n";
    // An unknown app is not answered inside a message: the call itself ends as cancelled, which is
    // why this reply is checked apart from the rows.
    scenario += "say(download(stub, 'Nobody', 'Projects/big.bin')[0])\n";
    const auto replies = Run(scenario);
    ASSERT_EQ(replies.size(), std::size(rows) + 1);
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(replies[i], rows[i].messages) << rows[i].name;
    EXPECT_EQ(replies.back(), "CANCELLED app is not installed or enabled");
    const auto warnings = Lines(LogLevel::WARN);
    EXPECT_TRUE(Contains(warnings, "AppManager: App 'MyApp' failed to download file 'Projects': is no regular file"));
    EXPECT_TRUE(Contains(warnings, "AppManager: App 'MyApp' failed to download file 'Projects/none': does not exist"));
}

TEST_F(FileTransferTest, TextAndBinaryFilesRoundTripByteExact)
{
    // The fixed seed gives the same bytes on every run. The text mixes both kinds of line ends
    // with a zero byte, so any translation of text on the way would change the hash. It has 24
    // characters, repeated 5000 times: the 120000 of the last line.
    const auto replies = Run("import random\n"
                             "rng = random.Random(7)\n"
                             "binary = bytes(rng.getrandbits(8) for _ in range(300000))\n"
                             "text = ('line one\\r\\nline two\\n\\x00tail' * 5000).encode()\n"
                             "for name, data, mode in (('Projects/b.bin', binary, True), ('Projects/t.txt', text, "
                             "False)):\n"
                             "    say(upload(stub, 'MyApp', name, data, 65536, mode))\n"
                             "    back = download(stub, 'MyApp', name)[1]\n"
                             "    say(sha256(back) == sha256(data), len(back))\n");
    EXPECT_EQ(replies, (std::vector<std::string>{"success", "True 300000", "success", "True 120000"}));
}

TEST_F(FileTransferTest, EndsWithoutChunksTooLargeAndDisabledMidUpload)
{
    // Replaced only by an upload that succeeds, so its content at the end tells which of the
    // uploads below took effect.
    std::ofstream(DataFolder() / "Projects/kept.prj") << "before";
    // The limit holds for the whole file and not for a chunk: 3000 bytes are refused, and exactly
    // 1000 still pass.
    manager->m_UploadSizeLimitBytes.store(1000);
    // The last upload stops after its first chunk until a file named go appears, which gives the
    // test time to act in between. Its second request carries no file name; the first one has set
    // it.
    PythonClient client("from file_client import *\nchannel, stub = connect(PORT)\n"
                        "say(upload_requests(stub, iter([])))\n"
                        "say(upload(stub, 'MyApp', 'Projects/kept.prj', b'x' * 3000, 1000))\n"
                        "say(upload(stub, 'MyApp', 'Projects/kept.prj', b'x' * 1000, 500))\n"
                        "def held():\n"
                        "    yield pb.UploadFileRequest(app_name='MyApp', filename='Projects/kept.prj', data=b'1')\n"
                        "    say('first sent')\n"
                        "    while not os.path.exists('go'):\n"
                        "        time.sleep(0.01)\n"
                        "    yield pb.UploadFileRequest(app_name='MyApp', data=b'2')\n"
                        "say(upload_requests(stub, held()))\n",
                        port);
    EXPECT_EQ(client.ReadLine(), "CANCELLED no chunks received");
    EXPECT_EQ(client.ReadLine(), "error file too large");
    EXPECT_EQ(client.ReadLine(), "success");
    // Python prints this once it is asked for the next request, which does not yet prove that the
    // server has the first.
    EXPECT_EQ(client.ReadLine(), "first sent");
    // The first chunk has reached its temporary file.
    ASSERT_TRUE(WaitFor([] { return !HiddenFiles().empty(); }));
    // Must come after the first chunk was accepted and before go releases the second, so that the
    // app is refused in the middle of an upload and not at its start.
    manager->DisableApp("MyApp");
    std::ofstream("go");
    EXPECT_EQ(client.ReadLine(), "CANCELLED app is not installed or enabled");
    client.Finish();
    // The content of the third upload: neither "before" nor the "1" of the upload that was cut
    // off.
    EXPECT_EQ(FileText(DataFolder() / "Projects/kept.prj"), std::string(1000, 'x'));
    EXPECT_TRUE(HiddenFiles().empty());
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "AppManager: App failed to upload file: no chunks received!"));
}

TEST_F(FileTransferTest, ClientKilledMidUploadLeavesNothing)
{
    // The generator never ends, so the upload stays open until the client is killed.
    PythonClient client("from file_client import *\nchannel, stub = connect(PORT)\n"
                        "def endless():\n"
                        "    yield pb.UploadFileRequest(app_name='MyApp', filename='Projects/part.bin', data=b'x' * "
                        "1000)\n"
                        "    say('first sent')\n"
                        "    while True:\n"
                        "        time.sleep(1)\n"
                        "upload_requests(stub, endless())\n",
                        port);
    EXPECT_EQ(client.ReadLine(), "first sent");
    // Without this wait the kill could come before any temporary file exists, and the check for
    // its removal would prove nothing.
    ASSERT_TRUE(WaitFor([] { return !HiddenFiles().empty(); }));
    ::kill(client.Process().Pid(), SIGKILL);
    // A killed client cannot cancel its call. The server has to notice the lost connection by
    // itself, which may take a while, hence the long limit.
    EXPECT_TRUE(WaitFor([] { return HiddenFiles().empty(); }, 30000ms));
    EXPECT_FALSE(std::filesystem::exists(DataFolder() / "Projects/part.bin"));
}

} // namespace
} // namespace ZorvanTest
