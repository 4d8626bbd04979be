/*
 * Opens a serial device in raw mode at a freely chosen baud rate, then reads, writes and switches
 * its DTR line. The descriptor is non-blocking, so Read and Write wait with poll rather than in
 * the transfer itself. m_Fd is -1 while the port is closed, and the methods that use the device
 * check it first.
 */
#include "platform/sensors/SerialPort.h"

// termios2 and BOTHER come from the kernel's header; glibc's <termios.h>
// would clash with it.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace Zorvan::Sensors {

bool SerialPort::Open(const std::string& path, unsigned baud, std::string& error)
{
    Close();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        error = "device is not a tty";
        ::close(fd);
        return false;
    }
    tio.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // BOTHER is a value of the CBAUD field, so that field is cleared first; the rate then comes
    // from c_ispeed and c_ospeed.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD);
    tio.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER;
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &tio) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Stored only after the set-up succeeded, so IsOpen does not report a port that failed to
    // configure.
    m_Fd = fd;
    return true;
}

void SerialPort::Close()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

int SerialPort::Read(char* buffer, std::size_t size, std::chrono::milliseconds timeout)
{
    if (m_Fd < 0)
        return -1;
    pollfd p{m_Fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    // POLLHUP does not end the read here: bytes still queued may be delivered first, and an empty
    // read then reports the loss below.
    if ((p.revents & (POLLERR | POLLNVAL)) != 0)
        return -1;
    const ssize_t n = ::read(m_Fd, buffer, size);
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    // Readable and nothing to read: the other side is gone.
    return -1;
}

bool SerialPort::Write(const void* data, std::size_t size)
{
    if (m_Fd < 0)
        return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(m_Fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                pollfd out{m_Fd, POLLOUT, 0};
                // A full output queue gets 100 ms to make room. On false, part of the data may
                // already have been sent.
                if (::poll(&out, 1, 100) <= 0)
                    return false;
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SerialPort::SetDtr(bool on)
{
    if (m_Fd < 0)
        return false;
    int bits = TIOCM_DTR;
    // TIOCMBIS and TIOCMBIC change the given bit alone, so the other modem lines keep their state.
    return ::ioctl(m_Fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

} // namespace Zorvan::Sensors
