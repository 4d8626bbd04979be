/*
 * Carries CAN frames between a raw socket and the receive path, with one thread reading and the
 * callers' own threads sending. ConnectInternal takes a descriptor from the opener, publishes it
 * and starts the reader, which handles frames until a stop is requested. A stop is a flag followed
 * by a signal on the wake-up descriptor; the reader then closes the socket itself, and a later
 * Connect, Disconnect or the destructor joins the thread. WriteMessage and that close share
 * m_SocketMutex. Repeated connect, read and write failures are thinned out in the log.
 */
#include "hardware/can/SocketCanInterface.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {

constexpr std::chrono::seconds DumpErrorLogInterval{15};

// GNU strerror_r may return a pointer to a fixed text and leave the buffer untouched, so only its
// return value is used; the string copies it before the buffer goes out of scope.
std::string ErrorText(int error)
{
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer); // GNU form: returns the text
}

// A plain nanosecond count fits an atomic integer, which lets several threads compare and swap the
// last log time without a lock.
std::int64_t ToNs(Message::TimePoint time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// "ID=0x.. DLC=0x.. data=0x.. (eight bytes)" of a raw frame, for the lines
// about frames that cannot be represented.
std::string FrameFields(const can_frame& frame)
{
    const unsigned char* d = frame.data;
    return StringUtils::Format("ID=0x%02X DLC=0x%02X data=0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X",
                               frame.can_id, frame.len, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

void LogParseFailure(const can_frame& frame, const char* reason)
{
    Log::instance()->addInternal(LogLevel::ERROR, "SocketCAN: Exception while parsing CAN message (%s): %s",
                                 FrameFields(frame).c_str(), reason);
}

} // namespace

CANInterfaceSocketCAN::CANInterfaceSocketCAN() : CANInterfaceSocketCAN([] { return OpenCanSocket("can0"); }) {}

CANInterfaceSocketCAN::CANInterfaceSocketCAN(SocketOpener opener) : CANInterface(TableSize), m_Opener(std::move(opener))
{
    // Lives as long as the object, so a stop can signal it at any time without asking whether a
    // reader runs. Non-blocking because DrainWakeUp reads until nothing is left.
    m_WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_WakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "SocketCAN: cannot create the reader's wake-up event");
    // One hour back is well beyond the 15 s interval, so the first frame that cannot be dumped is
    // reported at once.
    m_LastDumpErrorLogTimeNs.store(ToNs(Now() - std::chrono::hours(1)));
}

CANInterfaceSocketCAN::~CANInterfaceSocketCAN()
{
    Disconnect();
    if (m_ReadThread.joinable()) // stopped from its own hook: it ends by itself
        m_ReadThread.join();
    // Only after the join, because the reader polls this descriptor until it ends.
    close(m_WakeFd);
}

int CANInterfaceSocketCAN::OpenCanSocket(const std::string& interfaceName)
{
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0)
        throw std::runtime_error("Could not create socket: " + ErrorText(errno));
    return BindCanSocket(fd, interfaceName);
}

int CANInterfaceSocketCAN::BindCanSocket(int socket, const std::string& interfaceName)
{
    // Never returns, so the code after each check runs only on success. The message, errno text
    // included, is built before the call, so close cannot overwrite the error it reports.
    auto fail = [socket](const std::string& text) {
        close(socket); // the main loop retries every 25 ms: never keep a failed socket
        throw std::runtime_error(text);
    };
    ifreq request{};
    // The name must leave room for a terminating zero: the field has 16 bytes, so 15 characters
    // are the most. The zeroed request supplies the terminator that the memcpy below leaves out.
    if (interfaceName.empty() || interfaceName.size() >= sizeof request.ifr_name)
        fail("Invalid CAN interface name: " + interfaceName);
    std::memcpy(request.ifr_name, interfaceName.c_str(), interfaceName.size());
    if (ioctl(socket, SIOCGIFINDEX, &request) < 0)
        fail("Could not find CAN interface " + interfaceName + ": " + ErrorText(errno));

    sockaddr_can address{};
    address.can_family = AF_CAN;
    // Index 0 would bind to all CAN interfaces, which is why a failed name lookup must end in the
    // throw above.
    address.can_ifindex = request.ifr_ifindex;
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        fail("Could not bind CAN socket: " + ErrorText(errno));
    return socket;
}

// Exceptions from the opener or the thread start end here as a throttled log line and a false
// result, so the caller can simply try again.
bool CANInterfaceSocketCAN::ConnectInternal()
{
    std::lock_guard lock(m_ConnectMutex);
    if (m_Connected.load()) {
        Log::instance()->addInternal(LogLevel::WARN, "Tried to connect to CAN bus but already connected");
        return true;
    }
    if (!InConnectFailureSeries())
        Log::instance()->addInternal(LogLevel::INFO, "....... SocketCAN connecting ......");

    try {
        // Must come before the new descriptor is stored: the old reader's final CloseSocket would
        // otherwise close the new socket. Assigning to a thread object that is still joinable
        // would also terminate the program.
        if (m_ReadThread.joinable()) // a reader stopped from inside its own hook
            m_ReadThread.join();
        const int fd = m_Opener();
        if (fd < 0)
            throw std::runtime_error("Could not create socket: no descriptor");
        {
            std::unique_lock socketLock(m_SocketMutex);
            m_Socket.store(fd);
        }
        DrainWakeUp();
        // Cleared here, not by the reader: a Disconnect right after Connect
        // must not be lost.
        m_StopRequested.store(false);
        // Set before the thread starts, or the reader's first pass could find the bus disconnected
        // and sit out a pause.
        m_Connected.store(true);
        try {
            m_ReadThread = std::thread(&CANInterfaceSocketCAN::ThreadReadLoop, this);
        } catch (...) {
            // No reader exists to close the socket in this case, so it is done here; this also
            // clears m_Connected and makes the result false.
            CloseSocket();
            throw;
        }
        Log::instance()->addInternal(LogLevel::INFO, "Connected to CAN module via SocketCAN...");
        if (m_SuppressedConnectFailures > 0)
            Log::instance()->addInternal(LogLevel::INFO,
                                         "SocketCAN: %d further connect attempts had failed the same way",
                                         m_SuppressedConnectFailures);
        // Ends the failure series, so that the next failure is logged at once even if its text is
        // the same.
        m_LastConnectFailure.clear();
        m_SuppressedConnectFailures = 0;
        WriteMessage(CanId(0x10), 8, 0x42, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
    } catch (const std::exception& e) {
        LogConnectFailure(StringUtils::Format("Could not connect to CAN module via SocketCAN! (1): %s", e.what()));
    } catch (...) {
        LogConnectFailure("Could NOT connect to CAN module via SocketCAN! (3)");
    }
    // Reads the flag again instead of returning true, so a RequestDisconnect that came in
    // meanwhile is reported as not connected.
    return m_Connected.load();
}

bool CANInterfaceSocketCAN::InConnectFailureSeries() const
{
    return !m_LastConnectFailure.empty() && Now() - m_LastConnectFailureLogTime < ConnectFailureLogInterval;
}

// Logs a failure when its text differs from the last one or 60 s have passed since that was
// logged. Suppressed failures do not move the time on, so a lasting fault still shows about once a
// minute: at one attempt every 25 ms that is one line for some 2400 attempts, with the rest
// reported as a count.
void CANInterfaceSocketCAN::LogConnectFailure(const std::string& line)
{
    const TimePoint now = Now();
    if (line == m_LastConnectFailure && now - m_LastConnectFailureLogTime < ConnectFailureLogInterval) {
        ++m_SuppressedConnectFailures;
        return;
    }
    if (m_SuppressedConnectFailures > 0)
        Log::instance()->addInternal(LogLevel::INFO, "SocketCAN: %d further connect attempts had failed the same way",
                                     m_SuppressedConnectFailures);
    Log::addError(line);
    m_LastConnectFailure = line;
    m_LastConnectFailureLogTime = now;
    m_SuppressedConnectFailures = 0;
}

void CANInterfaceSocketCAN::Disconnect()
{
    std::lock_guard lock(m_ConnectMutex);
    if (!m_ReadThread.joinable())
        return;
    // The flag goes before the signal. The other way round, the reader could drain the signal, see
    // no stop and wait again for its full time-out.
    m_StopRequested.store(true);
    const std::uint64_t one = 1;
    // The result can be ignored: this write fails for want of room only when the counter is full,
    // and then the descriptor is readable and wakes the reader anyway.
    [[maybe_unused]] const ssize_t n = write(m_WakeFd, &one, sizeof one);
    if (m_ReadThread.get_id() == std::this_thread::get_id())
        return; // from the reader's own hook: it ends after the hook returns
    m_ReadThread.join();
}

void CANInterfaceSocketCAN::RequestDisconnect()
{
    // No lock: Connect or Disconnect may hold m_ConnectMutex while they wait
    // for the reader.
    m_StopRequested.store(true);
    // WriteMessage drops frames from here on, although the descriptor stays open until the reader
    // closes it.
    m_Connected.store(false);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_WakeFd, &one, sizeof one);
}

bool CANInterfaceSocketCAN::IsConnected() const { return m_Connected.load(); }

std::string CANInterfaceSocketCAN::TranslateErrorCode(int code) const { return ErrorText(code); }

void CANInterfaceSocketCAN::WaitForWakeUp(int timeoutMs) const
{
    pollfd wake{m_WakeFd, POLLIN, 0};
    if (poll(&wake, 1, timeoutMs) > 0)
        DrainWakeUp();
}

// One read takes the whole count and resets it to zero, so two stop signals need one read; the
// next read fails and ends the loop. A signal left undrained would make every later poll return at
// once.
void CANInterfaceSocketCAN::DrainWakeUp() const
{
    std::uint64_t value;
    while (read(m_WakeFd, &value, sizeof value) > 0) {
    }
}

// The exclusive lock waits for sends in progress. Swapping in -1 lets a second call find nothing
// to close.
void CANInterfaceSocketCAN::CloseSocket()
{
    std::unique_lock socketLock(m_SocketMutex);
    const int fd = m_Socket.exchange(-1);
    if (fd >= 0)
        close(fd);
    m_Connected.store(false);
}

void CANInterfaceSocketCAN::ThreadReadLoop()
{
    Log::instance()->addInternal(LogLevel::INFO, "Starting SocketCAN ReadLoop..");
    do {
        if (!m_Connected.load()) {
            WaitForWakeUp(m_PauseMs);
            // In a do-while loop this goes to the condition below, so a stop is noticed here too.
            continue;
        }
        // Stays valid for the whole pass: once a reader runs, only that reader closes the socket,
        // and Connect joins it before storing another.
        const int fd = m_Socket.load();
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_WakeFd, POLLIN, 0}};
        const int ready = poll(fds, 2, m_ReadWaitMs);
        if (ready <= 0) // time-out or an interrupted wait: next pass
            continue;
        if (fds[1].revents != 0)
            DrainWakeUp();
        // Any event counts, errors and hang-ups included, so that recv can fetch the error number.
        // After a stop no further frame is taken.
        if (fds[0].revents != 0 && !m_StopRequested.load())
            ReadFrame(fd);
    } while (!m_StopRequested.load());

    CloseSocket();
    Log::instance()->addInternal(LogLevel::INFO, "SocketCAN ReadLoop stopped");
}

void CANInterfaceSocketCAN::ReadFrame(int socket)
{
    can_frame frame;
    std::memset(&frame, 0, sizeof frame);
    // Does not block even if poll reported data that is no longer there; otherwise a stop could go
    // unnoticed.
    const ssize_t n = recv(socket, &frame, sizeof frame, MSG_DONTWAIT);
    const TimePoint now = Now();
    if (n <= 0) {
        const int error = n < 0 ? errno : ECONNRESET; // 0: the peer of a test socket has gone
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR))
            return;
        int count = 0;
        const ErrorSeriesThrottle::Line line = m_ReadErrors.Failure(error, count);
        const std::string text = ErrorText(error);
        if (line == ErrorSeriesThrottle::Line::Short)
            Log::instance()->addInternal(LogLevel::WARN, "SocketCAN ReadLoop: failed to read: %s", text.c_str());
        else if (line == ErrorSeriesThrottle::Line::Long)
            Log::instance()->addInternal(LogLevel::WARN, "SocketCAN ReadLoop: failed to read: %s (%d)", text.c_str(),
                                         count);
        // The frame is still all zero here, so the dump entry carries just the time, the direction
        // and the error number.
        AddMessageToDump(frame, now, true, error);
        // A broken socket stays readable: pause instead of spinning.
        WaitForWakeUp(m_PauseMs);
        return;
    }
    m_ReadErrors.Success();
    // One recv yields one whole record, so a short one is never continued by the next: 10 bytes
    // instead of 16 are logged and dropped.
    if (static_cast<std::size_t>(n) < sizeof frame) {
        LogParseFailure(frame, "truncated CAN frame");
        return;
    }
    // A frame without data bytes counts as a good read but is not handed to the receive path.
    if (frame.len == 0)
        return;
    // An exception leaving the thread function would terminate the program. One raised further
    // down the receive path is logged with the same wording as a bad frame.
    try {
        ConsumeReceivedMessage(ToCanMessage(frame, now));
    } catch (const std::exception& e) {
        LogParseFailure(frame, e.what());
    }
}

CanMessage CANInterfaceSocketCAN::ToCanMessage(const can_frame& frame, TimePoint time) const
{
    // An extended frame has bit 31 set in can_id: 0x80000123 is 2147483939, above INT_MAX, so
    // DeviceID throws and the callers report the frame.
    return CanMessage(CanId(DeviceID(frame.can_id)), frame.len, frame.data, time);
}

void CANInterfaceSocketCAN::AddMessageToDump(const can_frame& frame, TimePoint time, bool incoming, int error)
{
    CanMessage message;
    try {
        message = ToCanMessage(frame, time);
    } catch (const std::exception& e) {
        const std::int64_t now = ToNs(Now());
        std::int64_t last = m_LastDumpErrorLogTimeNs.load();
        // The reader and several writers can get here together; the exchange succeeds for one of
        // them, and only that one logs.
        if (now - last > std::chrono::nanoseconds(DumpErrorLogInterval).count() &&
            m_LastDumpErrorLogTimeNs.compare_exchange_strong(last, now))
            Log::instance()->addInternal(LogLevel::WARN, "SocketCAN: Could not add CAN message (%s) to dump: %s",
                                         FrameFields(frame).c_str(), e.what());
        return;
    }
    // The inherited overload takes error before incoming, the reverse of this one; int and bool
    // convert silently, so a mix-up would compile.
    AddMessageToDump(message, error, incoming);
}

void CANInterfaceSocketCAN::WriteMessage(CanId id, unsigned length, const std::uint8_t* data)
{
    can_frame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.can_id = static_cast<canid_t>(id.GetValue());
    frame.len = static_cast<std::uint8_t>(length & 0xFF);
    // Without data the bytes stay zero from the memset. The copy is limited to MaxLength, whatever
    // length was asked.
    if (data != nullptr)
        std::memcpy(frame.data, data, std::min(length, CanMessage::MaxLength));

    int error = 0;
    {
        std::shared_lock socketLock(m_SocketMutex);
        const int fd = m_Socket.load();
        // Both are tested under the lock, which is held until send is done. After
        // RequestDisconnect the descriptor can still be open while m_Connected is already false.
        if (!m_Connected.load() || fd < 0)
            return;
        // Never blocks the tick: a full send queue is a failed write.
        if (send(fd, &frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            error = errno;
    }
    const TimePoint now = Now();

    if (error == 0) {
        {
            // Writers hold the socket lock only as shared, so the throttle needs a lock of its
            // own; it is released before the dump and the log are touched.
            std::lock_guard lock(m_WriteErrorMutex);
            m_WriteErrors.Success();
        }
        AddMessageToDump(frame, now, false, 0);
        return;
    }

    int count = 0;
    ErrorSeriesThrottle::Line line;
    {
        std::lock_guard lock(m_WriteErrorMutex);
        line = m_WriteErrors.Failure(error, count);
    }
    // Only the log line is throttled; the dump entry below is added for each failed write.
    if (line != ErrorSeriesThrottle::Line::None) {
        const std::string idText = id.ToString();
        const std::string text = ErrorText(error);
        if (line == ErrorSeriesThrottle::Line::Short)
            Log::instance()->addInternal(LogLevel::INFO, "CAN write failed on ID %s (first byte %d): %s",
                                         idText.c_str(), static_cast<int>(frame.data[0]), text.c_str());
        else
            Log::instance()->addInternal(LogLevel::INFO, "CAN write failed on ID %s (first byte %d): %s (%d)",
                                         idText.c_str(), static_cast<int>(frame.data[0]), text.c_str(), count);
    }
    AddMessageToDump(frame, now, false, error);
}

} // namespace Zorvan::Hardware
