// The bundled demo project under Data/ reads as it is: the project file,
// its robot file and its programs, without an error, without a value that
// falls back to its default with a warning, and with the ground plate the
// file gives (a misnamed attribute reads as its default, and the next save
// writes that default back).

#include "ProjectTestSupport.h"
#include "SourcePaths.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

class DemoDataTest : public ProjectTest {
protected:
    void SetUp() override
    {
        ProjectTest::SetUp();
        std::filesystem::remove_all(m_Root / "Data");
        std::filesystem::copy(std::filesystem::path(ZORVAN_SOURCE_DIR) / "Data", m_Root / "Data",
                              std::filesystem::copy_options::recursive);
    }
};

TEST_F(DemoDataTest, EveryFileUnderDataReadsWithoutAFallbackWarning)
{
    DrainRelay();
    ASSERT_EQ(Read("Corvane.prj"), 0);
    EXPECT_FALSE(SeriousFail()) << Reason();
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(m_Root / "Data/Programs")) {
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(m_Robot->GetIPO().LoadProgramSynchronous(entry.path().filename().string(), true), 0);
        EXPECT_TRUE(m_Robot->GetIPO().IsProgramLoaded());
    }
    const std::vector<RelayedEntry> entries = DrainRelay();
    // A value of the file that does not read keeps its default with this warning.
    EXPECT_THAT(TextsOf(entries, Zorvan::Logging::LogLevel::WARN),
                testing::Not(testing::Contains(testing::HasSubstr("the previous value stays"))));
    EXPECT_THAT(TextsOf(entries, Zorvan::Logging::LogLevel::ERROR), testing::IsEmpty());
    EXPECT_EQ(m_Manager->GetSettings().m_GroundPlate, (std::array<double, 5>{-500, 500, -500, 500, 0}));
}

} // namespace
} // namespace ZorvanTest
