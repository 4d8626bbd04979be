#pragma once
// Which kind of host board the controller runs on, and its CPU temperature.
// Host files are read below a root prefix ("/" on the host itself), so that
// other roots (fixture folders) can stand in for the machine.

#include <functional>
#include <string>

namespace Zorvan::Hardware::SystemSupport {

enum SystemType : int {
    LinuxGeneric = 0,
    Phytec = 1,
    Raspberry = 2,
    Windows = 3, // named only; detection never yields it
    WSL = 4,
};
// The value of a type not detected yet.
constexpr int SystemTypeNotDetected = 5;

// "LinuxGeneric", "Phytec", "Raspberry", "Windows", "WSL"; "unknown" for any
// other value.
std::string SystemTypeToString(SystemType type);

// The detected type; the first call detects it on this host.
SystemType GetSystemType();

// Detects the type, stores it for GetSystemType and returns it.
SystemType DetectBoardType();

// The kernel's release text as uname gives it, or the error text.
struct KernelRelease {
    bool ok = false;
    std::string release;
    std::string error;
};
using KernelReleaseSource = std::function<KernelRelease()>;
KernelRelease ReadKernelRelease();

// Detection from rootPrefix + "/etc/issue" and the given kernel release.
SystemType DetectBoardType(const std::string& rootPrefix, const KernelReleaseSource& kernelRelease);

// CPU temperature in degrees Celsius from the first thermal zone; 0 when
// unknown. Reads a file on every call: not for the control cycle.
double GetCPUTemperature(const std::string& rootPrefix = "/");

// hostFile (an absolute host path such as "/etc/issue") below rootPrefix.
std::string HostPath(const std::string& rootPrefix, const std::string& hostFile);

} // namespace Zorvan::Hardware::SystemSupport
