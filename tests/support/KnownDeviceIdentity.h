#pragma once
// The process-wide device identity read from a fixture host below
// tests/data/core/identity for the life of the object, then from the host
// again: what a test expects must not depend on the build host's network
// adapters or machine id. "board" has every source; "minimal" is a fresh
// container's root (a CPU description, no eth0/eth1, no machine id).
// Header only: the programs that include it link the core library.

#include "core/DeviceIdentity.h"
#include "support/TempDir.h"

#include <string>

namespace ZorvanTest {

class KnownDeviceIdentity {
public:
    explicit KnownDeviceIdentity(const std::string& host = "board") { Use(host); }
    ~KnownDeviceIdentity() { Zorvan::DeviceIdentity::Instance()->UseHostRoot("/"); }
    KnownDeviceIdentity(const KnownDeviceIdentity&) = delete;
    KnownDeviceIdentity& operator=(const KnownDeviceIdentity&) = delete;

    // Another fixture host from now on.
    void Use(const std::string& host)
    {
        Zorvan::DeviceIdentity::Instance()->UseHostRoot(TestDataPath("core/identity/" + host).string());
    }
};

} // namespace ZorvanTest
