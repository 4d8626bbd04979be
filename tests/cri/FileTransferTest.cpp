// CMD rows of the file list, deletion, upload and download on loopback
// clients: names stay inside the data folder (links followed), uploads
// replace their target only whole, downloads arrive chunk by chunk or line
// by line and end with their connection. Round trips are checked with
// coreutils (base64, cmp, sha256sum).

#include "CRITestSupport.h"

#include "core/Base64.h"

#include <gmock/gmock.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace ZorvanTest {
namespace {

namespace fs = std::filesystem;
using Zorvan::CRIServer;
using Level = Zorvan::Logging::LogLevel;

// The exit code starts at -1, so a result that was never filled in can't pass for the 0 of a
// successful run.
struct ToolResult {
    int exitCode = -1;
    std::string out;
};

// Runs a coreutils program to its end.
ToolResult Tool(const std::vector<std::string>& args)
{
    // The argument list must not be empty: its first entry names the program to start, and the
    // whole list, that entry included, is handed to Start.
    System::Process process;
    process.Start(args.front(), args);
    ToolResult result;
    // EXPECT and not ASSERT, because gtest's ASSERT macros can't be used in a function that
    // returns a value. After a timeout the failure is recorded and the caller still gets a result.
    EXPECT_TRUE(process.Wait(std::chrono::seconds(10), &result.out)) << args.front();
    result.exitCode = process.ExitCode();
    return result;
}

// sha256sum prints 64 hex digits followed by the file name. Cutting after the digits lets the sums
// of two files at different paths be compared as strings.
std::string Sha256(const fs::path& file)
{
    const ToolResult result = Tool({"sha256sum", file.string()});
    EXPECT_EQ(result.exitCode, 0);
    return result.out.substr(0, 64);
}

// cmp ends with 0 only for identical files; 1 means a difference and 2 trouble such as a missing
// file, so a file that was never written counts as different here.
bool SameBytes(const fs::path& a, const fs::path& b) { return Tool({"cmp", a.string(), b.string()}).exitCode == 0; }

// The standard fixes the sequence of mt19937 for a given seed, so each run works on the same
// bytes. Zero bytes, newlines and values above 127 can all turn up, which a transfer treating the
// data as text would damage.
std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xff);
    return bytes;
}

// Splits at runs of whitespace, so a file name containing a blank would come back as several
// tokens. The listings compared with it use names without blanks.
std::vector<std::string> Tokens(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> tokens;
    for (std::string token; in >> token;)
        tokens.push_back(token);
    return tokens;
}

// Reads frames until one begins with prefix; false when none came in time.
bool ReadUntilPrefix(Client& client, const std::string& prefix, std::chrono::milliseconds timeout = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Short reads let the loop look at its deadline again even when no frame comes. Frames
        // that don't match are consumed and lost to later reads.
        const std::optional<Frame> frame = client.Read(100ms);
        if (frame && frame->payload.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

// Entries beside a file that look like its temporary files.
std::vector<std::string> Temporaries(const fs::path& folder)
{
    std::vector<std::string> names;
    // A directory_iterator on a missing folder would throw; a folder that was never made simply
    // has no temporary files.
    if (!fs::exists(folder))
        return names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The leading dot is the only mark looked for, so a dot file that a test puts into the
        // folder itself would be counted too.
        if (!name.empty() && name[0] == '.')
            names.push_back(name);
    }
    return names;
}

// An active and a passive client on the data folder of the fixture, and a
// folder outside it that links may point at.
class FileTransferTest : public CRITest {
protected:
    // The base class goes first, since Open and m_Root come from it. Only the first client is made
    // active, so tests can send the same command in both roles. The outside folder holds one known
    // file whose survival can be checked after attempts to reach it through Data.
    void SetUp() override
    {
        CRITest::SetUp();
        m_Active = Open(m_ActiveConnection);
        m_ActiveConnection->SetActive(true, false);
        m_Passive = Open(m_PassiveConnection, true, nullptr, 2);
        m_Active->Ping();
        m_Data = m_Root / "Data";
        fs::create_directories(m_Outside.Path());
        m_Outside.WriteFile("victim.txt", "outside");
        DrainRelay();
    }

    // Reads the frames of one download up to its finish line.
    static std::vector<std::string> ReadDownload(Client& client, std::chrono::milliseconds timeout = 10000ms)
    {
        // Collects everything from the acknowledgement to the finish line, so a download of three
        // chunks gives six payloads. A read without a frame only leads to the next try; an error
        // reply does not end the loop, which then runs to its deadline, records a failure and
        // returns what it has.
        std::vector<std::string> payloads;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::optional<Frame> frame = client.Read(500ms);
            if (!frame)
                continue;
            payloads.push_back(frame->payload);
            if (frame->payload.rfind("CMD DownloadFileFinished", 0) == 0)
                return payloads;
        }
        ADD_FAILURE() << "download did not finish";
        return payloads;
    }

    // Announces the number of chunks, sends them numbered from 0 and finishes, waiting for each
    // acknowledgement before the next frame. A failed ASSERT leaves only this helper: the calling
    // test is marked as failed but runs on.
    void Upload(Client& client, const std::string& name, const std::vector<std::string>& chunks, bool base64)
    {
        ASSERT_EQ(AskOne(client, 10,
                         "CMD UploadFileInit " + name + " " + std::to_string(chunks.size()) + (base64 ? " 1" : " 0")),
                  "CMDACK 10");
        for (std::size_t i = 0; i < chunks.size(); ++i)
            ASSERT_EQ(AskOne(client, 11, "CMD UploadFileChunk " + std::to_string(i) + " " + chunks[i]), "CMDACK 11");
        ASSERT_EQ(AskOne(client, 12, "CMD UploadFileFinish"), "CMDACK 12");
    }

    // The server ends of the two clients, set through Open in SetUp. They are plain pointers and
    // this class never deletes them.
    CRIServer* m_ActiveConnection = nullptr;
    CRIServer* m_PassiveConnection = nullptr;
    std::unique_ptr<Client> m_Active;
    std::unique_ptr<Client> m_Passive;
    fs::path m_Data;
    // Two folders apart from Data: one is the target of links and must stay as SetUp left it, the
    // other takes the files made for coreutils, so that these never show up in a listing or a
    // check of Data.
    TempDir m_Outside{"outside"};
    TempDir m_Scratch{"scratch"};
};

// ---- ListFiles ----------------------------------------------------------------------------------

TEST_F(FileTransferTest, ListFilesNamesTheEntriesOfOneFolderBelowData)
{
    m_Root.WriteFile("Data/Lst/a.xml", "a");
    m_Root.WriteFile("Data/Lst/b.xml", "b");
    fs::create_directories(m_Data / "Lst" / "sub");
    m_Root.WriteFile("Data/Lst/sub/deep.xml", "not listed");
    // Both roles ask, as listing does not depend on being the active client.
    for (Client* client : {m_Active.get(), m_Passive.get()}) {
        const std::vector<Frame> frames = Ask(*client, 31, "CMD ListFiles Lst");
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].id, 31);
        const std::vector<std::string> tokens = Tokens(frames[0].payload);
        ASSERT_GE(tokens.size(), 3u);
        EXPECT_EQ(tokens[0] + " " + tokens[1] + " " + tokens[2], "INFO FileList Lst");
        // Names come back relative to Data, with the folder in front. The folder sub is an entry
        // itself, but its content is not. A set is compared because the order of directory entries
        // is unspecified.
        EXPECT_EQ(std::set<std::string>(tokens.begin() + 3, tokens.end()),
                  (std::set<std::string>{"Lst/a.xml", "Lst/b.xml", "Lst/sub"}));
    }
}

TEST_F(FileTransferTest, ListFilesRefusesMissingFoldersAndNamesOutsideData)
{
    fs::create_symlink(m_Outside.Path(), m_Data / "out");
    // The last name starts inside Data and climbs out: Programs/.. is Data itself, and the second
    // .. leaves it. Names that exist outside, such as the target of the link, get the same reply
    // as a missing folder, so the answer does not tell them apart.
    const char* names[] = {"Missing", "../", "..", "/etc", "out", "out/", "Programs/../../"};
    for (const char* name : names) {
        EXPECT_EQ(AskOne(*m_Passive, 32, std::string("CMD ListFiles ") + name), "CMDERROR 32 path does not exist")
            << name;
    }
    EXPECT_EQ(AskOne(*m_Active, 33, "CMD ListFiles"), "CMDERROR 33 path does not exist");
}

// ---- DeleteFile ------------------------------------------------------------------------------------

TEST_F(FileTransferTest, DeleteFileRemovesOneFileAndRefusesEverythingElseWithItsReason)
{
    fs::create_directories(m_Data / "Folder");
    fs::create_symlink(m_Outside.Path(), m_Data / "out");
    fs::create_symlink(m_Outside / "victim.txt", m_Data / "victimlink");
    const std::string outsideAbsolute = fs::absolute(m_Outside / "victim.txt").string();
    // Each reason belongs to a different check. Programs/../../x reduces to ../x and so fails like
    // the plain ../x. The link victimlink lies in Data, but its target does not, and the target
    // decides.
    const struct {
        std::string name;
        std::string reason;
    } refusals[] = {
        {"Folder", "not a file"},
        {"../x", "first path segment is '..'"},
        {"Programs/../../x", "first path segment is '..'"},
        {"Missing.xml", "file does not exist"},
        {outsideAbsolute, "path is not in Data"},
        {"out/victim.txt", "path is not in Data"},
        {"victimlink", "path is not in Data"},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(AskOne(*m_Active, 41, "CMD DeleteFile " + c.name), "CMDERROR 41 could not delete file: " + c.reason)
            << c.name;
        // The log carries the same reason as the reply, with the name as the client wrote it.
        EXPECT_TRUE(Has(Logged(Level::ERROR), "CRI-Server: Could not delete file '" + c.name + "': " + c.reason))
            << c.name;
    }
    EXPECT_TRUE(fs::exists(m_Outside / "victim.txt"));
    EXPECT_TRUE(fs::is_directory(m_Data / "Folder"));

    m_Root.WriteFile("Data/Programs/gone.xml", "x");
    // A passive client's request is skipped without a reply.
    EXPECT_TRUE(Ask(*m_Passive, 42, "CMD DeleteFile Programs/gone.xml").empty());
    // The active client deletes this same file next, which shows that the passive request was
    // skipped for its role and not for its name.
    EXPECT_TRUE(fs::exists(m_Data / "Programs" / "gone.xml"));
    // The . segment drops out when the path is resolved, so this names the same file as
    // Programs/gone.xml.
    EXPECT_EQ(AskOne(*m_Active, 43, "CMD DeleteFile Programs/./gone.xml"), "CMDACK 43");
    EXPECT_FALSE(fs::exists(m_Data / "Programs" / "gone.xml"));
    // Without a name the frame end is read as one.
    EXPECT_EQ(AskOne(*m_Active, 44, "CMD DeleteFile"), "CMDERROR 44 could not delete file: file does not exist");
}

// ---- Upload --------------------------------------------------------------------------------------------

TEST_F(FileTransferTest, Base64AndTextUploadsRoundTripByteExact)
{
    // Base64 chunks made by coreutils from pieces of a random file.
    const std::string bytes = RandomBytes(25000, 7);
    const fs::path source = m_Scratch.WriteFile("source.bin", bytes);
    std::vector<std::string> chunks;
    // 25000 bytes give pieces of 9000, 9000 and 7000, as substr stops at the end of the string.
    // 9000 divides by 3, so the first two encode without padding; 7000 leaves one byte over and
    // ends in ==. Every chunk is a complete Base64 text of its own.
    for (std::size_t begin = 0; begin < bytes.size(); begin += 9000) {
        const fs::path piece = m_Scratch.WriteFile("piece", bytes.substr(begin, 9000));
        // -w 0 turns off line wrapping. By default base64 breaks its output every 76 characters,
        // which would put newlines inside the frame.
        const ToolResult encoded = Tool({"base64", "-w", "0", piece.string()});
        ASSERT_EQ(encoded.exitCode, 0);
        chunks.push_back(encoded.out);
    }
    // With a file already in place the upload has to replace content, not just create a file.
    m_Root.WriteFile("Data/Programs/blob.bin", "previous");
    Upload(*m_Active, "Programs/blob.bin", chunks, true);
    EXPECT_TRUE(SameBytes(source, m_Data / "Programs" / "blob.bin"));
    EXPECT_EQ(Sha256(source), Sha256(m_Data / "Programs" / "blob.bin"));
    EXPECT_TRUE(Has(Logged(Level::INFO), "Programs/blob.bin uploaded, 25000 bytes"));

    // Text: lines keep their inner and trailing blanks; new folders are made.
    const std::vector<std::string> lines = {"<Program>", "  <Joint A1=\"1\"/>  ", "a  b", "</Program>"};
    // No third argument here: the upload is taken as text, and its content goes through
    // UploadFileLine, which carries no index.
    ASSERT_EQ(AskOne(*m_Active, 20, "CMD UploadFileInit New/Dir/prog.xml 4"), "CMDACK 20");
    for (const std::string& line : lines)
        ASSERT_EQ(AskOne(*m_Active, 21, "CMD UploadFileLine " + line), "CMDACK 21");
    ASSERT_EQ(AskOne(*m_Active, 22, "CMD UploadFileFinish"), "CMDACK 22");
    // A newline follows every line, the last one included, as the receiving side is expected to
    // write it.
    std::string expected;
    for (const std::string& line : lines)
        expected += line + "\n";
    const fs::path text = m_Scratch.WriteFile("expected.xml", expected);
    EXPECT_TRUE(SameBytes(text, m_Data / "New" / "Dir" / "prog.xml"));
    EXPECT_TRUE(Temporaries(m_Data / "Programs").empty());
    EXPECT_TRUE(Temporaries(m_Data / "New" / "Dir").empty());
}

// Index 2 is left out of the four announced chunks. Chunk 3 is still acknowledged and only logs a
// warning; the gap is reported to the client at the finish, which then does not replace the
// target.
TEST_F(FileTransferTest, AChunkGapRefusesTheFinishAndKeepsThePreviousFile)
{
    m_Root.WriteFile("Data/Programs/keep.xml", "previous content");
    ASSERT_EQ(AskOne(*m_Active, 1, "CMD UploadFileInit Programs/keep.xml 4 0"), "CMDACK 1");
    for (const char* index : {"0", "1", "3"})
        ASSERT_EQ(AskOne(*m_Active, 2, std::string("CMD UploadFileChunk ") + index + " line"), "CMDACK 2");
    EXPECT_TRUE(Has(Logged(Level::WARN), "File upload: Incorrect chunk index, data may be corrupted!"));
    EXPECT_EQ(AskOne(*m_Active, 3, "CMD UploadFileFinish"), "CMDERROR 3 missing chunk, file may be corrupted");
    // The 4 is the announced number, though three chunks arrived, and the line is logged although
    // the old file stays in place.
    EXPECT_TRUE(Has(Logged(Level::INFO), "Programs/keep.xml uploaded, 4 lines, possibly corrupted!"));
    EXPECT_EQ(ReadWholeFile(m_Data / "Programs" / "keep.xml"), "previous content");
    EXPECT_TRUE(Temporaries(m_Data / "Programs").empty());
    // A refused finish ends the upload as well, so a second one finds nothing open. The client has
    // to begin again with an init.
    EXPECT_EQ(AskOne(*m_Active, 4, "CMD UploadFileFinish"), "CMDERROR 4 file is not open");
}

// Ten lines are announced and four sent. For lines the announced number is not enforced: the
// finish is acknowledged, the file holds the four lines, and the log repeats the 10.
TEST_F(FileTransferTest, ATextUploadReportsTheAnnouncedLineCount)
{
    ASSERT_EQ(AskOne(*m_Active, 1, "CMD UploadFileInit Programs/ten.xml 10"), "CMDACK 1");
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(AskOne(*m_Active, 2, "CMD UploadFileLine x"), "CMDACK 2");
    ASSERT_EQ(AskOne(*m_Active, 3, "CMD UploadFileFinish"), "CMDACK 3");
    EXPECT_TRUE(Has(Logged(Level::INFO), "Programs/ten.xml uploaded, 10 lines"));
    EXPECT_EQ(ReadWholeFile(m_Data / "Programs" / "ten.xml"), "x\nx\nx\nx\n");
}

TEST_F(FileTransferTest, WithoutAnOpenFileChunksGetNoReplyAndLinesAndFinishAnError)
{
    // A chunk without an open upload is dropped in silence, whereas a line or a finish in the same
    // state is answered. Clients therefore can't count on a reply to every chunk.
    EXPECT_TRUE(Ask(*m_Active, 1, "CMD UploadFileChunk 0 abc").empty());
    EXPECT_EQ(AskOne(*m_Active, 2, "CMD UploadFileLine abc"), "CMDERROR 2 file is not open");
    EXPECT_EQ(AskOne(*m_Active, 3, "CMD UploadFileFinish"), "CMDERROR 3 file is not open");
    EXPECT_EQ(AskOne(*m_Active, 4, "CMD UploadFileInit Programs/x.xml"), "CMDERROR 4 incomplete message");
    EXPECT_TRUE(Has(Logged(Level::ERROR), "CRI-Server: Received incomplete UploadFileInit message"));
    // A count that can't be read as a number is treated like a missing one and gives the same
    // reply as the init before it.
    EXPECT_EQ(AskOne(*m_Active, 5, "CMD UploadFileInit Programs/x.xml nan"), "CMDERROR 5 incomplete message");
    // Passive clients are skipped silently.
    EXPECT_TRUE(Ask(*m_Passive, 6, "CMD UploadFileInit Programs/p.xml 1 0").empty());
    EXPECT_FALSE(fs::exists(m_Data / "Programs" / "p.xml"));
}

TEST_F(FileTransferTest, UploadsOutsideTheDataFolderAreRefusedWithTheirReason)
{
    fs::create_symlink(m_Outside.Path(), m_Data / "out");
    m_Root.WriteFile("Data/plain.txt", "a file");
    const std::string absolute = fs::absolute(m_Outside / "new.txt").string();
    // The expected paths are built with the / operator of fs::path. If its right side is absolute,
    // that side replaces the left, so the message for the absolute name shows that name alone,
    // without Data in front. For a//b.txt the message ends after the path, with no reason.
    // Programs passes the path checks and fails only when it is to be opened, being a folder.
    const struct {
        std::string name;
        std::string reason;
    } cases[] = {
        {"../escape.txt", "Invalid path: " + (m_Data / "../escape.txt").string() + ", must not be relative!"},
        {absolute, "Invalid path: " + (m_Data / absolute).string() + ", path is not in Data"},
        {"out/new.txt", "Invalid path: " + (m_Data / "out/new.txt").string() + ", path is not in Data"},
        {"out", "Invalid path: " + (m_Data / "out").string() + ", path is not in Data"},
        {"plain.txt/inner.txt",
         "Could not create path '" + (m_Data / "plain.txt").string() + "': exists but is no directory"},
        {"a//b.txt", "Invalid path: " + (m_Data / "a//b.txt").string()},
        {"Programs", "Could not open file '" + (m_Data / "Programs").string() + "': not a file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AskOne(*m_Active, 7, "CMD UploadFileInit " + c.name + " 1 0"), "CMDERROR 7 " + c.reason) << c.name;
        // A refused init must leave no upload open; otherwise this line would be written somewhere
        // the client did not ask for.
        EXPECT_EQ(AskOne(*m_Active, 8, "CMD UploadFileLine text"), "CMDERROR 8 file is not open") << c.name;
    }
    EXPECT_EQ(fs::absolute(m_Outside / "new.txt"), fs::path(absolute));
    EXPECT_FALSE(fs::exists(m_Outside / "new.txt"));
    // This is where ../escape.txt would land when taken from Data.
    EXPECT_FALSE(fs::exists(m_Root / "escape.txt"));
    EXPECT_EQ(ReadWholeFile(m_Data / "plain.txt"), "a file");
    // The target names being absent is not enough: a temporary file made through the link would
    // also be a write outside Data.
    EXPECT_TRUE(Temporaries(m_Outside.Path()).empty());
}

// The app manager's scratch space and process records are its own: a
// client's file there would be taken for one of its records (and end a
// process at the next start) or for a half-done update.
TEST_F(FileTransferTest, TheAppManagersOwnFoldersTakeNoUploadAndNoDeletion)
{
    fs::create_directories(m_Data / "Apps" / ".processes");
    fs::create_directories(m_Data / "Apps" / "Temp");
    m_Root.WriteFile("Data/Apps/Temp/job/target", "MyApp");
    // The name records/cri.pids contains neither Apps nor .processes, so only following the link
    // shows which folder it leads to.
    fs::create_directory_symlink(m_Data / "Apps" / ".processes", m_Data / "records");
    const std::string own = ", the app manager's own folder";
    for (const std::string name : {"Apps/.processes/cri.pids", "Apps/Temp/job/new/zvapp.xml", "Apps/Temp/x",
                                   "Apps/./.processes/a.run", "records/cri.pids", "Apps/.processes"}) {
        // The reply repeats the name as sent. The / operator does not normalise, so
        // Apps/./.processes/a.run keeps its ./ in the expected text.
        EXPECT_EQ(AskOne(*m_Active, 7, "CMD UploadFileInit " + name + " 1 0"),
                  "CMDERROR 7 Invalid path: " + (m_Data / name).string() + own)
            << name;
        EXPECT_EQ(AskOne(*m_Active, 8, "CMD UploadFileLine 1 2 3"), "CMDERROR 8 file is not open") << name;
    }
    EXPECT_TRUE(fs::is_empty(m_Data / "Apps" / ".processes"));
    // Uploads normally make missing folders. That new is absent shows the refusal comes before any
    // folder is made.
    EXPECT_FALSE(fs::exists(m_Data / "Apps" / "Temp" / "job" / "new"));
    EXPECT_FALSE(fs::exists(m_Data / "Apps" / "Temp" / "x"));
    // In the second name, records/.. cancels out as text and leaves Apps/Temp/job/target.
    // Following the link first would instead lead to Apps/Apps/Temp/job/target, which is not in
    // the manager's folders, so the expected reply rests on the shortened name being checked.
    for (const std::string name : {"Apps/Temp/job/target", "records/../Apps/Temp/job/target"})
        EXPECT_EQ(AskOne(*m_Active, 9, "CMD DeleteFile " + name),
                  "CMDERROR 9 could not delete file: the app manager's own folder")
            << name;
    EXPECT_EQ(ReadWholeFile(m_Data / "Apps" / "Temp" / "job" / "target"), "MyApp");
    // An app's own folder takes uploads as before.
    Upload(*m_Active, "Apps/MyApp/AppData/notes.txt", {"note"}, false);
    EXPECT_EQ(ReadWholeFile(m_Data / "Apps" / "MyApp" / "AppData" / "notes.txt"), "note\n");
}

// An upload's temporary file is no file of the folder yet: ListFiles leaves
// it out (also one a killed run left, which the next start removes).
TEST_F(FileTransferTest, ListFilesLeavesOutTheTemporaryFilesOfUploads)
{
    m_Root.WriteFile("Data/Programs/a.xml", "a");
    // The folder may hold other files from the fixture, so the listing before the upload serves as
    // the measure instead of a fixed list.
    const std::vector<std::string> before = Tokens(AskOne(*m_Passive, 3, "CMD ListFiles Programs"));
    ASSERT_EQ(AskOne(*m_Active, 1, "CMD UploadFileInit Programs/k9.bin 1 1"), "CMDACK 1");
    ASSERT_EQ(AskOne(*m_Active, 2, "CMD UploadFileChunk 0 " + Base64::Encode("abc", 3)), "CMDACK 2");
    // Makes sure that a temporary file really lies in the folder now; without one, equal listings
    // would prove nothing.
    ASSERT_EQ(Temporaries(m_Data / "Programs").size(), 1u);
    const std::vector<std::string> during = Tokens(AskOne(*m_Passive, 3, "CMD ListFiles Programs"));
    EXPECT_EQ(std::set<std::string>(during.begin(), during.end()), std::set<std::string>(before.begin(), before.end()));
    // Sets swallow duplicates, so the counts are compared as well.
    EXPECT_EQ(during.size(), before.size());
}

TEST_F(FileTransferTest, ANewInitOrTheSizeLimitDropsTheUnfinishedUpload)
{
    m_Root.WriteFile("Data/Programs/a.xml", "old a");
    ASSERT_EQ(AskOne(*m_Active, 1, "CMD UploadFileInit Programs/a.xml 1 0"), "CMDACK 1");
    ASSERT_EQ(AskOne(*m_Active, 2, "CMD UploadFileLine new a"), "CMDACK 2");
    EXPECT_EQ(Temporaries(m_Data / "Programs").size(), 1u);
    // One connection has one upload at a time. This init drops the unfinished a.xml, whose old
    // content stays, and the line and finish that follow belong to b.xml.
    ASSERT_EQ(AskOne(*m_Active, 3, "CMD UploadFileInit Programs/b.xml 1 0"), "CMDACK 3");
    EXPECT_EQ(ReadWholeFile(m_Data / "Programs" / "a.xml"), "old a");
    ASSERT_EQ(AskOne(*m_Active, 4, "CMD UploadFileLine b"), "CMDACK 4");
    ASSERT_EQ(AskOne(*m_Active, 5, "CMD UploadFileFinish"), "CMDACK 5");
    EXPECT_EQ(ReadWholeFile(m_Data / "Programs" / "b.xml"), "b\n");
    EXPECT_TRUE(Temporaries(m_Data / "Programs").empty());

    // Each chunk below carries 60 bytes. The first brings the upload to 60 and fits; the second
    // would make it 120, above the limit of 100, and ends the upload. Chunk 2 then meets no open
    // file and gets no reply.
    m_ActiveConnection->SetUploadSizeLimit(100);
    const std::string sixty = Base64::Encode(std::string(60, 'x').data(), 60);
    ASSERT_EQ(AskOne(*m_Active, 6, "CMD UploadFileInit Programs/a.xml 2 1"), "CMDACK 6");
    ASSERT_EQ(AskOne(*m_Active, 7, "CMD UploadFileChunk 0 " + sixty), "CMDACK 7");
    EXPECT_EQ(AskOne(*m_Active, 7, "CMD UploadFileChunk 1 " + sixty), "CMDERROR 7 file too large, upload stopped");
    EXPECT_TRUE(Ask(*m_Active, 8, "CMD UploadFileChunk 2 " + sixty).empty());
    EXPECT_EQ(AskOne(*m_Active, 9, "CMD UploadFileFinish"), "CMDERROR 9 file is not open");
    EXPECT_EQ(ReadWholeFile(m_Data / "Programs" / "a.xml"), "old a");
    EXPECT_TRUE(Temporaries(m_Data / "Programs").empty());
}

TEST_F(FileTransferTest, AClientLeavingMidUploadLeavesThePreviousFileAndNoTemporaryFile)
{
    m_Root.WriteFile("Data/Programs/main.xml", "previous");
    ASSERT_EQ(AskOne(*m_Active, 1, "CMD UploadFileInit Programs/main.xml 3 0"), "CMDACK 1");
    ASSERT_EQ(AskOne(*m_Active, 2, "CMD UploadFileLine half"), "CMDACK 2");
    ASSERT_EQ(Temporaries(m_Data / "Programs").size(), 1u);
    m_Active->Close();
    // The server notices the lost client in its own time. The two checks after this don't wait
    // again, so the temporary file has to be gone before IsClosed turns true.
    ASSERT_TRUE(WaitFor([&] { return m_ActiveConnection->IsClosed(); }));
    EXPECT_EQ(ReadWholeFile(m_Data / "Programs" / "main.xml"), "previous");
    EXPECT_TRUE(Temporaries(m_Data / "Programs").empty());
}

TEST_F(FileTransferTest, ChunksReloadTheWatchdogAndMalformedChunksAreAnswered)
{
    ASSERT_EQ(AskOne(*m_Active, 1, "CMD UploadFileInit Programs/w.bin 1 1"), "CMDACK 1");
    // Counts the watchdog down by hand. The ASSERT after it makes sure the value really is below
    // the reload value, as the later comparison would otherwise hold without any reload.
    m_ActiveConnection->CheckWatchdog();
    ASSERT_LT(m_ActiveConnection->GetWatchdog(), CRIServer::WatchdogReload);
    ASSERT_EQ(AskOne(*m_Active, 2, "CMD UploadFileChunk 0 QUJD"), "CMDACK 2");
    EXPECT_EQ(m_ActiveConnection->GetWatchdog(), CRIServer::WatchdogReload);
    // Neither index nor data: the chunk is answered with an error, but the upload stays open, so
    // the finish below still succeeds with the three bytes already received.
    EXPECT_EQ(AskOne(*m_Active, 3, "CMD UploadFileChunk"), "CMDERROR 3 invalid message");
    EXPECT_TRUE(Has(Logged(Level::ERROR), "File upload: could not parse message"));
    ASSERT_EQ(AskOne(*m_Active, 4, "CMD UploadFileFinish"), "CMDACK 4");
    EXPECT_EQ(ReadWholeFile(m_Data / "Programs" / "w.bin"), "ABC");
}

// ---- Download ------------------------------------------------------------------------------------------

TEST_F(FileTransferTest, ABase64DownloadArrivesInChunksOf10240BytesAndDecodesWithCoreutils)
{
    // 20481 is twice 10240 plus 1, so the third chunk carries a single byte and the boundary
    // between a full and a partial chunk is covered.
    const std::string bytes = RandomBytes(20481, 3);
    const fs::path source = m_Root.WriteFile("Data/Programs/big file.bin", bytes);
    for (Client* client : {m_Active.get(), m_Passive.get()}) {
        // The name is the rest of the frame, so the blank inside it belongs to it, while the
        // trailing blank does not.
        client->SendFrame(50, "CMD DownloadFile 1 Programs/big file.bin ");
        const std::vector<std::string> frames = ReadDownload(*client);
        ASSERT_EQ(frames.size(), 6u);
        EXPECT_EQ(frames[0], "CMDACK 50");
        EXPECT_EQ(frames[1], "CMD DownloadFileInit 1");
        EXPECT_EQ(frames[5], "CMD DownloadFileFinished 3");
        const fs::path received = m_Scratch / "received.bin";
        // Truncated on opening, because the loop runs once per client and writes the same file
        // again.
        std::ofstream out(received, std::ios::binary | std::ios::trunc);
        const std::size_t sizes[] = {10240, 10240, 1};
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string head = "CMD DownloadFileChunk " + std::to_string(i) + " ";
            ASSERT_EQ(frames[2 + i].rfind(head, 0), 0u) << frames[2 + i];
            const fs::path encoded = m_Scratch.WriteFile("chunk.b64", frames[2 + i].substr(head.size()));
            const ToolResult decoded = Tool({"base64", "-d", encoded.string()});
            ASSERT_EQ(decoded.exitCode, 0);
            EXPECT_EQ(decoded.out.size(), sizes[i]);
            out << decoded.out;
        }
        // Closing writes out the buffered bytes; cmp and sha256sum read the file in processes of
        // their own and would otherwise see it incomplete.
        out.close();
        EXPECT_TRUE(SameBytes(source, received));
        EXPECT_EQ(Sha256(source), Sha256(received));
    }
    EXPECT_TRUE(WaitFor([&] {
        return Has(Logged(Level::INFO),
                   "CRI-Server: Finished download of " + (m_Data / "Programs/big file.bin").string() +
                       " in 3 chunks (20481 bytes)");
    }));
}

TEST_F(FileTransferTest, ATextDownloadSendsLineByLine)
{
    // The blanks around second must survive. The empty line still gets its chunk, with nothing
    // after the index and its blank, and the final newline does not count as a fifth line.
    m_Root.WriteFile("Data/Programs/t.xml", "first line\n  second  \n\nlast\n");
    m_Passive->SendFrame(51, "CMD DownloadFile 0 Programs/t.xml");
    EXPECT_THAT(ReadDownload(*m_Passive),
                testing::ElementsAre("CMDACK 51", "CMD DownloadFileInit 0", "CMD DownloadFileChunk 0 first line",
                                     "CMD DownloadFileChunk 1   second  ", "CMD DownloadFileChunk 2 ",
                                     "CMD DownloadFileChunk 3 last", "CMD DownloadFileFinished 4"));
}

TEST_F(FileTransferTest, DownloadRequestsAreCheckedBeforeTheTransfer)
{
    fs::create_symlink(m_Outside.Path(), m_Data / "out");
    m_Root.WriteFile("Data/Programs/t.xml", "x\n");
    const std::string absolute = fs::absolute(m_Outside / "victim.txt").string();
    const struct {
        std::string body;
        std::string reply;
    } cases[] = {
        {"CMD DownloadFile 2 Programs/t.xml", "CMDACK 52"},
        {"CMD DownloadFile 1 Programs/none.xml", "CMDERROR 52 File \"Programs/none.xml\" not found."},
        {"CMD DownloadFile 1 ../x", "CMDERROR 52 Invalid file name: first path segment is '..'"},
        {"CMD DownloadFile 0 out/victim.txt", "CMDERROR 52 Invalid file name: path is not in Data"},
        {"CMD DownloadFile 0 " + absolute, "CMDERROR 52 Invalid file name: path is not in Data"},
        {"CMD DownloadFile 1", "CMDERROR 52 Invalid file name"},
        {"CMD DownloadFile x Programs/t.xml", "CMDERROR 52 Could not parse request"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AskOne(*m_Passive, 52, c.body), c.reply) << c.body;
    }
    // Mode 2: nothing follows the acknowledgement.
    std::this_thread::sleep_for(100ms);
    // Any chunk or init sent by one of the requests above, mode 2 included, would have arrived by
    // now and show up here.
    EXPECT_TRUE(m_Passive->Ping().empty());
}

// A FIFO would hold the transfer in open until someone wrote into it, and
// the listener joining that transfer with it; a socket, a folder or a
// device has nothing to download either.
TEST_F(FileTransferTest, DownloadsOfAnythingButARegularFileAreRefused)
{
    const fs::path programs = m_Data / "Programs";
    ASSERT_EQ(mkfifo((programs / "pipe").c_str(), 0600), 0);
    fs::create_directories(programs / "folder");
    const int unixSocket = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (programs / "sock").string();
    // sun_path is a small fixed array, so a long temporary folder would not fit. Strictly less
    // leaves room for the closing zero, which the zero-initialised address already holds.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    // It is bind that creates the socket's entry in the file system; no listener is needed for a
    // download request to meet it.
    ASSERT_EQ(bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::vector<std::string> names = {"pipe", "folder", "sock"};
    // Device nodes can be made by root only.
    if (mknod((programs / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0)
        names.push_back("zero");
    // The target is relative to the link's own folder and so lies inside Data. The path check lets
    // the link through, and the file type has to be judged on what it points to.
    fs::create_symlink("pipe", programs / "link-to-pipe");
    names.push_back("link-to-pipe");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Text and Base64 transfers are both tried, as each must be refused before the file is
        // opened.
        for (const char* mode : {"0", "1"})
            EXPECT_EQ(AskOne(*m_Passive, 53, std::string("CMD DownloadFile ") + mode + " Programs/" + name),
                      "CMDERROR 53 File \"Programs/" + name + "\" is not a regular file.");
        EXPECT_TRUE(Has(Logged(Level::WARN),
                        "CRI-Server: Download refused: " + (programs / name).string() + " is not a regular file"));
    }
    close(unixSocket);
    EXPECT_EQ(m_PassiveConnection->GetPendingDownloads(), 0u);
    // Nothing holds the connection: it stops as soon as its client leaves.
    m_Passive->Close();
    ASSERT_TRUE(WaitFor([&] { return m_PassiveConnection->IsClosed(); }));
    m_PassiveConnection->StopServer();
}

TEST_F(FileTransferTest, AConnectionKeepsAtMostEightDownloadsWaiting)
{
    // Ten full chunks, hence the 10 in the finish line counted below.
    m_Root.WriteFile("Data/Programs/slow.bin", RandomBytes(10 * 10240, 5));
    std::string burst;
    for (int i = 0; i < 9; ++i)
        burst += "CRISTART " + std::to_string(60 + i) + " CMD DownloadFile 1 Programs/slow.bin CRIEND";
    // All nine requests go out in one piece, so that they can be read while the first transfer is
    // still in the queue. The running transfer counts towards the eight.
    m_Active->Send(burst);
    std::vector<std::string> replies;
    std::size_t finished = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (finished < 8 && std::chrono::steady_clock::now() < deadline) {
        const std::optional<Frame> frame = m_Active->Read(500ms);
        if (!frame)
            continue;
        // Replies to later requests arrive between the chunks of earlier downloads, so they are
        // picked out by their beginning and kept in the order they came.
        if (frame->payload.rfind("CMDACK", 0) == 0 || frame->payload.rfind("CMDERROR", 0) == 0)
            replies.push_back(frame->payload);
        if (frame->payload == "CMD DownloadFileFinished 10")
            ++finished;
    }
    EXPECT_EQ(finished, 8u);
    ASSERT_EQ(replies.size(), 9u);
    // Replies are expected in the order of the requests: ids start at 60, so the eighth carries 67
    // and the ninth, the first one too many, 68.
    EXPECT_EQ(replies[7], "CMDACK 67");
    EXPECT_EQ(replies[8], "CMDERROR 68 too many downloads waiting");
    // The last transfer leaves the queue just after its final frame is sent.
    EXPECT_TRUE(WaitFor([&] { return m_ActiveConnection->GetPendingDownloads() == 0u; }));
}

TEST_F(FileTransferTest, DownloadsEndWhenTheirConnectionStops)
{
    // One Base64 and one text transfer, long enough to be running when the
    // client leaves.
    m_Root.WriteFile("Data/Programs/long.bin", RandomBytes(200 * 10240, 9));
    std::string lines;
    for (int i = 0; i < 500000; ++i)
        lines += "line " + std::to_string(i) + "\n";
    m_Root.WriteFile("Data/Programs/long.txt", lines);
    m_Passive->SendFrame(70, "CMD DownloadFile 1 Programs/long.bin");
    m_Active->SendFrame(71, "CMD DownloadFile 0 Programs/long.txt");
    // Chunk 1 shows that the transfer is past its start. Leaving earlier might only test a request
    // that was still waiting.
    ASSERT_TRUE(ReadUntilPrefix(*m_Passive, "CMD DownloadFileChunk 1 "));
    ASSERT_TRUE(ReadUntilPrefix(*m_Active, "CMD DownloadFileChunk 1 "));
    m_Passive->Close();
    m_Active->Close();
    ASSERT_TRUE(WaitFor([&] { return m_PassiveConnection->IsClosed() && m_ActiveConnection->IsClosed(); }));
    // The transfers have to end by themselves once the client is gone, before StopServer is
    // called, which could otherwise be what ends them.
    EXPECT_TRUE(WaitFor(
        [&] {
            return m_PassiveConnection->GetPendingDownloads() == 0 && m_ActiveConnection->GetPendingDownloads() == 0;
        },
        3000ms));
    const auto before = std::chrono::steady_clock::now();
    m_PassiveConnection->StopServer();
    m_ActiveConnection->StopServer();
    // StopServer must not wait for the rest of a file; the limit covers both connections together.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    // A client leaving is no fault: INFO, not ERROR.
    const std::string line = "CRI-Server: Lost connection during file download";
    const std::vector<std::string> infos = Logged(Level::INFO);
    // Exactly two, one for each connection: a transfer that logged the loss again for every
    // remaining chunk would fail here.
    EXPECT_EQ(std::count(infos.begin(), infos.end(), line), 2);
    EXPECT_THAT(Logged(Level::ERROR), ::testing::Not(::testing::Contains(line)));
}

} // namespace
} // namespace ZorvanTest
