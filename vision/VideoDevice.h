#pragma once
// The calls the USB camera makes on its Video4Linux2 device node (stat,
// open, close, read, ioctl, mmap, munmap), behind one small interface: the
// kernel's in production, a scripted device in the tests. Every call
// answers as the system call does: -1 (MAP_FAILED for Map) with errno set.
//
// Threads: a device is handed to the camera at [setup] and then only called
// by the camera's capture thread ([camera thread]).

#include <cstddef>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

struct v4l2_format;

namespace Zorvan::Camera {

class VideoDevice {
public:
    virtual ~VideoDevice() = default;
    virtual int Stat(const char* path, struct stat& status) = 0;
    virtual int Open(const char* path, int flags) = 0;
    virtual int Close(int fd) = 0;
    virtual ssize_t Read(int fd, void* buffer, std::size_t count) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual void* Map(std::size_t length, int protection, int flags, int fd, off_t offset) = 0;
    virtual int Unmap(void* start, std::size_t length) = 0;
};

// The kernel's calls (one shared object).
std::shared_ptr<VideoDevice> KernelVideoDevice();

// device.Ioctl repeated while it fails with EINTR; the last result.
int xioctl(VideoDevice& device, int fd, unsigned long request, void* argument);
// The same on the kernel.
int xioctl(int fd, unsigned long request, void* argument);

// The four characters of a pixel-format code, least significant byte first.
std::string FourCCToString(unsigned int code);
// "size= 800x600, pixel format= YUYV, field order= 1, bytes per line= 1600".
std::string VideoFormatToString(const v4l2_format& format);

} // namespace Zorvan::Camera
