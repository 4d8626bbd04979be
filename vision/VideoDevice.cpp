/*
 * Passes each device call straight to its system call through one shared object without state, and
 * adds an ioctl that outlasts signals and text forms of pixel formats.
 */
#include "vision/VideoDevice.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Zorvan::Camera {

namespace {

class KernelDevice : public VideoDevice {
public:
    int Stat(const char* path, struct stat& status) override { return ::stat(path, &status); }
    int Open(const char* path, int flags) override { return ::open(path, flags); }
    int Close(int fd) override { return ::close(fd); }
    ssize_t Read(int fd, void* buffer, std::size_t count) override { return ::read(fd, buffer, count); }
    int Ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
    void* Map(std::size_t length, int protection, int flags, int fd, off_t offset) override
    {
        // The null address lets the kernel choose the place; Unmap later needs the returned
        // address and length.
        return ::mmap(nullptr, length, protection, flags, fd, offset);
    }
    int Unmap(void* start, std::size_t length) override { return ::munmap(start, length); }
};

} // namespace

std::shared_ptr<VideoDevice> KernelVideoDevice()
{
    // Built once on first use, even when threads race here; a caller's copy keeps it alive past
    // static destruction.
    static const std::shared_ptr<VideoDevice> device = std::make_shared<KernelDevice>();
    return device;
}

int xioctl(VideoDevice& device, int fd, unsigned long request, void* argument)
{
    int result;
    // errno counts only after -1, since success may leave an old value; other errors return with
    // errno intact.
    do
        result = device.Ioctl(fd, request, argument);
    while (result == -1 && errno == EINTR);
    return result;
}

int xioctl(int fd, unsigned long request, void* argument)
{
    return xioctl(*KernelVideoDevice(), fd, request, argument);
}

std::string FourCCToString(unsigned int code)
{
    std::string text(4, ' ');
    // 0x56595559 yields bytes 0x59, 0x55, 0x59, 0x56, so "YUYV"; a zero byte stays in the
    // four-character text.
    for (int i = 0; i < 4; ++i)
        text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (8 * i)) & 0xFF);
    return text;
}

std::string VideoFormatToString(const v4l2_format& format)
{
    // pix is one member of a union, so format must hold a single-planar image format.
    const v4l2_pix_format& pix = format.fmt.pix;
    return "size= " + std::to_string(pix.width) + "x" + std::to_string(pix.height) +
        ", pixel format= " + FourCCToString(pix.pixelformat) + ", field order= " + std::to_string(pix.field) +
        ", bytes per line= " + std::to_string(pix.bytesperline);
}

} // namespace Zorvan::Camera
