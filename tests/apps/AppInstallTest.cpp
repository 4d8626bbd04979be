// Installing, updating and backing up apps: real packages made with zip,
// hostile ones made with Python's zipfile, stub tools where a job must be
// held, and the job callbacks recorded.

#include "AppPackageSupport.h"

#include "apps/App.h"

#include "support/ExpectThrowText.h"
#include "support/FakeClock.h"

#include <mutex>
#include <set>
#include <thread>

namespace ZorvanTest {
namespace {

using Zorvan::Apps::App;

// Builds a whole zvapp.xml text. Nothing is escaped, so name and version must be free of XML's
// special characters, and children goes in as it stands, each element ending its own line. The
// text is the same for the same arguments, which lets tests compare an installed description with
// a fresh call. An empty name yields name="", which the "noname" row below relies on.
std::string Described(const std::string& name, const std::string& version, const std::string& children = "")
{
    return "<?xml version=\"1.0\"?>\n<App name=\"" + name + "\" version=\"" + version + "\">\n" + children + "</App>\n";
}

// Names bin/run.sh as an executable. A package that installs an app with this element must also
// bring that file, or the install is refused with "executable \"bin/run.sh\" not found". The
// closing newline lets further elements be appended directly.
const std::string RunSh = "<executable path=\"bin/run.sh\"/>\n";

// Base of the install, update and backup tests. Install and Backup without a JobResult hand back
// the job's outcome as one text: "ok" or "failed <package>: <reason>" for an install, "ok <app>
// <archive>" or "failed <app>: <reason>" for a backup. Tests compare that text first, then what
// lies on the disk and what the manager has registered.
class AppInstallTest : public AppPackageTest {
protected:
    void SetUp() override
    {
        AppPackageTest::SetUp();
        // Tests write app folders into the Apps folder by hand and list it, some before anything
        // was installed. A folder that exists already is no error here.
        std::filesystem::create_directories(AppsFolder());
    }
    // MyApp 1.0 installed in Data/Apps/MyApp with an executable, a UI, a
    // file of its own and stored data.
    void InstallVersionOne()
    {
        // The description names bin/run.sh and tool but not notes.txt. The update tests need this
        // difference, since files the description names and other files are treated differently.
        const auto folder = WriteAppFile("MyApp", Described("MyApp", "1.0", RunSh + "<executable path=\"tool\"/>\n"));
        WriteAppFile("MyApp", "<ui version=\"1\"/>\n", "ui.xml");
        std::filesystem::create_directories(folder / "bin");
        // A plain stream creates a file without execute bits, so a later mode of 0755 on run.sh
        // can only come from the update.
        std::ofstream(folder / "bin/run.sh") << "old run\n";
        std::ofstream(folder / "tool") << "old tool\n";
        std::ofstream(folder / "notes.txt") << "mine\n";
        std::filesystem::create_directories(folder / "AppData");
        std::ofstream(folder / "AppData/state.json") << "{\"old\": 1}\n";
        // An ASSERT in a helper leaves only the helper: a failure here is recorded, but the
        // calling test runs on. It also requires the helper to return void.
        ASSERT_TRUE(manager->LoadApp(folder, false));
    }
};

// Follows one package with two apps from archive to registry. Second has no executable, and
// loose.txt lies in no app's folder, so the exact list of entries below also shows that the loose
// file was left behind.
TEST_F(AppInstallTest, PackageWithTwoAppsInstallsAndLoadsBoth)
{
    // The returned path is relative to the Data folder, the form in which a job is given its
    // package; tests that need the file itself prepend DataFolder().
    const std::string package = Package("two",
                                        {{"First/zvapp.xml", Described("First", "1.0", RunSh)},
                                         {"First/bin/run.sh", "#!/bin/sh\n"},
                                         {"First/readme.txt", "hello"},
                                         {"Second/zvapp.xml", Described("Second", "2.0")},
                                         {"loose.txt", "not an app"}});
    EXPECT_EQ(Install(package), "ok");
    ASSERT_TRUE(manager->GetApp("First"));
    ASSERT_TRUE(manager->GetApp("Second"));
    EXPECT_EQ(manager->GetApp("Second")->GetVersion(), "2.0");
    // The folder takes its name from the package's top folder, not from the described app name.
    // Here the two are the same; in AnAppThatCannotLoadIsNotPlaced the app Fixed lands in
    // p_broken.
    EXPECT_EQ(manager->GetApp("First")->GetFolder(), AppsFolder() / "First");
    // Listed executables become executable, not group-writable.
    EXPECT_EQ(ModeOf(AppsFolder() / "First/bin/run.sh"), 0755u);
    EXPECT_EQ(FileText(AppsFolder() / "First/readme.txt"), "hello");
    // The job folder is gone; nothing but the apps was placed.
    EXPECT_EQ(AppsEntries(),
              (std::vector<std::string>{"First", "First/bin", "First/bin/run.sh", "First/readme.txt", "First/zvapp.xml",
                                        "Second", "Second/zvapp.xml"}));
    // is_empty throws when the folder does not exist, so this also requires Temp itself to be
    // there. AppsEntries leaves Temp out, which is why the list above does not show it.
    EXPECT_TRUE(std::filesystem::is_empty(AppsFolder() / "Temp"));
}

// Entries of folder (itself included) that a group or others may write.
std::vector<std::string> WritableByOthers(const std::filesystem::path& folder)
{
    // The order follows the directory iterator and is unspecified. The callers here compare with
    // an empty list; a comparison with several names would need sorting first.
    std::vector<std::string> found;
    // Paths are given relative to the folder's parent, so the folder itself appears as "MyApp"
    // rather than ".", and a failure prints names that can be read.
    const auto check = [&](const std::filesystem::path& path) {
        // symlink_status looks at a link itself rather than its target. Linux gives links the mode
        // 0777, so a link anywhere in the tree would be reported.
        if ((std::filesystem::symlink_status(path).permissions() &
             (std::filesystem::perms::group_write | std::filesystem::perms::others_write)) !=
            std::filesystem::perms::none)
            found.push_back(path.lexically_relative(folder.parent_path()).string());
    };
    // The recursive iterator yields what is below its starting folder but not that folder, so it
    // is checked separately.
    check(folder);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        check(entry.path());
    return found;
}

// A package whose entries are rwxrwxrwx (zipped from a FAT drive, or with
// umask 000): installed and updated, no file or folder of the app is group-
// or other-writable; the executable is 0755, the others keep their own
// read bits.
TEST_F(AppInstallTest, InstalledFilesAreNeverWritableByOthers)
{
    // Zips a MyApp folder it has staged on disk, so that the archive carries the modes set here.
    // The description, lib.sh and the archive's name differ between calls, which lets the update
    // below be told from the first install.
    const auto package = [this](const std::string& name, const std::string& version) {
        const std::filesystem::path stage = std::filesystem::current_path() / "stage" / name;
        // Starts from an empty stage, so no file of an earlier stage of that name gets into the
        // archive.
        std::filesystem::remove_all(stage);
        std::filesystem::create_directories(stage / "MyApp/bin");
        std::filesystem::create_directories(stage / "MyApp/AppData");
        std::ofstream(stage / "MyApp/zvapp.xml") << Described("MyApp", version, RunSh);
        std::ofstream(stage / "MyApp/bin/run.sh") << "#!/bin/sh\n. ./lib.sh\n";
        std::ofstream(stage / "MyApp/lib.sh") << "echo " << version << "\n";
        std::ofstream(stage / "MyApp/AppData/state.json") << "{}";
        // Setting the permissions explicitly gives 0777 whatever the umask is, for folders as well
        // as files. This must come after all files are written, as a file created later would have
        // the umask's mode.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(stage))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
        std::filesystem::create_directories(DataFolder() / "Packages");
        const std::filesystem::path archive = DataFolder() / "Packages" / (name + ".zip");
        // Run inside the stage folder, so that the names in the archive begin at MyApp/ and not at
        // the path leading to the stage.
        RunTool({"zip", "-r", "-q", archive.string(), "./MyApp"}, stage);
        return "Packages/" + name + ".zip";
    };
    const std::filesystem::path folder = AppsFolder() / "MyApp";
    manager->InstallApp(package("open1", "1.0"), false);
    EXPECT_EQ(WritableByOthers(folder), std::vector<std::string>{});
    // 0777 in the package and 0755 here: the owner's bits stay, and writing is taken from group
    // and others.
    EXPECT_EQ(std::filesystem::status(folder / "bin/run.sh").permissions(), std::filesystem::perms(0755));
    // lib.sh is not a listed executable, yet it keeps the execute bits it was packed with: 0777
    // without the write bits 0022 is 0755. Only the write bits are removed from such a file.
    EXPECT_EQ(std::filesystem::status(folder / "lib.sh").permissions(), std::filesystem::perms(0755));
    // The update takes another path than the first install: the app's folder is put together from
    // old and new files, and the package's AppData, again 0777, replaces the stored one. The modes
    // therefore have to be checked again afterwards.
    manager->InstallApp(package("open2", "2.0"), true);
    EXPECT_EQ(ReadWholeFile(folder / "lib.sh"), "echo 1.0\n") << "an update replaces only the named files";
    EXPECT_EQ(WritableByOthers(folder), std::vector<std::string>{});
    EXPECT_EQ(manager->GetApp("MyApp")->GetVersion(), "2.0");
}

// Goes through what an existing folder means to a plain install: one with a description refuses
// the job and stays untouched, one without is cleared away. A package with no app in it and a
// package named by its absolute path follow.
TEST_F(AppInstallTest, InstallRefusalsAndReplacements)
{
    InstallVersionOne();
    const std::string newer = Package("newer", {{"MyApp/zvapp.xml", Described("MyApp", "2.0")}});
    // The update flag is left out, so an app that is there already is a reason to refuse, even for
    // a newer version. Registry and description are both compared below, as either could change
    // without the other.
    EXPECT_EQ(Install(newer), "failed " + newer + ": Could not install app, directory \"MyApp\" exists");
    EXPECT_EQ(manager->GetApp("MyApp")->GetVersion(), "1.0");
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/zvapp.xml"),
              Described("MyApp", "1.0", RunSh + "<executable path=\"tool\"/>\n"));

    // A folder of that name without a description is no app: replaced.
    std::filesystem::create_directories(AppsFolder() / "Stale");
    // The folder holds a file but no zvapp.xml. The file's absence after the install shows that
    // the folder was replaced and not merely added to.
    std::ofstream(AppsFolder() / "Stale/junk") << "x";
    const std::string stale = Package("stale", {{"Stale/zvapp.xml", Described("Stale", "1.0")}});
    DrainRelay();
    EXPECT_EQ(Install(stale), "ok");
    EXPECT_TRUE(Contains(Lines(LogLevel::WARN),
                         "App directory \"" + (AppsFolder() / "Stale").string() +
                             "\" exists but does not contain an app config file. Deleting directory."));
    EXPECT_FALSE(std::filesystem::exists(AppsFolder() / "Stale/junk"));
    EXPECT_TRUE(manager->GetApp("Stale"));

    // The archive is valid and has a top folder, but no folder in it holds a zvapp.xml, so there
    // is nothing to install and the job fails instead of answering "ok".
    const std::string empty = Package("noapps", {{"docs/readme.txt", "no description"}});
    EXPECT_EQ(Install(empty),
              "failed " + empty +
                  ": Could not install app(s): No apps in installation package. Is the directory "
                  "structure correct?");
    // A package path given absolute inside Data is the same package.
    const std::string other = Package("other", {{"Other/zvapp.xml", Described("Other", "1.0")}});
    // HostilePackagesPlaceNothing has the counterpart: an absolute path outside Data is refused,
    // so where the file lies decides, not how its path is written.
    EXPECT_EQ(Install((DataFolder() / other).string()), "ok");
    EXPECT_TRUE(std::filesystem::is_empty(AppsFolder() / "Temp"));
}

// One package is tried twice, first with the app enabled and then disabled, and the files are
// compared one by one. Which file is replaced depends on what it is: the description, ui.xml and
// the named executables are, other files are not, and AppData is replaced only if the package
// brings it.
TEST_F(AppInstallTest, UpdateReplacesNamedFilesAndKeepsTheRest)
{
    InstallVersionOne();
    manager->EnableApp("MyApp");
    const std::string package = Package("update",
                                        {{"MyApp/zvapp.xml", Described("MyApp", "2.0", RunSh)},
                                         {"MyApp/ui.xml", "<ui version=\"2\"/>\n"},
                                         {"MyApp/bin/run.sh", "new run\n"},
                                         {"MyApp/notes.txt", "from the package\n"},
                                         {"MyApp/extra.txt", "not named\n"}});
    // The same package succeeds further down, so being enabled is the only reason for this
    // refusal. Script and version are still the old ones, which means nothing was replaced before
    // the check.
    EXPECT_EQ(Install(package, true), "failed " + package + ": app \"MyApp\" is enabled");
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/bin/run.sh"), "old run\n");
    EXPECT_EQ(manager->GetApp("MyApp")->GetVersion(), "1.0");

    manager->DisableApp("MyApp");
    DrainRelay();
    EXPECT_EQ(Install(package, true), "ok");
    const auto warnings = Lines(LogLevel::WARN);
    // The package's 2.0 description no longer names tool; only the installed 1.0 one does. The
    // executables an update looks at thus include those of the installed description, and one
    // missing from the package is a warning, not a failure.
    EXPECT_TRUE(Contains(warnings,
                         "AppManager: app executable \"tool\" is defined in \"zvapp.xml\" but does not exist "
                         "in the app archive. Keeping the original file (if present)."));
    ASSERT_TRUE(manager->GetApp("MyApp"));
    EXPECT_EQ(manager->GetApp("MyApp")->GetVersion(), "2.0");
    // ui.xml is replaced although neither description mentions it, while notes.txt and extra.txt,
    // equally unmentioned, are not taken from the package.
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/ui.xml"), "<ui version=\"2\"/>\n");
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/bin/run.sh"), "new run\n");
    // The replaced script had no execute bits, and the update gives it the same mode as a fresh
    // install does.
    EXPECT_EQ(ModeOf(AppsFolder() / "MyApp/bin/run.sh"), 0755u);
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/tool"), "old tool\n");
    // Files the description does not name stay as they were, and are not
    // brought either; the stored data stays without AppData in the package.
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/notes.txt"), "mine\n");
    EXPECT_FALSE(std::filesystem::exists(AppsFolder() / "MyApp/extra.txt"));
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/AppData/state.json"), "{\"old\": 1}\n");

    // A package bringing AppData replaces the stored data.
    const std::string withData =
        Package("data", {{"MyApp/zvapp.xml", Described("MyApp", "3.0")}, {"MyApp/AppData/fresh.json", "{}"}});
    EXPECT_EQ(Install(withData, true), "ok");
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/AppData/fresh.json"), "{}");
    // AppData is exchanged as a whole, not merged: the old state.json has no counterpart in the
    // package and is gone.
    EXPECT_FALSE(std::filesystem::exists(AppsFolder() / "MyApp/AppData/state.json"));
    EXPECT_TRUE(std::filesystem::is_empty(AppsFolder() / "Temp"));
}

// Calls the update step directly on an unpacked folder, without a package or job, so the failure
// arrives as an exception. Everything of the installed app is then compared with what
// InstallVersionOne wrote.
TEST_F(AppInstallTest, AnUpdateThatFailsLeavesTheOldAppWholeAndRegistered)
{
    InstallVersionOne();
    TempDir source("source");
    // The new description names an executable neither the package nor the
    // installed app has: found out once the new folder is assembled.
    source.WriteFile("zvapp.xml", Described("MyApp", "2.0", RunSh + "<executable path=\"missing.sh\"/>\n"));
    // This file and run.sh are good replacements. If the update wrote into the installed folder as
    // it went, they would already be there when the missing executable was found.
    source.WriteFile("ui.xml", "<ui version=\"2\"/>\n");
    source.WriteFile("bin/run.sh", "new run\n");
    ExpectThrowText<std::runtime_error>([&] { manager->UpdateAppFromDirectory(source.Path(), AppsFolder() / "MyApp"); },
                                        "Could not update app \"MyApp\": executable \"missing.sh\" not found");
    ASSERT_TRUE(manager->GetApp("MyApp"));
    EXPECT_EQ(manager->GetApp("MyApp")->GetVersion(), "1.0");
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/ui.xml"), "<ui version=\"1\"/>\n");
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/bin/run.sh"), "old run\n");
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/AppData/state.json"), "{\"old\": 1}\n");
    // The folder that was being assembled must not stay behind either: a failed update leaves Temp
    // as empty as a successful one.
    EXPECT_TRUE(std::filesystem::is_empty(AppsFolder() / "Temp"));

    // An update needs an app in the target folder. The source still has its missing executable,
    // but the text speaks of the target, so that is looked at first.
    ExpectThrowText<std::runtime_error>(
        [&] { manager->UpdateAppFromDirectory(source.Path(), AppsFolder() / "Missing"); },
        "Could not update app, it is not installed");
}

// Each row is one package or package path that must be refused with exactly the reason given. The
// packages are built in one go, then installed in turn, and after each the Apps folder has to be
// as empty as before.
TEST_F(AppInstallTest, HostilePackagesPlaceNothing)
{
    // Outside Data, beside the working folder's Data.
    TempDir outside("outside");
    outside.WriteFile("victim.sh", "keep\n");
    // A mode of 0600 makes a change visible: if the install made this file executable through
    // climb.zip or absexe.zip, the mode would no longer be 0600 at the end, even with the content
    // untouched.
    std::filesystem::permissions(outside / "victim.sh", std::filesystem::perms(0600));
    // A path through this link looks as if it stayed inside Data, but leads outside once the link
    // is followed. The last row uses it.
    std::filesystem::create_directory_symlink(outside.Path(), DataFolder() / "leads-out");
    // A valid package that would install from inside Data. The rows naming it can therefore fail
    // only because of where it lies.
    std::filesystem::copy_file(DataFolder() / Package("plain", {{"Plain/zvapp.xml", Described("Plain", "1")}}),
                               outside / "plain.zip");
    std::filesystem::create_directories(DataFolder() / "Packages");
    const std::string packages = (DataFolder() / "Packages").string();
    // Two of these are about size: 1 << 30 is 1073741824 bytes, four times the 268435456 the
    // refusal names, and 20000 entries are twice the 10000 allowed. Zeros compress well, so the
    // archive itself stays small.
    RunPackagePython(
        "D = '" + packages +
        "/'\n"
        "write_package(D + 'dotdot.zip', [('MyApp/zvapp.xml', '<App name=\"MyApp\"/>'), ('../evil', 'x')])\n"
        "write_package(D + 'absolute.zip', [('MyApp/zvapp.xml', '<App name=\"MyApp\"/>'), ('/tmp/evil', 'x')])\n"
        "write_symlink_package(D + 'symlink.zip', 'MyApp', 'AppData', '/etc')\n"
        "write_package(D + 'temp.zip', [('Temp/zvapp.xml', '<App name=\"Temp\"/>')])\n"
        "write_zeros_package(D + 'zeros.zip', 'MyApp/zeros', 1 << 30)\n"
        "write_many_package(D + 'many.zip', 20000)\n"
        "write_package(D + 'climb.zip', [('MyApp/zvapp.xml', '<App name=\"MyApp\">"
        "<executable path=\"../../../../outside/victim.sh\"/></App>')])\n"
        "write_package(D + 'absexe.zip', [('MyApp/zvapp.xml', '<App name=\"MyApp\">"
        "<executable path=\"" +
        (outside / "victim.sh").string() + "\"/></App>')])\n");
    // The path climbs from Data to its parent and down into the outside folder, so it names an
    // existing file only because that folder is a sibling of Data.
    const std::string climbing = "../" + outside.Path().filename().string() + "/plain.zip";
    // The reason is the text after "failed <package>: ". Some reasons name a package entry and
    // some the app, depending on whether the archive's listing or the unpacked app was refused.
    const struct {
        std::string package;
        std::string reason;
    } rows[] = {
        {"Packages/dotdot.zip", "package entry \"../evil\" refused: '.', '..' or empty component"},
        {"Packages/absolute.zip", "package entry \"/tmp/evil\" refused: absolute or empty name"},
        {"Packages/symlink.zip", "package entry \"MyApp/AppData\" refused: not a regular file or folder"},
        {"Packages/temp.zip", "package entry \"Temp/zvapp.xml\" refused: top folder \"Temp\""},
        {"Packages/zeros.zip", "package declares more than 268435456 bytes"},
        {"Packages/many.zip", "package has more than 10000 entries"},
        {"Packages/climb.zip",
         "Could not install app \"MyApp\": Could not make file \"../../../../outside/victim.sh\" "
         "executable: lies outside the app folder"},
        {"Packages/absexe.zip",
         "Could not install app \"MyApp\": Could not make file \"" + (outside / "victim.sh").string() +
             "\" executable: lies outside the app folder"},
        {climbing, "Could not install app(s): package \"" + climbing + "\" lies outside the Data directory"},
        {(outside / "plain.zip").string(),
         "Could not install app(s): package \"" + (outside / "plain.zip").string() +
             "\" lies outside the Data directory"},
        {"leads-out/plain.zip",
         "Could not install app(s): package \"leads-out/plain.zip\" lies outside the Data directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.package);
        // Installed with the update flag set. An app that is not there yet is installed all the
        // same, which is why the expected texts for climb.zip and absexe.zip say "Could not
        // install" and not "Could not update".
        EXPECT_EQ(Install(row.package, true), "failed " + row.package + ": " + row.reason);
        // Checked inside the loop, so that anything left over is reported with the row that left
        // it and cannot disturb the next one.
        EXPECT_TRUE(AppsEntries().empty());
        EXPECT_TRUE(std::filesystem::is_empty(AppsFolder() / "Temp"));
    }
    EXPECT_EQ(FileText(outside / "victim.sh"), "keep\n");
    EXPECT_EQ(ModeOf(outside / "victim.sh"), 0600u);
    EXPECT_FALSE(manager->GetApp("MyApp"));
}

// The archive file is named after the app, while the entries inside carry the folder's name, so
// that unpacking gives back the folder as it was. The failures that follow are an unknown app and
// an app whose folder has gone.
TEST_F(AppInstallTest, BackupZipsTheAppFolderUnderTheNameAskedFor)
{
    // The folder's name differs from the app's.
    const auto folder = WriteAppFile("my-folder", Described("MyApp", "1.0"));
    std::filesystem::create_directories(folder / "AppData");
    std::ofstream(folder / "AppData/x.bin") << "data";
    ASSERT_TRUE(manager->LoadApp(folder, false));
    const std::string result = Backup("MyApp");
    ASSERT_TRUE(result.starts_with("ok MyApp Apps/Temp/")) << result;
    // What follows "ok MyApp " is the archive's path relative to Data, the same form in which a
    // package to install is named.
    const std::string relative = result.substr(std::string("ok MyApp ").size());
    // Apps/Temp/<uuid>/MyApp.zip
    EXPECT_TRUE(relative.ends_with("/MyApp.zip"));
    // A UUID in text form has 36 characters, so the length must be 10 + 36 + 10 = 56. With the
    // beginning and end checked above, this leaves exactly one job folder's name in between.
    EXPECT_EQ(relative.size(), std::string("Apps/Temp/").size() + 36 + std::string("/MyApp.zip").size());
    EXPECT_EQ(ZipNames(DataFolder() / relative),
              (std::vector<std::string>{"my-folder/", "my-folder/AppData/", "my-folder/AppData/x.bin",
                                        "my-folder/zvapp.xml"}));

    // A folder name that begins with a dash would be read as an option by zip if it were passed
    // bare; -x is in fact zip's option to exclude files.
    const auto dashed = WriteAppFile("-x", Described("Dashed", "1.0"));
    ASSERT_TRUE(manager->LoadApp(dashed, false));
    const std::string second = Backup("Dashed");
    ASSERT_TRUE(second.starts_with("ok Dashed ")) << second;
    // "ok Dashed " has 10 characters, and the archive's path starts right after them.
    EXPECT_EQ(ZipNames(DataFolder() / second.substr(10)), (std::vector<std::string>{"-x/", "-x/zvapp.xml"}));

    EXPECT_EQ(Backup("Nobody"),
              "failed Nobody: Could not create backup of app \"Nobody\": does not exist or is not "
              "loaded");
    // The app stays registered while its folder disappears, so the lookup by name succeeds and the
    // failure comes from the zip step. It has to reach both the caller and the log.
    std::filesystem::remove_all(folder);
    DrainRelay();
    EXPECT_EQ(Backup("MyApp"), "failed MyApp: Could not zip app directory \"" + folder.string() + "\": does not exist");
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR),
                         "AppManager: Could not backup app: Could not zip app directory \"" + folder.string() +
                             "\": does not exist"));
}

// A link in an app's folder goes into its backup as a link: never the files
// it leads to, wherever that is.
TEST_F(AppInstallTest, BackupStoresLinksAsLinks)
{
    TempDir outside("outside");
    outside.WriteFile("secret.txt", "not the app's\n");
    const auto folder = WriteAppFile("Linked", Described("Linked", "1.0"));
    std::filesystem::create_directories(folder / "AppData");
    std::filesystem::create_directory_symlink(outside.Path(), folder / "AppData/out");
    // A relative link is resolved from the folder it lies in, so this one leads to the app's own
    // zvapp.xml. Links inside and outside the app are to be stored alike.
    std::filesystem::create_symlink("../zvapp.xml", folder / "AppData/own");
    ASSERT_TRUE(manager->LoadApp(folder, false));
    const std::string result = Backup("Linked");
    ASSERT_TRUE(result.starts_with("ok Linked ")) << result;
    const std::filesystem::path archive = DataFolder() / result.substr(std::string("ok Linked ").size());
    // Had the link been followed, out would appear as a folder, "Linked/AppData/out/", with
    // secret.txt below it.
    EXPECT_EQ(ZipNames(archive),
              (std::vector<std::string>{"Linked/", "Linked/AppData/", "Linked/AppData/out", "Linked/AppData/own",
                                        "Linked/zvapp.xml"}));
    // zipinfo -s: the mode text first, the name last.
    std::map<std::string, char> kinds;
    // In these lines the mode takes ten characters, as in "lrwxrwxrwx", so the first blank is at
    // index 10. The header and summary lines have an earlier blank and are passed over. Taking the
    // text after the last blank as the name works only while no entry's name holds a blank.
    for (const std::string& line : SplitLines(RunTool({"zipinfo", "-s", archive.string()})))
        if (line.size() > 10 && line.find(' ') == 10)
            kinds[line.substr(line.rfind(' ') + 1)] = line.front();
    // The first character of the mode is the entry's type: l for a link, - for a regular file. A
    // name missing from the listing would give a null character here and fail the comparison.
    EXPECT_EQ(kinds["Linked/AppData/out"], 'l');
    EXPECT_EQ(kinds["Linked/AppData/own"], 'l');
    EXPECT_EQ(kinds["Linked/zvapp.xml"], '-');
}

// The package named is resolved once, links followed, and must then be a
// plain file inside Data; that file is what is listed and unpacked. A name
// with a control character in it names no package.
TEST_F(AppInstallTest, ThePackageCheckedIsThePackageUnpacked)
{
    TempDir outside("outside");
    std::filesystem::copy_file(DataFolder() / Package("plain", {{"Plain/zvapp.xml", Described("Plain", "1")}}),
                               outside / "plain.zip");
    // The name lies inside Data and the file it leads to is a valid package, but outside. Compare
    // inside.zip below, a link whose target stays inside and which is accepted.
    std::filesystem::create_symlink(outside / "plain.zip", DataFolder() / "linked.zip");
    // With ok.zip in place, the rows that name it inexactly would find a good package if the name
    // were cut short or completed on the way.
    std::filesystem::copy_file(DataFolder() / Package("ok", {{"Ok/zvapp.xml", Described("Ok", "1")}}),
                               DataFolder() / "ok.zip");
    std::filesystem::create_directories(DataFolder() / "folder.zip");
    std::filesystem::create_symlink("ok.zip", DataFolder() / "inside.zip");
    const std::string control = "Could not install app(s): the package name holds a control character";
    // The length 7 in the row with \0 is needed: built from the bare literal, the string would end
    // at the null character and be just "ok". \x7f is DEL, which counts as a control character
    // although it lies above the printable ones.
    const struct {
        std::string package;
        std::string reason;
    } rows[] = {
        // unzip tries "<name>.zip" for a name it does not find.
        {"linked", "Could not install app(s): package \"linked\" not found"},
        {"linked.zip", "Could not install app(s): package \"linked.zip\" lies outside the Data directory"},
        {std::string("ok\0.zip", 7), control},
        {"ok\n.zip", control},
        {"ok\x7f.zip", control},
        {"ok", "Could not install app(s): package \"ok\" not found"},
        {"folder.zip", "Could not install app(s): package \"folder.zip\" is not a regular file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.package);
        // The refused name comes back in full, control characters included; std::string compares
        // by length, so the null character does not end the comparison early.
        EXPECT_EQ(Install(row.package), "failed " + row.package + ": " + row.reason);
        EXPECT_TRUE(AppsEntries().empty());
        EXPECT_TRUE(std::filesystem::is_empty(AppsFolder() / "Temp"));
    }
    // A link that stays inside Data is followed.
    EXPECT_EQ(Install("inside.zip"), "ok");
    EXPECT_TRUE(manager->GetApp("Ok"));
}

// A folder that would not load is never placed: the job fails with the
// reason, and a fixed package installs afterwards.
TEST_F(AppInstallTest, AnAppThatCannotLoadIsNotPlaced)
{
    // An empty reason means that only the beginning of the text is checked, up to the folder's
    // name. In "exefolder" the entry's name ends with a slash and so makes a folder: bin/run.sh
    // then exists, but is not a file that can be run, and counts as not found.
    const struct {
        std::string name;
        std::map<std::string, std::string> files;
        std::string reason;
    } rows[] = {
        {"notapp",
         {{"p_broken/zvapp.xml", "<?xml version=\"1.0\"?>\n<NotApp/>\n"}},
         "Could not install app \"p_broken\": No \"App\" tag in \"zvapp.xml\"."},
        {"twoapps",
         {{"p_broken/zvapp.xml", "<?xml version=\"1.0\"?>\n<Apps><App name=\"A\"/><App name=\"B\"/></Apps>\n"}},
         "Could not install app \"p_broken\": No \"App\" tag in \"zvapp.xml\"."},
        {"malformed", {{"p_broken/zvapp.xml", "<App name=\"Broken\""}}, ""},
        {"noname", {{"p_broken/zvapp.xml", Described("", "1.0")}}, ""},
        {"noexe",
         {{"p_broken/zvapp.xml", Described("Broken", "1.0", RunSh)}},
         "Could not install app \"p_broken\": executable \"bin/run.sh\" not found"},
        {"exefolder",
         {{"p_broken/zvapp.xml", Described("Broken", "1.0", RunSh)}, {"p_broken/bin/run.sh/", ""}},
         "Could not install app \"p_broken\": executable \"bin/run.sh\" not found"},
        // One bad folder keeps the good one of the same package out too.
        {"onebad",
         {{"Good/zvapp.xml", Described("Good", "1.0")}, {"p_broken/zvapp.xml", Described("Broken", "1.0", RunSh)}},
         "Could not install app \"p_broken\": executable \"bin/run.sh\" not found"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string package = Package(row.name, row.files);
        const std::string result = Install(package);
        if (row.reason.empty())
            EXPECT_TRUE(result.starts_with("failed " + package + ": Could not install app \"p_broken\": ")) << result;
        else
            EXPECT_EQ(result, "failed " + package + ": " + row.reason);
        EXPECT_TRUE(AppsEntries().empty());
        EXPECT_TRUE(std::filesystem::is_empty(AppsFolder() / "Temp"));
    }
    // Uses the folder name p_broken once more. If a failed job had left that folder with its
    // description, this install would be refused because the directory exists.
    const std::string fixed =
        Package("fixed",
                {{"p_broken/zvapp.xml", Described("Fixed", "1.0", RunSh)}, {"p_broken/bin/run.sh", "#!/bin/sh\n"}});
    EXPECT_EQ(Install(fixed), "ok");
    ASSERT_TRUE(manager->GetApp("Fixed"));
    EXPECT_EQ(ModeOf(AppsFolder() / "p_broken/bin/run.sh"), 0755u);
}

// Holds a job inside a stubbed tool and starts others meanwhile: they must be refused at once, not
// queued. This is done once with a backup being held and once with an install.
TEST_F(AppInstallTest, OneJobAtATime)
{
    const auto folder = WriteAppFile("MyApp", Described("MyApp", "1.0"));
    ASSERT_TRUE(manager->LoadApp(folder, false));
    // Made before zip is replaced by a stub below, since packages are themselves made with zip.
    const std::string package = Package("pkg", {{"Fresh/zvapp.xml", Described("Fresh", "1.0")}});
    StubTools stubs;
    // Held until the test lets it go; it makes the archive it was asked for.
    const std::string held = "touch '" + (stubs.Folder() / "started").string() + "'\nwhile [ ! -e '" +
        (stubs.Folder() / "release").string() + "' ]; do sleep 0.01; done\n";
    // The job calls zip with the archive as its third argument, and the stub creates an empty file
    // there so that the backup finds its result. A change in the order of zip's arguments would
    // have to be followed here.
    stubs.Write("zip", held + ": > \"$3\"");

    JobResult first, second, install;
    Backup("MyApp", first);
    // Without this wait the second backup could get in first, and the wrong one of the two would
    // be refused.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(stubs.Folder() / "started"); }, 60000ms));
    Backup("MyApp", second);
    // The answer has to come while the first job is still held, since release does not exist yet.
    // A job that waited its turn could not answer here.
    EXPECT_EQ(second.Wait(), "failed MyApp: another app is still being processed");
    Install(package, false, install);
    EXPECT_EQ(install.Wait(), "failed " + package + ": another app is still being processed");
    // The temporary stream creates the empty file and closes it at once; its existence is all the
    // stub looks for.
    std::ofstream(stubs.Folder() / "release");
    EXPECT_TRUE(first.Wait().starts_with("ok MyApp Apps/Temp/"));

    // And a backup while an install runs (held in its listing).
    std::filesystem::remove(stubs.Folder() / "started");
    std::filesystem::remove(stubs.Folder() / "release");
    stubs.Write("unzip", held + "exit 9");
    JobResult installing, backup;
    Install(package, false, installing);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(stubs.Folder() / "started"); }, 60000ms));
    Backup("MyApp", backup);
    EXPECT_EQ(backup.Wait(), "failed MyApp: another app is still being processed");
    std::ofstream(stubs.Folder() / "release");
    // The exit status 9 is the stub's own, so the failure shows that the install was in its
    // listing the whole time and got no further.
    EXPECT_EQ(installing.Wait(), "failed " + package + ": could not list the package: unzip ended with 9");
}

// An install or update never puts a second app of an installed name beside
// it (the registry would drop the installed one, killing its processes
// without telling the clients): refused before anything is placed.
TEST_F(AppInstallTest, AnAppOfAnInstalledNameIsNeverPlacedBesideIt)
{
    const auto folder = WriteAppFile("a5", Described("A5", "1.0", RunSh));
    std::filesystem::create_directories(folder / "bin");
    std::ofstream(folder / "bin/run.sh") << "#!/bin/sh\nexec sleep 1000\n";
    // This app is written straight into the Apps folder and not installed, so nothing else makes
    // its script executable.
    std::filesystem::permissions(folder / "bin/run.sh", std::filesystem::perms(0755));
    WriteAppFile("b", Described("B", "1.0"));
    manager->LoadApps();
    // Recording starts after the load, so the hooks of loading the two apps are not among the
    // lines.
    RecordHooks();
    manager->EnableApp("A5");
    // Kept to compare the object itself later: an app that was dropped and loaded anew would have
    // the same name but another pointer.
    const std::shared_ptr<App> running = manager->GetApp("A5");
    ASSERT_TRUE(running);
    ASSERT_TRUE(WaitFor([&] { return running->GetProcesses().begin()->second.running.load(); }));
    // Reading the hooks takes them out of the record. This discards what enabling A5 caused, so
    // that the check after the loop sees only what the installs did.
    Hooks();
    const std::vector<std::string> before = AppsEntries();
    const std::string installed = ": app \"A5\" is already installed in \"a5\"";
    // The first two rows give the same package with and without the update flag. "renamed" would
    // turn the installed B into a second A5, and "twice" holds two folders for one new name, of
    // which the second, c2, is the one reported.
    const struct {
        std::string name;
        std::map<std::string, std::string> files;
        bool update;
        std::string reason;
    } rows[] = {
        {"second",
         {{"a5_second/zvapp.xml", Described("A5", "2.0")}},
         false,
         "Could not install app \"a5_second\"" + installed},
        {"second2",
         {{"a5_second/zvapp.xml", Described("A5", "2.0")}},
         true,
         "Could not install app \"a5_second\"" + installed},
        {"renamed", {{"b/zvapp.xml", Described("A5", "2.0")}}, true, "Could not install app \"b\"" + installed},
        {"twice",
         {{"c1/zvapp.xml", Described("C", "1.0")}, {"c2/zvapp.xml", Described("C", "1.0")}},
         false,
         "Could not install app \"c2\": the package holds app \"C\" twice"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string package = Package(row.name, row.files);
        EXPECT_EQ(Install(package, row.update), "failed " + package + ": " + row.reason);
        EXPECT_EQ(AppsEntries(), before);
        EXPECT_TRUE(std::filesystem::is_empty(AppsFolder() / "Temp"));
        // The same object must still be registered with its process running; an app stopped and
        // started again by the job would not pass.
        EXPECT_EQ(manager->GetApp("A5"), running);
        EXPECT_TRUE(running->IsRunning());
        EXPECT_TRUE(running->GetProcesses().begin()->second.running.load());
        ASSERT_TRUE(manager->GetApp("B"));
        EXPECT_EQ(manager->GetApp("B")->GetVersion(), "1.0");
        EXPECT_FALSE(manager->GetApp("C"));
    }
    // No row may have caused a single hook: to the clients, a refused install is as if it had not
    // been asked for.
    EXPECT_TRUE(Hooks().empty());
    manager->DisableApp("A5");
}

// A package whose apps cannot all be placed places none: what a failed job
// placed is removed, and apps it updated are put back, before it answers.
TEST_F(AppInstallTest, APackageIsPlacedWholeOrNotAtAll)
{
    InstallVersionOne();
    ASSERT_TRUE(manager->LoadApp(WriteAppFile("Aa", Described("Aa", "1.0")), false));
    // A list of names only. A file with changed content would not show here, so the descriptions
    // are compared as text as well.
    const std::vector<std::string> before = AppsEntries();
    const std::string oldDescription = FileText(AppsFolder() / "MyApp/zvapp.xml");
    // The new description names an executable neither the package nor the
    // installed app has: found out only once the new folder is assembled.
    const std::string missing = Described("MyApp", "2.0", RunSh + "<executable path=\"missing.sh\"/>\n");
    // In each row the app that fails is MyApp, and the other one, A_new or Aa, sorts before it. A
    // job that goes through the folders by name has thus already dealt with one app when the
    // failure comes, and has to take that back.
    const struct {
        std::string name;
        std::map<std::string, std::string> files;
        bool enabled;
        std::string reason;
    } rows[] = {
        {"enabled",
         {{"A_new/zvapp.xml", Described("A_new", "1.0")}, {"MyApp/zvapp.xml", Described("MyApp", "2.0")}},
         true,
         "app \"MyApp\" is enabled"},
        {"assembly",
         {{"A_new/zvapp.xml", Described("A_new", "1.0")}, {"MyApp/zvapp.xml", missing}},
         false,
         "Could not update app \"MyApp\": executable \"missing.sh\" not found"},
        {"updates",
         {{"Aa/zvapp.xml", Described("Aa", "2.0")}, {"MyApp/zvapp.xml", missing}},
         false,
         "Could not update app \"MyApp\": executable \"missing.sh\" not found"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.enabled)
            manager->EnableApp("MyApp");
        const std::string package = Package(row.name, row.files);
        EXPECT_EQ(Install(package, true), "failed " + package + ": " + row.reason);
        // Needed after the "enabled" row, as the following rows would otherwise be refused for the
        // same reason and never reach the assembly. For an app that is not enabled it changes
        // nothing.
        manager->DisableApp("MyApp");
        EXPECT_EQ(AppsEntries(), before);
        EXPECT_TRUE(std::filesystem::is_empty(AppsFolder() / "Temp"));
        EXPECT_EQ(FileText(AppsFolder() / "MyApp/zvapp.xml"), oldDescription);
        // Matters most for the "updates" row, where Aa has a good 2.0 in the package: its 1.0 has
        // to be back although only MyApp failed.
        EXPECT_EQ(FileText(AppsFolder() / "Aa/zvapp.xml"), Described("Aa", "1.0"));
        ASSERT_TRUE(manager->GetApp("MyApp"));
        EXPECT_EQ(manager->GetApp("MyApp")->GetVersion(), "1.0");
        ASSERT_TRUE(manager->GetApp("Aa"));
        EXPECT_EQ(manager->GetApp("Aa")->GetVersion(), "1.0");
        EXPECT_FALSE(manager->GetApp("A_new"));
    }
}

// Sizes a package declares can lie: unpacking stops at what is really
// written, and the refusal removes it.
TEST_F(AppInstallTest, UnpackingIsBoundedByWhatIsWritten)
{
    // Lowers the limit to 1048576 bytes, so the packages can go far beyond it without the test
    // writing hundreds of megabytes.
    manager->m_PackageSizeLimitBytes.store(1 << 20);
    std::filesystem::create_directories(DataFolder() / "Packages");
    // one.zip holds a single file of 64 << 20 = 67108864 bytes, 64 times the limit. many.zip holds
    // 24 files of 1 << 20 bytes, none of which exceeds the limit alone, so only their sum, about
    // 25 million bytes, can be the reason for refusing it.
    RunPackagePython("D = '" + (DataFolder() / "Packages").string() +
                     "/'\n"
                     "app = ('MyApp/zvapp.xml', '<App name=\"MyApp\"/>')\n"
                     "write_lying_package(D + 'one.zip', [app, ('MyApp/big', bytes(64 << 20))], 1000)\n"
                     "write_lying_package(D + 'many.zip', [app] + [('MyApp/p%02d' % i, bytes(1 << 20))"
                     " for i in range(24)], 10)\n");
    for (const std::string package : {"Packages/one.zip", "Packages/many.zip"}) {
        SCOPED_TRACE(package);
        const std::string result = Install(package);
        // The beginning and end are checked separately because the file at which unpacking stopped
        // is named in between.
        EXPECT_TRUE(result.starts_with("failed " + package + ": Failed to unzip file ")) << result;
        EXPECT_TRUE(result.ends_with(": unpacked package holds more than 1048576 bytes")) << result;
        EXPECT_TRUE(AppsEntries().empty());
        EXPECT_TRUE(std::filesystem::is_empty(AppsFolder() / "Temp"));
    }
}

// For updates asked for while the app is being disabled. The manager's hooks and the answer to the
// update go into one record, so a test can compare their order. Each test starts the app before
// calling RecordHooks, begins the disable and the update, and reads the record with UntilReply.
class AppUpdateWhileStoppingTest : public AppInstallTest {
protected:
    // MyApp 1.0, enabled, whose executable runs handler on SIGTERM (with
    // grace before SIGKILL); returns once it runs (it says so by the file
    // "ready" in its folder).
    std::filesystem::path StartStoppingApp(const std::string& handler, std::chrono::seconds grace)
    {
        const auto folder = WriteAppFile("MyApp", Described("MyApp", "1.0", RunSh));
        std::filesystem::create_directories(folder / "bin");
        std::filesystem::create_directories(folder / "AppData");
        // The handler stands between single quotes and so cannot contain one; it must end with
        // exit, or the loop goes on until SIGKILL. The trap is set before ready is written, so a
        // SIGTERM sent after that runs the handler. A shell runs a trap only once its current
        // command has ended, hence the short sleeps.
        std::ofstream(folder / "bin/run.sh") << "#!/bin/sh\ntrap '" + handler +
                "' TERM\n: > ready\n"
                "while :; do sleep 0.05; done\n";
        std::filesystem::permissions(folder / "bin/run.sh", std::filesystem::perms(0755));
        manager->SetAppStopGrace(grace);
        // EXPECT and not ASSERT, as an ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(manager->LoadApp(folder, false));
        manager->EnableApp("MyApp");
        EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(folder / "ready"); }, 60000ms));
        return folder;
    }
    // Disables MyApp and returns once the disable has begun.
    void BeginDisable()
    {
        // The app is fetched first so that its state can be watched while the disable runs on
        // another thread. Once m_Running is false the app no longer counts as enabled, and an
        // update asked for now has to wait for the process instead.
        const auto app = manager->GetApp("MyApp");
        manager->DisableAppAsync("MyApp");
        ASSERT_TRUE(WaitFor([&] { return !app->m_Running.load(); }));
    }
    // Returns at once. The callbacks use the fixture from the job's thread, so a test has to wait
    // for the answer with UntilReply before it ends.
    void InstallRecorded(const std::string& package)
    {
        manager->InstallAppAsync(
            package, [this] { Record("reply ok"); },
            [this](const std::filesystem::path&, const std::string& text) { Record("reply failed: " + text); }, true);
    }
    // The hook lines once one of them starts with "reply".
    std::vector<std::string> UntilReply()
    {
        std::vector<std::string> lines;
        // The result is not looked at: after a timeout the lines gathered so far are returned, and
        // the caller's comparison fails showing them.
        WaitFor(
            [&] {
                // Hooks empties the record each time it is read, so the lines of earlier looks
                // have to be collected here.
                for (std::string& line : Hooks())
                    lines.push_back(std::move(line));
                return std::any_of(lines.begin(), lines.end(),
                                   [](const std::string& line) { return line.starts_with("reply"); });
            },
            120000ms);
        return lines;
    }
};

// Disable and at once Update: the update waits until the app's process has
// ended (what it saves on SIGTERM lands in the app's folder, kept) and the
// clients were told, then answers.
TEST_F(AppUpdateWhileStoppingTest, AnUpdateWaitsUntilTheDisabledAppHasEnded)
{
    // Its save is never cut short by SIGKILL, however loaded the machine.
    const auto folder = StartStoppingApp("sleep 1; echo saved > AppData/state.txt; exit 0", 60s);
    RecordHooks();
    // Notes at the start of the assembly whether the app has saved yet. If assembling began
    // earlier, the file could land in the old folder after its contents were taken over, and be
    // lost.
    manager->SetSwapStepHook([this, folder](std::string_view step) {
        if (step == "assembling")
            Record(std::string("assembling, state ") +
                   (std::filesystem::exists(folder / "AppData/state.txt") ? "saved" : "not saved"));
    });
    // Made before the disable begins, so that the update is asked for while the handler is still
    // in its sleep of one second.
    const std::string package = Package("update", {{"MyApp/zvapp.xml", Described("MyApp", "2.0", RunSh)}});
    BeginDisable();
    InstallRecorded(package);
    // The order is the point: the clients hear that the app has gone before the new folder is
    // assembled, and the answer comes last.
    EXPECT_EQ(UntilReply(),
              (std::vector<std::string>{"unregister MyApp", "project changed", "assembling, state saved", "reply ok"}));
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/AppData/state.txt"), "saved\n");
    EXPECT_EQ(manager->GetApp("MyApp")->GetVersion(), "2.0");
}

// Disable and Update asked for together, the disable held before the app
// stops (a stream of the app not gone yet): the update waits for the
// disable instead of finding the app still enabled.
TEST_F(AppUpdateWhileStoppingTest, AnUpdateAskedForWithADisableWaitsForIt)
{
    StartStoppingApp("exit 0", 60s);
    const std::shared_ptr<App> app = manager->GetApp("MyApp");
    // Stands for one open stream, which keeps the disable waiting before it stops the app.
    app->m_ConnectionCount.store(1);
    // No wait times out; the threads that wait are seen.
    FakeClock clock;
    std::mutex mutex;
    std::set<std::thread::id> waiting;
    // The clock is not advanced, so no deadline passes. The second function takes the place of the
    // real wait: it notes which thread is waiting and sleeps briefly, so that the waiting loops do
    // not spin.
    manager->SetDeadlineClock(clock.Function(), [&](std::chrono::milliseconds) {
        {
            // Called from several threads at a time. The lock is let go before the sleep, so one
            // waiting thread does not hold up another.
            std::lock_guard lock(mutex);
            waiting.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(1ms);
    });
    RecordHooks();
    const std::string package = Package("update", {{"MyApp/zvapp.xml", Described("MyApp", "2.0", RunSh)}});
    manager->DisableAppAsync("MyApp");
    // Asked for without BeginDisable, so the app may still count as enabled at this moment. The
    // update must not answer "is enabled" but wait for the disable asked for before it.
    InstallRecorded(package);
    // The disable waits for the stream, the update for the disable.
    WaitFor(
        [&] {
            std::lock_guard lock(mutex);
            // The set holds thread ids, so a thread that waits many times counts once; two means
            // that both the disable and the update are waiting.
            return waiting.size() >= 2;
        },
        30000ms);
    app->m_ConnectionCount.store(0);
    EXPECT_EQ(UntilReply(), (std::vector<std::string>{"unregister MyApp", "project changed", "reply ok"}));
    // The functions set above refer to this test's clock, mutex and set, which end before the
    // fixture's manager does, so they are taken out again first.
    manager->SetDeadlineClock({}, {});
    EXPECT_EQ(manager->GetApp("MyApp")->GetVersion(), "2.0");
}

// One that does not end within the wait refuses the update and changes
// nothing (the wait's clock is the test's).
TEST_F(AppUpdateWhileStoppingTest, AnAppStillStoppingAfterTheWaitRefusesTheUpdate)
{
    // No SIGKILL while the test holds it.
    const auto folder = StartStoppingApp("while [ ! -e go ]; do sleep 0.01; done; exit 0", 600s);
    FakeClock clock;
    // Each wait moves the clock on by a second instead of sleeping, so the update's deadline is
    // reached after a few calls while the process really is still running.
    manager->SetDeadlineClock(clock.Function(), [&clock](std::chrono::milliseconds) { clock.Advance(1s); });
    RecordHooks();
    const std::string package = Package("update", {{"MyApp/zvapp.xml", Described("MyApp", "2.0", RunSh)}});
    BeginDisable();
    InstallRecorded(package);
    // A single line: the app has not ended, so the clients have not been told that it is gone, and
    // the update has answered without changing anything.
    EXPECT_EQ(UntilReply(), (std::vector<std::string>{"reply failed: app \"MyApp\" is still stopping"}));
    EXPECT_EQ(manager->GetApp("MyApp")->GetVersion(), "1.0");
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/zvapp.xml"), Described("MyApp", "1.0", RunSh));
    // Nor is it removed while it stops.
    DrainRelay();
    manager->RemoveApp("MyApp");
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "AppManager: Could not remove app \"MyApp\": app is still stopping"));
    EXPECT_TRUE(std::filesystem::exists(folder / "zvapp.xml"));

    std::ofstream(folder / "go");
    // Back to the real clock before trying again. With the test's clock the deadline could pass
    // before the process, only now allowed to exit, had ended.
    manager->SetDeadlineClock({}, {});
    InstallRecorded(package);
    // The first two lines belong to the disable begun earlier, which finishes only now; the same
    // package that was refused then installs.
    EXPECT_EQ(UntilReply(), (std::vector<std::string>{"unregister MyApp", "project changed", "reply ok"}));
    EXPECT_EQ(manager->GetApp("MyApp")->GetVersion(), "2.0");
}

} // namespace
} // namespace ZorvanTest
