#pragma once
// What every fuzz target shares. Each target source defines one entry point
// with ZORVAN_FUZZ_ENTRY(name): libFuzzer's LLVMFuzzerTestOneInput in the
// fuzzing build (scripts/fuzz.sh, clang), ZorvanFuzz_<name> in the replay
// library that the test suite runs every seed corpus through (any compiler).
// Targets never throw and never exit: a finding is a sanitizer report.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#ifdef ZORVAN_FUZZ_REPLAY
#define ZORVAN_FUZZ_ENTRY(name) extern "C" int ZorvanFuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define ZORVAN_FUZZ_ENTRY(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif

namespace ZorvanFuzz {

// A folder of this process for the files a target writes (created once).
const std::filesystem::path& ScratchFolder();
// Writes the input as a file below the scratch folder; returns its path.
std::filesystem::path WriteInput(const std::string& name, const std::uint8_t* data, std::size_t size);
// The input as text.
inline std::string Text(const std::uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}
// Back to normal operation without a serious-fail reason (readers of
// broken files switch to serious failure).
void ResetState();

} // namespace ZorvanFuzz
