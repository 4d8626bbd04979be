/*
 * Drives a serial panel from a pair of threads. Connect looks for a port on which the panel's
 * frame start arrives and, if one answers, starts both loops. The setters copy the newest values
 * into members under m_Mutex, and the writer turns them into one frame per pass. In the other
 * direction the reader decodes jog values and a key into members, which the main loop collects.
 * The threads use m_Port without a lock, so both must be joined before the descriptor is closed or
 * replaced.
 */
#include "app/Display4DS.h"

#include "config/StateSingleton.h"
#include "core/Log.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace Zorvan {

using Logging::LogLevel;
namespace Frames = Display4DSFrames;

std::atomic<int> Display4DS::jogBias{30};

namespace {

std::string ErrorText(int error) { return std::system_category().message(error); }

} // namespace

Display4DS::Display4DS() = default;

Display4DS::~Display4DS()
{
    // The loops use m_Port and other members, so they must end before the close; destroying a
    // std::thread that is still joinable would also terminate the process.
    JoinThreads();
    if (m_Port >= 0)
        ::close(m_Port);
}

void Display4DS::SetClock(ClockFunction clock) { m_Clock = std::move(clock); }

void Display4DS::SetPortSleep(SleepFunction sleep) { m_PortSleep = std::move(sleep); }

Display4DS::Clock::time_point Display4DS::Now() const { return ClockNow(m_Clock); }

void Display4DS::PortSleep(std::chrono::milliseconds duration) const
{
    if (m_PortSleep)
        m_PortSleep(duration);
    else
        std::this_thread::sleep_for(duration);
}

// ---------------------------------------------------------------- port ---

int Display4DS::OpenPort(const std::string& name)
{
    Log* log = Log::instance();
    struct stat info {};
    if (name.empty() || ::stat(name.c_str(), &info) != 0) {
        log->addInternal(LogLevel::WARN, "Display 4DS: Trying serial port %s - does not exist", name.c_str());
        return -1;
    }
    log->addInternal(LogLevel::INFO, "Display 4DS: Trying serial port %s", name.c_str());
    // Close-on-exec: child processes of the controller never hold the panel.
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    PortSleep(std::chrono::milliseconds(100));
    if (fd < 0) {
        Log::addWarn("Display 4DS: Port not available");
        return -1;
    }
    Log::addInfo("Display 4DS: Opened successfully. Configuring...");
    const auto fail = [fd] {
        ::close(fd);
        return -1;
    };
    if (!::isatty(fd)) {
        Log::addError("Error: device is not a tty...");
        return fail();
    }
    termios tty{};
    if (::tcgetattr(fd, &tty) != 0) {
        Log::addError("Display 4DS: Could not get current tty configuration...");
        return fail();
    }
    // Frames are binary, so no input byte may be changed: ICRNL would turn 0x0D into 0x0A, IXON
    // would swallow 0x11 and 0x13, and PARMRK would double a 0xFF, the byte a frame starts with.
    tty.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | ICRNL | IXON);
    tty.c_oflag = 0;
    tty.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    tty.c_cflag |= CS8;
    // Without ICANON bytes arrive at once rather than line by line; ISIG would act on bytes such
    // as 0x03, and ECHO would send the panel's own bytes back to it.
    tty.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tty, B115200) != 0 || ::cfsetospeed(&tty, B115200) != 0) {
        Log::addError("Display 4DS: Could not set baud rate...");
        return fail();
    }
    if (::tcsetattr(fd, TCSADRAIN, &tty) != 0) {
        Log::addError("Display 4DS: Could not set new configuration...");
        return fail();
    }
    PortSleep(std::chrono::milliseconds(100));
    Log::addInfo("Display 4DS: Port successfully configured, checking connection");
    // Any value but 0xFF will do: the first byte read must not complete the pair by itself.
    std::uint8_t previous = 0xBB;
    for (int attempt = 0; attempt < HandshakeAttempts; ++attempt) {
        std::uint8_t byte = 0;
        // Each attempt is one read, with or without a byte. A silent port uses up 50 waits of 20
        // ms, about 1 s, while waiting bytes are taken without a pause, so the pair must turn up
        // among the first 50 bytes.
        if (::read(fd, &byte, 1) != 1) {
            PortSleep(std::chrono::milliseconds(20));
            continue;
        }
        if (previous == 0xFF && byte == 0x00) {
            Log::addInfo("Display 4DS: Connection successful");
            return fd;
        }
        previous = byte;
    }
    Log::addWarn("Display 4DS: Port available but no display connected");
    return fail();
}

int Display4DS::DetectPort()
{
    Log::addInfo("Display 4DS: Detecting serial port");
    // A tty that exists but stays silent takes about 1.2 s (two waits of 100 ms and 50 of 20 ms),
    // so each such entry ahead of the panel's port delays start-up by that much.
    for (const std::string& candidate : m_PortCandidates) {
        const int fd = OpenPort(candidate);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

bool Display4DS::Connect(const std::string& port)
{
    Log::addInfo(" ");
    Log::addInfo("Display 4DS: Connecting...");
    // Connect runs once at start-up; a second call starts over cleanly.
    JoinThreads();
    if (m_Port >= 0) {
        m_Connected.store(false, std::memory_order_release);
        ::close(m_Port);
        m_Port = -1;
    }
    int fd = -1;
    if (!port.empty())
        fd = OpenPort(port);
    if (fd < 0)
        fd = DetectPort();
    {
        // Temperatures show 33 until the first SetValues, and a key left from an earlier
        // connection is dropped.
        std::lock_guard lock(m_Mutex);
        m_Values.jointTemperatures.fill(33);
        std::fill(m_JogValues.begin(), m_JogValues.begin() + 6, 0.0f);
        m_Command.code = OperatorCommand::None;
    }
    if (fd >= 0) {
        // The order matters: the release store publishes m_Port to whoever sees IsConnected true,
        // and the threads start last because their passes return at once while it is false.
        m_Port = fd;
        m_Connected.store(true, std::memory_order_release);
        StartUpdater();
    }
    Log::addInfo(" ");
    return fd >= 0;
}

// ------------------------------------------------------ main-loop side ---

void Display4DS::SetValues(const DataTypes::RobotState& state)
{
    std::lock_guard lock(m_Mutex);
    Frames::PanelValues& v = m_Values;
    for (int k = 0; k < Frames::JointCount; ++k) {
        v.jointPositions[k] = state.targetJointPos[k];
        v.jointErrorCodes[k] = static_cast<int>(state.jointErrorCodes[k]);
        v.jointTemperatures[k] = Frames::TruncateToInt(state.temperatureBoard[k]);
    }
    v.allReferenced = state.allReferenced ? 1 : 0;
    v.referencedMask = 0;
    for (std::size_t i = 0; i < state.moduleReferenced.size(); ++i)
        if (state.moduleReferenced[i])
            v.referencedMask |= 1 << i;
    m_Supply = state.supplyVoltage;
    m_Current = state.currentAll;
    for (int k = 0; k < Frames::PlatformAxisCount; ++k) {
        v.platformPositions[k] = state.targetPlatformAxes[k];
        v.platformErrorCodes[k] = static_cast<int>(state.jointErrorCodes[7 + k]);
    }
    v.kinematicState = state.kinematicState;
    Frames::CopyPadded(v.stateText.data(), v.stateText.size(), state.hardwareStateString);
    // A negative index shows as 0; PutPair would send -1 as the bytes 0 and 255.
    v.programPosition = std::max(0, state.programCommandIndex);
    v.programIndex = state.programIndex;
    v.programState = state.programState;
    v.programValue = state.reservedProgramValue;
    Frames::CopyPadded(v.programName.data(), v.programName.size(), state.programName);
    // The copy checks no bounds, so the state's arrays must not be longer than OutputCount.
    // m_Outputs also tells TranslateKey whether an output key switches on or off.
    std::copy(state.dIns.begin(), state.dIns.end(), m_Inputs.begin());
    std::copy(state.dOuts.begin(), state.dOuts.end(), m_Outputs.begin());
    // First channels of the six masks, three for inputs and then three for outputs. Each covers
    // eight channels: input 23 sets bit 3 of mask 0, and channels 28 and 29 appear in none.
    const int firsts[6] = {20, 30, 40, 20, 30, 40};
    for (int m = 0; m < 6; ++m) {
        const auto& bits = m < 3 ? m_Inputs : m_Outputs;
        int mask = 0;
        for (int i = 0; i < 8; ++i)
            if (bits[firsts[m] + i])
                mask |= 1 << i;
        v.ioMasks[m] = mask;
    }
    v.overridePercent = Frames::TruncateToInt(state.velocityOverride);
}

void Display4DS::SetStatus(const std::string& text)
{
    std::lock_guard lock(m_Mutex);
    m_StatusText = text;
}

void Display4DS::ShowFileName(const std::string& name)
{
    std::lock_guard lock(m_Mutex);
    m_FileName = name;
    m_FileNamePending = true;
    ++m_FileNameSerial;
}

std::string Display4DS::GetStatus() const
{
    std::lock_guard lock(m_Mutex);
    return m_StatusText;
}

void Display4DS::GetCommand(int& code, int& parameter, float& value)
{
    std::lock_guard lock(m_Mutex);
    code = m_Command.code;
    parameter = m_Command.parameter;
    value = m_Command.value;
    // Cleared under the same lock as the copy, so a key decoded in between cannot be lost. There
    // is one slot: a second key before this call replaces the first.
    m_Command.code = OperatorCommand::None;
}

std::array<float, 9> Display4DS::GetJogValues()
{
    const Clock::time_point now = Now();
    std::array<float, 9> values;
    bool silent = false;
    int readError = 0;
    {
        std::lock_guard lock(m_Mutex);
        // Clearing m_JogFresh makes each loss zero the values and log once. An age of exactly 250
        // ms still passes.
        if (m_JogFresh && (m_ReadError != 0 || now - m_JogFrameTime > JogFrameMaxAge)) {
            m_JogFresh = false;
            readError = m_ReadError;
            silent = readError == 0;
            m_JogValues.fill(0.0f);
        }
        m_ReadError = 0;
        values = m_JogValues;
    }
    if (silent)
        Log::instance()->addInternal(LogLevel::WARN, "Display4DS: No frame from the panel for %d ms: the jog ends",
                                     static_cast<int>(JogFrameMaxAge.count()));
    else if (readError == HangUp)
        Log::addWarn("Display4DS: The panel's line hung up: the jog ends");
    else if (readError != 0)
        Log::instance()->addInternal(LogLevel::WARN, "Display4DS: Read failed: %s: the jog ends",
                                     ErrorText(readError).c_str());
    return values;
}

// Leaves m_JogFresh alone, so the next accepted frame brings the stick's values back.
void Display4DS::ResetJogValues()
{
    std::lock_guard lock(m_Mutex);
    m_JogValues.fill(0.0f);
}

// ------------------------------------------------------------- threads ---

void Display4DS::JoinThreads()
{
    // One flag ends both loops, each after its current pass and sleep, so the joins can last as
    // long as a break on the line. Neither loop may call this, as a thread cannot join itself.
    m_Running.store(false, std::memory_order_release);
    if (m_Writer.joinable())
        m_Writer.join();
    if (m_Reader.joinable())
        m_Reader.join();
}

void Display4DS::StartUpdater()
{
    // Assigning to a std::thread that is still joinable terminates the process. The flag is raised
    // afterwards, because JoinThreads leaves it false.
    JoinThreads();
    m_Running.store(true, std::memory_order_release);
    m_Writer = std::thread([this] { WriterLoop(); });
    m_Reader = std::thread([this] { ReaderLoop(); });
}

void Display4DS::StopUpdater() { JoinThreads(); }

void Display4DS::WriterLoop()
{
    Log::addInfo("Display4DS: Writer started");
    while (m_Running.load(std::memory_order_acquire)) {
        // An exception leaving a thread's function would end the process; here it costs one pass.
        try {
            WriteUpdate();
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Display4DS: Writer pass failed: %s", e.what());
        }
        std::this_thread::sleep_for(PassInterval);
    }
    Log::addInfo("Display4DS: Writer stopped");
    m_Running.store(false, std::memory_order_release);
}

void Display4DS::ReaderLoop()
{
    Log::addInfo("Display4DS: Reader started");
    while (m_Running.load(std::memory_order_acquire)) {
        try {
            ReadCommands();
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Display4DS: Reader pass failed: %s", e.what());
        }
        std::this_thread::sleep_for(PassInterval);
    }
    Log::addInfo("Display4DS: Reader stopped");
    m_Running.store(false, std::memory_order_release);
}

// -------------------------------------------------------------- passes ---

void Display4DS::ReadCommands()
{
    if (!IsConnected())
        return;
    ++m_ReadCalls;
    std::uint8_t frame[Frames::InputFrameSize];
    // Read into a local buffer without the lock; the panel's data reaches the members only after
    // the checks below.
    const long count = ::read(m_Port, frame, sizeof frame);
    int error = count < 0 ? errno : 0;
    if (count == 0 && HungUp())
        error = HangUp;
    if (count < 1) {
        // A failed line ends the jog at once; silence (0 bytes, or EAGAIN)
        // only once the last frame is too old.
        if (error != 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            std::lock_guard lock(m_Mutex);
            m_JogValues.fill(0.0f);
            // Recorded only while a jog counts as fresh: once GetJogValues has reported the loss,
            // a line that fails on every pass adds no more log lines.
            if (m_JogFresh)
                m_ReadError = error;
        }
        return;
    }
    const Clock::time_point now = Now();
    std::lock_guard lock(m_Mutex);
    // A frame split across two reads is lost: there is no resynchronisation.
    if (!Frames::IsInputFrame(frame, count))
        return;
    // From here the frame is accepted. Clearing m_ReadError means that a failure followed by a
    // good frame before the next GetJogValues goes unreported.
    m_JogFrameTime = now;
    m_JogFresh = true;
    m_ReadError = 0;
    // The mode byte selects the axes for jogging and also whether the next position frame shows
    // joints or platform axes.
    m_Values.jogMode = frame[3];
    m_ValueByte = frame[4];
    Frames::DecodeJogValues(frame, jogBias.load(), m_JogValues);
    Frames::TranslateKey(frame[14], m_ValueByte, m_Outputs, m_Command);
}

bool Display4DS::HungUp() const
{
    // A hung-up line (a panel unplugged, its pseudo-terminal closed) reads
    // 0 bytes like a silent one; poll tells them apart.
    pollfd line{m_Port, POLLIN, 0};
    return ::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Display4DS::FrameKind Display4DS::BuildFrame()
{
    if (m_MessagePending) {
        Frames::BuildMessageFrame(m_Message, m_MessageFrame);
        return FrameKind::Message;
    }
    if (m_FileNamePending) {
        Frames::BuildFileNameFrame(m_FileName, m_FileNameFrame);
        return FrameKind::FileName;
    }
    // Each filter takes one sample per position frame; passes that send a message or file name
    // return above and add none.
    const int supply = Frames::TruncateToInt(m_SupplyFilter.GetNewAverage(static_cast<float>(m_Supply)));
    const int current = Frames::TruncateToInt(m_CurrentFilter.GetNewAverage(static_cast<float>(m_Current)));
    Frames::BuildPositionFrame(m_Values, supply, current, m_PositionFrame);
    return FrameKind::Position;
}

void Display4DS::WriteUpdate()
{
    if (!IsConnected())
        return;
    // Duration 0: 0.25 to 0.5 s on a real UART, at once on a pseudo-terminal.
    ::tcsendbreak(m_Port, 0);
    ++m_BreaksSent;
    StateSingleton& state = StateSingleton::Instance();
    const bool gotMessage = state.DisplayGetMessage(&m_FetchedMessage);
    FrameKind kind;
    std::uint64_t fileNameSerial = 0;
    {
        std::lock_guard lock(m_Mutex);
        // Set anew on each pass, so whether a message is sent again depends on DisplayGetMessage
        // and not on how the last write went.
        m_MessagePending = gotMessage;
        if (gotMessage)
            m_Message.swap(m_FetchedMessage);
        kind = BuildFrame();
        fileNameSerial = m_FileNameSerial;
    }
    const std::uint8_t* data = m_PositionFrame.data();
    std::size_t size = m_PositionFrame.size();
    if (kind == FrameKind::Message) {
        data = m_MessageFrame.data();
        size = m_MessageFrame.size();
    } else if (kind == FrameKind::FileName) {
        data = m_FileNameFrame.data();
        size = m_FileNameFrame.size();
    }
    const long written = ::write(m_Port, data, size);
    // errno must be read before locking or logging can change it. A write of 0 bytes sets no errno
    // and is reported as EAGAIN.
    const int error = written < 0 ? errno : EAGAIN;
    if (written > 0) {
        m_BytesWritten += static_cast<int>(written);
        std::lock_guard lock(m_Mutex);
        if (kind == FrameKind::Message)
            m_MessagePending = false;
        else if (kind == FrameKind::FileName && m_FileNameSerial == fileNameSerial)
            m_FileNamePending = false; // a name given meanwhile gets its own frame
    }
    ReportWrite(written, error);
}

void Display4DS::ReportWrite(long written, int error)
{
    // One line when writing starts failing, then a count every 60 s: a line
    // per 25 ms pass would rotate the log files away within minutes.
    const Clock::time_point now = Now();
    Log* log = Log::instance();
    if (written > 0) {
        if (m_WriteFailing) {
            log->addInternal(LogLevel::INFO, "Display4DS: Write works again (%d further failed writes)",
                             m_FailedWritesUnreported);
            m_WriteFailing = false;
        }
        return;
    }
    if (!m_WriteFailing) {
        m_WriteFailing = true;
        m_FailedWritesUnreported = 0;
        m_FailureReportTime = now;
        log->addInternal(LogLevel::ERROR, "Display4DS: Write failed: %s", ErrorText(error).c_str());
        return;
    }
    // The first failure has its own line and is not counted: five failures in a row, then a
    // success within the interval, log one error and "4 further failed writes".
    ++m_FailedWritesUnreported;
    if (now - m_FailureReportTime >= WriteFailureReportInterval) {
        log->addInternal(LogLevel::ERROR, "Display4DS: Write failed %d more times in %d s, last: %s",
                         m_FailedWritesUnreported, static_cast<int>(WriteFailureReportInterval.count()),
                         ErrorText(error).c_str());
        m_FailedWritesUnreported = 0;
        m_FailureReportTime = now;
    }
}

} // namespace Zorvan
