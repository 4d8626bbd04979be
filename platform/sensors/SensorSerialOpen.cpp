/*
 * Opens a sensor's serial device and returns a configured descriptor, or -1. The steps run in
 * order: look for the path, open it, wait for the adapter, check that it is a tty, then read,
 * change and write back the termios settings. Once the device is open, a failing step closes the
 * descriptor before returning, so the caller owns one only on success and must then close it.
 */
#include "platform/sensors/SensorSerialOpen.h"

#include "core/Log.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace Zorvan::Sensors {

using Logging::LogLevel;

namespace {

int Fail(int fd, const char* prefix, const char* text)
{
    Log::instance()->addInternal(LogLevel::ERROR, "%s%s", prefix, text);
    ::close(fd);
    return -1;
}

} // namespace

int OpenSensorPort(const std::string& path, const char* prefix)
{
    Log* log = Log::instance();
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling one passes here and fails at the open
    // instead. The error_code form keeps a failed lookup from throwing.
    if (path.empty() || !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        log->addInternal(LogLevel::WARN, "%sTrying serial port %s - does not exist", prefix, path.c_str());
        return -1;
    }
    log->addInternal(LogLevel::INFO, "%sTrying serial port %s", prefix, path.c_str());
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // The adapter settles before it takes settings.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fd < 0) {
        log->addInternal(LogLevel::WARN, "%sPort not available", prefix);
        return -1;
    }
    log->addInternal(LogLevel::INFO, "%sOpened successfully. Configuring...", prefix);
    if (::isatty(fd) == 0) {
        log->addInternal(LogLevel::ERROR, "Error: device is not a tty...");
        ::close(fd);
        return -1;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return Fail(fd, prefix, "Could not get current tty configuration...");
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | ICRNL | IXON);
    tio.c_oflag = 0;
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSIZE);
    tio.c_cflag |= CS8;
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0)
        return Fail(fd, prefix, "Could not set baud rate...");
    // TCSAFLUSH also discards input that arrived but was not read, so bytes received under the old
    // settings do not reach the sensor's parser.
    if (::tcsetattr(fd, TCSAFLUSH, &tio) != 0)
        return Fail(fd, prefix, "Could not set new configuration...");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log->addInternal(LogLevel::INFO, "%sConnection successful", prefix);
    return fd;
}

} // namespace Zorvan::Sensors
