// Every seed corpus of fuzz/ through its target's entry point, in the
// sanitizer build: the findings that went into the corpora stay fixed
// without clang's libFuzzer.

#include "ReplayTargets.h"

#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace ZorvanFuzz {
// The target's name in test output.
inline void PrintTo(const ReplayTarget& target, std::ostream* out) { *out << target.name; }
} // namespace ZorvanFuzz

namespace {

// Holds one folder per target, named after it; the path is set by a macro at build time.
const std::filesystem::path CorpusRoot = ZORVAN_FUZZ_CORPUS_DIR;

std::vector<std::uint8_t> Bytes(const std::filesystem::path& file)
{
    // Binary mode and stream buffer iterators keep every byte, including whitespace and line ends.
    // A file that cannot be opened gives an empty vector.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzCorpusReplay : public testing::TestWithParam<ZorvanFuzz::ReplayTarget> {
protected:
    // Clears state a target left behind, so the next target does not start from it.
    void TearDown() override { ZorvanTest::ResetStateObject(); }
};

} // namespace

TEST_P(FuzzCorpusReplay, EverySeedRunsThroughItsEntryPoint)
{
    const ZorvanFuzz::ReplayTarget target = GetParam();
    const std::filesystem::path folder = CorpusRoot / target.name;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file())
            seeds.push_back(entry.path());
    // Directory order is unspecified; sorting makes each run replay the seeds in the same order.
    std::sort(seeds.begin(), seeds.end());
    // Without this an empty folder would pass, as the loop below would check nothing.
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << folder;
    for (const std::filesystem::path& seed : seeds) {
        SCOPED_TRACE(seed.filename().string());
        const std::vector<std::uint8_t> bytes = Bytes(seed);
        // An EXPECT lets the remaining seeds run after one fails; the trace above names the
        // failing seed.
        EXPECT_EQ(target.entry(bytes.data(), bytes.size()), 0);
        ZorvanTest::DrainRelay(); // keep the relay short
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpusReplay, testing::ValuesIn(ZorvanFuzz::ReplayTargets),
                         [](const testing::TestParamInfo<ZorvanFuzz::ReplayTarget>& info) {
                             // GoogleTest appends this to the test name, so target names must be
                             // unique and consist of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// The replay goes from target to folder; this goes the other way and catches a corpus that no
// target would replay. Plain files in the root are checked as well.
TEST(FuzzCorpus, EveryCorpusFolderHasATarget)
{
    std::set<std::string> targets;
    for (const ZorvanFuzz::ReplayTarget& target : ZorvanFuzz::ReplayTargets)
        targets.insert(target.name);
    for (const auto& entry : std::filesystem::directory_iterator(CorpusRoot))
        EXPECT_TRUE(targets.count(entry.path().filename().string()) == 1) << entry.path();
}
