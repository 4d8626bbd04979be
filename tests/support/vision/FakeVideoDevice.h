/*
 * Plays the driver side of a capture session on a plain file that holds the buffers. Open resets
 * the session, S_FMT picks an offer, REQBUFS sizes the file and QUERYBUF gives the offsets to map.
 * After STREAMON, DQBUF writes the next frame into the oldest queued buffer and keeps a copy,
 * against which the next QBUF of that buffer is checked. Ioctl takes the mutex, Dispatch applies
 * the scripted failures and Answer does the request. Script, records and session belong to the
 * device, not to a descriptor.
 */
#pragma once
// A video capture device for the USB camera's tests and benchmark, written from what the
// camera expects of a Video4Linux2 driver: a regular file stands for the
// node (removing it unplugs the device, creating it again plugs it back),
// opened and mapped for real so that descriptors and mappings show in
// /proc; the answers (capabilities, offered formats, granted buffers,
// frames, EAGAIN between frames on the injected clock) and the failures
// (an errno for any request, EINTR before every request, a failing munmap
// or close, a bad buffer index, an oversized bytesused) are scripted by the
// test. It never calls the camera.

#include "core/Clock.h"

#include "vision/VideoDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ZorvanTest {

class FakeVideoDevice : public Zorvan::Camera::VideoDevice {
public:
    struct Offer {
        std::uint32_t fourcc;
        std::uint32_t width;
        std::uint32_t height;
    };

    // The node file at path; present unless plugged is false.
    explicit FakeVideoDevice(std::filesystem::path node, bool plugged = true) : m_Node(std::move(node))
    {
        if (plugged)
            Plug();
    }

    // Writes one byte to create the file. The unplugged flag stays set until the next successful
    // Open, so replugging alone does not revive a descriptor opened before.
    void Plug() { std::ofstream(m_Node).put('\0'); }
    // Removes the node; requests on a descriptor still open fail with ENODEV.
    void Unplug()
    {
        std::lock_guard lock(m_Mutex);
        std::filesystem::remove(m_Node);
        // Removing a file leaves its open descriptors and mappings working, so this flag is what
        // makes Read and Ioctl fail.
        unplugged = true;
    }

    // ---- Script (under Lock() while the camera runs) ----
    std::uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_READWRITE;
    bool timePerFrame = false;
    std::vector<Offer> offers{{V4L2_PIX_FMT_YUYV, 800, 600}};
    // S_FMT of a pixel format not offered: true answers with what the
    // device substitutes; false leaves the request's pixel format as asked
    // (the current format still becomes the first offer).
    bool reportsSubstitute = true;
    std::uint32_t rowPadding = 0; // bytes after each row
    std::uint32_t grantedBuffers = 4;
    std::vector<std::vector<unsigned char>> frames; // packed rows, served in turn
    std::chrono::nanoseconds framePeriod{0}; // EAGAIN until this has passed since the last frame
    Zorvan::ClockFunction clock;
    // An entry stays in force until the test erases it, and it comes before the ENODEV of an
    // unplugged device.
    std::map<unsigned long, int> failures; // request -> errno
    int eintrBeforeEach = 0;
    bool failUnmap = false;
    bool failClose = false;
    int reportedIndex = -1; // DQBUF's index when not negative
    std::uint32_t extraBytesUsed = 0;
    bool unplugged = false;

    // ---- Records ----
    std::vector<unsigned long> requests; // successful ones, in order
    std::vector<v4l2_format> formatRequests; // S_FMT as asked
    std::vector<v4l2_streamparm> parameterRequests; // S_PARM as asked
    int dequeued = 0;
    int requeued = 0;
    int touched = 0; // buffers given back with other bytes than handed out
    int reads = 0;
    long failedDequeues = 0;

    // The mutex is not recursive: calling Count, Unplug or an override that locks, such as Ioctl,
    // while holding this lock can deadlock.
    std::unique_lock<std::mutex> Lock() { return std::unique_lock(m_Mutex); }
    int Count(unsigned long request)
    {
        std::lock_guard lock(m_Mutex);
        return static_cast<int>(std::count(requests.begin(), requests.end(), request));
    }

    // ---- VideoDevice ----
    int Stat(const char* path, struct stat& status) override
    {
        if (::stat(path, &status) == -1)
            return -1;
        // Swaps the file type bits for a character device and keeps the permissions: octal 0100644
        // becomes 0020644. Other paths keep their real type.
        if (std::filesystem::path(path) == m_Node)
            status.st_mode = (status.st_mode & ~S_IFMT) | S_IFCHR;
        return 0;
    }
    int Open(const char* path, int) override
    {
        std::lock_guard lock(m_Mutex);
        // The caller's flags are ignored. Read-write access is needed for the ftruncate, pread and
        // pwrite done on this descriptor later.
        const int fd = ::open(path, O_RDWR);
        if (fd != -1) {
            unplugged = false;
            m_Streaming = false;
            m_Queued.clear();
            m_Current = offers.empty() ? Offer{V4L2_PIX_FMT_YUYV, 800, 600} : offers.front();
            m_Interval = {1, 30};
            m_BufferCount = 0;
        }
        return fd;
    }
    int Close(int fd) override
    {
        std::lock_guard lock(m_Mutex);
        ::close(fd);
        // The descriptor is already closed here, so a scripted failure does not leak it.
        if (failClose) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    ssize_t Read(int, void* buffer, std::size_t count) override
    {
        std::lock_guard lock(m_Mutex);
        if (unplugged)
            return Fail(ENODEV);
        if (!FrameReady())
            return Fail(EAGAIN);
        const std::vector<unsigned char> frame = NextFrame();
        const std::size_t n = std::min(count, frame.size());
        std::memcpy(buffer, frame.data(), n);
        ++reads;
        return static_cast<ssize_t>(n);
    }
    int Ioctl(int fd, unsigned long request, void* argument) override
    {
        std::lock_guard lock(m_Mutex);
        const int result = Dispatch(fd, request, argument);
        if (result == -1 && request == VIDIOC_DQBUF && errno != EINTR)
            ++failedDequeues;
        return result;
    }
    // Needs m_Mutex held, which Ioctl sees to. Only requests answered with 0 are recorded, so
    // Count leaves out interrupted and failed ones.
    int Dispatch(int fd, unsigned long request, void* argument)
    {
        // With eintrBeforeEach at 2, a request fails twice with EINTR and gets through on the
        // third call; m_Eintr then goes back to 0 for the next one.
        if (m_Eintr < eintrBeforeEach) {
            ++m_Eintr;
            return Fail(EINTR);
        }
        m_Eintr = 0;
        if (const auto failure = failures.find(request); failure != failures.end())
            return Fail(failure->second);
        if (unplugged)
            return Fail(ENODEV);
        const int result = Answer(fd, request, argument);
        if (result == 0)
            requests.push_back(request);
        return result;
    }
    void* Map(std::size_t length, int protection, int flags, int fd, off_t offset) override
    {
        // Touches no member, so it takes no lock. The offset must be a multiple of the page size,
        // which BufferStride provides for.
        return ::mmap(nullptr, length, protection, flags, fd, offset);
    }
    int Unmap(void* start, std::size_t length) override
    {
        ::munmap(start, length);
        std::lock_guard lock(m_Mutex);
        if (failUnmap) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }

    // 800 pixels of YUYV without padding make 1600 bytes a row, and 960000 for 600 rows. Takes no
    // lock, as Answer calls it with the mutex held.
    std::uint32_t BytesPerLine() const { return m_Current.width * BytesPerPixel(m_Current.fourcc) + rowPadding; }
    std::uint32_t SizeImage() const { return BytesPerLine() * m_Current.height; }

private:
    static std::uint32_t BytesPerPixel(std::uint32_t fourcc) { return fourcc == V4L2_PIX_FMT_RGB24 ? 3 : 2; }
    static int Fail(int error)
    {
        errno = error;
        return -1;
    }
    // Rounds the image size up to whole pages, because mmap accepts only page-aligned offsets:
    // 960000 bytes with 4096-byte pages give 235 pages, 962560 bytes. It follows the current
    // format and rowPadding, so changing either after REQBUFS can shift the buffers against the
    // offsets already given out.
    std::uint32_t BufferStride() const
    {
        const auto page = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
        return (SizeImage() + page - 1) / page * page;
    }
    // A true result marks a frame as served at this moment and starts the next period, so it must
    // be followed by NextFrame.
    bool FrameReady()
    {
        if (frames.empty())
            return false;
        const Zorvan::SteadyTime now = Zorvan::ClockNow(clock);
        if (m_Served && now - m_LastFrame < framePeriod)
            return false;
        m_Served = true;
        m_LastFrame = now;
        return true;
    }
    // The next frame with its rows padded as the current format says.
    std::vector<unsigned char> NextFrame()
    {
        // The counter only grows; the remainder starts the list again after its last frame.
        // FrameReady has ruled out an empty list, which would divide by zero.
        const std::vector<unsigned char>& packed = frames[m_NextFrame++ % frames.size()];
        if (rowPadding == 0)
            return packed;
        const std::size_t row = static_cast<std::size_t>(m_Current.width) * BytesPerPixel(m_Current.fourcc);
        std::vector<unsigned char> padded(SizeImage(), 0xEE);
        // Stops before a row the packed frame does not hold in full: 4000 bytes with rows of 1600
        // fill rows 0 and 1, and the rest stays 0xEE.
        for (std::size_t y = 0; y < m_Current.height && (y + 1) * row <= packed.size(); ++y)
            std::memcpy(padded.data() + y * BytesPerLine(), packed.data() + y * row, row);
        return padded;
    }
    void Describe(v4l2_format& format) const
    {
        v4l2_pix_format& pix = format.fmt.pix;
        pix.width = m_Current.width;
        pix.height = m_Current.height;
        pix.pixelformat = m_Current.fourcc;
        pix.field = V4L2_FIELD_NONE;
        pix.bytesperline = BytesPerLine();
        pix.sizeimage = SizeImage();
    }
    // Reads through the file, so it sees what the camera wrote into a shared mapping. A failed
    // read gives an empty vector.
    std::vector<unsigned char> BufferBytes(int fd, std::uint32_t index) const
    {
        std::vector<unsigned char> bytes(SizeImage());
        const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(index) * BufferStride());
        bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return bytes;
    }

    int Answer(int fd, unsigned long request, void* argument)
    {
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto& c = *static_cast<v4l2_capability*>(argument);
            std::strcpy(reinterpret_cast<char*>(c.driver), "fakecam");
            std::strcpy(reinterpret_cast<char*>(c.card), "Fake Camera");
            std::strcpy(reinterpret_cast<char*>(c.bus_info), "usb-fake-1");
            c.version = 0x060103;
            c.capabilities = capabilities;
            c.device_caps = capabilities & ~V4L2_CAP_STREAMING;
            return 0;
        }
        case VIDIOC_CROPCAP: {
            auto& c = *static_cast<v4l2_cropcap*>(argument);
            c.defrect = {0, 0, m_Current.width, m_Current.height};
            c.bounds = c.defrect;
            return 0;
        }
        case VIDIOC_S_CROP: return 0;
        case VIDIOC_G_FMT: Describe(*static_cast<v4l2_format*>(argument)); return 0;
        case VIDIOC_S_FMT: {
            auto& format = *static_cast<v4l2_format*>(argument);
            formatRequests.push_back(format);
            const v4l2_pix_format asked = format.fmt.pix;
            const Offer* chosen = nullptr;
            // The first offer of the pixel format is taken unless one also matches in size. With
            // YUYV at 800x600 and 640x480 offered, asking for 640x480 gives the second and asking
            // for 1024x768 the first.
            for (const Offer& offer : offers)
                if (offer.fourcc == asked.pixelformat &&
                    (chosen == nullptr || (offer.width == asked.width && offer.height == asked.height)))
                    chosen = &offer;
            const bool substituted = chosen == nullptr;
            if (chosen == nullptr && !offers.empty())
                chosen = &offers.front();
            if (chosen != nullptr)
                m_Current = *chosen;
            Describe(format);
            if (substituted && !reportsSubstitute)
                format.fmt.pix.pixelformat = asked.pixelformat;
            return 0;
        }
        case VIDIOC_G_PARM: {
            auto& p = *static_cast<v4l2_streamparm*>(argument);
            p.parm.capture.capability = timePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
            p.parm.capture.timeperframe = m_Interval;
            return 0;
        }
        case VIDIOC_S_PARM: {
            auto& p = *static_cast<v4l2_streamparm*>(argument);
            parameterRequests.push_back(p);
            if (timePerFrame)
                m_Interval = p.parm.capture.timeperframe;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto& r = *static_cast<v4l2_requestbuffers*>(argument);
            m_BufferCount = r.count == 0 ? 0 : grantedBuffers;
            r.count = m_BufferCount;
            // The extra byte keeps the file from being empty when the buffers are released.
            // Shrinking it takes the pages beyond its end from under mappings still in place, so
            // touching them raises SIGBUS.
            if (::ftruncate(fd, static_cast<off_t>(m_BufferCount) * BufferStride() + 1) == -1)
                return -1;
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto& b = *static_cast<v4l2_buffer*>(argument);
            if (b.index >= m_BufferCount)
                return Fail(EINVAL);
            b.length = SizeImage();
            b.m.offset = b.index * BufferStride();
            return 0;
        }
        case VIDIOC_QBUF: {
            auto& b = *static_cast<v4l2_buffer*>(argument);
            if (b.index >= m_BufferCount)
                return Fail(EINVAL);
            // A buffer queued for the first time has no entry here and does not count as requeued.
            if (const auto out = m_HandedOut.find(b.index); out != m_HandedOut.end()) {
                if (BufferBytes(fd, b.index) != out->second)
                    ++touched;
                m_HandedOut.erase(out);
                ++requeued;
            }
            m_Queued.push_back(b.index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto& b = *static_cast<v4l2_buffer*>(argument);
            if (!m_Streaming)
                return Fail(EINVAL);
            // The queue is checked first, since FrameReady would otherwise use up a frame period
            // with no buffer to fill.
            if (m_Queued.empty() || !FrameReady())
                return Fail(EAGAIN);
            const std::uint32_t index = m_Queued.front();
            m_Queued.pop_front();
            const std::vector<unsigned char> frame = NextFrame();
            if (::pwrite(fd, frame.data(), frame.size(), static_cast<off_t>(index) * BufferStride()) < 0)
                return -1;
            // Kept under the true index even when reportedIndex names another, and read back from
            // the file so that it covers the whole image even if the frame is shorter.
            m_HandedOut[index] = BufferBytes(fd, index);
            b.index = reportedIndex >= 0 ? static_cast<std::uint32_t>(reportedIndex) : index;
            // With 960000-byte frames, an extraBytesUsed of 1 reports 960001, more than b.length.
            b.bytesused = static_cast<std::uint32_t>(frame.size()) + extraBytesUsed;
            b.length = SizeImage();
            ++dequeued;
            return 0;
        }
        case VIDIOC_STREAMON: m_Streaming = true; return 0;
        // Buffers the camera still holds are forgotten, so queueing them after a restart counts
        // neither as requeued nor as touched.
        case VIDIOC_STREAMOFF:
            m_Streaming = false;
            m_Queued.clear();
            m_HandedOut.clear();
            return 0;
        default: return Fail(ENOTTY);
        }
    }

    std::filesystem::path m_Node;
    std::mutex m_Mutex;
    Offer m_Current{V4L2_PIX_FMT_YUYV, 800, 600};
    v4l2_fract m_Interval{1, 30};
    std::uint32_t m_BufferCount = 0;
    std::deque<std::uint32_t> m_Queued;
    // Image bytes as handed out, by buffer index, until QBUF or STREAMOFF.
    std::map<std::uint32_t, std::vector<unsigned char>> m_HandedOut;
    bool m_Streaming = false;
    int m_Eintr = 0;
    bool m_Served = false;
    Zorvan::SteadyTime m_LastFrame{};
    std::size_t m_NextFrame = 0;
};

} // namespace ZorvanTest
