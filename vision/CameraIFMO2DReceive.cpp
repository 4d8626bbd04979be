// What the IFM O2D camera sends: result messages taken from the byte
// stream as they arrive, picture replies and device information, and the
// picture data gathered into the image.

#include "vision/CameraIFMO2D.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "vision/SmartCameraMessage.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace Zorvan::Camera {

using Logging::LogLevel;

namespace {

bool Matched(const MessageGroup& group) { return group.Filled(); }

// A base-10 integer of the camera's text ("+" and "-" allowed), held
// within int: the texts are bounded by the pattern, the values are not.
int ToInt(const MessageGroup& group)
{
    const char* first = group.text.data();
    const char* last = first + group.text.size();
    bool negative = false;
    // The pointer steps past either sign; only '-' sets the flag.
    if (first != last && (*first == '+' || *first == '-'))
        negative = *first++ == '-';
    long long value = 0;
    // The value sticks at INT_MAX + 1, so further digits cannot overflow long long. That one step
    // above INT_MAX lets "-2147483648" come out exactly, while "99999999999" is clamped to
    // 2147483647 below. Text without digits gives 0.
    for (; first != last && *first >= '0' && *first <= '9'; ++first)
        value = std::min<long long>(value * 10 + (*first - '0'), static_cast<long long>(INT_MAX) + 1);
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

double ToDouble(const MessageGroup& group)
{
    const char* first = group.text.data();
    const char* last = first + group.text.size();
    // std::from_chars accepts a leading '-' but no '+', so the plus is skipped by hand. If nothing
    // can be parsed, the value stays 0.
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
    // Line ends, spaces and zero bytes are not in this set, so any of them behind a match shows
    // that the message is over.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '#' || c == '.' ||
        c == '+' || c == '-';
}

} // namespace

int CameraIFMO2D::Find(const char* data, int start, unsigned length, const std::string& pattern)
{
    // A plain substring search: after a mismatch the next position is tried
    // (skipping the mismatching byte lost a message behind a stray "0").
    if (data == nullptr || pattern.empty() || length == 0 || length < pattern.size() || start < 0)
        return -1;
    // The length counts from start, not from the beginning of data, so callers searching onward
    // must shorten it by the bytes they skip. The returned index is again relative to data.
    const std::string_view text(data + start, length);
    const std::size_t at = text.find(pattern);
    return at == std::string_view::npos ? -1 : start + static_cast<int>(at);
}

void CameraIFMO2D::ConsumePartialMessage(const char* data, int n)
{
    if (data == nullptr || n <= 0)
        return;
    // A block that fills the buffer by itself replaces everything held, and only its last 256
    // bytes are kept.
    if (n >= MessageBufferSize) {
        std::memmove(m_messageBuffer.data(), data + (n - MessageBufferSize), MessageBufferSize);
        m_messageLength = MessageBufferSize;
        return;
    }
    // The oldest bytes make room for the new ones. With 200 held and 128 arriving, 72 are dropped,
    // and the remaining 128 plus the new 128 fill the buffer exactly.
    const int overflow = m_messageLength + n - MessageBufferSize;
    if (overflow > 0)
        DropMessageBytes(overflow);
    std::memmove(m_messageBuffer.data() + m_messageLength, data, static_cast<std::size_t>(n));
    m_messageLength += n;
}

void CameraIFMO2D::DropMessageBytes(int count)
{
    // A count beyond what is held empties the buffer, and a negative one changes nothing.
    count = std::clamp(count, 0, m_messageLength.load());
    std::memmove(m_messageBuffer.data(), m_messageBuffer.data() + count,
                 static_cast<std::size_t>(m_messageLength - count));
    m_messageLength -= count;
}

void CameraIFMO2D::ParseHeldMessage()
{
    // Set for this one call only: it makes MessageMayGoOn answer no, so a message held back
    // earlier is evaluated now.
    m_quietPass = true;
    ParsePartialMessage();
    m_quietPass = false;
}

void CameraIFMO2D::ParsePartialMessage()
{
    // Each turn removes bytes from the front of the buffer or leaves the loop, so several results
    // that came in one read are evaluated in the order they arrived.
    for (;;) {
        const int start = m_messageLength >= 8
            ? Find(m_messageBuffer.data(), 0, static_cast<unsigned>(m_messageLength), "0000star")
            : -1;
        if (start < 0)
            break;
        // With the message moved to the front, the match length found below is also the buffer
        // index at which the message ends.
        DropMessageBytes(start);
        const char* text = m_messageBuffer.data();
        // The buffer has no terminator, so the search for a zero byte is bounded by the bytes
        // held. The match sees only the text before such a byte.
        const std::size_t textLength = strnlen(text, static_cast<std::size_t>(m_messageLength));
        if (!MatchResultMessage(std::string_view(text, textLength), m_match)) {
            // Cannot happen for a text starting with "0000star"; drop its
            // first byte so the loop ends whatever the text holds.
            DropMessageBytes(1);
            continue;
        }
        const int end = static_cast<int>(m_match.Length());
        // A last number might read 12 while its final 3 is still on the way, so a match touching
        // the end of the data waits. A picture header (group 7) does not wait, as the bytes behind
        // it are picture data. Returning leaves the message in the buffer for the next read or
        // quiet pass.
        if (!m_match.group[7].matched && MessageMayGoOn(end))
            return;
        // Has to come before the picture is begun: BeginPicture empties the buffer and can lead
        // back into this method, which overwrites m_match.
        EvaluateResult();
        if (m_match.group[7].matched && m_match.group[7].text == "BMP") {
            const std::string_view digits = m_match.group[8].text;
            long long length = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), length);
            // A length that could not be parsed also ends up here, because std::from_chars then
            // leaves the 0 in place.
            if (length < 1) {
                Log::instance()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Could not parse image data length!",
                                             m_name.c_str());
                m_imageLength = 0;
                m_messageLength = 0;
            } else if (length > MaxImageLength) {
                // A length of exactly MaxImageLength is still accepted. Beyond it no picture is
                // started, so the bytes that follow are searched as message text.
                m_messageLength = 0;
                Log::instance()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Image data too large! %d bytes",
                                             m_name.c_str(), static_cast<int>(length));
                m_imageLength = 0;
            } else {
                BeginPicture(static_cast<std::uint32_t>(length), m_messageBuffer.data() + end, m_messageLength - end);
            }
            // Whatever lay behind the header has been dealt with inside BeginPicture, including a
            // further message after a very short picture.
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
    // When the match ends exactly at the last buffered byte the loop does not run and the answer
    // is yes. One CR behind the match is enough for a no.
    for (int i = end; i < m_messageLength; ++i)
        if (!IsMessageCharacter(m_messageBuffer[static_cast<std::size_t>(i)]))
            return false;
    return true;
}

void CameraIFMO2D::EvaluateResult()
{
    // The group that is filled tells the message format: 1 for the 200 series, 9 and 19 for two
    // forms of the 500 series. Setting the format from each result also decides which picture
    // command RequestPictureData sends next.
    const auto& m = m_match.group;
    if (Matched(m[1])) {
        SetProtocolVersion(MODEL_O2D200);
        // A PASS with any of its numbers missing counts as no object, so a partial position is not
        // stored.
        if (m[1].text == "PASS" && Matched(m[2]) && Matched(m[3]) && Matched(m[4]) && Matched(m[5]) && Matched(m[6]))
            SetCameraResultPass(ToInt(m[4]), ToInt(m[5]), static_cast<float>(ToDouble(m[6])), ToInt(m[3]));
        else
            SetCameraResultFail();
    } else if (Matched(m[9])) {
        SetProtocolVersion(MODEL_O2D500);
        if (m[10].text == "1") {
            // The fuller set of groups, which has an angle, is tried first; with groups 12 and 13
            // alone the angle is 0. A positive result without any usable position is reported as
            // an error and not as a missing object.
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
        // Only the first object in the list becomes the result; an empty list counts as no object.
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
    // Example: for a picture of 100 bytes with 150 behind its header, 100 go into the picture and
    // the other 50 return to the message buffer through ConsumePartialImageData. That is why the
    // bytes must be copied out before the buffer is emptied.
    std::array<char, MessageBufferSize> copy;
    restLength = std::clamp(restLength, 0, MessageBufferSize);
    std::memcpy(copy.data(), rest, static_cast<std::size_t>(restLength));
    m_messageLength = 0;
    ReserveImageDataBuffer(length);
    m_imageReceived = 0;
    // Received count and length must both be set before bytes are handed over, since their
    // difference is what the picture still lacks. From here on RunConnection treats incoming data
    // as picture bytes.
    m_imageLength = static_cast<int>(length);
    if (restLength > 0)
        ConsumePartialImageData(copy.data(), restLength);
}

bool CameraIFMO2D::ParsePictureReply()
{
    const unsigned total = static_cast<unsigned>(m_messageLength);
    // The ticket's digits can also turn up elsewhere in the data, so each occurrence is tried, the
    // next search starting one byte further on.
    for (int at = Find(m_messageBuffer.data(), 0, total, m_pictureTicket); at >= 0; at = at + 1 < m_messageLength
             ? Find(m_messageBuffer.data(), at + 1, static_cast<unsigned>(m_messageLength - at - 1), m_pictureTicket)
             : -1) {
        const int after = m_messageLength - at; // bytes from the ticket on
        const char next = after > 4 ? m_messageBuffer[static_cast<std::size_t>(at) + 4] : '\0';
        // In a frame the ticket appears twice, first with 'L' and the frame length behind it. That
        // one is passed over, and the second, with the content behind it, is used.
        if ((next == '!' || next == 'L') && after > 5)
            continue;
        // Four ticket digits, nine length digits and at least four bytes of picture. A shorter
        // reply stays in the buffer and is looked at again when more has arrived.
        if (after < 17)
            continue;
        m_imageLength = 0;
        const char* digits = m_messageBuffer.data() + at + 4;
        long long value = 0;
        const auto [end, error] = std::from_chars(digits, digits + 9, value);
        // All nine characters must be used up: "000012345" gives 12345, whereas a blank or letter
        // among them stops the parse early and rules this occurrence out.
        if (error != std::errc() || end != digits + 9 || value <= 0)
            continue;
        if (value > MaxImageLength) {
            // Outside the picture buffer's bound like a bitmap header's:
            // the camera's word never allocates more.
            m_messageLength = 0;
            Log::instance()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Image data too large! %d bytes",
                                         m_name.c_str(), static_cast<int>(value));
            return true;
        }
        // The picture starts 13 bytes after the ticket's first digit, behind 4 ticket and 9 length
        // digits.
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
        // The three letters end at byte 7, so the minimum of 8 also guarantees a byte of text
        // behind them and keeps memcmp within the data held.
        if (after < 8 || std::memcmp(p + 4, "IFM", 3) != 0)
            continue;
        const char* text = p + 4;
        const std::size_t textLength = strnlen(text, static_cast<std::size_t>(after - 4));
        std::string_view found;
        if (!FindDeviceModel(std::string_view(text, textLength), found))
            continue;
        const std::string model(found);
        // Four characters decide the series, so any model name starting with "O2D2" counts as 200
        // series.
        if (model.rfind("O2D2", 0) == 0) {
            if (m_model != MODEL_O2D200)
                Log::instance()->addInternal(LogLevel::INFO, "Camera IFM O2D '%s': 200 series (model %s) recognized",
                                             m_name.c_str(), model.c_str());
            SetModel(MODEL_O2D200);
        } else if (model.rfind("O2D5", 0) == 0) {
            if (m_model != MODEL_O2D500)
                Log::instance()->addInternal(LogLevel::INFO, "Camera IFM O2D '%s': 500 series (model %s) recognized",
                                             m_name.c_str(), model.c_str());
            SetModel(MODEL_O2D500);
        } else if (!m_unknownModelLogged) {
            m_unknownModelLogged = true;
            Log::instance()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Unknown camera model %s",
                                         m_name.c_str(), model.c_str());
        }
        return;
    }
}

void CameraIFMO2D::ReserveImageDataBuffer(unsigned size)
{
    // A buffer that is large enough is kept, so pictures of similar size do not allocate each
    // time. It grows but does not shrink.
    if (m_imageData && m_imageCapacity >= size)
        return;
    m_imageData.reset();
    // Set to 0 before allocating: if make_unique throws, the capacity does not describe a buffer
    // that is gone. The old buffer is released first, so two never exist together.
    m_imageCapacity = 0;
    m_imageData = std::make_unique<unsigned char[]>(size);
    m_imageCapacity = size;
}

void CameraIFMO2D::ConsumePartialImageData(const char* data, int n)
{
    if (!m_imageData) {
        DiscardImageData();
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Camera IFM O2D '%s': Bug: Image buffer not initialized, discarding image",
                                     m_name.c_str());
        return;
    }
    if (m_imageReceived >= m_imageCapacity) {
        DiscardImageData();
        Log::instance()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Buffer overflow 3", m_name.c_str());
        return;
    }
    if (data == nullptr || n <= 0 || m_imageLength <= 0)
        return;
    const unsigned wanted = static_cast<unsigned>(m_imageLength) - m_imageReceived;
    // Limited by what the picture lacks, what was delivered and what the buffer can hold, so the
    // copy overruns neither side.
    const unsigned k = std::min({wanted, static_cast<unsigned>(n), m_imageCapacity - m_imageReceived});
    std::memcpy(m_imageData.get() + m_imageReceived, data, k);
    if (ImageDataReceived(k)) {
        if (k < static_cast<unsigned>(n)) {
            // The leftover may point into the caller's buffer: copy it out
            // before it goes to the message buffer.
            std::array<char, MessageBufferSize> rest;
            const int restLength = std::min(n - static_cast<int>(k), MessageBufferSize);
            // If more than 256 bytes are left over, the newest are kept, as ConsumePartialMessage
            // does.
            std::memcpy(rest.data(), data + (n - restLength), static_cast<std::size_t>(restLength));
            ConsumePartialMessage(rest.data(), restLength);
            // Parsed at once, so a result behind the picture does not wait for the next read. This
            // may begin another picture and come back here; the nesting ends because each picture
            // uses up its header and at least one byte of the rest.
            ParsePartialMessage();
        }
    } else if (m_imageReceived > static_cast<unsigned>(m_imageLength)) {
        DiscardImageData();
        Log::instance()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': Buffer overflow 2", m_name.c_str());
    }
}

bool CameraIFMO2D::ImageDataReceived(unsigned count)
{
    // The bytes must already lie in the picture buffer at the old m_imageReceived. Reads that go
    // straight into the buffer call this directly, and ConsumePartialImageData calls it after its
    // copy.
    m_imageReceived += count;
    if (m_imageReceived != static_cast<unsigned>(m_imageLength))
        return false;
    AcceptImageData();
    return true;
}

void CameraIFMO2D::AcceptImageData()
{
    // The counters are cleared before the data is examined, so every way out, an exception
    // included, leaves the loop ready for messages again.
    const unsigned received = m_imageReceived;
    m_imageReceived = 0;
    m_imageLength = 0;
    const unsigned char* data = m_imageData.get();
    try {
        // The picture may have other bytes in front of it, so the first 128 positions are tried
        // for a known signature. The image then starts at the match, and count leaves out the
        // bytes skipped.
        for (unsigned offset = 0; offset < 128; ++offset) {
            if (offset + 1 >= received) {
                Log::instance()->addInternal(LogLevel::ERROR,
                                             "Camera IFM O2D '%s': Got image data but could not recognize format",
                                             m_name.c_str());
                return;
            }
            const unsigned char* p = data + offset;
            const std::uint32_t count = received - offset;
            // "BM" opens a BMP file. The length test comes first because the third byte may lie
            // beyond the received data, while two bytes are already assured.
            if (offset + 2 < received && p[0] == 0x42 && p[1] == 0x4D && p[2] == 0x36) {
                SetImage(std::make_shared<const Imaging::ImageBitmap8BppIndexed>(p, count));
                return;
            }
            // FF D8 is the start-of-image marker of JPEG.
            if (p[0] == 0xFF && p[1] == 0xD8) {
                SetImage(std::make_shared<const Imaging::ImageJPEG>(p, count));
                return;
            }
        }
    } catch (const std::invalid_argument& e) {
        // The image object is built before SetImage is called, so when its constructor throws, the
        // previous picture stays.
        Log::instance()->addInternal(LogLevel::ERROR, "Camera IFM O2D '%s': parsing image failed: %s", m_name.c_str(),
                                     e.what());
    }
}

void CameraIFMO2D::DiscardImageData()
{
    // Ends the picture under way and also takes away the one shown so far; the next bytes are read
    // as messages.
    m_imageReceived = 0;
    m_imageLength = 0;
    SetImage(nullptr);
}

} // namespace Zorvan::Camera
