// Crash safety and concurrency of the project file: a child that saves in a
// loop killed at random moments always leaves a whole project file, and
// saves, setters, edits and readers on four threads never see a torn file
// (this one also runs under ThreadSanitizer).

#include "ProjectTestSupport.h"

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ZorvanTest {
namespace {

using Zorvan::ProjectManager;
using namespace std::chrono_literals;

int ThreadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Whether the file is a project that the reader gets past its checks with:
// well-formed, the root, a Robot with Name and Type.
bool WholeProject(const std::filesystem::path& file)
{
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS)
        return false;
    const tinyxml2::XMLElement* root = document.FirstChildElement("ProjectFile");
    const tinyxml2::XMLElement* robot = root ? root->FirstChildElement("Robot") : nullptr;
    return robot != nullptr && robot->Attribute("Name") != nullptr && robot->Attribute("Type") != nullptr;
}

class ProjectCrashTest : public ProjectTest {};

// The names the saving child alternates between; a long and a short one, so
// that the file changes its length from save to save.
const std::string LongName(3000, 'L');
const std::string ShortName = "S";

TEST_F(ProjectCrashTest, KilledWhileSavingLeavesAWholeFile)
{
    // fork copies only the calling thread, so the parent stays without
    // threads until the children are done: it saves with a robot master
    // that was never initialised (no cycle, no buses), which is enough for
    // the write path under test.
    ASSERT_EQ(ThreadCount(), 1) << "the saving child needs a single-threaded parent";
    // The kill tests the writer dying mid-write, which the medium's flush
    // has no part in: on a memory file system when there is one, so that
    // the flushes do not make the run long.
    std::string folderName = "/dev/shm/zorvan-project-XXXXXX";
    if (!std::filesystem::is_directory("/dev/shm") || mkdtemp(folderName.data()) == nullptr)
        folderName = (m_Root / "Data/Projects/crash").string();
    const std::filesystem::path folder = folderName;
    std::filesystem::create_directories(folder);
    struct RemoveFolder {
        std::filesystem::path path;
        ~RemoveFolder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removeFolder{folder};
    const std::filesystem::path file = folder / "Complete.prj";
    // The complete project without its platform, whose file the hubs would
    // rewrite on the disk at every save.
    std::string text = ReadWholeFile(ProjectPath("Complete.prj"));
    const std::size_t platform = text.find("    <MobilePlatform");
    ASSERT_NE(platform, std::string::npos);
    text.erase(platform, text.find('\n', platform) + 1 - platform);
    {
        std::ofstream out(file);
        out << text;
    }
    ProjectManager manager(file.string());
    manager.SetSleepFunction([](std::chrono::nanoseconds) {});
    // The texts a save can leave: one per name.
    std::set<std::string> whole;
    for (const std::string& name : {LongName, ShortName}) {
        manager.SetRobotName(name);
        ASSERT_EQ(manager.UpdateProjectFile(m_Robot), 0);
        whole.insert(ReadWholeFile(file));
    }
    ASSERT_EQ(ThreadCount(), 1) << "a save started a thread";

    // What a child tells the parent, in memory shared with it: the saves it
    // finished and how long the last one took.
    struct Shared {
        std::atomic<int> saves{0};
        std::atomic<long> lastSaveUs{0};
    };
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* shared = new (memory) Shared;
    std::mt19937 random(20261213);
    int trials = 0;
    int finished = 0;
    long childSaveUs = 0;
    for (; trials < 100; ++trials) {
        shared->saves = 0;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Saves until it is killed; gives up after a while in case the
            // parent is gone.
            const auto end = std::chrono::steady_clock::now() + 20s;
            for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
                const auto begin = std::chrono::steady_clock::now();
                manager.SetRobotName(n % 2 == 0 ? ShortName : LongName);
                manager.UpdateProjectFile(m_Robot);
                shared->lastSaveUs =
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin)
                        .count();
                ++shared->saves;
            }
            _exit(0);
        }
        // A child's save is slower than the parent's (its memory is copied
        // as it goes): the first trial times one, the others kill at a
        // random moment of the first two saves; every second one only once
        // the first save is whole, so that kills land after whole saves
        // however fast the build and the machine are.
        const auto firstSaved = [&] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (shared->saves.load() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(200us);
        };
        if (trials == 0) {
            firstSaved();
            childSaveUs = std::max(1L, shared->lastSaveUs.load());
        } else {
            if (trials % 2 == 0)
                firstSaved();
            std::uniform_int_distribution<long> delayUs(0, childSaveUs * (trials % 2 == 0 ? 1 : 2));
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own in trial " << trials;
        finished += shared->saves.load();
        const std::string text = ReadWholeFile(file);
        ASSERT_EQ(whole.count(text), 1u) << "trial " << trials << " left:\n" << text.substr(0, 400);
    }
    munmap(memory, sizeof(Shared));
    EXPECT_GE(finished, 10); // kills landed after whole saves too, not only in the first
    EXPECT_EQ(trials, 100);

    // The file reads, and the next save clears what the killed writers left.
    std::filesystem::copy_file(file, ProjectPath("Saved.prj"));
    ASSERT_EQ(Read("Saved.prj"), 0);
    ASSERT_EQ(manager.UpdateProjectFile(m_Robot), 0);
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename(), "Complete.prj");
}

// Saves, setters, edits and readers at once: every file a reader sees is
// whole, the last save's content wins, and the file reads afterwards.
TEST_F(ProjectCrashTest, SavesSettersAndEditsFromFourThreads)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    const std::filesystem::path file = ProjectPath("Complete.prj");
    constexpr int Rounds = 12;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> edits{0};

    std::thread saver([&] {
        for (int i = 0; i < Rounds; ++i) {
            m_Manager->QueueUpdateProjectFile();
            m_Manager->UpdateConfiguration(m_Robot, true);
        }
    });
    std::thread setter([&] {
        for (int i = 0; !done.load(); ++i) {
            m_Manager->SetRobotName("name " + std::to_string(i));
            m_Manager->SetOutputNames({"o" + std::to_string(i), "Conv_fwd"});
            m_Manager->SetGroundPlate(i, -i, 1, 2, 3);
            m_Manager->SetViewportCamera(1, 2, 3, 4, 5, static_cast<float>(i % 7));
            m_Manager->SetGamepadConfiguration("<Joypad Round=\"" + std::to_string(i) + "\"/>");
            m_Manager->SetModbusEnabled(i % 2 == 0);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread editor([&] {
        for (int i = 0; !done.load(); ++i) {
            if (m_Manager->UpdateElement("ProjectFile/Extra", "<Edit N=\"" + std::to_string(i) + "\"/>"))
                ++edits;
            m_Manager->RemoveElement("ProjectFile/Extra/Child");
            std::this_thread::sleep_for(2ms);
        }
    });
    std::thread reader([&] {
        while (!done.load()) {
            if (!WholeProject(file))
                ++torn;
            m_Manager->IsProjectFileUpdateNotificationScheduled();
            m_Manager->GetMobilePltfConfigName();
            (void)m_Manager->GetSettings();
            m_Clock.Advance(500ms);
            m_Manager->UpdateConfiguration(m_Robot, false);
            std::this_thread::sleep_for(1ms);
        }
    });
    saver.join();
    done = true;
    setter.join();
    editor.join();
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(edits.load(), 0);
    // The last changes reach the file with one more save.
    m_Manager->SetRobotName("final");
    m_Manager->UpdateConfiguration(m_Robot, true);
    ExpectWellFormed(file);
    EXPECT_EQ(XPath(file, "/ProjectFile/Info/@Name"), "final");
    EXPECT_EQ(XPath(file, "count(/ProjectFile/Extra/Edit)"), "1");
    EXPECT_EQ(XPath(file, "count(/ProjectFile/Environment/Joypad)"), "1");
    m_Robot = std::make_shared<Zorvan::RobotMaster>(0, false);
    EXPECT_EQ(Read("Complete.prj"), 0);
}

} // namespace
} // namespace ZorvanTest
