// Zip and unzip through the real tools and through stubs for the exit
// codes, and the package checks before and after unpacking.

#include "AppPackageSupport.h"

#include "apps/Compression.h"

#include "support/ExpectThrowText.h"

namespace ZorvanTest {
namespace {

// Exercises Compression with the real zip and unzip, with stub scripts that return a chosen exit
// code or hang, and with hand-made entry lists and folders that need no tool. The archive tests
// pack and unpack in temporary folders and compare names, sizes and contents. The exit code test
// drains the log relay before a call and reads it after, so a table row sees just its own lines.
// The package tests cover the listing of an archive, the check of what its entries declare, and
// the walk over what lies on disk once it is unpacked.
class CompressionTest : public AppPackageTest {};

TEST_F(CompressionTest, ZipArchivesAFolderUnderItsOwnNameAlsoOneNamedLikeAnOption)
{
    const std::filesystem::path work = std::filesystem::current_path() / "work";
    TempDir out("out");
    // "-x" is an option of zip itself, so a folder name passed on bare would be taken for one. The
    // second pass leaves "-x.zip", which the unzip below needs.
    for (const std::string folder : {"MyApp", "-x"}) {
        std::filesystem::create_directories(work / folder / "bin");
        std::ofstream(work / folder / "zvapp.xml") << "<App name=\"MyApp\"/>\n";
        std::ofstream(work / folder / "bin" / "run.sh") << "echo\n";
        const auto archive = out / (folder + ".zip");
        Compression::Zip(work, work / folder, archive);
        // Folders have entries of their own, and names start at the zipped folder, not at work:
        // the first pass gives MyApp/, MyApp/bin/, MyApp/bin/run.sh and MyApp/zvapp.xml.
        EXPECT_EQ(ZipNames(archive),
                  (std::vector<std::string>{folder + "/", folder + "/bin/", folder + "/bin/run.sh",
                                            folder + "/zvapp.xml"}));
    }
    // Unpacked again with the real unzip, a folder of that name appears.
    Compression::Unzip(out.Path(), "-x.zip", "unpacked");
    // The archive's name starts with a dash too, so this also covers how unzip is given its
    // arguments. "unpacked" is taken relative to the first argument, the out folder.
    EXPECT_EQ(FileText(out / "unpacked/-x/bin/run.sh"), "echo\n");
}

// One run of a stub: tool prints output and ends with code. The reason is the text expected after
// the "Failed to ..." prefix of the exception.
struct ExitRow {
    const char* tool;
    int code;
    const char* output;
    // Empty: the call succeeds.
    const char* reason;
    // Compared only in rows without a reason; empty there means that nothing at all may be logged
    // as a warning.
    const char* warning;
};

TEST_F(CompressionTest, ExitCodesOfBothTools)
{
    // The same code can mean different things for the two tools: 3 is a warning for zip but a
    // failure for unzip, and 1 fails for zip but only warns for unzip. Codes without a text of
    // their own must still fail, as "unknown error" with the number.
    const ExitRow rows[] = {
        {"zip", 0, "", "", ""},
        {"zip", 3, "", "", "zip: generic error in zip file format, compressing may have completed successfully"},
        {"zip", 12, "zip warning: nothing to do", "zip has nothing to do", ""},
        {"zip", 16, "", "bad command line parameters", ""},
        {"zip", 1, "", "unknown error 1", ""},
        {"zip", 17, "", "unknown error 17", ""},
        {"unzip", 0, "", "", ""},
        {"unzip", 1, "", "", "unzip: one or more warnings occured"},
        {"unzip", 2, "", "", "unzip: generic error in zip file format, decompressing may have completed successfully"},
        {"unzip", 3, "bad zipfile", "severe error in zipfile format", ""},
        {"unzip", 8, "", "unknown error 8", ""},
        {"unzip", 9, "", "file not found", ""},
        {"unzip", 51, "", "the end of the ZIP archive was encountered prematurely", ""},
        {"unzip", 83, "", "unknown error 83", ""},
    };
    StubTools stubs;
    const std::filesystem::path work = std::filesystem::current_path();
    for (const ExitRow& row : rows) {
        SCOPED_TRACE(std::string(row.tool) + " " + std::to_string(row.code));
        const std::string output = row.output;
        // For {"unzip", 3, "bad zipfile"} the script is "echo 'bad zipfile'" and then "exit 3";
        // without output it is the exit alone. The text stands in single quotes, so a row's output
        // must not contain one.
        stubs.Write(row.tool, (output.empty() ? "" : "echo '" + output + "'\n") + "exit " + std::to_string(row.code));
        // Drops what earlier rows logged; otherwise their lines would be counted for this row
        // below.
        DrainRelay();
        const bool zip = std::string(row.tool) == "zip";
        std::string message;
        // The message stays empty when the call succeeds. An exception of another type is not
        // caught here and fails the test.
        try {
            if (zip)
                Compression::Zip(work, work / "MyApp", "backup.zip");
            else
                Compression::Unzip(work, "pkg.zip", "out");
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        const std::string reason = row.reason;
        const auto entries = DrainRelay();
        const auto errors = TextsOf(entries, LogLevel::ERROR);
        const auto warnings = TextsOf(entries, LogLevel::WARN);
        // A row that succeeds must log no error and exactly its one warning, or none.
        if (reason.empty()) {
            EXPECT_EQ(message, "");
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(warnings,
                      std::string(row.warning).empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{row.warning});
            continue;
        }
        // The zip message names the folder by its full path, while the unzip message repeats the
        // two names as they were passed in.
        const std::string expected = zip ? "Failed to zip directory '" + (work / "MyApp").string() + "': " + reason
                                         : "Failed to unzip file 'pkg.zip' to 'out': " + reason;
        EXPECT_EQ(message, expected);
        std::vector<std::string> lines = {expected};
        // Only unzip logs its command line, between the failure text and the tool's output; the
        // lists are compared in order. The "./" before both names keeps a leading dash from being
        // read as an option.
        if (!zip)
            lines.push_back("unzip called in '" + work.string() + "': unzip ./pkg.zip -d ./out");
        const std::string tool = row.tool;
        // The last "\n" comes from the stub's echo, the "\r\n" from the log text: the row with
        // code 3 gives "unzip output:\r\nbad zipfile\n".
        lines.push_back(output.empty() ? tool + " did not output anything" : tool + " output:\r\n" + output + "\n");
        EXPECT_EQ(errors, lines);
    }
}

TEST_F(CompressionTest, UnzipPastItsTimeLimitFailsWithTheTimeOut)
{
    StubTools stubs;
    // With exec the sleep takes the place of the stub's shell, so ending the started process ends
    // the sleep itself and leaves no child behind.
    stubs.Write("unzip", "exec sleep 60");
    // The 30 s checked at the end lie far above the 200 ms limit and well below the 60 s of the
    // sleep: a slow machine still passes, a call that waits for the stub does not.
    const auto start = std::chrono::steady_clock::now();
    ExpectThrowText<std::runtime_error>([] { Compression::Unzip(".", "pkg.zip", "out", 200ms); },
                                        "Failed to unzip file 'pkg.zip' to 'out': unzip wait timed out");
    // The stub was ended, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// An entry that declares 1000 bytes and holds 64 MiB: unzip stops at the
// bound, whatever the entry declares, and the call fails with it.
TEST_F(CompressionTest, UnzipStopsAtTheBoundOfWhatIsWritten)
{
    TempDir work("work");
    RunPackagePython("write_lying_package('" + (work / "pkg.zip").string() +
                     "', [('MyApp/zvapp.xml', '<App name=\"MyApp\"/>'), ('MyApp/big', bytes(64 << 20))], 1000)\n");
    // 1 << 20 is the 1048576 of the message.
    ExpectThrowText<std::runtime_error>(
        [&] { Compression::Unzip(work.Path(), "pkg.zip", "out", Compression::UnzipTimeout, 1 << 20); },
        "Failed to unzip file 'pkg.zip' to 'out': unpacked package holds more than 1048576 bytes");
    // One byte past the bound is accepted, so at most 1048577 of the 67108864 bytes are on disk.
    // file_size throws for a missing file, so the partly written one must still be there after the
    // failure.
    EXPECT_LE(std::filesystem::file_size(work / "out/MyApp/big"), (1u << 20) + 1);
    // Within the bound the same package unpacks whole.
    Compression::Unzip(work.Path(), "pkg.zip", "whole", Compression::UnzipTimeout, 65 << 20);
    // The bound of 65 MiB leaves 1 MiB beside the big entry for the small zvapp.xml.
    EXPECT_EQ(std::filesystem::file_size(work / "whole/MyApp/big"), 64u << 20);
}

TEST_F(CompressionTest, ListingGivesKindsAndSizesOfRealEntries)
{
    TempDir stage("stage");
    // The space in the folder name checks that a listing line is not cut at the first blank of the
    // name.
    std::filesystem::create_directories(stage / "My App/bin");
    std::ofstream(stage / "My App/zvapp.xml") << "12345";
    std::filesystem::create_symlink("/etc", stage / "My App/link");
    // -y stores the link as a link; without it zip would follow it and pack what /etc holds.
    RunTool({"zip", "-r", "-y", "-q", "pkg.zip", "./My App"}, stage.Path());
    auto entries = Compression::ListPackage(stage / "pkg.zip");
    // The order in the archive follows the directory walk of zip, so it is sorted before entries
    // are picked by index.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "My App/");
    EXPECT_EQ(entries[0].type, 'd');
    EXPECT_EQ(entries[1].name, "My App/bin/");
    EXPECT_EQ(entries[2].name, "My App/link");
    EXPECT_EQ(entries[2].type, 'l');
    EXPECT_EQ(entries[3].name, "My App/zvapp.xml");
    EXPECT_EQ(entries[3].type, '-');
    EXPECT_EQ(entries[3].size, 5u);
    // The link makes this listing unacceptable, as the 'l' row in PackageChecks shows; only the
    // type of the exception is tested here.
    EXPECT_THROW(Compression::CheckPackage(entries, {}), std::runtime_error);
    // 9 is the code that the table of exit codes above calls "file not found".
    ExpectThrowText<std::runtime_error>([&] { Compression::ListPackage(stage / "missing.zip"); },
                                        "could not list the package: unzip ended with 9");
}

TEST_F(CompressionTest, PackageChecks)
{
    using Entry = Compression::PackageEntry;
    struct Row {
        std::vector<Entry> entries;
        const char* refusal;
    };
    // The first row shows what is let through: a folder named like an option, an entry of type
    // '?', and a file beside the folders at the top. The last row declares 200 + 57 = 257 bytes,
    // one more than the limit.
    const Row rows[] = {
        {{{"MyApp/", 'd', 0}, {"MyApp/zvapp.xml", '-', 10}, {"-x/a", '?', 1}, {"readme.txt", '-', 1}}, ""},
        {{{"../evil", '-', 1}}, "package entry \"../evil\" refused: '.', '..' or empty component"},
        {{{"MyApp/../../evil", '-', 1}}, "package entry \"MyApp/../../evil\" refused: '.', '..' or empty component"},
        {{{"/etc/evil", '-', 1}}, "package entry \"/etc/evil\" refused: absolute or empty name"},
        {{{"MyApp//x", '-', 1}}, "package entry \"MyApp//x\" refused: '.', '..' or empty component"},
        {{{"MyApp\\..\\x", '-', 1}},
         "package entry \"MyApp\\..\\x\" refused: backslash or control character in its name"},
        {{{"MyApp/AppData", 'l', 4}}, "package entry \"MyApp/AppData\" refused: not a regular file or folder"},
        {{{"MyApp/fifo", 'p', 0}}, "package entry \"MyApp/fifo\" refused: not a regular file or folder"},
        {{{"Temp/zvapp.xml", '-', 1}}, "package entry \"Temp/zvapp.xml\" refused: top folder \"Temp\""},
        {{{".processes/", 'd', 0}}, "package entry \".processes/\" refused: top folder \".processes\""},
        {{{"MyApp/a", '-', 1}, {"MyApp/a", '-', 1}}, "package entry \"MyApp/a\" refused: name repeated"},
        {{{"MyApp/a", '-', 200}, {"MyApp/b", '-', 57}}, "package declares more than 256 bytes"},
    };
    const Compression::PackageLimits limits{3, 256};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refusal);
        // The accepted row has four entries, so it gets a limit of exactly four; with the three of
        // limits it would be refused for its count.
        if (*row.refusal == '\0')
            EXPECT_NO_THROW(Compression::CheckPackage(row.entries, {4, 256}));
        else
            ExpectThrowText<std::runtime_error>([&] { Compression::CheckPackage(row.entries, limits); }, row.refusal);
    }
    // Sizes of 0 and valid, distinct names leave the count, 4 against 3, as the one thing to
    // refuse.
    ExpectThrowText<std::runtime_error>(
        [&] {
            Compression::CheckPackage({{"a/", 'd', 0}, {"a/b", '-', 0}, {"a/c", '-', 0}, {"a/d", '-', 0}}, limits);
        },
        "package has more than 3 entries");
}

TEST_F(CompressionTest, UnpackedFolderIsWalkedAgain)
{
    TempDir folder("unpacked");
    // 100 bytes against a bound of 100 must still pass; the single byte added next makes 101 and
    // must fail.
    folder.WriteFile("MyApp/zvapp.xml", std::string(100, 'x'));
    EXPECT_NO_THROW(Compression::CheckUnpacked(folder.Path(), {10, 100}));
    // Declared sizes can lie: the real bytes count.
    folder.WriteFile("MyApp/more", "y");
    ExpectThrowText<std::runtime_error>(
        [&] {
            Compression::CheckUnpacked(folder.Path(), {10, 100});
        },
        "unpacked package holds more than 100 bytes");
    // Back to 100 bytes, so the next refusal can only come from the link.
    std::filesystem::remove(folder / "MyApp/more");
    // The link must be reported under its own name, relative to the walked folder, and not be
    // followed into /etc.
    std::filesystem::create_symlink("/etc", folder / "MyApp/AppData");
    ExpectThrowText<std::runtime_error>(
        [&] {
            Compression::CheckUnpacked(folder.Path(), {10, 100});
        },
        "unpacked package holds \"MyApp/AppData\", which is no regular file or folder");
}

} // namespace
} // namespace ZorvanTest
