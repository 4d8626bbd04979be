// Runs each test program in a fresh scratch folder of its own when
// ZORVAN_SCRATCH_ROOT is set (CTest sets it for every test), and each test
// case in a fresh folder below it: components write files (log files,
// variable storage, frames) into the working directory, test processes run
// side by side, and one process runs all cases of a suite. Done in the
// process itself rather than by a wrapper script: a shell with mkdir, mktemp
// and rm around each test was a sixth of the suite's processor time on a
// two-core machine.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

// Set by the process that made the folder; forked children and programs it
// starts inherit the working directory but never remove it.
pid_t g_ScratchOwner = 0;
char g_ScratchFolder[PATH_MAX];

void LeaveScratchFolder()
{
    if (g_ScratchOwner == 0 || ::getpid() != g_ScratchOwner) {
        return;
    }
    if (::chdir("/") != 0) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(g_ScratchFolder, ignored);
}

[[noreturn]] void Fail(const char* what, const char* path)
{
    std::fprintf(stderr, "scratch folder: %s %s: %s\n", what, path, std::strerror(errno));
    std::_Exit(1);
}

// Runs before every other static constructor of the program (priority 101),
// so nothing writes into the directory the test was started from.
__attribute__((constructor(101))) void EnterScratchFolder()
{
    const char* root = std::getenv("ZORVAN_SCRATCH_ROOT");
    // A process started by a test program (a death test's child runs the
    // program again) stays in the folder it was given.
    if (root == nullptr || *root == '\0' || std::getenv("ZORVAN_SCRATCH_FOLDER") != nullptr) {
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) {
        errno = error.value();
        Fail("cannot create", root);
    }
    const int length = std::snprintf(g_ScratchFolder, sizeof g_ScratchFolder, "%s/run.XXXXXX", root);
    if (length < 0 || static_cast<size_t>(length) >= sizeof g_ScratchFolder) {
        errno = ENAMETOOLONG;
        Fail("cannot use", root);
    }
    if (::mkdtemp(g_ScratchFolder) == nullptr) {
        Fail("cannot create", g_ScratchFolder);
    }
    if (::chdir(g_ScratchFolder) != 0) {
        Fail("cannot enter", g_ScratchFolder);
    }
    ::setenv("ZORVAN_SCRATCH_FOLDER", g_ScratchFolder, 1);
    g_ScratchOwner = ::getpid();
    // Registered before any static object's destructor, so it runs after
    // all of them, as the last thing the program does.
    std::atexit(LeaveScratchFolder);
}

// Enters a new folder below the program's for each case, and goes back to
// the program's folder after it (files a case leaves go with the program's
// folder at its end).
class CaseFolders : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override
    {
        const std::string folder = std::string(g_ScratchFolder) + "/case." + std::to_string(++m_Count);
        if (::mkdir(folder.c_str(), 0700) != 0) {
            Fail("cannot create", folder.c_str());
        }
        if (::chdir(folder.c_str()) != 0) {
            Fail("cannot enter", folder.c_str());
        }
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        if (::chdir(g_ScratchFolder) != 0) {
            Fail("cannot enter", g_ScratchFolder);
        }
    }

private:
    unsigned m_Count = 0;
};

// After the folder is made, in an ordinary static constructor: GoogleTest's
// own objects are ready by then.
__attribute__((constructor)) void WatchCases()
{
    if (g_ScratchOwner != 0 && ::getpid() == g_ScratchOwner) {
        testing::UnitTest::GetInstance()->listeners().Append(new CaseFolders);
    }
}

} // namespace
