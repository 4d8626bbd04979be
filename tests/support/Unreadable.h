#pragma once
// A file that is there but cannot be read, for the tests of the readers'
// reasons, as root too: the file's mode is 000, and while an Unreadable
// lives, the calling thread reads without root's right to read any file
// (CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave its effective
// capabilities and come back after; capabilities are the thread's own, so
// the rest of the process keeps them). Readable() says whether that took:
// a test skips with Why() when it did not (a root without the right to
// change its capabilities).

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>

namespace ZorvanTest {

class Unreadable {
public:
    // Makes path unreadable (mode 000) for the calling thread.
    explicit Unreadable(std::filesystem::path path) : m_Path(std::move(path))
    {
        std::filesystem::permissions(m_Path, std::filesystem::perms::none);
        if (::geteuid() != 0)
            return;
        m_Header.version = _LINUX_CAPABILITY_VERSION_3;
        m_Header.pid = 0; // this thread
        if (::syscall(SYS_capget, &m_Header, m_Saved) != 0) {
            m_Why = std::string("capget: ") + std::strerror(errno);
            return;
        }
        __user_cap_data_struct lowered[2];
        std::memcpy(lowered, m_Saved, sizeof lowered);
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            lowered[capability / 32].effective &= ~(1u << (capability % 32));
        if (::syscall(SYS_capset, &m_Header, lowered) != 0) {
            m_Why = std::string("capset: ") + std::strerror(errno);
            return;
        }
        m_Lowered = true;
    }
    ~Unreadable()
    {
        if (m_Lowered)
            ::syscall(SYS_capset, &m_Header, m_Saved);
        std::error_code error;
        std::filesystem::permissions(m_Path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     error);
    }
    Unreadable(const Unreadable&) = delete;
    Unreadable& operator=(const Unreadable&) = delete;

    // Whether this thread can still open the file (then the test skips).
    bool Readable() const
    {
        const int fd = ::open(m_Path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }
    std::string Why() const
    {
        return "this thread still reads a file of mode 000 (" + (m_Why.empty() ? std::string("root") : m_Why) + ")";
    }

private:
    std::filesystem::path m_Path;
    __user_cap_header_struct m_Header{};
    __user_cap_data_struct m_Saved[2]{};
    bool m_Lowered = false;
    std::string m_Why;
};

} // namespace ZorvanTest
