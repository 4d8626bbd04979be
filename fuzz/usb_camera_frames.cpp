// Frames of a USB camera, for every pixel format the camera takes (YUYV,
// RGB24) and ones it refuses, from outside bytes. The first byte chooses
// the way in:
//
//  bit 0 clear: the camera against a scripted Video4Linux2 device whose
//   answers come from a 19-byte header: capabilities (bit 1: streaming,
//   else read), the format it grants (header 1: pixel format of a table,
//   bit 7 keeps the size asked for, else width and height of header
//   2..5), field order (bit 2), bytes per line (6..9), image size
//   (10..13), bytes used of a dequeued buffer (14..17) and buffers granted
//   (18). Every frame the device hands out is the rest of the input,
//   repeated to the length it reports. Connect, start, three captures,
//   each failure handled as the capture thread does (disconnect).
//  bit 0 set: a negotiated frame straight into the decoding: pixel format
//   (bit 1), width and height (header 1..4, at most 1023), bytes per line
//   (5..6), the rest the frame.
//
// The image the camera made, if any, is encoded as the clients get it.

#include "FuzzTarget.h"

#include "imaging/Image.h"
#include "vision/CameraUSB.h"

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

// Named, not anonymous: the replay library compiles several targets as one unit.
namespace UsbCameraFuzz {

using Zorvan::Camera::CameraUSB;

constexpr std::uint32_t Formats[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_GREY};
// More than a mapping the scripted device would grant.
constexpr std::size_t MapLimit = 16u << 20;
// A 4096 x 4096 frame takes seconds to decode and encode under the sanitizers.
constexpr std::uint64_t PixelBudget = 1u << 20;

std::uint32_t U32(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint32_t U16(const std::uint8_t* p) { return p[0] | p[1] << 8; }

class ScriptedDevice : public Zorvan::Camera::VideoDevice {
public:
    ScriptedDevice(const std::uint8_t* header, const std::uint8_t* frame, std::size_t frameSize)
        : m_Frame(frame, frame + frameSize)
    {
        m_Capabilities = V4L2_CAP_VIDEO_CAPTURE | ((header[0] & 2) ? V4L2_CAP_STREAMING : V4L2_CAP_READWRITE);
        m_Format = Formats[header[1] % std::size(Formats)];
        m_KeepSize = (header[1] & 0x80) != 0;
        m_Width = U16(header + 2);
        m_Height = U16(header + 4);
        // A frame the camera would take stays below PixelBudget pixels, so
        // one input decodes and encodes well within the run's time-out;
        // sizes beyond its frame limit, which it must refuse, stay as asked.
        const std::uint64_t pixels = std::uint64_t{m_Width} * m_Height;
        if (pixels > PixelBudget && 2 * pixels <= CameraUSB::MaxFrameBytes)
            m_Height = static_cast<std::uint32_t>(PixelBudget / m_Width);
        m_Field = (header[0] & 4) ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
        m_BytesPerLine = U32(header + 6);
        m_SizeImage = U32(header + 10);
        m_BytesUsed = U32(header + 14);
        m_Buffers = header[18] % 6;
    }
    ~ScriptedDevice() override
    {
        for (auto& [start, bytes] : m_Mappings)
            delete[] bytes;
    }

    int Stat(const char*, struct stat& status) override
    {
        status = {};
        status.st_mode = S_IFCHR | 0660;
        return 0;
    }
    int Open(const char*, int) override { return 3; }
    int Close(int) override { return 0; }
    ssize_t Read(int, void* buffer, std::size_t count) override
    {
        if (m_Reads++ > 0 && m_Reads % 2 == 0)
            return Fail(EAGAIN);
        Fill(static_cast<unsigned char*>(buffer), count);
        return static_cast<ssize_t>(count);
    }
    int Ioctl(int, unsigned long request, void* argument) override
    {
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto& c = *static_cast<v4l2_capability*>(argument);
            std::strcpy(reinterpret_cast<char*>(c.driver), "fuzzcam");
            c.capabilities = m_Capabilities;
            return 0;
        }
        case VIDIOC_CROPCAP: return Fail(EINVAL);
        case VIDIOC_G_FMT: Describe(*static_cast<v4l2_format*>(argument)); return 0;
        case VIDIOC_S_FMT: {
            auto& format = *static_cast<v4l2_format*>(argument);
            if (m_KeepSize) {
                m_Width = format.fmt.pix.width;
                m_Height = format.fmt.pix.height;
            }
            Describe(format);
            return 0;
        }
        case VIDIOC_G_PARM: {
            auto& p = *static_cast<v4l2_streamparm*>(argument);
            p.parm.capture.timeperframe = {1, 30};
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto& r = *static_cast<v4l2_requestbuffers*>(argument);
            r.count = m_Buffers;
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto& b = *static_cast<v4l2_buffer*>(argument);
            if (b.index >= m_Buffers)
                return Fail(EINVAL);
            b.length = m_SizeImage;
            b.m.offset = b.index;
            return 0;
        }
        case VIDIOC_QBUF: return 0;
        case VIDIOC_DQBUF: {
            auto& b = *static_cast<v4l2_buffer*>(argument);
            if (m_Dequeues++ % 2 == 1)
                return Fail(EAGAIN);
            b.index = static_cast<std::uint32_t>(m_Dequeues / 2) % std::max(m_Buffers, 1u);
            b.bytesused = m_BytesUsed;
            for (auto& [start, bytes] : m_Mappings)
                if (m_Index[start] == b.index)
                    Fill(bytes, std::min<std::size_t>(m_Lengths[start], m_BytesUsed));
            return 0;
        }
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: return 0;
        default: return Fail(ENOTTY);
        }
    }
    void* Map(std::size_t length, int, int, int, off_t offset) override
    {
        if (length == 0 || length > MapLimit) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
        auto* bytes = new unsigned char[length];
        m_Mappings[bytes] = bytes;
        m_Lengths[bytes] = length;
        m_Index[bytes] = static_cast<std::uint32_t>(offset);
        return bytes;
    }
    int Unmap(void* start, std::size_t) override
    {
        const auto mapping = m_Mappings.find(start);
        if (mapping == m_Mappings.end())
            return Fail(EINVAL);
        delete[] mapping->second;
        m_Mappings.erase(mapping);
        return 0;
    }

private:
    static int Fail(int error)
    {
        errno = error;
        return -1;
    }
    void Describe(v4l2_format& format) const
    {
        v4l2_pix_format& pix = format.fmt.pix;
        pix.width = m_Width;
        pix.height = m_Height;
        pix.pixelformat = m_Format;
        pix.field = m_Field;
        pix.bytesperline = m_BytesPerLine;
        pix.sizeimage = m_SizeImage;
    }
    // The frame bytes repeated to count bytes (zeros without any).
    void Fill(unsigned char* out, std::size_t count) const
    {
        if (count == 0)
            return;
        if (m_Frame.empty()) {
            std::memset(out, 0, count);
            return;
        }
        for (std::size_t at = 0; at < count; at += m_Frame.size())
            std::memcpy(out + at, m_Frame.data(), std::min(m_Frame.size(), count - at));
    }

    std::vector<unsigned char> m_Frame;
    std::uint32_t m_Capabilities, m_Format, m_Width, m_Height, m_Field, m_BytesPerLine, m_SizeImage, m_BytesUsed,
        m_Buffers;
    bool m_KeepSize;
    int m_Reads = 0;
    int m_Dequeues = 0;
    std::map<void*, unsigned char*> m_Mappings;
    std::map<void*, std::size_t> m_Lengths;
    std::map<void*, std::uint32_t> m_Index;
};

void Encode(const Zorvan::Imaging::Image& image)
{
    std::vector<char> text;
    std::vector<unsigned char> cloud;
    image.EncodeCRI(text, true);
    image.EncodeCRI(text, false);
    image.EncodeCloud(cloud);
}

void Finish(CameraUSB& camera)
{
    if (const auto image = camera.GetImage())
        Encode(*image);
    camera.Disconnect();
}

// Two seconds a reading: every frame is due.
Zorvan::ClockFunction SteppingClock()
{
    auto now = std::make_shared<Zorvan::SteadyTime>();
    return [now] {
        *now += std::chrono::seconds(2);
        return *now;
    };
}

void ThroughDevice(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t HeaderSize = 19;
    if (size < HeaderSize)
        return;
    CameraUSB camera("fuzz", 0);
    camera.SetDevice(std::make_shared<ScriptedDevice>(data, data + HeaderSize, size - HeaderSize));
    camera.SetClock(SteppingClock());
    try {
        camera.Connect(false);
        camera.StartCapturing();
        for (int i = 0; i < 3; ++i)
            camera.CaptureFrame();
    } catch (const std::exception&) {
        // The capture thread's way: disconnect, try again later.
    }
    Finish(camera);
}

void Direct(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t HeaderSize = 7;
    if (size < HeaderSize)
        return;
    const auto format = (data[0] & 2) ? CameraUSB::PixelFormat::RGB24 : CameraUSB::PixelFormat::YUV;
    CameraUSB camera("fuzz", 0);
    camera.SetClock(SteppingClock());
    camera.SetNegotiatedFrame(format, U16(data + 1) % 1024, U16(data + 3) % 1024, U16(data + 5));
    // An exact heap copy: a read past the frame is a sanitizer report.
    const std::vector<unsigned char> frame(data + HeaderSize, data + size);
    try {
        camera.ProcessImage(frame.data(), frame.size());
    } catch (const std::exception&) {
        // A frame that does not fit its format: the capture thread disconnects.
    }
    Finish(camera);
}

} // namespace UsbCameraFuzz

ZORVAN_FUZZ_ENTRY(usb_camera_frames)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        UsbCameraFuzz::Direct(data, size);
    else
        UsbCameraFuzz::ThroughDevice(data, size);
    return 0;
}
