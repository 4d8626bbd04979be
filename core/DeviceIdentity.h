#pragma once
// The device identity: a text that names this controller's hardware across
// restarts, the SHA-256 of its wired network addresses, CPU description and
// machine id. Cloud credentials in the project file are encrypted with a key
// taken from it, so its composition and text form must never change.

#include <atomic>
#include <mutex>
#include <string>

namespace Zorvan {

class DeviceIdentity {
public:
    // The process-wide object for this host; created on first use.
    static DeviceIdentity* Instance();

    // An object reading the host files below rootPrefix ("/" for the host).
    explicit DeviceIdentity(std::string rootPrefix = "/");
    DeviceIdentity(const DeviceIdentity&) = delete;
    DeviceIdentity& operator=(const DeviceIdentity&) = delete;

    // Reads the host files below rootPrefix from now on and forgets an
    // identity found before (tests give the process-wide object a known
    // host, or one without a machine id). Only while no other thread uses
    // the object: a caller may still hold the old text.
    void UseHostRoot(std::string rootPrefix);

    // The identity text; empty when a source is missing or the digest
    // failed (logged), in which case the next call tries again. A text once
    // found stays for the life of the object. Safe from any thread.
    const std::string& GetDeviceID();

    // SHA-256 in lowercase hex, the first byte with two digits and every
    // later byte with as few as it needs (0x0a -> "a", 0x00 -> "0"); 33 to
    // 64 characters. Empty on failure (logged).
    std::string sha256(const std::string& text) const;

    // The host texts the identity is made of.
    struct Sources {
        // eth0/eth1 addresses, the one with the smaller first character first.
        std::string addresses;
        bool hasAddresses = false;
        // Every kept line of the CPU description, each after a line feed.
        std::string cpuInfo;
        std::string machineId;

        bool Complete() const { return hasAddresses && !cpuInfo.empty() && !machineId.empty(); }
        // "MAC", "CPUInfo", "MachineID" for each missing part, in this order.
        std::string Missing() const;
        // The text whose digest is the identity.
        std::string DigestText() const { return addresses + cpuInfo + machineId; }
    };
    Sources ReadSources() const;

private:
    std::string m_RootPrefix;
    std::string m_DeviceID;
    std::atomic<bool> m_Ready{false};
    std::mutex m_Mutex;
};

} // namespace Zorvan
