#include "FuzzTarget.h"

#include "config/StateSingleton.h"

#include <fstream>
#include <unistd.h>

namespace ZorvanFuzz {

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
