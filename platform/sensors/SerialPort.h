#pragma once
// A serial device of a platform sensor: opened raw, 8 data bits, no
// parity, no flow control, no echo, non-canonical with reads that return
// at once (VMIN 0, VTIME 0), at any baud rate (the laser scanner's 256000
// has no B constant: the kernel's termios2 with BOTHER sets it).
//
// Threads: a port belongs to the sensor thread that opened it.

#include <chrono>
#include <cstddef>
#include <string>

namespace Zorvan::Sensors {

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort() { Close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens and configures the device; false with the reason in error
    // ("No such file or directory", "device is not a tty", ...).
    bool Open(const std::string& path, unsigned baud, std::string& error);
    void Close();
    bool IsOpen() const { return m_Fd >= 0; }
    int Fd() const { return m_Fd; }

    // Waits up to timeout for bytes, then reads what is there (at most
    // size): the count, 0 when none came, -1 when the device failed or
    // vanished.
    int Read(char* buffer, std::size_t size, std::chrono::milliseconds timeout);
    // Writes all bytes; false on a failure.
    bool Write(const void* data, std::size_t size);
    // Sets or clears the DTR line; false where the device has none.
    bool SetDtr(bool on);

private:
    int m_Fd = -1;
};

} // namespace Zorvan::Sensors
