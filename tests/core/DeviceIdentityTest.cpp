#include "core/DeviceIdentity.h"

#include "HostTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <thread>

using Zorvan::DeviceIdentity;

namespace {

// The identity's hex form from sha256sum's: the first byte as it is, a
// leading zero digit dropped from every later byte.
std::string ShortHex(const std::string& fullHex)
{
    std::string text = fullHex.substr(0, 2);
    for (std::size_t i = 2; i + 1 < fullHex.size(); i += 2)
        text += fullHex[i] == '0' ? fullHex.substr(i + 1, 1) : fullHex.substr(i, 2);
    return text;
}

// sha256sum of bytes, through a file, in the identity's hex form.
std::string ReferenceDigest(const ZorvanTest::TempDir& dir, const std::string& bytes)
{
    std::filesystem::path file = dir.WriteFile("digest-input", bytes);
    std::string output = HostTest::RunShell("sha256sum '" + file.string() + "'");
    return ShortHex(output.substr(0, 64));
}

// A host root with the given sources; a null text leaves the file out.
void WriteSources(const ZorvanTest::TempDir& root, const char* eth0, const char* eth1, const char* cpuinfo,
                  const char* machineId)
{
    std::filesystem::remove_all(root / "sys");
    std::filesystem::remove_all(root / "proc");
    std::filesystem::remove_all(root / "etc");
    if (eth0)
        root.WriteFile("sys/class/net/eth0/address", eth0);
    if (eth1)
        root.WriteFile("sys/class/net/eth1/address", eth1);
    if (cpuinfo)
        root.WriteFile("proc/cpuinfo", cpuinfo);
    if (machineId)
        root.WriteFile("etc/machine-id", machineId);
}

} // namespace

TEST(DeviceIdentity, DigestTextFormAgainstSha256sum)
{
    DeviceIdentity identity("/nonexistent");
    EXPECT_EQ(identity.sha256("abc"), "ba7816bf8f1cfea414140de5dae2223b0361a396177a9cb410ff61f2015ad");

    ZorvanTest::TempDir dir;
    // "zorvan-5718" digests to 0a 8f ... 0a ... 00 ...: a leading 0x0a keeps
    // both digits, later ones lose their zero.
    const std::string inputs[] = {"abc", "", "zorvan-5718", std::string("nul\0inside", 10)};
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        std::string digest = identity.sha256(input);
        EXPECT_EQ(digest, ReferenceDigest(dir, input));
        EXPECT_GE(digest.size(), 33u);
        EXPECT_LE(digest.size(), 64u);
    }
    EXPECT_EQ(identity.sha256("zorvan-5718"), "0a8f708b83abadbe2c0f4d28b1829866ede0a1cc4a60dfbdbed7bcc65f744f");
}

TEST(DeviceIdentity, FixtureHostGivesTheIndependentlyComputedIdentity)
{
    // The fixture's sources composed by hand: eth1's address first (its
    // first character is the smaller), the CPU lines without blank lines,
    // BogoMIPS and cpu MHz, each after a line feed, then the machine id.
    const std::string digested =
        "b8:27:eb:00:00:01"
        "dc:a6:32:00:00:02"
        "\nprocessor\t: 0"
        "\nmodel name\t: ARMv7 Processor rev 3 (v7l)"
        "\nFeatures\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm crc32 "
        "\nCPU implementer\t: 0x41"
        "\nprocessor\t: 1"
        "\nmodel name\t: ARMv7 Processor rev 3 (v7l)"
        "\nHardware\t: BCM2711"
        "\nSerial\t\t: 10000000a1b2c3d4"
        "3f1c9a0d2b7e4c55a8e60f1d2c3b4a59";

    DeviceIdentity identity(ZorvanTest::TestDataPath("core/identity/board").string());
    EXPECT_EQ(identity.ReadSources().DigestText(), digested);
    ZorvanTest::TempDir dir;
    const std::string expected = ReferenceDigest(dir, digested);
    EXPECT_EQ(identity.GetDeviceID(), expected);
    EXPECT_EQ(identity.GetDeviceID(), expected);
}

TEST(DeviceIdentity, AddressPartTable)
{
    struct Row {
        const char* eth0;
        const char* eth1;
        bool present;
        const char* addresses;
    };
    const Row rows[] = {
        {"b8:27:eb:00:00:01\n", "dc:a6:32:00:00:02\n", true, "b8:27:eb:00:00:01dc:a6:32:00:00:02"},
        {"dc:a6:32:00:00:02\n", "b8:27:eb:00:00:01\n", true, "b8:27:eb:00:00:01dc:a6:32:00:00:02"},
        // Only the first characters decide: equal ones put eth1 first.
        {"b8:27:eb:00:00:01\n", "bc:00:00:00:00:02\n", true, "bc:00:00:00:00:02b8:27:eb:00:00:01"},
        {"b8:27:eb:00:00:01\n", "b0:00:00:00:00:02\n", true, "b0:00:00:00:00:02b8:27:eb:00:00:01"},
        {"  b8:27:eb:00:00:01 trailing\n", nullptr, true, "b8:27:eb:00:00:01"},
        // eth1 alone counts as present but is not used.
        {nullptr, "dc:a6:32:00:00:02\n", true, ""},
        {"00:00:00:00:00:00\n", nullptr, false, ""},
        {"b8:27:eb:00:00\n", "", false, ""},
        {nullptr, nullptr, false, ""},
    };
    ZorvanTest::TempDir root;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.eth0 ? row.eth0 : "-") + " / " + (row.eth1 ? row.eth1 : "-"));
        WriteSources(root, row.eth0, row.eth1, "processor\t: 0\n", "abc\n");
        DeviceIdentity::Sources sources = DeviceIdentity(root.Path().string()).ReadSources();
        EXPECT_EQ(sources.hasAddresses, row.present);
        EXPECT_EQ(sources.addresses, row.addresses);
        EXPECT_EQ(sources.Missing(), row.present ? "" : "MAC");
    }
}

TEST(DeviceIdentity, OnlyEth1MakesTheDigestStartWithTheCpuPart)
{
    ZorvanTest::TempDir root;
    WriteSources(root, nullptr, "dc:a6:32:00:00:02\n", "processor : 0\ncpu MHz : 1500.000\n\nBogoMIPS : 108.00\n",
                 "  0123abcd  \n");
    DeviceIdentity identity(root.Path().string());
    EXPECT_EQ(identity.ReadSources().DigestText(),
              "\nprocessor : 0"
              "0123abcd");
    EXPECT_EQ(identity.GetDeviceID(), ReferenceDigest(root, "\nprocessor : 00123abcd"));
}

TEST(DeviceIdentity, MissingSourcesAreLoggedAndRetried)
{
    ZorvanTest::TempDir root;
    WriteSources(root, "b8:27:eb:00:00:01\n", nullptr, nullptr, "");
    DeviceIdentity identity(root.Path().string());
    HostTest::ConsoleCapture console;
    EXPECT_EQ(identity.GetDeviceID(), "");
    std::string log = console.Stop();
    EXPECT_NE(log.find("INFO:\tDeviceIdentity: Could not create device ID, Missing info: CPUInfoMachineID\n"),
              std::string::npos)
        << log;

    HostTest::ConsoleCapture allMissing;
    EXPECT_EQ(DeviceIdentity((root / "nothing").string()).GetDeviceID(), "");
    log = allMissing.Stop();
    EXPECT_NE(log.find("Missing info: MACCPUInfoMachineID\n"), std::string::npos) << log;

    // The next call tries again; a found identity then stays.
    WriteSources(root, "b8:27:eb:00:00:01\n", nullptr, "processor : 0\n", "abc\n");
    const std::string expected = ReferenceDigest(root, "b8:27:eb:00:00:01\nprocessor : 0abc");
    EXPECT_EQ(identity.GetDeviceID(), expected);
    root.WriteFile("etc/machine-id", "changed\n");
    EXPECT_EQ(identity.GetDeviceID(), expected);
}

TEST(DeviceIdentity, ConcurrentFirstCallsAgree)
{
    DeviceIdentity identity(ZorvanTest::TestDataPath("core/identity/board").string());
    std::string results[8];
    std::vector<std::thread> threads;
    for (std::string& result : results)
        threads.emplace_back([&identity, &result]() { result = identity.GetDeviceID(); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(results[0].empty());
    for (const std::string& result : results)
        EXPECT_EQ(result, results[0]);
}

TEST(DeviceIdentity, ProcessWideObject)
{
    DeviceIdentity* identity = DeviceIdentity::Instance();
    EXPECT_EQ(identity, DeviceIdentity::Instance());
    // This host's identity is what the host files make of it.
    EXPECT_EQ(identity->GetDeviceID(), DeviceIdentity("/").GetDeviceID());
}

TEST(DeviceIdentity, TheProcessWideObjectReadsTheHostRootItIsGiven)
{
    DeviceIdentity* identity = DeviceIdentity::Instance();
    const std::string board = ZorvanTest::TestDataPath("core/identity/board").string();
    identity->UseHostRoot(board);
    const std::string expected = DeviceIdentity(board).GetDeviceID();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(identity->GetDeviceID(), expected);

    // A fresh container's root has a CPU description only: a found identity
    // is forgotten, and the missing sources are logged on every try.
    identity->UseHostRoot(ZorvanTest::TestDataPath("core/identity/minimal").string());
    HostTest::ConsoleCapture console;
    EXPECT_EQ(identity->GetDeviceID(), "");
    EXPECT_EQ(identity->GetDeviceID(), "");
    const std::string log = console.Stop();
    const std::string line = "INFO:\tDeviceIdentity: Could not create device ID, Missing info: MACMachineID\n";
    const std::size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + line.size()), std::string::npos) << log;

    identity->UseHostRoot("/");
    EXPECT_EQ(identity->GetDeviceID(), DeviceIdentity("/").GetDeviceID());
}
