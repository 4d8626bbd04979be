/*
 * Checks how the host system is recognised, and the small helpers around it, without depending on
 * the real machine where possible. Detection takes a root directory, standing in for the file
 * system, and a function that supplies the kernel release, so a test can combine a prepared
 * directory with any release text or failure. The detected type outlives the call: GetSystemType
 * returns it later, so a detection in one test can be seen by whatever runs after it in the same
 * process.
 */
#include "core/SystemSupport.h"

#include "HostTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace SystemSupport = Zorvan::Hardware::SystemSupport;
using SystemSupport::SystemType;

namespace {

// The text is captured by value, so the returned function stays valid after the argument, often a
// temporary, is gone.
SystemSupport::KernelReleaseSource Release(const std::string& text)
{
    return [text]() {
        SystemSupport::KernelRelease release;
        release.ok = true;
        release.release = text;
        return release;
    };
}

} // namespace

TEST(SystemSupport, TypeNames)
{
    struct Row {
        int value;
        const char* name;
    };
    // The numbers are written out so that reordering the enumerators fails here. Values outside
    // the named ones, such as 5 and -1, give "unknown".
    const Row rows[] = {{0, "LinuxGeneric"}, {1, "Phytec"},  {2, "Raspberry"}, {3, "Windows"},
                        {4, "WSL"},          {5, "unknown"}, {-1, "unknown"}};
    for (const Row& row : rows)
        EXPECT_EQ(SystemSupport::SystemTypeToString(static_cast<SystemType>(row.value)), row.name) << row.value;
}

TEST(SystemSupport, BoardDetectionFromIssueAndKernelRelease)
{
    struct Row {
        const char* root; // below tests/data/core/host
        const char* release;
        SystemType expected;
    };
    // The raspbian root wins over the kernel: it stays Raspberry even with a WSL2 release. On the
    // debian root the release decides, and its spelling matters: "Microsoft" or a name with "WSL2"
    // gives WSL, but a lower-case "microsoft-standard" alone stays LinuxGeneric.
    const Row rows[] = {
        {"raspbian", "5.10.103-v7l+", SystemSupport::Raspberry},
        {"raspbian", "5.15.90.1-microsoft-standard-WSL2", SystemSupport::Raspberry},
        {"phytec-raspbian", "4.19.71-phy", SystemSupport::Raspberry},
        {"phytec", "4.19.71-phy", SystemSupport::Phytec},
        {"debian", "5.15.90.1-microsoft-standard-WSL2", SystemSupport::WSL},
        {"debian", "4.4.0-19041-Microsoft", SystemSupport::WSL},
        {"debian", "5.10.16.3-microsoft-standard", SystemSupport::LinuxGeneric},
        {"debian", "6.1.0-18-amd64", SystemSupport::LinuxGeneric},
    };
    for (const Row& row : rows) {
        std::string root = ZorvanTest::TestDataPath(std::string("core/host/") + row.root).string();
        EXPECT_EQ(SystemSupport::DetectBoardType(root, Release(row.release)), row.expected)
            << row.root << " " << row.release;
    }
}

TEST(SystemSupport, MissingIssueFileIsLoggedAndTheKernelDecides)
{
    // The empty directory has no etc/issue, so only the release text is left to go by.
    ZorvanTest::TempDir root;
    HostTest::ConsoleCapture console;
    SystemType type =
        SystemSupport::DetectBoardType(root.Path().string(), Release("5.15.90.1-microsoft-standard-WSL2"));
    const std::string log = console.Stop();
    EXPECT_EQ(type, SystemSupport::WSL);
    EXPECT_NE(log.find("ERROR:\tCould not read /etc/issue\n"), std::string::npos) << log;
}

TEST(SystemSupport, FailingUnameGivesGenericLinux)
{
    std::string root = ZorvanTest::TestDataPath("core/host/debian").string();
    HostTest::ConsoleCapture console;
    SystemType type = SystemSupport::DetectBoardType(root, []() {
        // The ok flag is left at its default, so the test also relies on a fresh KernelRelease
        // counting as failed. The error text has to reappear at the end of the logged message.
        SystemSupport::KernelRelease failed;
        failed.error = "Bad address";
        return failed;
    });
    const std::string log = console.Stop();
    EXPECT_EQ(type, SystemSupport::LinuxGeneric);
    EXPECT_NE(log.find("Failed to get system info (uname), could not recognize host system: Bad address"),
              std::string::npos)
        << log;
}

TEST(SystemSupport, DetectionIsKeptForGetSystemType)
{
    std::string root = ZorvanTest::TestDataPath("core/host/phytec").string();
    EXPECT_EQ(SystemSupport::DetectBoardType(root, Release("4.19.71-phy")), SystemSupport::Phytec);
    // The answer comes from the detection just made with the prepared root, not from the machine
    // the test runs on.
    EXPECT_EQ(SystemSupport::GetSystemType(), SystemSupport::Phytec);
}

TEST(SystemSupport, GetSystemTypeDetectsThisHostOnce)
{
    SystemType first = SystemSupport::GetSystemType();
    // The marker for "not detected" must not reach a caller.
    EXPECT_NE(static_cast<int>(first), SystemSupport::SystemTypeNotDetected);
    EXPECT_NE(first, SystemSupport::Windows);
    EXPECT_EQ(SystemSupport::GetSystemType(), first);
    EXPECT_EQ(SystemSupport::DetectBoardType(), first);
}

TEST(SystemSupport, CpuTemperature)
{
    EXPECT_DOUBLE_EQ(SystemSupport::GetCPUTemperature(ZorvanTest::TestDataPath("core/host/raspbian").string()), 48.312);

    // An unknown temperature is reported as 0.0, which a caller cannot tell from a real reading of
    // zero degrees.
    ZorvanTest::TempDir root;
    // Missing file, then an empty one: unknown.
    EXPECT_EQ(SystemSupport::GetCPUTemperature(root.Path().string()), 0.0);
    root.WriteFile("sys/class/thermal/thermal_zone0/temp", "");
    EXPECT_EQ(SystemSupport::GetCPUTemperature(root.Path().string()), 0.0);
    // Read afresh on every call.
    root.WriteFile("sys/class/thermal/thermal_zone0/temp", "-5250\n");
    // The file holds thousandths of a degree, so -5250 reads as -5.25; the sign is kept and the
    // line feed does no harm.
    EXPECT_DOUBLE_EQ(SystemSupport::GetCPUTemperature(root.Path().string()), -5.25);
}

TEST(SystemSupport, HostPathJoinsBelowTheRoot)
{
    // Root and path meet in exactly one slash, whether or not the root ends in one, and an empty
    // root means the same as "/".
    EXPECT_EQ(SystemSupport::HostPath("/", "/etc/issue"), "/etc/issue");
    EXPECT_EQ(SystemSupport::HostPath("", "/etc/issue"), "/etc/issue");
    EXPECT_EQ(SystemSupport::HostPath("/tmp/root", "/etc/issue"), "/tmp/root/etc/issue");
    EXPECT_EQ(SystemSupport::HostPath("/tmp/root/", "/proc/cpuinfo"), "/tmp/root/proc/cpuinfo");
}
