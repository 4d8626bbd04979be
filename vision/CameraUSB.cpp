/*
 * Captures pictures from a Video4Linux2 device and hands them to the base's image slot, on one
 * thread per camera. Start launches the main loop, which opens the device, negotiates a format,
 * sets up buffers, starts the stream and then polls for a frame per pass. An exception in a pass
 * releases the device, and a later pass connects again. m_fd carries the connection state between
 * the steps: at -1 the set-up and capture steps return without touching a device. Release goes
 * stream off, buffers, descriptor, and must keep that order.
 */
#include "vision/CameraUSB.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

namespace Zorvan::Camera {

namespace {

using Logging::LogLevel;

Log* Logger() { return Log::instance(); }

std::string SystemError() { return std::strerror(errno); }

// Reads errno while building the message, so it must directly follow the failed call; a log call
// in between could change the reason.
[[noreturn]] void ThrowSystem(const char* what) { throw std::runtime_error(what + SystemError()); }

// YUYV packs two pixels into four bytes, so a row of 640 pixels takes 1280 bytes, against 1920 in
// RGB24.
std::uint32_t BytesPerPixel(CameraUSB::PixelFormat format) { return format == CameraUSB::PixelFormat::RGB24 ? 3 : 2; }

} // namespace

CameraUSB::CameraUSB(const std::string& name, int deviceNumber) : CameraWithSettings(TYPE_ID, name)
{
    SetDeviceNumber(deviceNumber);
}

CameraUSB::~CameraUSB() { Stop(); }

// ---- Settings ----------------------------------------------------------------------------------

void CameraUSB::SetDeviceNumber(int deviceNumber)
{
    m_deviceNumber = deviceNumber;
    // A negative number gives an empty path, which OpenDevice refuses; number 2 gives the prefix
    // followed by "2".
    m_devicePath = deviceNumber < 0 ? std::string() : m_devicePrefix + std::to_string(deviceNumber);
}

void CameraUSB::SetDevicePrefix(std::string prefix)
{
    m_devicePrefix = std::move(prefix);
    // Rebuilds the path from the stored number, so prefix and number may be set in either order.
    SetDeviceNumber(m_deviceNumber);
}

int CameraUSB::Read(const tinyxml2::XMLElement& e)
{
    Log::addInfo("Camera USB: Loading configuration");
    ReadBase(e);
    // Without the attribute the number given earlier stays.
    if (const char* text = e.Attribute("DeviceNum"))
        SetDeviceNumber(static_cast<int>(std::strtol(text, nullptr, 10)));
    Log::addInfo("Camera USB '" + m_name + "': Configuration loaded");
    return 0;
}

tinyxml2::XMLElement* CameraUSB::Write(tinyxml2::XMLDocument& document) const
{
    tinyxml2::XMLElement* e = WriteBase(document);
    e->SetAttribute("DeviceNum", m_deviceNumber);
    return e;
}

std::string CameraUSB::GetCRIConfigString(int count) const
{
    return StringUtils::Format("CONFIG Camera %d %s %s %s %d %s", count, m_type.c_str(), m_name.c_str(),
                               TrueFalse(m_active), m_deviceNumber, TrueFalse(m_imageEnabled))
        .substr(0, 511);
}

int CameraUSB::GetStatus() const
{
    if (!m_active)
        return INACTIVE;
    // Depends on the descriptor alone, so CONNECTED is reported from the moment the device is
    // open, while InitDevice may still be negotiating.
    return m_fd == -1 ? NOTCONNECTED : CONNECTED;
}

// ---- Lifecycle ---------------------------------------------------------------------------------

void CameraUSB::Start()
{
    // A thread that has ended but was not joined is still joinable, so after the loop has run,
    // Stop must be called before Start can launch it again.
    if (!m_active || m_thread.joinable())
        return;
    // Set here, not by the thread: a Stop right after this call must end it.
    m_running = true;
    // The wake of an earlier Stop stays in force until this call; without it the new thread's
    // pauses would return at once and the loop would spin.
    m_pause.Reset();
    m_thread = std::thread(&CameraUSB::ThreadMainLoopStatic, this);
}

void CameraUSB::Stop()
{
    // The flag falls before the wake, so a thread roused from its pause leaves at the check that
    // ends the pass. The join then waits until the loop has also released the device.
    m_running = false;
    m_pause.Wake();
    if (m_thread.joinable())
        m_thread.join();
}

void CameraUSB::ThreadMainLoopStatic(CameraUSB* camera) { camera->ThreadMainLoop(); }

void CameraUSB::ThreadMainLoop()
{
    // Lets the first attempt through without waiting for the spacing, and makes it the only one
    // that logs the device's details.
    bool first = true;
    SteadyTime lastAttempt{};
    // m_running is tested at the end of a pass, so Stop takes effect between passes and never in
    // the middle of a set-up or a frame.
    while (m_active) {
        bool polled = false;
        try {
            if (m_fd == -1) {
                const SteadyTime now = Now();
                // The steady clock: a wall-clock step must not stretch the spacing.
                if (!first && now - lastAttempt < AttemptSpacing) {
                    // Only sets how soon the elapsed time is looked at again; AttemptSpacing
                    // decides when the next attempt is made.
                    m_pause.Pause(m_reconnectWait);
                } else {
                    lastAttempt = now;
                    const bool quiet = !first;
                    first = false;
                    // Connect reports a device it could not open or set up by leaving m_fd at -1,
                    // not by throwing. StartCapturing then returns at once, and the next pass goes
                    // through the spacing check.
                    Connect(quiet);
                    StartCapturing();
                }
            } else {
                // Set before the capture, so that a pass whose capture throws pauses as well.
                polled = true;
                CaptureFrame();
                if (m_imageEnabled)
                    CheckEncodeCRIImage();
            }
        } catch (const std::exception& e) {
            Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Caught exception, stopping: %s", m_name.c_str(),
                                  e.what());
            // Leaves m_fd at -1, which sends the next pass back to connecting. The spacing counts
            // from the last attempt, so after a long run the reconnect follows without further
            // delay.
            Disconnect();
        }
        // The device is opened non-blocking, so without this pause the loop would spin while no
        // frame is ready.
        if (polled)
            m_pause.Pause(PollPause);
        if (!m_running)
            break;
    }
    // Released on the camera's own thread, which is the one that uses the descriptor and the
    // mappings, so no capture can be under way here.
    Disconnect();
}

// ---- Connection --------------------------------------------------------------------------------

void CameraUSB::Connect(bool quiet)
{
    Logger()->addInternal(LogLevel::INFO, "Camera USB '%s' connecting to '%s'", m_name.c_str(), m_devicePath.c_str());
    // Starts the frame interval at the connection, so the first picture is taken only after a full
    // interval has passed.
    m_lastFrameTime = Now();
    OpenDevice();
    InitDevice(quiet);
}

void CameraUSB::OpenDevice()
{
    // Drops a descriptor left from before. From here each early return leaves m_fd at -1, which is
    // how the callers learn of the failure.
    CloseDevice();
    if (m_devicePath.empty()) {
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Invalid device file name", m_name.c_str());
        return;
    }
    struct stat status {};
    if (m_device->Stat(m_devicePath.c_str(), status) == -1) {
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Could not identify device file: %s", m_name.c_str(),
                              SystemError().c_str());
        return;
    }
    // V4L2 devices are character devices; a regular file or directory at the path is refused
    // before it is opened.
    if (!S_ISCHR(status.st_mode)) {
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': File is no device", m_name.c_str());
        return;
    }
    // With O_NONBLOCK, reading or dequeuing gives EAGAIN when no frame is ready. A blocking call
    // would keep the thread from noticing Stop.
    const int fd = m_device->Open(m_devicePath.c_str(), O_RDWR | O_NONBLOCK);
    if (fd == -1) {
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Could not open device file: %s", m_name.c_str(),
                              SystemError().c_str());
        return;
    }
    m_fd = fd;
}

// Takes an open descriptor through capability check, access method, cropping, format, frame
// interval and buffers. A step that cannot be done without closes the device, so the caller sees
// the outcome in m_fd. With quiet, the descriptive lines are left out on repeated attempts, while
// most errors are still logged.
void CameraUSB::InitDevice(bool quiet)
{
    if (m_fd == -1)
        return;
    const char* name = m_name.c_str();
    VideoDevice& device = *m_device;
    v4l2_capability capability{};
    if (xioctl(device, m_fd, VIDIOC_QUERYCAP, &capability) == -1) {
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Could not query capabilities: %s", name,
                              SystemError().c_str());
        CloseDevice();
        return;
    }
    if (!quiet) {
        // The version packs three numbers into one word: 0x050F02 is printed as 5.15.2.
        const unsigned v = capability.version;
        Logger()->addInternal(LogLevel::INFO,
                              "Camera USB '%s': Driver: \"%s\" Card: \"%s\" Bus: \"%s\" Version: \"%u.%u.%u\" "
                              "Capabilities: \"%08x\"",
                              name, reinterpret_cast<const char*>(capability.driver),
                              reinterpret_cast<const char*>(capability.card),
                              reinterpret_cast<const char*>(capability.bus_info), (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                              v & 0xFF, capability.capabilities);
    }
    if (!(capability.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Is no video capture device", name);
        CloseDevice();
        return;
    }
    // Streaming is preferred when the device offers both methods; read is the fallback. The choice
    // steers InitDevice, StartCapturing, CaptureFrame and the release, so it must not change while
    // buffers exist.
    if (capability.capabilities & V4L2_CAP_STREAMING) {
        m_ioMethod = IOMethod::MemoryMap;
        if (!quiet)
            Logger()->addInternal(LogLevel::INFO, "Camera USB '%s': Supports streaming, using method Memory Map", name);
    } else if (capability.capabilities & V4L2_CAP_READWRITE) {
        m_ioMethod = IOMethod::Read;
        if (!quiet)
            Logger()->addInternal(LogLevel::INFO, "Camera USB '%s': Supports readwrite, using method read", name);
    } else {
        if (!quiet)
            Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Could not find supported access method", name);
        CloseDevice();
        return;
    }

    v4l2_cropcap cropcap{};
    cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Goes back to the driver's default rectangle, since cropping set by an earlier user of the
    // device can outlast its closing.
    if (xioctl(device, m_fd, VIDIOC_CROPCAP, &cropcap) == 0) {
        v4l2_crop crop{};
        crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        crop.c = cropcap.defrect;
        xioctl(device, m_fd, VIDIOC_S_CROP, &crop); // a device without cropping is fine
    }

    v4l2_format format{};
    if (!NegotiateVideoFormats(format, quiet)) {
        CloseDevice();
        return;
    }

    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Clears the structure for each query, so nothing from an earlier answer is left in it. It
    // runs again after the interval was set, because the driver may choose a different one from
    // that requested.
    auto getParameters = [&] {
        parameters = {};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(device, m_fd, VIDIOC_G_PARM, &parameters) == -1) {
            Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Could not get streaming parameters: %s", name,
                                  SystemError().c_str());
            return false;
        }
        return true;
    };
    if (!getParameters()) {
        CloseDevice();
        return;
    }
    // A device without this capability keeps its own rate; ProcessImage still drops frames that
    // come too early.
    if (parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) {
        v4l2_streamparm wanted{};
        wanted.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        wanted.parm.capture.timeperframe.numerator = m_frameIntervalNumerator;
        wanted.parm.capture.timeperframe.denominator = m_frameIntervalDenominator;
        if (xioctl(device, m_fd, VIDIOC_S_PARM, &wanted) == -1) {
            Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Could not set streaming parameters: %s", name,
                                  SystemError().c_str());
            CloseDevice();
            return;
        }
        if (!getParameters()) {
            CloseDevice();
            return;
        }
    }
    if (!quiet) {
        const v4l2_fract& interval = parameters.parm.capture.timeperframe;
        // In whole milliseconds, rounded down: an interval of 1/5 gives 200, and 1/30 gives 33.
        // The denominator must not be zero, here and in ProcessImage.
        const unsigned limitMs = m_frameIntervalNumerator * 1000u / m_frameIntervalDenominator;
        const float deviceInterval = static_cast<float>(interval.numerator) / static_cast<float>(interval.denominator);
        Logger()->addInternal(LogLevel::INFO,
                              "Camera USB '%s': Camera m_frame interval: %.2fs, limited by Zorvan to %.2fs", name,
                              static_cast<double>(deviceInterval), static_cast<double>(limitMs) / 1000.0);
    }

    v4l2_pix_format& pix = format.fmt.pix;
    // The frame's buffers are sized from what the device reports: figured
    // in 64 bits (the device's 32-bit products wrap) and refused beyond
    // MaxFrameBytes before anything is allocated for them.
    const std::uint64_t line = std::max<std::uint64_t>(pix.bytesperline, 2ull * pix.width);
    // For 640 x 480 YUYV with 1344 reported bytes per line, this is at least 1344 x 480 = 645120
    // bytes, even if the device reports an image size of 0.
    const std::uint64_t frame = std::max<std::uint64_t>(pix.sizeimage, line * pix.height);
    if (frame > MaxFrameBytes) {
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Frame too large: %s, image size= %u", name,
                              VideoFormatToString(format).c_str(), pix.sizeimage);
        CloseDevice();
        return;
    }
    // The checked values replace the reported ones, because the frame layout and the read buffer
    // below are sized from them.
    pix.bytesperline = static_cast<std::uint32_t>(line);
    pix.sizeimage = static_cast<std::uint32_t>(frame);
    try {
        SetNegotiatedFrame(m_pixelFormat, pix.width, pix.height, pix.bytesperline);
        if (m_ioMethod == IOMethod::MemoryMap)
            InitMmap();
        else
            InitRead(pix.sizeimage);
    } catch (const std::exception& e) {
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': %s", name, e.what());
        // Must come before CloseDevice: it returns at once when m_fd is -1, and buffers mapped
        // before the failure would then stay mapped.
        UninitDevice();
        CloseDevice();
        return;
    }
    Logger()->addInternal(LogLevel::INFO, "Camera USB '%s': Successfully initialized", name);
}

void CameraUSB::SetNegotiatedFrame(PixelFormat format, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t bytesPerLine)
{
    m_pixelFormat = format;
    m_frameWidth = width;
    m_frameHeight = height;
    m_bytesPerLine = bytesPerLine;
    // With 1344 bytes per line for 640 YUYV pixels, a row has 1280 bytes of pixels and 64 of
    // padding, and the packed frame takes 614400 bytes. Without padding the buffer is left empty,
    // which tells ProcessImage that there is nothing to pack.
    const std::size_t row = static_cast<std::size_t>(width) * BytesPerPixel(format);
    // Made here, not per frame: padded rows are packed into it.
    m_packedFrame.resize(bytesPerLine > row ? row * height : 0);
}

// Tries YUYV first, then RGB24. A false from NegotiateVideoFormat moves on to the next format,
// while a failed device call throws and ends the negotiation here with false. On success, format
// holds the device's last answer and m_pixelFormat matches it.
bool CameraUSB::NegotiateVideoFormats(v4l2_format& format, bool quiet)
{
    try {
        // Queried quietly, since the answer is logged below as the default format and not as a
        // negotiated one.
        if (!QueryVideoFormat(format, true))
            return false;
        if (!quiet)
            Logger()->addInternal(LogLevel::INFO, "Camera USB '%s' Default format: %s", m_name.c_str(),
                                  VideoFormatToString(format).c_str());
        v4l2_format request{};
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.fmt.pix.width = m_width;
        request.fmt.pix.height = m_height;
        request.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        request.fmt.pix.field = V4L2_FIELD_NONE;
        if (!NegotiateVideoFormat(request, format, quiet)) {
            request.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
            if (!NegotiateVideoFormat(request, format, quiet)) {
                Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Could not get supported video format",
                                      m_name.c_str());
                return false;
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    m_pixelFormat = TranslatePixelFormat(format.fmt.pix.pixelformat);
    // Refused here because neither the row size nor an image class is known for other formats.
    if (m_pixelFormat == PixelFormat::Other) {
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Unknown pixel format: %s", m_name.c_str(),
                              FourCCToString(format.fmt.pix.pixelformat).c_str());
        return false;
    }
    return true;
}

bool CameraUSB::NegotiateVideoFormat(v4l2_format& requested, v4l2_format& actual, bool quiet)
{
    // Both calls have logged their reason already, so the exception carries none; it only tells a
    // failed call from a format that was not granted.
    if (!RequestVideoFormat(requested, quiet) || !QueryVideoFormat(actual, quiet))
        throw std::exception();
    const v4l2_pix_format& a = actual.fmt.pix;
    const v4l2_pix_format& r = requested.fmt.pix;
    return a.pixelformat == r.pixelformat && a.width == r.width && a.height == r.height &&
        (a.field == V4L2_FIELD_NONE || a.field == V4L2_FIELD_INTERLACED);
}

bool CameraUSB::RequestVideoFormat(v4l2_format& format, bool quiet)
{
    if (!quiet)
        Logger()->addInternal(LogLevel::INFO, "Camera USB '%s' Requesting format: %s", m_name.c_str(),
                              VideoFormatToString(format).c_str());
    if (xioctl(*m_device, m_fd, VIDIOC_S_FMT, &format) == -1) {
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Could not set video format: %s", m_name.c_str(),
                              SystemError().c_str());
        return false;
    }
    return true;
}

bool CameraUSB::QueryVideoFormat(v4l2_format& format, bool quiet)
{
    // VIDIOC_G_FMT reads the buffer type and fills in the rest, so the type must be set again
    // after the clearing.
    format = {};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(*m_device, m_fd, VIDIOC_G_FMT, &format) == -1) {
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Could not get video format: %s", m_name.c_str(),
                              SystemError().c_str());
        return false;
    }
    if (!quiet)
        Logger()->addInternal(LogLevel::INFO, "Camera USB '%s' Negotiated format: %s", m_name.c_str(),
                              VideoFormatToString(format).c_str());
    return true;
}

CameraUSB::PixelFormat CameraUSB::TranslatePixelFormat(unsigned int pixelFormat) const
{
    if (pixelFormat == V4L2_PIX_FMT_RGB24)
        return PixelFormat::RGB24;
    if (pixelFormat == V4L2_PIX_FMT_YUYV)
        return PixelFormat::YUV;
    return PixelFormat::Other;
}

void CameraUSB::InitRead(unsigned int size)
{
    try {
        // One buffer takes each frame in turn. A failed allocation is rethrown with a text that
        // names the buffer, for the line InitDevice logs.
        m_readBuffer.assign(size, 0);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Could not allocate read buffer: ") + e.what());
    }
}

// Asks the driver for buffers, then queries and maps them one by one. It throws on failure and
// undoes nothing itself: the handler in InitDevice releases what was mapped so far.
void CameraUSB::InitMmap()
{
    v4l2_requestbuffers request{};
    request.count = RequestedBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(*m_device, m_fd, VIDIOC_REQBUFS, &request) == -1) {
        // EINVAL is V4L2's answer when the device does not offer this kind of buffer.
        if (errno == EINVAL)
            throw std::runtime_error("Does not support memory mapping I/O");
        throw std::runtime_error("Could not request memory mapping buffers");
    }
    // The driver writes the number it granted into count, which may differ from the number
    // requested. With a single buffer it would have none to fill while that one is being read.
    if (request.count < 2)
        throw std::runtime_error("Insufficient buffer memory");
    try {
        m_buffers.assign(request.count, MappedBuffer{});
    } catch (const std::bad_alloc&) {
        // Retried like any other set-up failure instead of ending the controller.
        throw std::runtime_error("Out of memory");
    }
    for (std::uint32_t index = 0; index < request.count; ++index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (xioctl(*m_device, m_fd, VIDIOC_QUERYBUF, &buffer) == -1)
            throw std::runtime_error("Could not query buffer");
        void* start = m_device->Map(buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, buffer.m.offset);
        if (start == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        m_buffers[index] = {start, buffer.length};
        // Raised only after a mapping succeeded. If mapping index 2 fails, the count is 2 and
        // UninitDevice unmaps buffers 0 and 1, leaving the unset entries alone.
        m_bufferCount = index + 1;
    }
}

// ---- Capture -----------------------------------------------------------------------------------

void CameraUSB::StartCapturing()
{
    if (m_fd == -1)
        return;
    Logger()->addInternal(LogLevel::INFO, "Camera USB '%s': Starting Capture", m_name.c_str());
    // The read method needs no queue and no stream start; the first read begins the capture.
    if (m_ioMethod != IOMethod::MemoryMap)
        return;
    // The buffers are queued before the stream starts, so the driver has somewhere to put the
    // first frames. A failure throws to the main loop, which disconnects.
    for (std::uint32_t index = 0; index < m_bufferCount; ++index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (xioctl(*m_device, m_fd, VIDIOC_QBUF, &buffer) == -1)
            ThrowSystem("Could not set VIDIOC_QBUF: ");
    }
    m_streamType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(*m_device, m_fd, VIDIOC_STREAMON, &m_streamType) == -1)
        ThrowSystem("Could not set VIDIOC_STREAMON: ");
}

// Takes one frame at most. EAGAIN means that none is ready yet and ends the pass normally; other
// errors throw, and the main loop disconnects.
void CameraUSB::CaptureFrame()
{
    if (m_fd == -1)
        return;
    if (m_ioMethod == IOMethod::Read) {
        const ssize_t count = m_device->Read(m_fd, m_readBuffer.data(), m_readBuffer.size());
        if (count == -1) {
            if (errno == EAGAIN)
                return;
            ThrowSystem("Could not read m_frame: ");
        }
        // Passes on the number of bytes read and not the buffer's size, so a short read brings in
        // no remains of an earlier frame.
        ProcessImage(m_readBuffer.data(), static_cast<std::size_t>(count));
        return;
    }
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (xioctl(*m_device, m_fd, VIDIOC_DQBUF, &buffer) == -1) {
        if (errno == EAGAIN)
            return;
        ThrowSystem("Could not set VIDIOC_DQBUF: ");
    }
    // The index comes from the driver and is checked before it is used on m_buffers.
    if (buffer.index >= m_bufferCount)
        throw std::runtime_error("buffer index is larger than number of buffers");
    const MappedBuffer& mapped = m_buffers[buffer.index];
    // A driver reporting more than its buffer holds must not make us read past the mapping.
    ProcessImage(static_cast<const unsigned char*>(mapped.start),
                 std::min<std::size_t>(buffer.bytesused, mapped.length));
    // Queued again only after ProcessImage has returned, because the driver may then overwrite the
    // buffer. A buffer not given back would be lost to the stream, which stalls once none is left.
    if (xioctl(*m_device, m_fd, VIDIOC_QBUF, &buffer) == -1)
        ThrowSystem("Could not set VIDIOC_QBUF: ");
}

// Limits the picture rate, brings the frame to its plain pixel size and publishes it. Frames
// dropped here have still been taken from the device, so its queue keeps moving.
void CameraUSB::ProcessImage(const unsigned char* data, std::size_t size)
{
    const SteadyTime now = Now();
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastFrameTime).count();
    const std::int64_t limitMs = m_frameIntervalNumerator * 1000u / m_frameIntervalDenominator;
    // With a limit of 200 ms, a frame after 200 ms is dropped and one after 201 is kept. The time
    // moves on only with a kept frame, so dropped frames do not push the next picture back.
    if (elapsedMs <= limitMs)
        return;
    m_lastFrameTime = now;
    if (m_pixelFormat == PixelFormat::Other) {
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Could not process image, unknown pixel format",
                              m_name.c_str());
        return;
    }
    // Rows padded beyond the pixels are packed, so the image sees exactly
    // width x height pixels.
    const std::size_t row = static_cast<std::size_t>(m_frameWidth) * BytesPerPixel(m_pixelFormat);
    const std::size_t packed = row * m_frameHeight;
    // The last row may come without its padding: with 1344 bytes per line, 1344 x 479 + 1280 =
    // 645056 bytes are enough. The height is tested first because 0 - 1 would wrap in unsigned
    // arithmetic.
    if (!m_packedFrame.empty() && m_frameHeight > 0 &&
        size >= static_cast<std::size_t>(m_bytesPerLine) * (m_frameHeight - 1) + row) {
        for (std::uint32_t y = 0; y < m_frameHeight; ++y)
            std::memcpy(m_packedFrame.data() + row * y, data + static_cast<std::size_t>(m_bytesPerLine) * y, row);
        data = m_packedFrame.data();
        size = packed;
    } else if (size > packed) {
        // Bytes after the last pixel are cut off: a 640 x 480 YUYV frame is passed on with 614400
        // bytes at most.
        size = packed;
    }
    // Capped before the cast, as a larger size would wrap to a small one in 32 bits.
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
    std::shared_ptr<const Imaging::Image> image;
    if (m_pixelFormat == PixelFormat::YUV)
        image = std::make_shared<const Imaging::ImageYUV>(data, count, m_frameWidth, m_frameHeight);
    else
        image = std::make_shared<const Imaging::ImageRGB24>(data, count, m_frameWidth, m_frameHeight);
    SetImage(std::move(image));
}

// ---- Release -----------------------------------------------------------------------------------

void CameraUSB::StopCapturing()
{
    Logger()->addInternal(LogLevel::INFO, "Camera USB '%s': Stopping Capture", m_name.c_str());
    // The read method has no stream to stop.
    if (m_fd == -1 || m_ioMethod != IOMethod::MemoryMap)
        return;
    m_streamType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A failure is only logged: Disconnect also runs inside the main loop's exception handler, and
    // the buffers and the descriptor must still be released.
    if (xioctl(*m_device, m_fd, VIDIOC_STREAMOFF, &m_streamType) == -1)
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Could not set VIDIOC_STREAMOFF: %s", m_name.c_str(),
                              SystemError().c_str());
}

void CameraUSB::UninitDevice()
{
    // Relies on the descriptor still being open, so callers run this before CloseDevice.
    if (m_fd == -1)
        return;
    Logger()->addInternal(LogLevel::INFO, "Camera USB '%s': Uninitializing", m_name.c_str());
    if (m_ioMethod == IOMethod::Read) {
        m_readBuffer.clear();
    } else {
        // Goes by the count of mapped buffers, not the size of m_buffers, which is larger when
        // InitMmap stopped halfway. A failed unmap does not keep the others from being released.
        for (std::uint32_t index = 0; index < m_bufferCount; ++index)
            if (m_device->Unmap(m_buffers[index].start, m_buffers[index].length) == -1)
                Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': munmap failed: %s", m_name.c_str(),
                                      SystemError().c_str());
    }
    m_buffers.clear();
    m_bufferCount = 0;
}

void CameraUSB::CloseDevice()
{
    if (m_fd == -1)
        return;
    Logger()->addInternal(LogLevel::INFO, "Camera USB '%s': Closing device", m_name.c_str());
    if (m_device->Close(m_fd) == -1)
        Logger()->addInternal(LogLevel::ERROR, "Camera USB '%s': Could not close device file: %s", m_name.c_str(),
                              SystemError().c_str());
    // Cleared even when Close reported an error: Linux frees the descriptor anyway, and closing
    // the number again could hit a file another thread has opened since.
    m_fd = -1;
}

// The picture goes first, so that no old one stays in the slot while the device is away. The
// stream must stop before its buffers are unmapped, and both steps need the descriptor that is
// closed last. A repeated call finds m_fd at -1 and releases nothing.
void CameraUSB::Disconnect()
{
    SetImage(nullptr);
    StopCapturing();
    UninitDevice();
    CloseDevice();
}

} // namespace Zorvan::Camera
