#include "vision/CameraBinPicking.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/TcpClient.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace Zorvan::Camera {

namespace {

using Logging::LogLevel;

Log* Logger() { return Log::instance(); }

constexpr std::chrono::milliseconds PollWait{100};
constexpr int PollAttempts = 10;
constexpr std::chrono::milliseconds EmptyReadPause{50};

// The fields of "0000startPASS#%f#%d#%d#%d#%d#%f#%f" as scanf would convert
// them from a NUL-terminated text, fields not converted staying 0; integers
// held within int (scanf's overflow is undefined).
struct PassFields {
    float decimals[3] = {0, 0, 0};
    int integers[4] = {0, 0, 0, 0};
    // False when a decimal is not a finite float (nan, inf, or beyond a
    // float's range, which strtof gives as infinity).
    bool finite = true;
};

PassFields ScanPass(const char* text)
{
    PassFields fields;
    static constexpr char prefix[] = "0000startPASS";
    if (std::strncmp(text, prefix, sizeof prefix - 1) != 0)
        return fields;
    const char* p = text + sizeof prefix - 1;
    // Order of the seven fields: decimal, four integers, two decimals.
    for (int field = 0; field < 7; ++field) {
        if (*p != '#')
            break;
        ++p;
        char* end = nullptr;
        if (field == 0 || field >= 5) {
            const float value = std::strtof(p, &end);
            if (end == p)
                break;
            if (!std::isfinite(value))
                fields.finite = false;
            fields.decimals[field == 0 ? 0 : field - 4] = value;
        } else {
            const long value = std::strtol(p, &end, 10);
            if (end == p)
                break;
            fields.integers[field - 1] = static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
        }
        p = end;
    }
    return fields;
}

} // namespace

// At most one released picture is kept (the slot holds the current one);
// a picture released while one waits is freed. Any thread may release one.
struct CameraBinPicking::PictureSpare {
    std::mutex mutex;
    std::unique_ptr<Imaging::ImageBitmap8BppIndexed> picture; // mutex

    // Frees the waiting picture (outside the lock).
    void Drop()
    {
        std::unique_ptr<Imaging::ImageBitmap8BppIndexed> dropped;
        std::lock_guard lock(mutex);
        dropped.swap(picture);
    }

    // The deleter of the pictures handed out.
    struct Return {
        std::shared_ptr<PictureSpare> spare;
        void operator()(Imaging::ImageBitmap8BppIndexed* released) const
        {
            std::unique_ptr<Imaging::ImageBitmap8BppIndexed> picture(released);
            {
                std::lock_guard lock(spare->mutex);
                if (!spare->picture)
                    spare->picture = std::move(picture);
            }
            // A second one is freed here, outside the lock.
        }
    };
};

CameraBinPicking::CameraBinPicking(const std::string& name)
    : NetworkCamera(TYPE_ID, name), m_pictureSpare(std::make_shared<PictureSpare>())
{
}

CameraBinPicking::~CameraBinPicking() { Stop(); }

// ---- Lifecycle ---------------------------------------------------------------------------------

void CameraBinPicking::Start() { StartLoop(); }

void CameraBinPicking::MainLoop()
{
    m_connected = false;
    if (const std::string failure = PrepareTransferMatrix(); !failure.empty()) {
        Logger()->addInternal(LogLevel::ERROR, "Camera BinPicking '%s' failed to initialize: %s", m_name.c_str(),
                              failure.c_str());
        m_running = false;
        m_connected = false;
        return;
    }
    PrintConfig();
    Log::addInfo("Camera BinPicking '" + m_name + " connecting to " + m_ip + " port " + std::to_string(m_port));
    if (!m_accumulation)
        m_accumulation = std::make_unique<char[]>(AccumulationCapacity);
    while (m_running && m_active) {
        Log::addInfo("Camera BinPicking '" + m_name + "' connecting");
        TcpClient client;
        if (client.Connect(m_ip, m_port)) {
            Log::addInfo("Camera BinPicking '" + m_name + "' connected");
            // The activity time before the flag: a test waits for the flag
            // before it moves the clock.
            SteadyTime lastActivity = Now();
            BeginConnection();
            m_connected = true;
            while (m_running && m_active && Pass(client, lastActivity)) {
            }
        } else {
            PauseBeforeReconnect();
        }
        client.Disconnect(false);
        SetImage(nullptr);
        // Without a connection no picture is kept waiting either.
        m_pictureSpare->Drop();
        m_connected = false;
    }
    Log::addInfo("Camera BinPicking '" + m_name + "' stopped");
    m_running = false;
}

bool CameraBinPicking::Pass(TcpClient& client, SteadyTime& lastActivity)
{
    if (Now() - lastActivity > ActivityTimeout) {
        Log::addInfo("Camera BinPicking '" + m_name + "' timeout");
        return false;
    }
    // A connection the server closed gives no more data: end it now instead
    // of polling a closed socket until the time-out.
    if (!client.Send("REQUEST") || !client.IsConnected())
        return false;
    // Bytes that have arrived are read as a first poll that found them
    // would read them, without the poll.
    if (const int n = client.ReadPending(m_accumulation.get() + m_accumulated, ReadSize); n > 0) {
        Collected(static_cast<std::size_t>(n));
        lastActivity = Now();
        return true;
    }
    bool pending = false;
    for (int attempt = 0; attempt < PollAttempts && m_running; ++attempt) {
        if (client.DataAvailable(PollWait)) {
            pending = true;
            break;
        }
        SleepFor(m_pollSleep, PollWait);
    }
    if (!pending) {
        Log::addInfo("Camera BinPicking failed to receive data!");
        return true;
    }
    // Straight behind the bytes collected: the accumulation has room for
    // one read beyond its size.
    const int n = client.ReadBytes(m_accumulation.get() + m_accumulated, ReadSize);
    if (n <= 0) {
        SleepFor(m_pollSleep, EmptyReadPause);
        return client.IsConnected();
    }
    Collected(static_cast<std::size_t>(n));
    lastActivity = Now();
    return true;
}

// ---- Collecting and evaluating -----------------------------------------------------------------

int CameraBinPicking::Find(const char* text, unsigned length, const std::string& pattern)
{
    // A plain substring search: after a mismatch the next position is tried.
    if (text == nullptr || pattern.empty() || pattern.size() > length)
        return -1;
    const std::size_t at = std::string_view(text, length).find(pattern);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void CameraBinPicking::BeginConnection()
{
    if (!m_accumulation)
        m_accumulation = std::make_unique<char[]>(AccumulationCapacity);
    m_accumulated = 0;
    m_bitmapMode = false;
}

void CameraBinPicking::Receive(const char* data, int n)
{
    if (data == nullptr || n <= 0)
        return;
    if (!m_accumulation)
        BeginConnection();
    // The loop reads at most ReadSize bytes at a time; longer inputs (tests,
    // the fuzz target) are taken as such reads.
    const auto count = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at < count; at += ReadSize)
        ReceiveRead(data + at, std::min<std::size_t>(ReadSize, count - at));
}

void CameraBinPicking::ReceiveRead(const char* data, std::size_t count)
{
    std::memcpy(m_accumulation.get() + m_accumulated, data, count);
    Collected(count);
}

void CameraBinPicking::Collected(std::size_t count)
{
    char* buffer = m_accumulation.get();
    if (m_accumulated == 0) {
        // Nothing collected: the read counts from its "0000start" on.
        if (count <= 8)
            return;
        const int start = Find(buffer, static_cast<unsigned>(count), "0000start");
        if (start < 0)
            return;
        const std::size_t kept = count - static_cast<std::size_t>(start);
        std::memmove(buffer, buffer + start, kept);
        m_accumulated = kept;
    } else {
        // The whole read, also when it runs past AccumulationSize: its first
        // bytes may end the message and the rest begin the next. (Dropping
        // the read whenever the total passed the size lost most replies
        // that came back to back.)
        m_accumulated += count;
    }
    Evaluate();
    if (m_accumulated > AccumulationSize) {
        // The message collected has no end within the size: dropped whole.
        m_accumulated = 0;
        m_bitmapMode = false;
    }
}

void CameraBinPicking::Evaluate()
{
    char* buffer = m_accumulation.get();
    for (;;) {
        const std::size_t count = m_accumulated;
        if (!m_bitmapMode && count < BitmapHeaderWindow && count > 4) {
            // Only this message's header: a "#BMP#" of the next message
            // behind a short one's "stop" is not this one's.
            unsigned window = static_cast<unsigned>(std::min(count, MessageTextLength));
            if (const int stop = Find(buffer, window, "stop"); stop >= 0)
                window = static_cast<unsigned>(stop);
            m_bitmapMode = Find(buffer, window, "#BMP#") >= 0;
        }
        int stop = -1;
        if (!m_bitmapMode) {
            if (count <= 3)
                return;
            stop = Find(buffer, static_cast<unsigned>(count), "stop");
        } else {
            if (count <= BitmapLength + 3)
                return;
            stop = Find(buffer + BitmapLength, static_cast<unsigned>(count - BitmapLength), "stop");
            if (stop >= 0)
                stop += static_cast<int>(BitmapLength);
        }
        if (stop < 0)
            return;
        // A message running over the size is dropped whole, as one that
        // has not ended yet would be.
        if (static_cast<std::size_t>(stop) + 4 <= AccumulationSize)
            ParseMessage(buffer, static_cast<unsigned>(stop));
        // Bitmap mode belongs to the message that set it.
        m_bitmapMode = false;
        const auto k = static_cast<std::size_t>(stop);
        const int next = count - k >= 9 ? Find(buffer + k, static_cast<unsigned>(count - k), "0000start") : -1;
        if (next < 0) {
            m_accumulated = 0;
            return;
        }
        const std::size_t from = k + static_cast<std::size_t>(next);
        std::memmove(buffer, buffer + from, count - from);
        m_accumulated = count - from;
    }
}

int CameraBinPicking::ParseMessage(const char* message, unsigned length)
{
    // The message's own bytes only (at most 128, up to its "stop"): bytes
    // behind it belong to older messages.
    char text[MessageTextLength + 1] = {};
    const std::size_t textLength = std::min<std::size_t>(length, MessageTextLength);
    std::memcpy(text, message, textLength);
    int result = -2;
    bool notANumber = false;
    {
        std::lock_guard lock(m_stateMutex);
        const bool pass = Find(text, static_cast<unsigned>(textLength), "0000startPASS") >= 0;
        const PassFields fields = pass ? ScanPass(text) : PassFields{};
        notANumber = !fields.finite;
        // A pass with a number that is not one is a failed result: it
        // never becomes a target.
        if (Find(text, static_cast<unsigned>(textLength), "0000startFAIL") >= 0 || notANumber) {
            m_resultValid = false;
            result = -1;
        } else if (pass) {
            m_resultId = fields.integers[1];
            m_resultAngle = fields.decimals[1];
            m_resultValid = true;
            result = 0;
        } else {
            m_resultValid = false;
        }
        PublishResultLocked();
    }
    m_newResult = true;
    if (notANumber)
        Logger()->addInternal(LogLevel::WARN,
                              "Camera BinPicking '%s': a result with a number that is not finite: failed",
                              m_name.c_str());

    std::shared_ptr<const Imaging::Image> picture;
    const int header = m_imageEnabled ? Find(text, static_cast<unsigned>(textLength), "#BMP#") : -1;
    if (header >= 0) {
        const char* digits = text + header + 5;
        const char* textEnd = text + textLength;
        const char* hash = std::find(digits, textEnd, '#');
        long long bitmapLength = -1;
        const auto [end, error] = std::from_chars(digits, hash, bitmapLength);
        const std::size_t start = static_cast<std::size_t>(hash - text) + 1;
        try {
            // The bitmap must lie within this message, before its "stop".
            if (hash == textEnd || error != std::errc() || end != hash || bitmapLength < 0 ||
                start + static_cast<unsigned long long>(bitmapLength) > length)
                throw std::invalid_argument("invalid file size");
            picture = MakePicture(reinterpret_cast<const unsigned char*>(message) + start,
                                  static_cast<std::uint32_t>(bitmapLength));
        } catch (const std::invalid_argument& e) {
            Log::addInfo("Camera BinPicking '" + m_name + "': parsing image failed: " + e.what());
        }
    }
    SetImage(picture);
    return result;
}

std::shared_ptr<const Imaging::Image> CameraBinPicking::MakePicture(const unsigned char* bytes, std::uint32_t count)
{
    std::unique_ptr<Imaging::ImageBitmap8BppIndexed> picture;
    {
        std::lock_guard lock(m_pictureSpare->mutex);
        picture = std::move(m_pictureSpare->picture);
    }
    if (picture) {
        try {
            // Nobody else holds it: the slot and every reader have let go.
            picture->Rebuild(bytes, count, WallSecondsNow());
        } catch (...) {
            PictureSpare::Return{m_pictureSpare}(picture.release());
            throw;
        }
    } else {
        picture = std::make_unique<Imaging::ImageBitmap8BppIndexed>(bytes, count);
    }
    // Should the shared pointer's own allocation fail, the deleter takes
    // the picture back.
    return std::shared_ptr<const Imaging::Image>(picture.release(), PictureSpare::Return{m_pictureSpare});
}

// ---- Results and geometry -----------------------------------------------------------------------

int CameraBinPicking::SetImageCoordinate(int, int, double angle)
{
    std::lock_guard lock(m_stateMutex);
    m_resultAngle = angle;
    m_resultValid = true;
    PublishResultLocked();
    return 0;
}

int CameraBinPicking::GetStatus() const
{
    if (!m_active)
        return INACTIVE;
    return m_connected ? CONNECTED : NOTCONNECTED;
}

// ---- Settings -----------------------------------------------------------------------------------

int CameraBinPicking::Read(const tinyxml2::XMLElement& e)
{
    Log::addInfo("Camera BinPicking: Loading configuration");
    ReadBase(e);
    ReadAddress(e);
    ReadView(e);
    Log::addInfo("Camera BinPicking '" + m_name + "': Configuration loaded");
    return 0;
}

tinyxml2::XMLElement* CameraBinPicking::Write(tinyxml2::XMLDocument& document) const
{
    tinyxml2::XMLElement* e = WriteBase(document);
    WriteAddress(*e);
    std::lock_guard lock(m_stateMutex); // the loop rewrites Up and Look once
    WriteView(*e);
    return e;
}

std::string CameraBinPicking::GetCRIConfigString(int count) const
{
    std::lock_guard lock(m_stateMutex);
    return StringUtils::Format("CONFIG Camera %d %s %s %s %s %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %s",
                               count, m_type.c_str(), m_name.c_str(), TrueFalse(m_active), m_ip.c_str(), m_port,
                               m_origin.x, m_origin.y, m_origin.z, m_look.x, m_look.y, m_look.z, m_up.x, m_up.y, m_up.z,
                               m_zDistance, TrueFalse(m_imageEnabled))
        .substr(0, 511);
}

void CameraBinPicking::PrintConfig() const
{
    Log::addInfo("Camera BinPicking '" + m_name + "': Active=" + (m_active ? "true" : "false") + ", IP=" + m_ip +
                 ", Port=" + std::to_string(m_port) + ", Image enabled=" + (m_imageEnabled ? "true" : "false"));
    std::ostringstream line;
    {
        std::lock_guard lock(m_stateMutex);
        line << "Camera BinPicking '" << m_name << ", Origin=" << m_origin.ToString() << ", Look=" << m_look.ToString()
             << ", Up=" << m_up.ToString() << ", ZDistance=" << m_zDistance;
    }
    Log::addInfo(line.str());
}

} // namespace Zorvan::Camera
