// Install, backup and upload jobs running while one thread enables and
// disables the app being updated and four clients download (the
// ThreadSanitizer build runs it longer: ZORVAN_APP_FILES_STRESS_SECONDS).

#include "AppPackageSupport.h"

#include "support/StressDuration.h"

#include <atomic>
#include <thread>

namespace ZorvanTest {
namespace {

// Puts one manager under load from three sides for a set time: a thread switches MyApp on and off,
// a Python client downloads and uploads project files, and the main loop starts an install and a
// backup in each round. Jobs may be refused, but only with one of the known texts, while transfers
// have to be complete. At the end the clients finish first, then the switching thread is joined,
// and the files are compared after that.
class AppFilesStressTest : public AppPackageTest {};

TEST_F(AppFilesStressTest, JobsUploadsAndDownloadsWhileTheAppIsSwitched)
{
    const std::string description = "<?xml version=\"1.0\"?>\n<App name=\"MyApp\" version=\"1\">\n"
                                    "<executable path=\"run.sh\"/>\n</App>\n";
    const auto folder = WriteAppFile("MyApp", description);
    std::ofstream(folder / "run.sh") << "#!/bin/sh\n";
    ASSERT_TRUE(manager->LoadApp(folder, false));
    // The package carries the same description as the installed app, so the comparison of
    // zvapp.xml at the end holds however many installs went through.
    const std::string update =
        Package("update", {{"MyApp/zvapp.xml", description}, {"MyApp/run.sh", "#!/bin/sh\necho new\n"}});
    AddApp("Client");
    std::filesystem::create_directories(DataFolder() / "Projects");
    std::ofstream(DataFolder() / "Projects/shared.bin", std::ios::binary) << std::string(200000, 's');
    manager->StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, {}, {});
    ASSERT_NE(manager->GetPort(), -1);

    const auto duration = StressDuration("ZORVAN_APP_FILES_STRESS_SECONDS", 2000ms);
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        while (!stop.load()) {
            manager->EnableApp("MyApp");
            manager->DisableApp("MyApp");
        }
    });
    // The client works out its own end time from the duration in seconds, 2000 ms becoming 2.0, so
    // it runs about as long as the loop below.
    PythonClient clients("from file_client import *\nchannel, stub = connect(PORT)\n"
                         "end = time.time() + " +
                             std::to_string(static_cast<double>(duration.count()) / 1000.0) +
                             "\n"
                             "bad = []\n"
                             "def downloads():\n"
                             "    while time.time() < end:\n"
                             "        messages, data = download(stub, 'Client', 'Projects/shared.bin')\n"
                             "        if len(data) != 200000: bad.append(len(data))\n"
                             "def uploads():\n"
                             "    while time.time() < end:\n"
                             "        reply = upload(stub, 'Client', 'Projects/up.bin', b'u' * 100000, 16384)\n"
                             "        if reply != 'success': bad.append(reply)\n"
                             "threads = [threading.Thread(target=downloads) for _ in range(4)]\n"
                             "threads.append(threading.Thread(target=uploads))\n"
                             "for t in threads: t.start()\n"
                             "for t in threads: t.join()\n"
                             "say('bad', bad)\n",
                         manager->GetPort());
    int installs = 0;
    int backups = 0;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        JobResult install, backup;
        // Both jobs are started before either is waited for, so that they can meet; the one that
        // comes too late may be refused. Waiting for both within the round also keeps the two
        // results alive until their jobs have reported.
        Install(update, true, install);
        Backup("MyApp", backup);
        const std::string installed = install.Wait();
        const std::string backedUp = backup.Wait();
        // Each job ends with one of its texts; never two at once.
        EXPECT_TRUE(installed == "ok" || installed.ends_with("app \"MyApp\" is enabled") ||
                    installed.ends_with("another app is still being processed") ||
                    installed.ends_with("app \"MyApp\" is still stopping"))
            << installed;
        EXPECT_TRUE(backedUp.starts_with("ok MyApp Apps/Temp/") ||
                    backedUp.ends_with("another app is still being processed") ||
                    backedUp.ends_with("does not exist or is not loaded"))
            << backedUp;
        installs += installed == "ok";
        backups += backedUp.starts_with("ok");
    }
    // Allows two minutes beyond the run for transfers still under way. This is no ASSERT for good
    // reason: returning here would destroy the toggler thread unjoined, which terminates the
    // program.
    EXPECT_EQ(clients.Finish(std::chrono::duration_cast<std::chrono::seconds>(duration) + 120s),
              std::vector<std::string>{"bad []"});
    stop.store(true);
    toggler.join();
    // The app is registered and whole after every round.
    ASSERT_TRUE(manager->GetApp("MyApp"));
    EXPECT_EQ(FileText(AppsFolder() / "MyApp/zvapp.xml"), description);
    EXPECT_EQ(FileText(DataFolder() / "Projects/up.bin"), std::string(100000, 'u'));
    // The counts are recorded and not checked, since refusals are valid outcomes and how many jobs
    // get through depends on timing.
    RecordProperty("installs", installs);
    RecordProperty("backups", backups);
}

} // namespace
} // namespace ZorvanTest
