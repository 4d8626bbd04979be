/*
 * Works out what kind of host it runs on and reads the CPU temperature. Detection looks for a
 * board name in /etc/issue first and asks the kernel release only when that gives none. The result
 * is kept in boardType, from which GetSystemType answers later calls. Host files are located by
 * HostPath and read by ReadHead, so a root prefix can point both readings at another directory
 * tree.
 */
#include "core/SystemSupport.h"

#include "core/Log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <sys/utsname.h>

namespace Zorvan::Hardware::SystemSupport {

namespace {

// Shared by DetectBoardType, which writes it, and GetSystemType, which detects only while it is
// unset.
std::atomic<int> boardType{SystemTypeNotDetected};

// Reads at most size bytes at once, as the host files are short; empty
// when the file cannot be opened or is empty. opened tells which.
std::string ReadHead(const std::string& path, std::size_t size, bool& opened)
{
    std::ifstream in(path, std::ios::binary);
    opened = in.is_open();
    if (!opened)
        return std::string();
    std::string text(size, '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // A file shorter than size makes the read fail at its end, yet gcount still tells how many
    // bytes arrived; the zero padding is cut off.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

} // namespace

std::string HostPath(const std::string& rootPrefix, const std::string& hostFile)
{
    // The leading slash has to go, since joining an absolute path would discard the prefix.
    // "/tmp/x" and "/etc/issue" give "/tmp/x/etc/issue".
    std::filesystem::path relative = std::filesystem::path(hostFile).relative_path();
    return (std::filesystem::path(rootPrefix.empty() ? "/" : rootPrefix) / relative).string();
}

std::string SystemTypeToString(SystemType type)
{
    switch (type) {
    case LinuxGeneric: return "LinuxGeneric";
    case Phytec: return "Phytec";
    case Raspberry: return "Raspberry";
    case Windows: return "Windows";
    case WSL: return "WSL";
    }
    // Reached for values without a case; leaving out a default label lets compilers warn about an
    // enumerator not listed.
    return "unknown";
}

KernelRelease ReadKernelRelease()
{
    KernelRelease result;
    utsname info{};
    if (uname(&info) != 0) {
        result.error = std::generic_category().message(errno);
        return result;
    }
    result.ok = true;
    result.release = info.release;
    return result;
}

SystemType DetectBoardType() { return DetectBoardType("/", ReadKernelRelease); }

SystemType DetectBoardType(const std::string& rootPrefix, const KernelReleaseSource& kernelRelease)
{
    // Forgets an earlier result; the new one is stored in a single step at the end.
    boardType = SystemTypeNotDetected;
    int type = SystemTypeNotDetected;

    bool opened = false;
    std::string issue = ReadHead(HostPath(rootPrefix, "/etc/issue"), 1024, opened);
    // An unreadable file is logged but does not end detection: the kernel release still decides.
    if (!opened) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "Could not read /etc/issue");
    } else if (issue.find("Raspbian") != std::string::npos) {
        type = Raspberry;
    } else if (issue.find("Phytec") != std::string::npos) {
        type = Phytec;
    }

    if (type == SystemTypeNotDetected) {
        // Calling an empty std::function would throw, so an empty source falls back to uname.
        KernelRelease kernel = kernelRelease ? kernelRelease() : ReadKernelRelease();
        if (!kernel.ok) {
            Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                         "Failed to get system info (uname), could not recognize host system: %s",
                                         kernel.error.c_str());
            type = LinuxGeneric;
        } else if (kernel.release.find("WSL") != std::string::npos ||
                   kernel.release.find("Microsoft") != std::string::npos) {
            // The searches respect case: a release ending in "-microsoft-standard-WSL2" matches
            // through "WSL", not through "Microsoft".
            type = WSL;
        } else {
            type = LinuxGeneric;
        }
    }

    boardType = type;
    return static_cast<SystemType>(type);
}

SystemType GetSystemType()
{
    // Detection runs on the main thread during start-up, before other
    // threads ask; afterwards this only reads.
    static std::atomic<bool> triedOnce{false};
    // A type stored by an earlier direct DetectBoardType call is reused, whatever root prefix that
    // call had.
    if (boardType != SystemTypeNotDetected || triedOnce)
        return static_cast<SystemType>(boardType.load());
    DetectBoardType();
    triedOnce = true;
    return static_cast<SystemType>(boardType.load());
}

double GetCPUTemperature(const std::string& rootPrefix)
{
    bool opened = false;
    // The file holds millidegrees and a line feed.
    std::string text = ReadHead(HostPath(rootPrefix, "/sys/class/thermal/thermal_zone0/temp"), 16, opened);
    // Covers both a missing and an empty file, so 0.0 can also mean that there is no reading.
    if (text.empty())
        return 0.0;
    // strtol stops at the line feed: "48312" becomes 48.312 degrees, and text without leading
    // digits gives 0.
    return static_cast<double>(std::strtol(text.c_str(), nullptr, 10)) / 1000.0;
}

} // namespace Zorvan::Hardware::SystemSupport
