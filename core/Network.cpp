/*
 * Answers questions about the host's network by reading dhcpcd.conf line by line and by running
 * ip, iwconfig and the Quillet tool through System::Exec, picking values out of their text with
 * regular expressions. Settings are copied out under a mutex and decide the file prefix and tool
 * paths, so SetSettings must come before the queries it should affect. Exceptions from running or
 * parsing end in the query functions, which then return false. Two atomics keep the tool version
 * after a good probe, and both support checks rest on it; a later change of binaryPath shows there
 * only after ResetQuilletVersionCache.
 */
#include "core/Network.h"

// GCC 12 warns about its own std::regex internals under the sanitizers (a
// false "maybe-uninitialized" in std::function); <regex> comes first so that
// the silence covers only the library's headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "core/Log.h"
#include "core/Process.h"
#include "core/StringUtils.h"
#include "core/SystemSupport.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace Zorvan::Network::Info {

namespace {

using Zorvan::Logging::LogLevel;

// System::Exec ends a tool that still runs after this time and throws, which the callers here turn
// into false.
constexpr std::chrono::seconds ToolTimeout{5};
// The status with which iwconfig reports a missing device.
constexpr int IwconfigNoDeviceStatus = 237;

// Held only while settings is copied in or out, never while a tool runs.
std::mutex settingsMutex;
Settings settings;

// The tool's version, both set together by the first successful probe.
std::atomic<int> quilletVersionMajor{-1};
std::atomic<int> quilletVersionMinor{-1};

const std::regex RegexQuilletVersion(R"(Version (\d+)\.(\d+))");
// A rate may carry decimals ("72.2 Mb/s").
const std::regex RegexIwconfigBitRate(R"(Bit Rate=(\d+(?:\.\d+)?) ([kMG]b/s))");
const std::regex RegexIwconfigLinkQuality(R"(Link Quality=(\d+)/(\d+))");

// The static local is compiled on the first call and initialised once even if several threads
// arrive together. An address match stops before the slash, so the prefix length is left out.
const std::regex& RegexIpAddress()
{
    // Groups: 1 interface, 2 "inet", 3 IPv4 address, 4 "inet6", 5 IPv6 address.
    static const std::regex regex(
        R"(\d+:\s*(\w+)\s+(?:(?:(inet)\s+(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(?:(inet6)\s+([a-f\d:]*))))");
    return regex;
}

// A configured path is returned unchecked, so a wrong one shows up only when the tool is run.
// Otherwise the first folder that holds an executable of that name wins.
std::string SystemTool(const std::string& configured, const std::string& name)
{
    if (!configured.empty())
        return configured;
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = folder + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    // Not installed: running it reports the missing file.
    return "/usr/sbin/" + name;
}

// Items of first come before those of second, each set in its sorted order: {b, a} and {c} give
// "a, b, c". Two empty sets give an empty text.
std::string Join(const std::set<std::string>& first, const std::set<std::string>& second = {})
{
    std::string text;
    for (const std::set<std::string>* set : {&first, &second})
        for (const std::string& item : *set) {
            if (!text.empty())
                text += ", ";
            text += item;
        }
    return text;
}

// rest is written only on a match, so a caller can try several prefixes in turn with the same
// variable. The text "static routers=a b" with the prefix "static routers=" leaves "a b".
bool StartsWith(const std::string& text, const char* prefix, std::string& rest)
{
    std::string_view view(prefix);
    if (text.compare(0, view.size(), view) != 0)
        return false;
    rest = text.substr(view.size());
    return true;
}

bool IsConfigSupported(std::string& reason)
{
    int major = -1;
    int minor = -1;
    if (!GetQuilletVersion(major, minor)) {
        reason = "could not get configurator version";
        return false;
    }
    // The minor number counts only within major version 1: 1.5 and 2.0 pass, 1.4 and 0.9 do not.
    if (major > 1 || (major == 1 && minor > 4))
        return true;
    reason = "configurator not supported, please update";
    return false;
}

} // namespace

void SetSettings(const Settings& newSettings)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    settings = newSettings;
}

// Returns a copy, so a caller keeps one consistent set even while another thread calls
// SetSettings.
Settings GetSettings()
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return settings;
}

std::string QuilletFile()
{
    std::filesystem::path folder = GetSettings().binaryPath;
    if (folder.empty()) {
        // On Linux this link names the running executable. The error_code overload does not throw
        // on a failed lookup; folder then stays empty and the result is an empty string.
        std::error_code error;
        std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error)
            folder = executable.parent_path();
    }
    // Without a folder there is no tool: a relative name would depend on
    // the working directory.
    if (folder.empty())
        return std::string();
    return (folder / QuilletFileName).string();
}

bool GetDhcpcdConfig(std::set<std::string>& ethAddresses, std::set<std::string>& ethRouters,
                     std::set<std::string>& wlanAddresses, std::set<std::string>& wlanRouters)
{
    ethAddresses.clear();
    ethRouters.clear();
    wlanAddresses.clear();
    wlanRouters.clear();

    // Read only: the file is never changed here.
    const std::string path = Hardware::SystemSupport::HostPath(GetSettings().rootPrefix, "/etc/dhcpcd.conf");
    std::ifstream in(path);
    if (!in.is_open()) {
        // A host whose network is not configured by dhcpcd (a development
        // machine) has no such file: no fault. One that cannot be opened is.
        std::error_code ignored;
        // This runs outside the try block below, so the overload that reports through an
        // error_code is needed to keep a failed lookup from throwing to the caller.
        const bool absent = !std::filesystem::exists(path, ignored);
        Log::instance()->addInternal(absent ? LogLevel::WARN : LogLevel::ERROR, "Could not open /etc/dhcpcd.conf");
        return false;
    }
    try {
        // Makes a read error throw. Without it getline would simply end the loop, and a partly
        // read file would count as success.
        in.exceptions(std::ios::badbit);
        std::string interfaceName;
        std::string line;
        while (std::getline(in, line)) {
            line = StringUtils::Trim(StringUtils::Trim(line, ' '), '\t');
            if (line.empty() || line[0] == '#')
                continue;
            // The target sets follow the last interface line seen. Before the first such line, or
            // under a name such as eth1, both pointers are null and the static entries are
            // skipped.
            std::set<std::string>* addresses = interfaceName == "eth0" ? &ethAddresses
                : interfaceName == "wlan0"                             ? &wlanAddresses
                                                                       : nullptr;
            std::set<std::string>* routers = interfaceName == "eth0" ? &ethRouters
                : interfaceName == "wlan0"                           ? &wlanRouters
                                                                     : nullptr;
            std::string rest;
            if (StartsWith(line, "interface ", rest)) {
                interfaceName = rest;
            } else if (StartsWith(line, "static ip_address=", rest) || StartsWith(line, "static ip6_address=", rest)) {
                if (addresses)
                    addresses->insert(rest);
            } else if (StartsWith(line, "static routers=", rest)) {
                // One line may name several routers separated by spaces; the set drops repeated
                // ones.
                if (routers)
                    for (const std::string& router : StringUtils::SplitIgnoreEscaped(rest, ' ', false))
                        routers->insert(router);
            }
        }
    } catch (const std::exception& e) {
        // Entries inserted before the read error stay in the sets, so their content counts only
        // when the result is true.
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read /etc/dhcpcd.conf: %s", e.what());
        return false;
    }
    return true;
}

// Only a success is kept: after a failure the next call runs the tool again, with its blocking
// wait. major and minor are written only when the result is true.
bool GetQuilletVersion(int& major, int& minor)
{
    int cachedMajor = quilletVersionMajor.load();
    int cachedMinor = quilletVersionMinor.load();
    if (cachedMajor >= 0 && cachedMinor >= 0) {
        major = cachedMajor;
        minor = cachedMinor;
        return true;
    }
    try {
        std::string tool = QuilletFile();
        if (tool.empty() || !std::filesystem::exists(tool))
            return false;
        std::string output = System::Exec(0, ToolTimeout, tool, {tool, "-v"});
        std::smatch match;
        if (!std::regex_search(output, match, RegexQuilletVersion)) {
            Log::instance()->addInternal(LogLevel::ERROR, "Invalid Quillet version info output: '%s'", output.c_str());
            return false;
        }
        // Both numbers are converted before either is stored, so one too large for an int throws
        // here and leaves the kept version untouched.
        int foundMajor = std::stoi(match[1].str());
        int foundMinor = std::stoi(match[2].str());
        // The minor number is stored first because the check at the top loads the major number
        // first: a thread that sees the new major number also finds the minor one set.
        quilletVersionMinor = foundMinor;
        quilletVersionMajor = foundMajor;
        major = foundMajor;
        minor = foundMinor;
        Log::instance()->addInternal(LogLevel::INFO, "Quillet version %d.%d found", major, minor);
        return true;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not get Quillet version: %s", e.what());
        return false;
    }
}

void ResetQuilletVersionCache()
{
    // The cache check needs both numbers to be at least 0, so a negative value in either one
    // already forces a new probe.
    quilletVersionMajor = -1;
    quilletVersionMinor = -1;
}

bool IsWiFiConfigSupported(std::string& reason) { return IsConfigSupported(reason); }

bool IsEthernetConfigSupported(std::string& reason) { return IsConfigSupported(reason); }

// True means that the tool ran and its output was read, not that WiFi is active. essid changes
// only for a client whose output holds a quoted name and otherwise keeps the caller's value; the
// other four outputs are reset at the start.
bool GetWiFiStatus(WiFiModeIwconfig& mode, bool& active, double& linkQuality, double& bitRate, std::string& essid)
{
    auto reset = [&]() {
        mode = WiFiModeIwconfig::Unknown;
        active = false;
        linkQuality = 0.0;
        bitRate = 0.0;
    };
    reset();
    try {
        std::string output =
            System::Exec(0, ToolTimeout, SystemTool(GetSettings().iwconfigTool, "iwconfig"), {"iwconfig", "wlan0"});
        if (output.find("No such device") != std::string::npos) {
            mode = WiFiModeIwconfig::NoDevice;
            return true;
        }
        // An access point counts as active, but its bit rate and link quality stay 0, since the
        // parsing below serves clients only.
        if (output.find("Mode:Master") != std::string::npos) {
            mode = WiFiModeIwconfig::Master;
            active = true;
            return true;
        }
        // Any other mode is still a successful query: it leaves Unknown and inactive.
        if (output.find("Mode:Managed") == std::string::npos)
            return true;

        std::string foundEssid;
        bool hasEssid = false;
        // The name is the text up to the next quote, so ESSID:"Lab" gives Lab. Without a closing
        // quote there is no name.
        if (output.find("ESSID:off/any") == std::string::npos) {
            const std::string marker = "ESSID:\"";
            std::size_t start = output.find(marker);
            if (start != std::string::npos) {
                start += marker.size();
                std::size_t end = output.find('"', start);
                if (end != std::string::npos) {
                    foundEssid = output.substr(start, end - start);
                    hasEssid = true;
                }
            }
        }

        double foundBitRate = 0.0;
        std::smatch match;
        if (std::regex_search(output, match, RegexIwconfigBitRate)) {
            const std::string unit = match[2].str();
            // The pattern admits only k, M and G, so the last case means G. "72.2 Mb/s" becomes
            // 72.2 * 1e6 = 72200000.
            double scale = unit[0] == 'k' ? 1e3 : unit[0] == 'M' ? 1e6 : 1e9;
            foundBitRate = std::stod(match[1].str()) * scale;
        }
        double foundLinkQuality = 0.0;
        if (std::regex_search(output, match, RegexIwconfigLinkQuality)) {
            double denominator = std::stod(match[2].str());
            // "56/70" becomes 0.8; a denominator of 0 leaves the quality at 0 instead of dividing.
            if (denominator > 0.0)
                foundLinkQuality = std::stod(match[1].str()) / denominator;
        }

        // The outputs are set only after the conversions above, which can throw. This matters most
        // for essid, which reset() does not touch.
        mode = WiFiModeIwconfig::Managed;
        active = true;
        bitRate = foundBitRate;
        linkQuality = foundLinkQuality;
        if (hasEssid)
            essid = foundEssid;
        return true;
    } catch (const System::ReturnCodeException& e) {
        reset();
        // A missing device is an ordinary state on a host without WiFi, so it returns false
        // without a log line; other failing statuses are logged as errors.
        if (e.returnCode != IwconfigNoDeviceStatus)
            Log::instance()->addInternal(LogLevel::ERROR, "Could not get WiFi status: %s", e.what());
        return false;
    } catch (const std::exception& e) {
        reset();
        Log::instance()->addInternal(LogLevel::ERROR, "Could not get WiFi status: %s", e.what());
        return false;
    }
}

bool GetNetworkAddresses(NetworkInfo& info)
{
    info.interfaces.clear();
    try {
        std::string output =
            System::Exec(0, ToolTimeout, SystemTool(GetSettings().ipTool, "ip"), {"ip", "-o", "address"});
        const std::regex& regex = RegexIpAddress();
        // Each match carries one address, so an interface with several is met repeatedly and its
        // entry grows. Of groups 2 and 4 only the one for the matched family is filled, which
        // selects the set.
        for (auto it = std::sregex_iterator(output.begin(), output.end(), regex); it != std::sregex_iterator(); ++it) {
            const std::smatch& match = *it;
            const std::string name = match[1].str();
            // Skipped before the map is indexed, because indexing would create an entry for it.
            if (name == "lo")
                continue;
            if (match[2].length() > 0)
                info.interfaces[name].ipv4Addresses.insert(match[3].str());
            else if (match[4].length() > 0)
                info.interfaces[name].ipv6Addresses.insert(match[5].str());
        }
        return true;
    } catch (const std::exception& e) {
        // Matches handled before the exception may already have added entries, so a failure hands
        // back an empty map, not a partial one.
        info.interfaces.clear();
        Log::instance()->addInternal(LogLevel::ERROR, "Could not get IP addresses: %s", e.what());
        return false;
    }
}

void LogNetworkAddressesActive()
{
    NetworkInfo info;
    if (!GetNetworkAddresses(info)) {
        Log::instance()->addInternal(LogLevel::WARN, "Could not get active IP addresses");
        return;
    }
    bool logged = false;
    for (const auto& [name, addresses] : info.interfaces) {
        Log::instance()->addInternal(LogLevel::INFO, "Active network addresses of interface %s: %s", name.c_str(),
                                     Join(addresses.ipv4Addresses, addresses.ipv6Addresses).c_str());
        logged = true;
    }
    // A host with nothing but the loopback interface ends here: the query succeeded but left no
    // entry.
    if (!logged)
        Log::instance()->addInternal(LogLevel::WARN, "No active IP addresses found");
}

void LogNetworkAddressesConfigured()
{
    std::set<std::string> ethAddresses, ethRouters, wlanAddresses, wlanRouters;
    // The query fills all four sets, but only the addresses are logged; the routers are dropped.
    if (!GetDhcpcdConfig(ethAddresses, ethRouters, wlanAddresses, wlanRouters)) {
        Log::instance()->addInternal(LogLevel::WARN, "Could not get configured IP addresses");
        return;
    }
    if (!ethAddresses.empty())
        Log::instance()->addInternal(LogLevel::INFO, "Configured ethernet network addresses: %s",
                                     Join(ethAddresses).c_str());
    if (!wlanAddresses.empty())
        Log::instance()->addInternal(LogLevel::INFO, "Configured WiFi network addresses: %s",
                                     Join(wlanAddresses).c_str());
    // An address on either interface is enough to suppress this warning.
    if (ethAddresses.empty() && wlanAddresses.empty())
        Log::instance()->addInternal(LogLevel::WARN, "No configured IP addresses found");
}

} // namespace Zorvan::Network::Info
