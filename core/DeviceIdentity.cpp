#include "core/DeviceIdentity.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/SystemSupport.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace Zorvan {

namespace {

using Hardware::SystemSupport::HostPath;

// The first word of a file (leading white space skipped); empty when the
// file does not open.
std::string ReadFirstWord(const std::string& path)
{
    std::ifstream in(path);
    std::string word;
    if (in.is_open())
        in >> word;
    return word;
}

std::string ReadHardwareAddress(const std::string& rootPrefix, const char* interfaceName)
{
    std::string address =
        ReadFirstWord(HostPath(rootPrefix, std::string("/sys/class/net/") + interfaceName + "/address"));
    if (address.size() != 17 || address == "00:00:00:00:00:00")
        return std::string();
    return address;
}

// Lines of the CPU description, each after a line feed, without the values
// that change while the host runs.
std::string ReadCpuInfo(const std::string& path)
{
    std::ifstream in(path);
    std::string part;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (StringUtils::ToLower(line.substr(0, 7)) == "cpu mhz" ||
            StringUtils::ToLower(line.substr(0, 8)) == "bogomips")
            continue;
        part += '\n';
        part += line;
    }
    return part;
}

} // namespace

DeviceIdentity* DeviceIdentity::Instance()
{
    static DeviceIdentity s_Instance;
    return &s_Instance;
}

DeviceIdentity::DeviceIdentity(std::string rootPrefix) : m_RootPrefix(std::move(rootPrefix)) {}

void DeviceIdentity::UseHostRoot(std::string rootPrefix)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_RootPrefix = std::move(rootPrefix);
    m_Ready.store(false, std::memory_order_release);
    m_DeviceID.clear();
}

std::string DeviceIdentity::Sources::Missing() const
{
    std::string missing;
    if (!hasAddresses)
        missing += "MAC";
    if (cpuInfo.empty())
        missing += "CPUInfo";
    if (machineId.empty())
        missing += "MachineID";
    return missing;
}

DeviceIdentity::Sources DeviceIdentity::ReadSources() const
{
    Sources sources;
    const std::string eth0 = ReadHardwareAddress(m_RootPrefix, "eth0");
    const std::string eth1 = ReadHardwareAddress(m_RootPrefix, "eth1");
    // Only the first characters decide the order; an eth1 address alone is
    // not used, yet counts as present. Stored identities depend on this.
    if (!eth0.empty() && !eth1.empty()) {
        sources.addresses =
            static_cast<unsigned char>(eth0[0]) < static_cast<unsigned char>(eth1[0]) ? eth0 + eth1 : eth1 + eth0;
    } else if (!eth0.empty()) {
        sources.addresses = eth0;
    }
    sources.hasAddresses = !eth0.empty() || !eth1.empty();
    sources.cpuInfo = ReadCpuInfo(HostPath(m_RootPrefix, "/proc/cpuinfo"));
    sources.machineId = ReadFirstWord(HostPath(m_RootPrefix, "/etc/machine-id"));
    return sources;
}

const std::string& DeviceIdentity::GetDeviceID()
{
    // Once set, m_DeviceID is never written again, so readers need no lock.
    if (m_Ready.load(std::memory_order_acquire))
        return m_DeviceID;

    static const std::string s_Empty;
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Ready.load(std::memory_order_relaxed))
        return m_DeviceID;

    Sources sources = ReadSources();
    if (!sources.Complete()) {
        Log::instance()->addInternal(Logging::LogLevel::INFO,
                                     "DeviceIdentity: Could not create device ID, Missing info: %s",
                                     sources.Missing().c_str());
        return s_Empty;
    }
    std::string id = sha256(sources.DigestText());
    if (id.empty())
        return s_Empty;
    m_DeviceID = std::move(id);
    m_Ready.store(true, std::memory_order_release);
    return m_DeviceID;
}

std::string DeviceIdentity::sha256(const std::string& text) const
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    try {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        if (!context)
            throw std::runtime_error("Could not create SHA256 context");
        if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("Could not init SHA256 digest");
        if (EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1)
            throw std::runtime_error("Could not update SHA256 digest");
        if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
            throw std::runtime_error("Could not finalize SHA256 digest");
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "DeviceIdentity: Could not create SHA256 hash: %s",
                                     e.what());
        return std::string();
    }

    // The short form of every byte after the first is what identities
    // (and the keys taken from them) were always made of.
    std::string hex;
    char buffer[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(buffer, sizeof(buffer), i == 0 ? "%02x" : "%x", digest[i]);
        hex += buffer;
    }
    return hex;
}

} // namespace Zorvan
