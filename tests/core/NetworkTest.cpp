/*
 * Drives the network information functions against a made-up host: settings redirect the root
 * folder and the tool paths, small shell scripts print canned text and end with a chosen status,
 * and the tests compare results, recorded arguments and console lines. The settings and the
 * Quillet version cache outlive a single test, so the fixture resets both before and after each
 * one. A typical test writes a stub, points the settings at it, makes the call and stops the
 * console capture before reading the log. Two tests keep the default ip tool and therefore need a
 * working one on the machine.
 */
#include "core/Network.h"

#include "HostTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace Info = Zorvan::Network::Info;
using Info::WiFiModeIwconfig;
using Strings = std::set<std::string>;

namespace {

std::string ToolOutput(const std::string& name) { return ZorvanTest::TestDataPath("core/tools/" + name).string(); }

// Every test starts from the host's defaults and a forgotten tool version.
class NetworkInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        Info::SetSettings(Info::Settings());
        Info::ResetQuilletVersionCache();
    }
    // Resets again because the settings may still hold paths below m_Tools, whose lifetime ends
    // with this fixture object.
    void TearDown() override
    {
        Info::SetSettings(Info::Settings());
        Info::ResetQuilletVersionCache();
    }

    // Changes a copy of the current settings and writes it back, so tool paths set earlier by
    // UseTools survive.
    void UseRoot(const std::string& root)
    {
        Info::Settings settings = Info::GetSettings();
        settings.rootPrefix = root;
        Info::SetSettings(settings);
    }

    // A stub tool that records its arguments, prints a canned output and
    // ends with the given status.
    std::string Stub(const std::string& name, const std::string& outputFile, int status = 0)
    {
        // printf repeats its format for each argument, so the .args file holds one argument per
        // line. The redirection truncates that file, so it describes only the latest run.
        // Arguments are recorded before the exit, which keeps them available for failing stubs
        // too. The paths stand in single quotes and so must not contain one themselves.
        return HostTest::WriteScript(m_Tools, name,
                                     "printf '%s\\n' \"$@\" > '" + (m_Tools / (name + ".args")).string() + "'\n" +
                                         "cat '" + outputFile + "'\n" + "exit " + std::to_string(status) + "\n")
            .string();
    }
    std::string StubText(const std::string& name, const std::string& output, int status = 0)
    {
        // The text goes through a file and cat rather than into the script, so quotes and line
        // feeds in it need no shell escaping. Calling this again with the same name replaces what
        // the tool prints.
        std::string file = m_Tools.WriteFile(name + ".out", output).string();
        return Stub(name, file, status);
    }
    // The record exists only once the stub has run, so call this after the function under test.
    std::string Arguments(const std::string& name) { return ZorvanTest::ReadWholeFile(m_Tools / (name + ".args")); }

    // Sets all three paths on each call, so a second call drops what the first one set; rootPrefix
    // is kept.
    void UseTools(const std::string& ip, const std::string& iwconfig, const std::string& binaryPath)
    {
        Info::Settings settings = Info::GetSettings();
        settings.ipTool = ip;
        settings.iwconfigTool = iwconfig;
        settings.binaryPath = binaryPath;
        Info::SetSettings(settings);
    }

    // GoogleTest builds a new fixture object for each test, so stubs and their argument records
    // are not carried from one test to the next.
    ZorvanTest::TempDir m_Tools{"tools"};
};

} // namespace

TEST_F(NetworkInfo, DhcpcdConfigurationTable)
{
    // The expected values are sets, so neither the order of lines in the configuration file nor a
    // repeated address affects the comparison.
    struct Row {
        const char* root; // below tests/data/core/dhcpcd
        Strings ethAddresses, ethRouters, wlanAddresses, wlanRouters;
    };
    const Row rows[] = {
        // Settings before any interface line and under other interfaces are
        // ignored; two blanks between routers leave an empty router text.
        {"basic",
         {"192.168.0.10/24"},
         {"192.168.0.1"},
         {"192.168.1.10/24", "fd00::10/64"},
         {"192.168.1.1", "", "192.168.1.2"}},
        // Comments are skipped; blanks, tabs, or blanks then tabs are trimmed,
        // a tab then blanks is not; a line longer than 254 characters does
        // not end the reading; the last line needs no line feed.
        {"indent", {"192.168.0.11/24", "192.168.0.12/24", "192.168.0.13/24"}, {"192.168.0.1"}, {"192.168.1.10/24"}, {}},
        {"comments-only", {}, {}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.root);
        UseRoot(ZorvanTest::TestDataPath(std::string("core/dhcpcd/") + row.root).string());
        // Filled beforehand to show that the call replaces old contents: if it only inserted,
        // "stale" would remain and the comparisons would fail.
        Strings ethAddresses{"stale"}, ethRouters{"stale"}, wlanAddresses{"stale"}, wlanRouters{"stale"};
        ASSERT_TRUE(Info::GetDhcpcdConfig(ethAddresses, ethRouters, wlanAddresses, wlanRouters));
        EXPECT_EQ(ethAddresses, row.ethAddresses);
        EXPECT_EQ(ethRouters, row.ethRouters);
        EXPECT_EQ(wlanAddresses, row.wlanAddresses);
        EXPECT_EQ(wlanRouters, row.wlanRouters);
    }
}

TEST_F(NetworkInfo, DhcpcdConfigurationMissing)
{
    ZorvanTest::TempDir root;
    // The folder is empty, so there is no etc/dhcpcd.conf below it. The expected warning still
    // names /etc/dhcpcd.conf, without the root prefix.
    UseRoot(root.Path().string());
    Strings ethAddresses{"stale"}, ethRouters{"stale"}, wlanAddresses{"stale"}, wlanRouters{"stale"};
    HostTest::ConsoleCapture console;
    EXPECT_FALSE(Info::GetDhcpcdConfig(ethAddresses, ethRouters, wlanAddresses, wlanRouters));
    Info::LogNetworkAddressesConfigured();
    const std::string log = console.Stop();
    // A failed read must clear the caller's sets as well, so old addresses cannot pass for
    // configured ones.
    EXPECT_TRUE(ethAddresses.empty() && ethRouters.empty() && wlanAddresses.empty() && wlanRouters.empty());
    // A host without dhcpcd's configuration is no fault.
    EXPECT_NE(log.find("WARN:\tCould not open /etc/dhcpcd.conf\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR:"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN:\tCould not get configured IP addresses\n"), std::string::npos) << log;
}

TEST_F(NetworkInfo, DhcpcdConfigurationIsOpenedReadOnly)
{
    // A sysfs attribute refuses to be opened for writing, even to root.
    const std::string readOnly = "/sys/class/net/lo/address";
    if (!std::filesystem::exists(readOnly))
        GTEST_SKIP() << "no " << readOnly;
    ZorvanTest::TempDir root;
    std::filesystem::create_directories(root / "etc");
    // Opening the configuration follows the link to the attribute, so an open that also asks for
    // write access fails and the call would return false. The attribute's text does not matter
    // here; only the return value is checked.
    std::filesystem::create_symlink(readOnly, root / "etc/dhcpcd.conf");
    UseRoot(root.Path().string());
    Strings ethAddresses, ethRouters, wlanAddresses, wlanRouters;
    EXPECT_TRUE(Info::GetDhcpcdConfig(ethAddresses, ethRouters, wlanAddresses, wlanRouters));
}

TEST_F(NetworkInfo, ConfiguredAddressesLogLines)
{
    UseRoot(ZorvanTest::TestDataPath("core/dhcpcd/basic").string());
    HostTest::ConsoleCapture console;
    Info::LogNetworkAddressesConfigured();
    std::string log = console.Stop();
    EXPECT_NE(log.find("INFO:\tConfigured ethernet network addresses: 192.168.0.10/24\n"), std::string::npos) << log;
    // The addresses are joined in set order, which compares text: "192..." sorts before "fd00..."
    // because '1' precedes 'f'.
    EXPECT_NE(log.find("INFO:\tConfigured WiFi network addresses: 192.168.1.10/24, fd00::10/64\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;

    UseRoot(ZorvanTest::TestDataPath("core/dhcpcd/comments-only").string());
    // A second capture, started after the first was stopped, keeps the lines of the basic
    // configuration out of this check.
    HostTest::ConsoleCapture empty;
    Info::LogNetworkAddressesConfigured();
    log = empty.Stop();
    EXPECT_NE(log.find("WARN:\tNo configured IP addresses found\n"), std::string::npos) << log;
}

TEST_F(NetworkInfo, WiFiStatusTable)
{
    // Expected outcome for one canned output and exit status. linkQuality is a fraction, and
    // bitRate is in bits per second, so 54e6 means 54 Mb/s. An essid of "before" means the call
    // must leave the caller's text alone, while the two numbers are set to 0 when nothing was
    // found.
    struct Row {
        const char* output; // canned output file, or "" for none
        int status;
        bool result;
        WiFiModeIwconfig mode;
        bool active;
        double linkQuality;
        double bitRate;
        const char* essid;
        const char* logged; // part of an ERROR line, or "" for no line
    };
    const Row rows[] = {
        {"iwconfig-managed.txt", 0, true, WiFiModeIwconfig::Managed, true, 0.5, 54e6, "lab", ""},
        {"iwconfig-managed-fractional.txt", 0, true, WiFiModeIwconfig::Managed, true, 0.8, 72.2e6, "Lab Net 5", ""},
        {"iwconfig-managed-offany.txt", 0, true, WiFiModeIwconfig::Managed, true, 0.0, 0.0, "before", ""},
        {"iwconfig-master.txt", 0, true, WiFiModeIwconfig::Master, true, 0.0, 0.0, "before", ""},
        {"iwconfig-nowireless.txt", 0, true, WiFiModeIwconfig::Unknown, false, 0.0, 0.0, "before", ""},
        {"", 0, true, WiFiModeIwconfig::Unknown, false, 0.0, 0.0, "before", ""},
        // The status with which iwconfig reports a missing device.
        {"iwconfig-managed.txt", 237, false, WiFiModeIwconfig::Unknown, false, 0.0, 0.0, "before", ""},
        {"iwconfig-managed.txt", 1, false, WiFiModeIwconfig::Unknown, false, 0.0, 0.0, "before",
         "ERROR:\tCould not get WiFi status: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.output) + " status " + std::to_string(row.status));
        // A row without an output file gets a stub that prints nothing; ToolOutput with an empty
        // name would yield the folder, which cat cannot print.
        std::string tool =
            *row.output ? Stub("iwconfig", ToolOutput(row.output), row.status) : StubText("iwconfig", "", row.status);
        UseTools("", tool, "");
        // The starting values differ from what the rows expect: no row expects NoDevice or -1, and
        // active starts inverted. A value the call forgets to write therefore fails the
        // comparison.
        WiFiModeIwconfig mode = WiFiModeIwconfig::NoDevice;
        bool active = !row.active;
        double linkQuality = -1.0, bitRate = -1.0;
        std::string essid = "before";
        HostTest::ConsoleCapture console;
        EXPECT_EQ(Info::GetWiFiStatus(mode, active, linkQuality, bitRate, essid), row.result);
        const std::string log = console.Stop();
        EXPECT_EQ(mode, row.mode);
        EXPECT_EQ(active, row.active);
        EXPECT_DOUBLE_EQ(linkQuality, row.linkQuality);
        EXPECT_DOUBLE_EQ(bitRate, row.bitRate);
        EXPECT_EQ(essid, row.essid);
        // The only row with a logged text ends with status 1, hence the fixed number in the
        // message. For the others the log must be completely empty, which includes the missing
        // device with status 237.
        if (*row.logged)
            EXPECT_NE(log.find(std::string(row.logged) + tool + " child process failed with status 1"),
                      std::string::npos)
                << log;
        else
            EXPECT_EQ(log, "");
        EXPECT_EQ(Arguments("iwconfig"), "wlan0\n");
    }
}

TEST_F(NetworkInfo, WiFiNoSuchDeviceAndMissingTool)
{
    // Here the tool succeeds and its text reports the missing device, so the call returns true
    // with NoDevice. In the table above, status 237 gives false and Unknown instead.
    UseTools("", StubText("iwconfig", "wlan0     No such device\n"), "");
    WiFiModeIwconfig mode;
    bool active;
    double linkQuality, bitRate;
    std::string essid;
    EXPECT_TRUE(Info::GetWiFiStatus(mode, active, linkQuality, bitRate, essid));
    EXPECT_EQ(mode, WiFiModeIwconfig::NoDevice);
    EXPECT_FALSE(active);

    // This path is never created, so starting the program itself fails. The mode must then change
    // from the NoDevice left by the first call to Unknown.
    const std::string missing = (m_Tools / "no-iwconfig").string();
    UseTools("", missing, "");
    HostTest::ConsoleCapture console;
    EXPECT_FALSE(Info::GetWiFiStatus(mode, active, linkQuality, bitRate, essid));
    const std::string log = console.Stop();
    EXPECT_EQ(mode, WiFiModeIwconfig::Unknown);
    EXPECT_NE(log.find("ERROR:\tCould not get WiFi status: " + missing + " exec failed: No such file or directory\n"),
              std::string::npos)
        << log;
}

TEST_F(NetworkInfo, AddressesFromCannedIpOutput)
{
    UseTools(Stub("ip", ToolOutput("ip-address.txt")), "", "");
    Info::NetworkInfo info;
    // An interface left from an earlier query must disappear; the size check below would otherwise
    // find two entries.
    info.interfaces["stale"].ipv4Addresses.insert("1.2.3.4");
    ASSERT_TRUE(Info::GetNetworkAddresses(info));
    EXPECT_EQ(Arguments("ip"), "-o\naddress\n");
    ASSERT_EQ(info.interfaces.size(), 1u);
    const Info::NetworkInterface& eth0 = info.interfaces.at("eth0");
    EXPECT_EQ(eth0.ipv4Addresses, Strings{"192.168.0.10"});
    EXPECT_EQ(eth0.ipv6Addresses, Strings{"fe80::ba27:ebff:fe00:1"});

    HostTest::ConsoleCapture console;
    // Takes no data from info: it queries the addresses itself through the same stub.
    Info::LogNetworkAddressesActive();
    const std::string log = console.Stop();
    // One line, for eth0, IPv4 first.
    const std::string line =
        "INFO:\tActive network addresses of interface eth0: 192.168.0.10, fe80::ba27:ebff:fe00:1\n";
    const std::size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    // "INFO:" and the tab take 6 characters, so the phrase starts at the line's position plus 6.
    // The first and the last occurrence both being there proves that the line was logged exactly
    // once.
    EXPECT_EQ(log.find("Active network addresses"), at + 6) << log;
    EXPECT_EQ(log.rfind("Active network addresses"), at + 6) << log;
}

TEST_F(NetworkInfo, IpFailuresAndEmptyOutput)
{
    const std::string failing = StubText("ip", "1: lo    inet 127.0.0.1/8\n", 2);
    UseTools(failing, "", "");
    Info::NetworkInfo info;
    HostTest::ConsoleCapture console;
    EXPECT_FALSE(Info::GetNetworkAddresses(info));
    // Runs the failing tool a second time within the same capture, so the log holds the ERROR line
    // of the query and the WARN line of this caller.
    Info::LogNetworkAddressesActive();
    std::string log = console.Stop();
    EXPECT_TRUE(info.interfaces.empty());
    EXPECT_NE(log.find("ERROR:\tCould not get IP addresses: " + failing + " child process failed with status 2\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN:\tCould not get active IP addresses\n"), std::string::npos) << log;

    // Success with no output is a different case from failure: the warning says that none were
    // found, not that they could not be read.
    UseTools(StubText("ip", ""), "", "");
    HostTest::ConsoleCapture empty;
    Info::LogNetworkAddressesActive();
    log = empty.Stop();
    EXPECT_NE(log.find("WARN:\tNo active IP addresses found\n"), std::string::npos) << log;
}

TEST_F(NetworkInfo, RealIpOnThisMachineSkipsLoopback)
{
    Info::NetworkInfo info;
    ASSERT_TRUE(Info::GetNetworkAddresses(info));
    EXPECT_EQ(info.interfaces.count("lo"), 0u);

    // The same listing read independently: name, family, address/prefix.
    std::map<std::string, Info::NetworkInterface> expected;
    std::istringstream lines(HostTest::RunShell("ip -o address"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, name, family, address;
        fields >> index >> name >> family >> address;
        address = address.substr(0, address.find('/'));
        if (name == "lo")
            continue;
        // The map entry is created only inside these branches, so an interface without an inet or
        // inet6 line is not expected at all.
        if (family == "inet")
            expected[name].ipv4Addresses.insert(address);
        else if (family == "inet6")
            expected[name].ipv6Addresses.insert(address);
    }
    // Equal sizes, together with each expected name being present, prove that both maps hold the
    // same interfaces.
    ASSERT_EQ(info.interfaces.size(), expected.size());
    for (const auto& [name, addresses] : expected) {
        SCOPED_TRACE(name);
        // Must stop the test on failure, since at() below throws for an absent name.
        ASSERT_EQ(info.interfaces.count(name), 1u);
        EXPECT_EQ(info.interfaces.at(name).ipv4Addresses, addresses.ipv4Addresses);
        EXPECT_EQ(info.interfaces.at(name).ipv6Addresses, addresses.ipv6Addresses);
    }
}

TEST_F(NetworkInfo, SystemToolsAreNotTakenFromPath)
{
    // A program named ip first on PATH must not be the one that runs.
    const std::string marker = (m_Tools / "ran").string();
    HostTest::WriteScript(m_Tools, "ip", "touch '" + marker + "'\necho '2: evil0    inet 6.6.6.6/8'\n");
    const char* oldPath = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", (m_Tools.Path().string() + ":" + savedPath).c_str(), 1);
    Info::NetworkInfo info;
    // The result is stored and checked later, so PATH is already restored when the expectations
    // run.
    bool ok = Info::GetNetworkAddresses(info);
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(info.interfaces.count("evil0"), 0u);
}

TEST_F(NetworkInfo, ConfigurationToolVersionAndSupport)
{
    // A supported version leaves the caller's reason untouched, shown by "unchanged". The major
    // number decides first: 2.0 is supported although its minor is below 5, and 0.9 is not
    // although 9 exceeds 5. Between 1.4 and 1.5 the minor decides.
    struct Row {
        const char* output;
        bool known;
        int major, minor;
        bool supported;
        const char* reason;
        const char* logged;
    };
    const Row rows[] = {
        {"Quillet Version 1.5\n", true, 1, 5, true, "unchanged", "INFO:\tQuillet version 1.5 found\n"},
        {"Version 2.0 (build 7)\n", true, 2, 0, true, "unchanged", "INFO:\tQuillet version 2.0 found\n"},
        {"Version 1.4\n", true, 1, 4, false, "configurator not supported, please update",
         "INFO:\tQuillet version 1.4 found\n"},
        {"Version 0.9\n", true, 0, 9, false, "configurator not supported, please update", ""},
        {"usage: Quillet [-v]\n", false, -1, -1, false, "could not get configurator version",
         "ERROR:\tInvalid Quillet version info output: 'usage: Quillet [-v]\n'\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output);
        // Without this, the 1.5 found in the first row would be returned for the later rows too.
        Info::ResetQuilletVersionCache();
        StubText(Info::QuilletFileName, row.output);
        UseTools("", "", m_Tools.Path().string());

        int major = -1, minor = -1;
        HostTest::ConsoleCapture console;
        EXPECT_EQ(Info::GetQuilletVersion(major, minor), row.known);
        const std::string log = console.Stop();
        EXPECT_EQ(major, row.major);
        EXPECT_EQ(minor, row.minor);
        EXPECT_NE(log.find(row.logged), std::string::npos) << log;
        // The version is asked for with -v as the sole argument.
        EXPECT_EQ(Arguments(Info::QuilletFileName), "-v\n");

        std::string wifiReason = "unchanged", ethernetReason = "unchanged";
        EXPECT_EQ(Info::IsWiFiConfigSupported(wifiReason), row.supported);
        EXPECT_EQ(Info::IsEthernetConfigSupported(ethernetReason), row.supported);
        EXPECT_EQ(wifiReason, row.reason);
        EXPECT_EQ(ethernetReason, row.reason);
    }
}

TEST_F(NetworkInfo, ConfigurationToolVersionIsKeptOnlyAfterSuccess)
{
    // The cache was cleared in SetUp and is deliberately not reset between the three calls below,
    // since what it keeps is the subject.
    UseTools("", "", m_Tools.Path().string());
    StubText(Info::QuilletFileName, "garbage\n");
    int major = -1, minor = -1;
    EXPECT_FALSE(Info::GetQuilletVersion(major, minor));

    // A failed probe keeps nothing: the next call runs the tool again.
    StubText(Info::QuilletFileName, "Version 1.5\n");
    EXPECT_TRUE(Info::GetQuilletVersion(major, minor));
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 5);

    // A found version stays.
    StubText(Info::QuilletFileName, "Version 1.2\n");
    EXPECT_TRUE(Info::GetQuilletVersion(major, minor));
    // 5 rather than 2 shows that the answer came from the cache, not from the replaced stub.
    EXPECT_EQ(minor, 5);
}

TEST_F(NetworkInfo, ConfigurationToolRunsOnlyFromTheExecutableFolder)
{
    // A tool in the working directory is not the controller's.
    ZorvanTest::TempDir working;
    HostTest::WriteScript(working, Info::QuilletFileName, "echo 'Version 9.9'\n");
    const auto previous = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back before the checks
    // below and before the temporary folder goes out of scope.
    std::filesystem::current_path(working.Path());

    ZorvanTest::TempDir empty;
    UseTools("", "", empty.Path().string());
    int major = -1, minor = -1;
    std::string reason;
    HostTest::ConsoleCapture console;
    EXPECT_FALSE(Info::GetQuilletVersion(major, minor));
    EXPECT_FALSE(Info::IsWiFiConfigSupported(reason));
    const std::string log = console.Stop();
    std::filesystem::current_path(previous);

    EXPECT_EQ(reason, "could not get configurator version");
    // A tool that is simply absent is reported through the return value and the reason, with no
    // console line, unlike one that runs and fails.
    EXPECT_EQ(log, "");
    EXPECT_EQ(Info::QuilletFile(), (empty.Path() / "Quillet").string());

    // Without a setting the tool is looked for beside the running program.
    UseTools("", "", "");
    // canonical resolves the /proc/self/exe link to the real program file, whose folder is the
    // expected one.
    EXPECT_EQ(std::filesystem::path(Info::QuilletFile()).parent_path(),
              std::filesystem::canonical("/proc/self/exe").parent_path());
}

TEST_F(NetworkInfo, FailingToolIsLogged)
{
    // The printed version is valid, so only the exit status can make the call fail: a nonzero
    // status overrules readable output.
    StubText(Info::QuilletFileName, "Version 1.5\n", 3);
    UseTools("", "", m_Tools.Path().string());
    int major = -1, minor = -1;
    HostTest::ConsoleCapture console;
    EXPECT_FALSE(Info::GetQuilletVersion(major, minor));
    const std::string log = console.Stop();
    EXPECT_NE(log.find("ERROR:\tCould not get Quillet version: " + Info::QuilletFile() +
                       " child process failed with status 3\n"),
              std::string::npos)
        << log;
}
