/*
 * Keeps one connection to an ifm O2D camera alive and builds every request sent on it. MainLoop
 * connects, hands over to RunConnection, and when that returns or throws it disconnects, clears
 * the image and starts again while m_running and m_active hold. A pass of RunConnection sends a
 * waiting trigger, reads bytes into the picture buffer or the message buffer depending on whether
 * m_imageLength is non-zero, and then sends the periodic requests that are due. All requests pass
 * through SendMessage, which shares m_sendMutex with the reads and the disconnect. The settings
 * are read from and written to XML here as well.
 */
#include "vision/CameraIFMO2D.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "vision/SmartCameraMessage.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace Zorvan::Camera {

namespace {

using Logging::LogLevel;

Log* Logger() { return Log::instance(); }

// Bounds two things at once: how long a new trigger waits for the loop, and how long one wait
// keeps m_sendMutex from a sender on another thread. PassWait of 100 ms is made of about ten such
// slices.
constexpr std::chrono::milliseconds WaitSlice{10};

std::string VectorText(const DataTypes::Vector3& v) { return v.ToString(); }

} // namespace

// The request stamps copy m_lastKeepalive, which works because the header declares it before them.
// The ticket texts must stay equal to the numbers RequestPictureData and RequestDeviceInfo send,
// since the replies are found by searching for these texts.
CameraIFMO2D::CameraIFMO2D(const std::string& name)
    : NetworkCamera(TYPE_ID, name), m_lastReceive(SteadyClock::now().time_since_epoch().count()),
      m_lastKeepalive(SteadyClock::now()), m_lastPictureRequest(m_lastKeepalive),
      m_lastDeviceInfoRequest(m_lastKeepalive), m_pictureTicket(StringUtils::Format("%04d", 1002)),
      m_deviceInfoTicket(StringUtils::Format("%04d", 1003))
{
}

// The loop works on members of this class, so it has to be stopped here, before they are
// destroyed.
CameraIFMO2D::~CameraIFMO2D() { Stop(); }

void CameraIFMO2D::SetClock(ClockFunction clock)
{
    // Stamps taken from the previous clock mean nothing on the new one, so all four are set again
    // from its present time; otherwise the first pass could see a time-out or an overdue request
    // that never was.
    m_clock = std::move(clock);
    const SteadyTime now = Now();
    m_lastReceive = now.time_since_epoch().count();
    m_lastKeepalive = m_lastPictureRequest = m_lastDeviceInfoRequest = now;
}

// ---- Lifecycle ---------------------------------------------------------------------------------

void CameraIFMO2D::Start()
{
    if (StartLoop() && m_imageEnabled)
        StartEncoding();
}

void CameraIFMO2D::MainLoop()
{
    m_connected = false;
    // An empty string means success. With a failure text the loop ends before any connection is
    // tried.
    if (const std::string failure = PrepareTransferMatrix(); !failure.empty()) {
        Logger()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s' failed to initialize: %s", m_name.c_str(),
                              failure.c_str());
        m_running = false;
        return;
    }
    PrintConfig();
    Logger()->addInternal(LogLevel::INFO, "Camera IFM O2D '%s' connecting to %s port %d", m_name.c_str(), m_ip.c_str(),
                          m_port);
    {
        std::lock_guard lock(m_sendMutex);
        m_client.Disconnect(false);
    }
    while (m_running && m_active) {
        Logger()->addInternal(LogLevel::INFO, "Camera IFM O2D '%s' connecting", m_name.c_str());
        try {
            // Connecting happens on a local client without m_sendMutex, so a slow attempt does not
            // hold up threads that want the lock. Only the finished connection is moved into
            // m_client.
            TcpClient client;
            if (client.Connect(m_ip, m_port)) {
                {
                    std::lock_guard lock(m_sendMutex);
                    m_client = std::move(client);
                }
                Logger()->addInternal(LogLevel::INFO, "Camera IFM O2D '%s' connected", m_name.c_str());
                ResetReceiving();
                // The connection's time before the flag: a test waits for
                // the flag before it moves the clock.
                const SteadyTime connectedAt = Now();
                m_connected = true;
                RunConnection(connectedAt);
            } else {
                PauseBeforeReconnect();
            }
        } catch (const std::exception& e) {
            Logger()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s' exception: %s", m_name.c_str(), e.what());
        }
        {
            // The flag is cleared under the same lock SendMessage holds while testing it, so a
            // request either goes out before the disconnect or is dropped, and none meets a client
            // closed halfway through.
            std::lock_guard lock(m_sendMutex);
            m_client.Disconnect(false);
            m_connected = false;
        }
        // The last picture does not outlive its connection.
        SetImage(nullptr);
    }
    StopEncoding();
    Logger()->addInternal(LogLevel::INFO, "Camera IFM O2D '%s' stopped", m_name.c_str());
    m_running = false;
}

void CameraIFMO2D::ResetReceiving()
{
    // Nothing of the last connection (a half message, a picture cut off)
    // is taken for the start of the new one's bytes.
    m_messageLength = 0;
    m_imageLength = 0;
    m_imageReceived = 0;
    m_quietPass = false;
    m_unknownModelLogged = false;
    // Triggers from before the connection are not sent on it.
    m_triggersSent = TriggersRequested();
}

void CameraIFMO2D::RunConnection(SteadyTime connectedAt)
{
    while (m_running && m_active) {
        ++m_passes;
        SendRequestedTrigger();
        const SteadyTime now = Now();
        const SteadyTime lastReceive{SteadyTime::duration(m_lastReceive.load())};
        // Both ages must exceed the limit. The last receive time may date from an earlier
        // connection, so after a long outage it alone would end a new connection on its first
        // pass; connectedAt gives each connection the full time-out.
        if (now - lastReceive > m_connectionTimeout && now - connectedAt > m_connectionTimeout) {
            Logger()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s' timeout", m_name.c_str());
            return;
        }
        if (const int n = ReadPendingPictureBytes(); n > 0) {
            // Picture bytes that had arrived: taken as a pass that found
            // data pending would take them, without waiting first.
            m_lastReceive = now.time_since_epoch().count();
            ImageDataReceived(static_cast<unsigned>(n));
        } else if (WaitForData()) {
            m_lastReceive = now.time_since_epoch().count();
            // A non-zero m_imageLength means a picture is under way and the incoming bytes belong
            // to it. At zero they are message text.
            if (m_imageLength != 0) {
                const unsigned remaining = static_cast<unsigned>(m_imageLength) - m_imageReceived;
                if (remaining > static_cast<unsigned>(MessageReadSize) && m_imageData &&
                    m_imageReceived + remaining <= m_imageCapacity) {
                    // Picture bytes only: straight into the picture buffer,
                    // without a pass through the scratch buffer.
                    const int size = static_cast<int>(std::min<unsigned>(remaining, ImageReadSize));
                    const int n = ReadLocked(reinterpret_cast<char*>(m_imageData.get()) + m_imageReceived, size);
                    if (n > 0)
                        ImageDataReceived(static_cast<unsigned>(n));
                } else {
                    // The picture's end, with what follows it.
                    std::memset(m_readBuffer.data(), 0, static_cast<std::size_t>(MessageReadSize));
                    // This read may run past the picture: with 100 bytes missing, up to 28 of the
                    // 128 belong to what comes next. ConsumePartialImageData splits them and
                    // passes the surplus on to the message buffer.
                    const int n = ReadLocked(m_readBuffer.data(), MessageReadSize);
                    if (n > 0)
                        ConsumePartialImageData(m_readBuffer.data(), n);
                }
            } else {
                const int n = ReadLocked(m_readBuffer.data(), MessageReadSize);
                if (n > 0)
                    ConsumePartialMessage(m_readBuffer.data(), n);
                ParsePartialMessage();
            }
            // A connection the camera closed gives no more data: end it now
            // instead of passing until the time-out.
            std::lock_guard lock(m_sendMutex);
            if (!m_client.IsConnected())
                return;
        } else {
            {
                std::lock_guard lock(m_sendMutex);
                if (!m_client.IsConnected())
                    return;
            }
            // Silence is what tells that a result ending exactly at the last buffered byte is
            // complete. During a picture the message buffer plays no part, so it is left alone.
            if (m_imageLength == 0 && m_messageLength > 0)
                ParseHeldMessage();
            if (now - lastReceive > m_receiveTimeout && now - connectedAt > m_receiveTimeout) {
                Logger()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Timeout", m_name.c_str());
                return;
            }
            // In whole nanoseconds, more than 999999999 means one second or more, so an idle
            // camera gets at most one keep-alive per second once m_keepaliveIdle has passed.
            if (now - lastReceive > m_keepaliveIdle && now - m_lastKeepalive > std::chrono::nanoseconds(999999999)) {
                RequestKeepalive();
            }
        }
        if (m_imageEnabled && now - m_lastPictureRequest > m_pictureInterval)
            RequestPictureData();
        if (m_model == MODEL_UNKNOWN && now - m_lastDeviceInfoRequest > m_deviceInfoInterval)
            RequestDeviceInfo();
    }
}

// False stands for both a quiet pass and a closed connection; RunConnection asks IsConnected
// afterwards to tell them apart. The wait runs on SteadyClock and not on m_clock, so it ends even
// when a clock set through SetClock stands still.
bool CameraIFMO2D::WaitForData()
{
    // Short slices, so that a trigger goes out at most one slice after it
    // was asked for.
    const auto end = SteadyClock::now() + PassWait;
    for (;;) {
        SendRequestedTrigger();
        {
            // Taken anew for each slice, so that other threads can send between slices.
            std::lock_guard lock(m_sendMutex);
            if (!m_client.IsConnected())
                return false;
            if (m_client.DataAvailable(WaitSlice))
                return true;
        }
        if (!m_running || SteadyClock::now() >= end)
            return false;
    }
}

int CameraIFMO2D::ReadPendingPictureBytes()
{
    if (m_imageLength == 0 || !m_imageData)
        return 0;
    const unsigned remaining = static_cast<unsigned>(m_imageLength) - m_imageReceived;
    // Close to the picture's end this leaves the work to the ordinary path, whose read may also
    // take the bytes behind the picture. The capacity test keeps the direct write inside the
    // buffer.
    if (remaining <= static_cast<unsigned>(MessageReadSize) || m_imageReceived + remaining > m_imageCapacity)
        return 0;
    const int size = static_cast<int>(std::min<unsigned>(remaining, ImageReadSize));
    std::lock_guard lock(m_sendMutex);
    return m_client.ReadPending(reinterpret_cast<char*>(m_imageData.get()) + m_imageReceived, size);
}

int CameraIFMO2D::ReadLocked(char* buffer, int size)
{
    std::lock_guard lock(m_sendMutex);
    return m_client.ReadBytes(buffer, size);
}

// ---- Requests -----------------------------------------------------------------------------------

void CameraIFMO2D::SendMessage(int ticket, const std::string& command)
{
    // The frame has room for exactly four ticket digits; a shorter or longer number would shift
    // every field behind it.
    if (ticket < 1000 || ticket > 9999) {
        Logger()->addInternal(LogLevel::INFO,
                              "Camera IFM O2D '%s': Bug while sending message '%s' to IFM O2D camera: ticket number "
                              "%d is out of range",
                              m_name.c_str(), command.c_str(), ticket);
        return;
    }
    try {
        std::lock_guard lock(m_sendMutex);
        if (!m_running || !m_connected)
            return;
        // Framed in a buffer kept for the connection's life: the loop asks
        // for pictures and keep-alives without an allocation per request.
        char head[32];
        // Counts what follows the first line: the repeated ticket (4), the command and the closing
        // CR LF (2). For ticket 1000 and command "t" that is 7, giving "1000L000000007", CR LF,
        // "1000t", CR LF.
        const std::size_t contentLength = 4 + command.size() + 2;
        const int headLength = std::snprintf(head, sizeof head, "%04dL%09zu\r\n%04d", ticket, contentLength, ticket);
        m_request.assign(head, static_cast<std::size_t>(headLength));
        m_request.append(command);
        m_request.append("\r\n", 2);
        m_client.Send(m_request);
    } catch (const std::exception& e) {
        // A failed send ends here with a log line; the caller gets no sign of it.
        Logger()->addInternal(LogLevel::INFO, "Camera IFM O2D '%s' exception: %s", m_name.c_str(), e.what());
    }
}

// Each request's time is taken before it goes out: the camera may answer
// (and time move on) before the send returns, and the next request's
// interval counts from when this one left.
void CameraIFMO2D::RequestKeepalive()
{
    m_lastKeepalive = Now();
    SendMessage(1001, "V?");
}

void CameraIFMO2D::RequestPictureData()
{
    m_lastPictureRequest = Now();
    // Goes by the message format and not by the model. The format starts as MODEL_O2D200, so "I?"
    // is asked until another format has been set.
    SendMessage(1002, m_messageFormat == MODEL_O2D200 ? "I?" : "I01?");
}

void CameraIFMO2D::RequestDeviceInfo()
{
    m_lastDeviceInfoRequest = Now();
    m_unknownModelLogged = false;
    // Both questions share one ticket, so ParseDeviceInfo finds the answer to either with a single
    // search.
    SendMessage(1003, "G?");
    SendMessage(1003, "D?");
}

void CameraIFMO2D::TriggerImageRecognition()
{
    // The program's cycle hands the trigger over and goes on: the result
    // reads as none from now on, and the loop sends the request (a send
    // here waited for the connection, which the loop holds while it
    // receives pictures).
    RequestTrigger();
}

void CameraIFMO2D::SendRequestedTrigger()
{
    const std::uint64_t requested = TriggersRequested();
    if (requested == m_triggersSent)
        return;
    // Takes over the whole count instead of adding one, which merges waiting triggers: with 5 sent
    // and 8 requested, one "t" goes out and the count stands at 8. It is stored before sending, so
    // a request that SendMessage drops is not repeated.
    m_triggersSent = requested;
    SendMessage(1000, "t");
}

// ---- Settings -----------------------------------------------------------------------------------

int CameraIFMO2D::Read(const tinyxml2::XMLElement& e)
{
    Log::addInfo("Camera IFM O2D: Loading configuration");
    ReadBase(e);
    ReadAddress(e);
    const char* coordinates = e.Attribute("CoordinateType");
    // Anything other than the exact text "RobotCoordinates", a missing attribute included, selects
    // image coordinates.
    m_coordinateType = coordinates != nullptr && std::string(coordinates) == "RobotCoordinates" ? 1 : 0;
    // A missing attribute keeps the present scale, while text that is no number gives 0.
    if (const char* text = e.Attribute("ScaleX"))
        m_scaleX = std::strtod(text, nullptr);
    if (const char* text = e.Attribute("ScaleY"))
        m_scaleY = std::strtod(text, nullptr);
    ReadView(e);
    Log::addInfo("Camera IFM O2D '" + m_name + "': Configuration loaded");
    return 0;
}

tinyxml2::XMLElement* CameraIFMO2D::Write(tinyxml2::XMLDocument& document) const
{
    tinyxml2::XMLElement* e = WriteBase(document);
    WriteAddress(*e);
    e->SetAttribute("CoordinateType", m_coordinateType == 1 ? "RobotCoordinates" : "ImageCoordinates");
    e->SetAttribute("ScaleX", m_scaleX);
    e->SetAttribute("ScaleY", m_scaleY);
    std::lock_guard lock(m_stateMutex); // the loop rewrites Up and Look once
    WriteView(*e);
    return e;
}

std::string CameraIFMO2D::GetCRIConfigString(int count) const
{
    std::lock_guard lock(m_stateMutex);
    // The line is cut to 511 characters, so a very long name costs fields at its end.
    return StringUtils::Format("CONFIG Camera %d %s %s %s %s %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f "
                               "%.3f %s %d",
                               count, m_type.c_str(), m_name.c_str(), TrueFalse(m_active), m_ip.c_str(), m_port,
                               m_scaleX, m_scaleY, m_origin.x, m_origin.y, m_origin.z, m_look.x, m_look.y, m_look.z,
                               m_up.x, m_up.y, m_up.z, m_zDistance, TrueFalse(m_imageEnabled),
                               m_coordinateType == 1 ? 1 : 0)
        .substr(0, 511);
}

void CameraIFMO2D::PrintConfig() const
{
    const std::string prefix = "Camera IFM O2D '" + m_name + "': ";
    Log::addInfo(prefix + "Active=" + (m_active ? "true" : "false") + ", IP=" + m_ip +
                 ", Port=" + std::to_string(m_port) + ", Image enabled=" + (m_imageEnabled ? "true" : "false"));
    // Scale and pose are printed for image coordinates only.
    if (m_coordinateType == 1) {
        Log::addInfo(prefix + "RobotCoordinates");
        return;
    }
    std::ostringstream line;
    {
        std::lock_guard lock(m_stateMutex);
        line << prefix << "Scale x=" << m_scaleX << " y=" << m_scaleY << ", Origin=" << VectorText(m_origin)
             << ", Look=" << VectorText(m_look) << ", Up=" << VectorText(m_up) << ", ZDistance=" << m_zDistance;
    }
    Log::addInfo(line.str());
}

} // namespace Zorvan::Camera
