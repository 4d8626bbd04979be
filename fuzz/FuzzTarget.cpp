#include "FuzzTarget.h"

#include "config/StateSingleton.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace ZorvanFuzz {

namespace {

// The scratch folder once made, and the process that made it: a forked
// child (a tool a target runs) shares the memory but never removes it.
std::filesystem::path* g_Scratch = nullptr;
pid_t g_ScratchOwner = 0;

void RemoveScratchFolder()
{
    if (g_Scratch == nullptr || ::getpid() != g_ScratchOwner)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(*g_Scratch, ignored);
}

// Registered before any static object is built, so the folder goes after
// every destructor that might still write into it. libFuzzer ends a run by
// exit(), the replay test by returning from main; a crash leaves the folder
// (scripts/fuzz.sh gives each run a temporary folder of its own).
__attribute__((constructor)) void RemoveScratchFolderAtExit() { std::atexit(RemoveScratchFolder); }

} // namespace

const std::filesystem::path& ScratchFolder()
{
    static const std::filesystem::path folder = [] {
#ifdef ZORVAN_FUZZ_REPLAY
        // The test's own scratch folder, removed after the test.
        const std::filesystem::path path = std::filesystem::current_path() / "fuzz-scratch";
#else
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("zorvan-fuzz-" + std::to_string(::getpid()));
#endif
        std::filesystem::create_directories(path);
        g_Scratch = new std::filesystem::path(path);
        g_ScratchOwner = ::getpid();
        return path;
    }();
    return folder;
}

std::filesystem::path WriteInput(const std::string& name, const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path path = ScratchFolder() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

void ResetState()
{
    Zorvan::StateSingleton::SetSeriousFailReason("");
    Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::Normal);
}

} // namespace ZorvanFuzz
