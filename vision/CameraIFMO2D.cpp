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

constexpr std::chrono::milliseconds WaitSlice{10};

bool Matched(const MessageGroup& group) { return group.Filled(); }

// A base-10 integer of the camera's text ("+" and "-" allowed), held
// within int: the texts are bounded by the pattern, the values are not.
int ToInt(const MessageGroup& group)
{
    const char* first = group.text.data();
    const char* last = first + group.text.size();
    bool negative = false;
    if (first != last && (*first == '+' || *first == '-'))
        negative = *first++ == '-';
    long long value = 0;
    for (; first != last && *first >= '0' && *first <= '9'; ++first)
        value = std::min<long long>(value * 10 + (*first - '0'), static_cast<long long>(INT_MAX) + 1);
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

double ToDouble(const MessageGroup& group)
{
    const char* first = group.text.data();
    const char* last = first + group.text.size();
    if (first != last && *first == '+')
        ++first;
    double value = 0;
    std::from_chars(first, last, value);
    return value;
}

// Characters of a result message: while only these follow a match up to
// the end of the buffered bytes, the message may still be arriving.
bool IsMessageCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '#' || c == '.' ||
        c == '+' || c == '-';
}

std::string VectorText(const DataTypes::Vector3& v) { return v.ToString(); }

} // namespace

CameraIFMO2D::CameraIFMO2D(const std::string& name)
    : NetworkCamera(TYPE_ID, name), m_lastReceive(SteadyClock::now().time_since_epoch().count()),
      m_lastKeepalive(SteadyClock::now()), m_lastPictureRequest(m_lastKeepalive),
      m_lastDeviceInfoRequest(m_lastKeepalive), m_pictureTicket(StringUtils::Format("%04d", 1002)),
      m_deviceInfoTicket(StringUtils::Format("%04d", 1003))
{
}

CameraIFMO2D::~CameraIFMO2D() { Stop(); }

void CameraIFMO2D::SetClock(ClockFunction clock)
{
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
            std::lock_guard lock(m_sendMutex);
            m_client.Disconnect(false);
            m_connected = false;
        }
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
}

void CameraIFMO2D::RunConnection(SteadyTime connectedAt)
{
    while (m_running && m_active) {
        ++m_passes;
        const SteadyTime now = Now();
        const SteadyTime lastReceive{SteadyTime::duration(m_lastReceive.load())};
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
            if (m_imageLength == 0 && m_messageLength > 0)
                ParseHeldMessage();
            if (now - lastReceive > m_receiveTimeout && now - connectedAt > m_receiveTimeout) {
                Logger()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Timeout", m_name.c_str());
                return;
            }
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

bool CameraIFMO2D::WaitForData()
{
    // Short slices, so that a trigger on a program thread waits for the
    // connection at most one slice.
    const auto end = SteadyClock::now() + PassWait;
    for (;;) {
        {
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
        const std::size_t contentLength = 4 + command.size() + 2;
        const int headLength = std::snprintf(head, sizeof head, "%04dL%09zu\r\n%04d", ticket, contentLength, ticket);
        m_request.assign(head, static_cast<std::size_t>(headLength));
        m_request.append(command);
        m_request.append("\r\n", 2);
        m_client.Send(m_request);
    } catch (const std::exception& e) {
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
    SendMessage(1002, m_messageFormat == MODEL_O2D200 ? "I?" : "I01?");
}

void CameraIFMO2D::RequestDeviceInfo()
{
    m_lastDeviceInfoRequest = Now();
    m_unknownModelLogged = false;
    SendMessage(1003, "G?");
    SendMessage(1003, "D?");
}

void CameraIFMO2D::TriggerImageRecognition()
{
    SetCameraResultFail();
    SendMessage(1000, "t");
}

// ---- Results and geometry -----------------------------------------------------------------------

DataTypes::Vector3 CameraIFMO2D::MapImagePoint(int x, int y) const
{
    const long long cx = m_model == MODEL_O2D500 ? 640 : 320;
    const long long cy = m_model == MODEL_O2D500 ? 480 : 240;
    const DataTypes::Vector3 local{static_cast<float>(static_cast<double>(x - cx) * m_scaleX),
                                   static_cast<float>(static_cast<double>(y - cy) * m_scaleY),
                                   static_cast<float>(m_zDistance)};
    return m_transferMatrix * local;
}

void CameraIFMO2D::StoreImagePoint(int x, int y)
{
    m_resultPosition = MapImagePoint(x, y);
    m_resultPixel = {x, y};
}

int CameraIFMO2D::SetImageCoordinate(int x, int y, double angle)
{
    std::lock_guard lock(m_stateMutex);
    StoreImagePoint(x, y);
    m_resultAngle = angle;
    m_resultValid = true;
    return 0;
}

int CameraIFMO2D::SetRobotCoordinate(const DataTypes::Vector3& p, double angle)
{
    std::lock_guard lock(m_stateMutex);
    m_resultPosition = p;
    m_resultPixel.reset();
    m_resultAngle = angle;
    m_resultValid = true;
    return 0;
}

void CameraIFMO2D::StoreResult(const DataTypes::Vector3& position, double angle, int id, bool valid)
{
    {
        std::lock_guard lock(m_stateMutex);
        m_resultPosition = position;
        m_resultPixel.reset();
        m_resultAngle = angle;
        m_resultId = id;
        m_resultValid = valid;
    }
    m_newResult = true;
}

void CameraIFMO2D::SetCameraResultPass(int x, int y, double angle, int resultId)
{
    {
        std::lock_guard lock(m_stateMutex);
        if (m_coordinateType == 1) {
            m_resultPosition = DataTypes::Vector3{static_cast<float>(x), static_cast<float>(y), 0};
            m_resultPixel.reset();
        } else {
            StoreImagePoint(x, y);
        }
        m_resultAngle = angle;
        m_resultValid = true;
        m_resultId = resultId;
    }
    m_newResult = true;
}

void CameraIFMO2D::SetCameraResultPass(const DataTypes::Vector3& p, double angle, int resultId)
{
    {
        std::lock_guard lock(m_stateMutex);
        if (m_coordinateType == 1) {
            m_resultPosition = p;
            m_resultPixel.reset();
        } else {
            StoreImagePoint(static_cast<int>(p.x), static_cast<int>(p.y));
        }
        m_resultAngle = angle;
        m_resultValid = true;
        m_resultId = resultId;
    }
    m_newResult = true;
}

void CameraIFMO2D::SetCameraResultFail() { StoreResult({}, 0, -1, true); }

void CameraIFMO2D::SetCameraResultError()
{
    StoreResult({}, 0, -1, false);
    m_imageReceived = 0;
    m_imageLength = 0;
    SetImage(nullptr);
}

void CameraIFMO2D::SetModel(CameraModel model)
{
    // The camera may send a result before it answers the question for its
    // model: that result stays. One taken from the image moves with the
    // image centre of the recognised series. Under the lock, so a result
    // being mapped meanwhile sees either model, and this sees its pixel.
    std::lock_guard lock(m_stateMutex);
    if (m_model.exchange(model) != model && m_resultPixel)
        m_resultPosition = MapImagePoint(m_resultPixel->first, m_resultPixel->second);
}

void CameraIFMO2D::SetProtocolVersion(CameraModel format)
{
    if (m_messageFormat.exchange(format) != format)
        Logger()->addInternal(LogLevel::INFO, "Camera IFM O2D '%s': Recognized message format of %s", m_name.c_str(),
                              format == MODEL_O2D500 ? "O2D500" : "O2D200");
}

DataTypes::Matrix44 CameraIFMO2D::GetTransferMatrix() const
{
    std::lock_guard lock(m_stateMutex);
    return m_transferMatrix;
}

int CameraIFMO2D::GetStatus() const
{
    if (!m_active)
        return INACTIVE;
    const SteadyTime lastReceive{SteadyTime::duration(m_lastReceive.load())};
    if (!m_connected || Now() - lastReceive > m_connectionTimeout)
        return NOTCONNECTED;
    return CONNECTED;
}

// ---- Receiving ----------------------------------------------------------------------------------

int CameraIFMO2D::Find(const char* data, int start, unsigned length, const std::string& pattern)
{
    // A plain substring search: after a mismatch the next position is tried
    // (skipping the mismatching byte lost a message behind a stray "0").
    if (data == nullptr || pattern.empty() || length == 0 || length < pattern.size() || start < 0)
        return -1;
    const std::string_view text(data + start, length);
    const std::size_t at = text.find(pattern);
    return at == std::string_view::npos ? -1 : start + static_cast<int>(at);
}

void CameraIFMO2D::ConsumePartialMessage(const char* data, int n)
{
    if (data == nullptr || n <= 0)
        return;
    if (n >= MessageBufferSize) {
        std::memmove(m_messageBuffer.data(), data + (n - MessageBufferSize), MessageBufferSize);
        m_messageLength = MessageBufferSize;
        return;
    }
    const int overflow = m_messageLength + n - MessageBufferSize;
    if (overflow > 0)
        DropMessageBytes(overflow);
    std::memmove(m_messageBuffer.data() + m_messageLength, data, static_cast<std::size_t>(n));
    m_messageLength += n;
}

void CameraIFMO2D::DropMessageBytes(int count)
{
    count = std::clamp(count, 0, m_messageLength.load());
    std::memmove(m_messageBuffer.data(), m_messageBuffer.data() + count,
                 static_cast<std::size_t>(m_messageLength - count));
    m_messageLength -= count;
}

void CameraIFMO2D::ParseHeldMessage()
{
    m_quietPass = true;
    ParsePartialMessage();
    m_quietPass = false;
}

void CameraIFMO2D::ParsePartialMessage()
{
    for (;;) {
        const int start = m_messageLength >= 8
            ? Find(m_messageBuffer.data(), 0, static_cast<unsigned>(m_messageLength), "0000star")
            : -1;
        if (start < 0)
            break;
        DropMessageBytes(start);
        const char* text = m_messageBuffer.data();
        const std::size_t textLength = strnlen(text, static_cast<std::size_t>(m_messageLength));
        if (!MatchResultMessage(std::string_view(text, textLength), m_match)) {
            // Cannot happen for a text starting with "0000star"; drop its
            // first byte so the loop ends whatever the text holds.
            DropMessageBytes(1);
            continue;
        }
        const int end = static_cast<int>(m_match.Length());
        if (!m_match.group[7].matched && MessageMayGoOn(end))
            return;
        EvaluateResult();
        if (m_match.group[7].matched && m_match.group[7].text == "BMP") {
            const std::string_view digits = m_match.group[8].text;
            long long length = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), length);
            if (length < 1) {
                Logger()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Could not parse image data length!",
                                      m_name.c_str());
                m_imageLength = 0;
                m_messageLength = 0;
            } else if (length > MaxImageLength) {
                m_messageLength = 0;
                Logger()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Image data too large! %d bytes",
                                      m_name.c_str(), static_cast<int>(length));
                m_imageLength = 0;
            } else {
                BeginPicture(static_cast<std::uint32_t>(length), m_messageBuffer.data() + end, m_messageLength - end);
            }
            return;
        }
        DropMessageBytes(end);
    }
    // The device information first: a picture reply behind it in the same
    // read empties the buffer, and a model learnt only later would
    // invalidate the results that came in between.
    if (m_model == MODEL_UNKNOWN)
        ParseDeviceInfo();
    if (m_imageEnabled)
        ParsePictureReply();
}

bool CameraIFMO2D::MessageMayGoOn(int end) const
{
    if (m_quietPass)
        return false;
    for (int i = end; i < m_messageLength; ++i)
        if (!IsMessageCharacter(m_messageBuffer[static_cast<std::size_t>(i)]))
            return false;
    return true;
}

void CameraIFMO2D::EvaluateResult()
{
    const auto& m = m_match.group;
    if (Matched(m[1])) {
        SetProtocolVersion(MODEL_O2D200);
        if (m[1].text == "PASS" && Matched(m[2]) && Matched(m[3]) && Matched(m[4]) && Matched(m[5]) && Matched(m[6]))
            SetCameraResultPass(ToInt(m[4]), ToInt(m[5]), static_cast<float>(ToDouble(m[6])), ToInt(m[3]));
        else
            SetCameraResultFail();
    } else if (Matched(m[9])) {
        SetProtocolVersion(MODEL_O2D500);
        if (m[10].text == "1") {
            if (Matched(m[14]) && Matched(m[15]) && Matched(m[16]) && Matched(m[17]))
                SetCameraResultPass(ToInt(m[16]), ToInt(m[17]), ToDouble(m[15]), 0);
            else if (Matched(m[12]) && Matched(m[13]))
                SetCameraResultPass(ToInt(m[12]), ToInt(m[13]), 0, 0);
            else
                SetCameraResultError();
        } else {
            SetCameraResultFail();
        }
    } else if (Matched(m[19])) {
        SetProtocolVersion(MODEL_O2D500);
        std::array<MessageGroup, 6> object;
        if (FindFirstObject(m[19].text, object)) {
            const DataTypes::Vector3 p{static_cast<float>(ToDouble(object[2])), static_cast<float>(ToDouble(object[3])),
                                       static_cast<float>(ToDouble(object[4]))};
            SetCameraResultPass(p, static_cast<float>(ToDouble(object[5])), ToInt(object[1]));
        } else {
            SetCameraResultFail();
        }
    } else {
        SetCameraResultFail();
    }
}

void CameraIFMO2D::BeginPicture(std::uint32_t length, const char* rest, int restLength)
{
    std::array<char, MessageBufferSize> copy;
    restLength = std::clamp(restLength, 0, MessageBufferSize);
    std::memcpy(copy.data(), rest, static_cast<std::size_t>(restLength));
    m_messageLength = 0;
    ReserveImageDataBuffer(length);
    m_imageReceived = 0;
    m_imageLength = static_cast<int>(length);
    if (restLength > 0)
        ConsumePartialImageData(copy.data(), restLength);
}

bool CameraIFMO2D::ParsePictureReply()
{
    const unsigned total = static_cast<unsigned>(m_messageLength);
    for (int at = Find(m_messageBuffer.data(), 0, total, m_pictureTicket); at >= 0; at = at + 1 < m_messageLength
             ? Find(m_messageBuffer.data(), at + 1, static_cast<unsigned>(m_messageLength - at - 1), m_pictureTicket)
             : -1) {
        const int after = m_messageLength - at; // bytes from the ticket on
        const char next = after > 4 ? m_messageBuffer[static_cast<std::size_t>(at) + 4] : '\0';
        if ((next == '!' || next == 'L') && after > 5)
            continue;
        if (after < 17)
            continue;
        m_imageLength = 0;
        const char* digits = m_messageBuffer.data() + at + 4;
        long long value = 0;
        const auto [end, error] = std::from_chars(digits, digits + 9, value);
        if (error != std::errc() || end != digits + 9 || value <= 0)
            continue;
        if (value > MaxImageLength) {
            // Outside the picture buffer's bound like a bitmap header's:
            // the camera's word never allocates more.
            m_messageLength = 0;
            Logger()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Image data too large! %d bytes",
                                  m_name.c_str(), static_cast<int>(value));
            return true;
        }
        BeginPicture(static_cast<std::uint32_t>(value), m_messageBuffer.data() + at + 13, m_messageLength - at - 13);
        return true;
    }
    return false;
}

void CameraIFMO2D::ParseDeviceInfo()
{
    for (int at = Find(m_messageBuffer.data(), 0, static_cast<unsigned>(m_messageLength), m_deviceInfoTicket); at >= 0;
         at = at + 1 < m_messageLength
             ? Find(m_messageBuffer.data(), at + 1, static_cast<unsigned>(m_messageLength - at - 1), m_deviceInfoTicket)
             : -1) {
        const int after = m_messageLength - at;
        const char* p = m_messageBuffer.data() + at;
        if (after > 5 && (p[4] == '?' || p[4] == 'L'))
            continue;
        if (after < 8 || std::memcmp(p + 4, "IFM", 3) != 0)
            continue;
        const char* text = p + 4;
        const std::size_t textLength = strnlen(text, static_cast<std::size_t>(after - 4));
        std::string_view found;
        if (!FindDeviceModel(std::string_view(text, textLength), found))
            continue;
        const std::string model(found);
        if (model.rfind("O2D2", 0) == 0) {
            if (m_model != MODEL_O2D200)
                Logger()->addInternal(LogLevel::INFO, "Camera IFM O2D '%s': 200 series (model %s) recognized",
                                      m_name.c_str(), model.c_str());
            SetModel(MODEL_O2D200);
        } else if (model.rfind("O2D5", 0) == 0) {
            if (m_model != MODEL_O2D500)
                Logger()->addInternal(LogLevel::INFO, "Camera IFM O2D '%s': 500 series (model %s) recognized",
                                      m_name.c_str(), model.c_str());
            SetModel(MODEL_O2D500);
        } else if (!m_unknownModelLogged) {
            m_unknownModelLogged = true;
            Logger()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Unknown camera model %s", m_name.c_str(),
                                  model.c_str());
        }
        return;
    }
}

void CameraIFMO2D::ReserveImageDataBuffer(unsigned size)
{
    if (m_imageData && m_imageCapacity >= size)
        return;
    m_imageData.reset();
    m_imageCapacity = 0;
    m_imageData = std::make_unique<unsigned char[]>(size);
    m_imageCapacity = size;
}

void CameraIFMO2D::ConsumePartialImageData(const char* data, int n)
{
    if (!m_imageData) {
        DiscardImageData();
        Logger()->addInternal(LogLevel::ERROR,
                              "Camera IFM O2D '%s': Bug: Image buffer not initialized, discarding image",
                              m_name.c_str());
        return;
    }
    if (m_imageReceived >= m_imageCapacity) {
        DiscardImageData();
        Logger()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Buffer overflow 3", m_name.c_str());
        return;
    }
    if (data == nullptr || n <= 0 || m_imageLength <= 0)
        return;
    const unsigned wanted = static_cast<unsigned>(m_imageLength) - m_imageReceived;
    const unsigned k = std::min({wanted, static_cast<unsigned>(n), m_imageCapacity - m_imageReceived});
    std::memcpy(m_imageData.get() + m_imageReceived, data, k);
    if (ImageDataReceived(k)) {
        if (k < static_cast<unsigned>(n)) {
            // The leftover may point into the caller's buffer: copy it out
            // before it goes to the message buffer.
            std::array<char, MessageBufferSize> rest;
            const int restLength = std::min(n - static_cast<int>(k), MessageBufferSize);
            std::memcpy(rest.data(), data + (n - restLength), static_cast<std::size_t>(restLength));
            ConsumePartialMessage(rest.data(), restLength);
            ParsePartialMessage();
        }
    } else if (m_imageReceived > static_cast<unsigned>(m_imageLength)) {
        DiscardImageData();
        Logger()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Buffer overflow 2", m_name.c_str());
    }
}

bool CameraIFMO2D::ImageDataReceived(unsigned count)
{
    m_imageReceived += count;
    if (m_imageReceived != static_cast<unsigned>(m_imageLength))
        return false;
    AcceptImageData();
    return true;
}

void CameraIFMO2D::AcceptImageData()
{
    const unsigned received = m_imageReceived;
    m_imageReceived = 0;
    m_imageLength = 0;
    const unsigned char* data = m_imageData.get();
    try {
        for (unsigned offset = 0; offset < 128; ++offset) {
            if (offset + 1 >= received) {
                Logger()->addInternal(LogLevel::ERROR,
                                      "Camera IFM O2D '%s': Got image data but could not recognize format",
                                      m_name.c_str());
                return;
            }
            const unsigned char* p = data + offset;
            const std::uint32_t count = received - offset;
            if (offset + 2 < received && p[0] == 0x42 && p[1] == 0x4D && p[2] == 0x36) {
                SetImage(std::make_shared<const Imaging::ImageBitmap8BppIndexed>(p, count));
                return;
            }
            if (p[0] == 0xFF && p[1] == 0xD8) {
                SetImage(std::make_shared<const Imaging::ImageJPEG>(p, count));
                return;
            }
        }
    } catch (const std::invalid_argument& e) {
        Logger()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': parsing image failed: %s", m_name.c_str(),
                              e.what());
    }
}

void CameraIFMO2D::DiscardImageData()
{
    m_imageReceived = 0;
    m_imageLength = 0;
    SetImage(nullptr);
}

// ---- Settings -----------------------------------------------------------------------------------

int CameraIFMO2D::Read(const tinyxml2::XMLElement& e)
{
    Log::addInfo("Camera IFM O2D: Loading configuration");
    ReadBase(e);
    ReadAddress(e);
    const char* coordinates = e.Attribute("CoordinateType");
    m_coordinateType = coordinates != nullptr && std::string(coordinates) == "RobotCoordinates" ? 1 : 0;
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
