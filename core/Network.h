#pragma once
// How the host's network is configured (dhcpcd's static settings) and what
// it is doing (addresses from `ip`, WiFi state from `iwconfig`), and whether
// the host's network configuration tool lets clients configure it.
//
// The tools are never looked up on PATH or in the working directory: `ip`
// and `iwconfig` run from their system locations, the configuration tool
// from the controller executable's folder. Every call that runs a tool
// blocks for up to 5 s: not for the control cycle. Nothing here throws.

#include <map>
#include <set>
#include <string>

namespace Zorvan::Network::Info {

// The addresses one interface holds now, without prefix length.
struct NetworkInterface {
    std::set<std::string> ipv4Addresses;
    std::set<std::string> ipv6Addresses;
};

// Interfaces by name; only those with at least one address.
struct NetworkInfo {
    std::map<std::string, NetworkInterface> interfaces;
};

enum class WiFiModeIwconfig : int {
    Unknown = 0,
    NoDevice = 1, // no WiFi interface
    Master = 2, // access point
    Managed = 3, // client
};

// Where the host's files and tools are. Start-up sets binaryPath; tests
// point everything at fixture folders and stub programs.
struct Settings {
    // Host files are read below this folder ("/etc/dhcpcd.conf").
    std::string rootPrefix = "/";
    // Folder of the controller executable, where the configuration tool
    // lives. Empty: the folder of the running executable.
    std::string binaryPath;
    // Empty: the first of /usr/sbin, /sbin, /usr/bin, /bin that holds it.
    std::string ipTool;
    std::string iwconfigTool;
};
void SetSettings(const Settings& settings);
Settings GetSettings();

// File name of the configuration tool inside the executable's folder.
constexpr const char* QuilletFileName = "Quillet";
// Full path of the configuration tool as the settings place it.
std::string QuilletFile();

// The static addresses (prefix length kept) and routers that the DHCP
// client configuration sets for eth0 and wlan0. The four sets are emptied
// first; false when the file could not be read.
bool GetDhcpcdConfig(std::set<std::string>& ethAddresses, std::set<std::string>& ethRouters,
                     std::set<std::string>& wlanAddresses, std::set<std::string>& wlanRouters);

// The configuration tool's version, probed once successfully and kept.
// False (without a log line) when the tool does not exist.
bool GetQuilletVersion(int& major, int& minor);
// Forgets the kept version, so that the next call probes again.
void ResetQuilletVersionCache();

// True for a tool version above 1.4; otherwise reason says why not.
bool IsWiFiConfigSupported(std::string& reason);
bool IsEthernetConfigSupported(std::string& reason);

// State of wlan0; bitRate in bits per second, linkQuality 0 to 1. False when
// `iwconfig` could not be run or failed.
bool GetWiFiStatus(WiFiModeIwconfig& mode, bool& active, double& linkQuality, double& bitRate, std::string& essid);

// Addresses of every interface but lo; false when `ip` could not be run.
bool GetNetworkAddresses(NetworkInfo& info);

// Log lines for start-up and the main loop.
void LogNetworkAddressesActive();
void LogNetworkAddressesConfigured();

} // namespace Zorvan::Network::Info
