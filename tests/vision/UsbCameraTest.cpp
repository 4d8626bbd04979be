// The USB camera against a scripted capture device (tests/vision/
// FakeVideoDevice.h): its settings, the format negotiation, the frame
// spacing and the images it makes, and what it does when the device fails
// or goes away. The loop runs on the camera's own thread with a fake clock
// and counted pauses, so each poll is one step the test grants.

#include "SourcePaths.h"
#include "vision/CameraUSB.h"

#include "VisionTestSupport.h"
#include "support/vision/FakeVideoDevice.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/StepSleep.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <linux/videodev2.h>

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest;
using Zorvan::Camera::CameraInterface;
using Zorvan::Camera::CameraUSB;
using Zorvan::Logging::LogLevel;
using Bytes = std::vector<unsigned char>;

constexpr LogLevel INFO = LogLevel::INFO;
constexpr LogLevel ERROR = LogLevel::ERROR;

// A frame whose bytes differ from frame to frame (seed).
Bytes Frame(std::size_t size, unsigned seed)
{
    // Byte i is (i * 7 + seed * 31) mod 256, so byte 0 is 31 for seed 1 and 62 for seed 2. The
    // pattern repeats only after 256 bytes, so rows read at a wrong offset, for example 64 bytes
    // of padding too far, do not compare equal.
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>((i * 7 + seed * 31) & 0xFF);
    return bytes;
}

// The process's descriptors open on file.
std::size_t CountDescriptors(const std::filesystem::path& file)
{
    // Each entry of /proc/self/fd is a link to the open file. Only the last part of the path is
    // compared, so a file of the same name in another directory counts too; callers therefore
    // compare with a count taken earlier.
    std::size_t count = 0;
    // With an error code, read_symlink returns an empty path for an entry that has gone since it
    // was listed, instead of throwing in the middle of the count.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        if (std::filesystem::read_symlink(entry.path(), error).filename() == file.filename())
            ++count;
    return count;
}

// The process's mappings of file.
std::size_t CountMappings(const std::filesystem::path& file)
{
    // The kernel writes one line per mapping, ending in the resolved path. The search is for the
    // whole path as text, so file has to be canonical: a path through a symbolic link would match
    // nothing.
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find(file.string()) != std::string::npos)
            ++count;
    return count;
}

// Joins a camera and a scripted device on one fake clock. Tests either start the camera's thread
// and move it pause by pause with Step, or leave it unstarted and call Connect, StartCapturing and
// CaptureFrame themselves, which puts everything on the test's thread.
class UsbCameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        camera = std::make_unique<CameraUSB>("c", 0);
        camera->SetDevicePrefix((dir / "video").string());
        device = std::make_shared<FakeVideoDevice>(dir / "video0");
        // The device and the camera read the same clock, so one Advance moves the time for both.
        device->clock = clock.Function();
        // 800 x 600 at 2 bytes a pixel is 960000 bytes, one whole YUYV frame. The two seeds differ
        // so that a test can tell which frame an image was made from.
        device->frames = {Frame(800 * 600 * 2, 1), Frame(800 * 600 * 2, 2)};
        camera->SetDevice(device);
        camera->SetClock(clock.Function());
        camera->SetSleep(sleep.Function());
        camera->m_active = true;
        // Throws away what was logged before the test, so that its searches and counts see only
        // its own lines.
        DrainRelay();
    }
    void TearDown() override
    {
        // The pauses have to be released before Stop, which waits for the thread: a loop still
        // held in a pause that nobody grants would never end.
        sleep.ReleaseAll();
        camera->Stop();
    }

    // The lines logged since the last call (kept in log as well).
    std::vector<RelayedEntry> Fresh()
    {
        // Draining takes the lines out of the relay, so they are added to log at once; otherwise a
        // line fetched by one check would be lost to the next.
        std::vector<RelayedEntry> fresh = DrainRelay();
        log.insert(log.end(), fresh.begin(), fresh.end());
        return fresh;
    }
    bool Logged(LogLevel level, const std::string& text)
    {
        // Searches everything since log was last cleared, for an exact level and text. A line once
        // found stays found, so a check that something was not logged needs a cleared log or a
        // line that has not occurred before.
        Fresh();
        return std::find(log.begin(), log.end(), RelayedEntry{level, text}) != log.end();
    }
    // Starts the loop and waits for its first pause.
    void StartAndPause()
    {
        camera->Start();
        // A failed ASSERT in a helper leaves only the helper; the test goes on with its next
        // statement.
        ASSERT_TRUE(sleep.WaitForEntered(1));
    }
    // Lets the loop past its current pause (after the clock moved step)
    // and waits for the next one.
    void Step(std::chrono::nanoseconds step = 0ns)
    {
        // The clock moves while the loop is still held, so the next pass sees the new time from
        // its start.
        clock.Advance(step);
        // Read before the grant: afterwards the loop could already be in its next pause, and the
        // wait below would then ask for one pause too many and need a grant that never comes.
        const int entered = sleep.Entered();
        sleep.Grant();
        ASSERT_TRUE(sleep.WaitForEntered(entered + 1));
    }

    // Members are destroyed in reverse order, so the camera goes before the device, the sleep and
    // the clock whose functions it was given, and the directory goes last. Keep the camera below
    // them.
    TempDir dir{"usb"};
    FakeClock clock;
    StepSleep sleep;
    std::shared_ptr<FakeVideoDevice> device;
    std::unique_ptr<CameraUSB> camera;
    std::vector<RelayedEntry> log;
};

// ---- Settings ----------------------------------------------------------------------------------

TEST(UsbCameraSettings, FlagsDeviceNumberElementAndLine)
{
    // The fields after element are what is expected once it has been read; written is the element
    // the camera then writes back.
    struct Case {
        const char* element;
        bool active;
        bool imageEnabled;
        int device;
        const char* written;
    };
    // The rows fix the parsing rules. "TRUE" and even "untrue" set a flag, while "1" does not. The
    // number is taken from the leading digits, so "12abc" gives 12 and "x" gives 0, and a missing
    // DeviceNum keeps the 5 from the constructor.
    const Case cases[] = {
        {R"(<HwCamera Type="USB" Name="a" Active="1" ImageEnabled="TRUE" DeviceNum="3"/>)", false, true, 3,
         R"(<HwCamera Type="USB" Name="a" Active="False" ImageEnabled="True" Description="" DeviceNum="3"/>)"},
        {R"(<HwCamera Type="USB" Name="a" Active="untrue" Description="d" DeviceNum="12abc"/>)", true, false, 12,
         R"(<HwCamera Type="USB" Name="a" Active="True" ImageEnabled="False" Description="d" DeviceNum="12"/>)"},
        {R"(<HwCamera Type="USB" Name="a" Active="TRUE" DeviceNum="x"/>)", true, false, 0,
         R"(<HwCamera Type="USB" Name="a" Active="True" ImageEnabled="False" Description="" DeviceNum="0"/>)"},
        {R"(<HwCamera Type="USB" Name="a"/>)", false, false, 5,
         R"(<HwCamera Type="USB" Name="a" Active="False" ImageEnabled="False" Description="" DeviceNum="5"/>)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        CameraUSB camera("b", 5);
        tinyxml2::XMLDocument in;
        ASSERT_EQ(in.Parse(c.element), tinyxml2::XML_SUCCESS);
        EXPECT_EQ(camera.Read(*in.RootElement()), 0);
        EXPECT_EQ(camera.GetName(), "a");
        EXPECT_EQ(bool(camera.m_active), c.active);
        EXPECT_EQ(camera.m_imageEnabled, c.imageEnabled);
        EXPECT_EQ(camera.GetDeviceNumber(), c.device);
        EXPECT_EQ(camera.GetDevicePath(), "/dev/video" + std::to_string(c.device));
        // Nothing has tried to connect yet, so the status follows from Active alone.
        EXPECT_EQ(camera.GetStatus(), c.active ? CameraInterface::NOTCONNECTED : CameraInterface::INACTIVE);
        tinyxml2::XMLDocument out;
        out.InsertEndChild(camera.Write(out));
        // The second argument selects compact output without line breaks or indentation, which
        // lets the result be compared as one string.
        tinyxml2::XMLPrinter printer(nullptr, true);
        out.Print(&printer);
        EXPECT_EQ(std::string(printer.CStr()), c.written);
    }
    CameraUSB cam1("cam1", 0);
    cam1.m_active = true;
    EXPECT_EQ(cam1.GetCRIConfigString(2), "CONFIG Camera 2 USB cam1 True 0 False");
    cam1.SetDeviceNumber(-1);
    // A negative number gives an empty path and not "/dev/video-1"; Connect refuses the empty path
    // with an error of its own.
    EXPECT_EQ(cam1.GetDevicePath(), "");
    // No result: the outputs stay as the caller set them.
    DataTypes::Vector3 position{1, 2, 3}, orientation{4, 5, 6};
    int result = 7;
    EXPECT_FALSE(cam1.GetTargetPos(position, orientation, result));
    EXPECT_TRUE(Near(position, {1, 2, 3}) && Near(orientation, {4, 5, 6}) && result == 7);
    // Without Active, Start starts nothing.
    CameraUSB inactive("i", 0);
    inactive.Start();
    EXPECT_FALSE(inactive.IsRunning());
    EXPECT_EQ(inactive.GetStatus(), CameraInterface::INACTIVE);
}

TEST_F(UsbCameraTest, ANegativeDeviceNumberIsRefusedAtEveryAttempt)
{
    camera->SetDeviceNumber(-1);
    StartAndPause(); // the first attempt ran; now in the reconnect wait
    EXPECT_EQ(sleep.LastDuration(), 500ms);
    EXPECT_TRUE(Logged(INFO, "Camera USB 'c' connecting to ''"));
    EXPECT_TRUE(Logged(ERROR, "Camera USB 'c': Invalid device file name"));
    EXPECT_EQ(camera->GetStatus(), CameraInterface::NOTCONNECTED);
    // One grant is enough for the whole wait, because the loop measures it on the fake clock and
    // does not count its pauses.
    Step(11s); // the second attempt, then a wait again
    Fresh();
    // Counted, not just searched for: the first attempt's lines are still in log, so only a count
    // of two shows that the second attempt logged them again.
    EXPECT_EQ(std::count(log.begin(), log.end(), RelayedEntry{ERROR, "Camera USB 'c': Invalid device file name"}), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), RelayedEntry{INFO, "Camera USB 'c' connecting to ''"}), 2);
}

// ---- Negotiation -------------------------------------------------------------------------------

TEST_F(UsbCameraTest, NegotiationTable)
{
    using Offers = std::vector<FakeVideoDevice::Offer>;
    // The fields up to timePerFrame, together with reportsSubstitute, script the device; the rest
    // is expected. lines need not be complete: each must occur, and others may occur as well.
    struct Case {
        const char* what;
        std::uint32_t capabilities;
        Offers offers;
        std::uint32_t granted;
        bool timePerFrame;
        bool open;
        int formatRequests;
        std::vector<RelayedEntry> lines; // among the first attempt's lines
        CameraUSB::IOMethod method;
        bool reportsSubstitute = true;
    };
    // The three flags are 0x1, 0x04000000 and 0x01000000, which together give the 05000001 in the
    // first row's driver line. With both access methods on offer the camera takes streaming; read
    // is used only where streaming is missing.
    const std::uint32_t both = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_READWRITE;
    // In the row beyond the limit, 65535 pixels of 2 bytes make 131070 bytes a line, and 65535
    // such lines make 8589672450 bytes. The size field has 32 bits, so the logged image size is
    // that number less 4294967296, which is 4294705154.
    const Case cases[] = {
        {"YUYV 800 x 600",
         both,
         {{V4L2_PIX_FMT_YUYV, 800, 600}},
         4,
         false,
         true,
         1,
         {{INFO,
           "Camera USB 'c': Driver: \"fakecam\" Card: \"Fake Camera\" Bus: \"usb-fake-1\" Version: \"6.1.3\" "
           "Capabilities: \"05000001\""},
          {INFO, "Camera USB 'c': Supports streaming, using method Memory Map"},
          {INFO,
           "Camera USB 'c' Default format: size= 800x600, pixel format= YUYV, field order= 1, bytes per line= "
           "1600"},
          {INFO,
           "Camera USB 'c' Requesting format: size= 800x600, pixel format= YUYV, field order= 1, bytes per "
           "line= 0"},
          {INFO,
           "Camera USB 'c' Negotiated format: size= 800x600, pixel format= YUYV, field order= 1, bytes per "
           "line= 1600"},
          {INFO, "Camera USB 'c': Camera m_frame interval: 0.03s, limited by Zorvan to 1.00s"},
          {INFO, "Camera USB 'c': Successfully initialized"}},
         CameraUSB::IOMethod::MemoryMap},
        {"only RGB3",
         both,
         {{V4L2_PIX_FMT_RGB24, 800, 600}},
         4,
         false,
         true,
         2,
         {{INFO, "Camera USB 'c': Successfully initialized"}},
         CameraUSB::IOMethod::MemoryMap,
         false},
        {"only MJPG",
         both,
         {{V4L2_PIX_FMT_MJPEG, 800, 600}},
         4,
         false,
         false,
         1,
         {{ERROR, "Camera USB 'c': Unknown pixel format: MJPG"}},
         CameraUSB::IOMethod::MemoryMap},
        {"a frame beyond the limit",
         both,
         {{V4L2_PIX_FMT_YUYV, 65535, 65535}},
         4,
         false,
         false,
         1,
         {{ERROR,
           "Camera USB 'c': Frame too large: size= 65535x65535, pixel format= YUYV, field order= 1, bytes per "
           "line= 131070, image size= 4294705154"}},
         CameraUSB::IOMethod::MemoryMap},
        {"read/write only",
         V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE,
         {{V4L2_PIX_FMT_YUYV, 800, 600}},
         4,
         false,
         true,
         1,
         {{INFO, "Camera USB 'c': Supports readwrite, using method read"}},
         CameraUSB::IOMethod::Read},
        {"neither",
         V4L2_CAP_VIDEO_CAPTURE,
         {{V4L2_PIX_FMT_YUYV, 800, 600}},
         4,
         false,
         false,
         0,
         {{ERROR, "Camera USB 'c': Could not find supported access method"}},
         CameraUSB::IOMethod::Read},
        {"no capture",
         V4L2_CAP_STREAMING,
         {{V4L2_PIX_FMT_YUYV, 800, 600}},
         4,
         false,
         false,
         0,
         {{ERROR, "Camera USB 'c': Is no video capture device"}},
         CameraUSB::IOMethod::Read},
        {"one buffer",
         both,
         {{V4L2_PIX_FMT_YUYV, 800, 600}},
         1,
         false,
         false,
         1,
         {{ERROR, "Camera USB 'c': Insufficient buffer memory"}},
         CameraUSB::IOMethod::MemoryMap},
        {"time per frame",
         both,
         {{V4L2_PIX_FMT_YUYV, 800, 600}},
         4,
         true,
         true,
         1,
         {{INFO, "Camera USB 'c': Camera m_frame interval: 1.00s, limited by Zorvan to 1.00s"}},
         CameraUSB::IOMethod::MemoryMap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The device is shared by all rows, so each row sets every scripted field and clears the
        // recorded requests; a value left over from the row before would change the outcome. The
        // lock is given up before the probe uses the device.
        auto lock = device->Lock();
        device->capabilities = c.capabilities;
        device->offers = c.offers;
        device->grantedBuffers = c.granted;
        device->timePerFrame = c.timePerFrame;
        device->reportsSubstitute = c.reportsSubstitute;
        device->formatRequests.clear();
        device->parameterRequests.clear();
        lock.unlock();
        // A camera of its own for each row, with no thread, makes exactly one attempt. It has the
        // fixture camera's name because the expected lines contain it.
        CameraUSB probe("c", 0);
        probe.SetDevicePrefix((dir / "video").string());
        probe.SetDevice(device);
        probe.m_active = true;
        log.clear();
        Fresh();
        // The false asks for the full set of negotiation lines, as on a first attempt; with true
        // they are left out, as LaterAttemptsLogOnlyTheConnectionAndItsErrors shows.
        probe.Connect(false);
        EXPECT_EQ(probe.IsOpen(), c.open);
        EXPECT_EQ(probe.GetStatus(), c.open ? CameraInterface::CONNECTED : CameraInterface::NOTCONNECTED);
        for (const RelayedEntry& line : c.lines)
            EXPECT_TRUE(Logged(line.level, line.text)) << line.text;
        lock = device->Lock();
        // An ASSERT, because the check below reads the second element and must not run on a
        // shorter list.
        ASSERT_EQ(static_cast<int>(device->formatRequests.size()), c.formatRequests);
        if (c.formatRequests == 2) { // the second request asks for RGB3
            EXPECT_EQ(device->formatRequests[1].fmt.pix.pixelformat, std::uint32_t{V4L2_PIX_FMT_RGB24});
        }
        // 1/1 asks for one frame a second. A device without time per frame gets no such request:
        // it keeps its 0.03 s interval, and the camera drops the surplus frames itself.
        if (c.timePerFrame) {
            ASSERT_EQ(device->parameterRequests.size(), 1u);
            EXPECT_EQ(device->parameterRequests[0].parm.capture.timeperframe.numerator, 1u);
            EXPECT_EQ(device->parameterRequests[0].parm.capture.timeperframe.denominator, 1u);
        } else {
            EXPECT_TRUE(device->parameterRequests.empty());
        }
        lock.unlock();
        // The method counts only for a device that opened; in the refused rows the value in the
        // table is not looked at.
        if (c.open) {
            EXPECT_EQ(probe.GetIOMethod(), c.method);
        }
        // Also runs for the rows that never opened, so Disconnect has to accept a camera that is
        // already closed.
        probe.Disconnect();
        EXPECT_FALSE(probe.IsOpen());
    }
}

TEST_F(UsbCameraTest, LaterAttemptsLogOnlyTheConnectionAndItsErrors)
{
    // The script is changed without the lock here because no capture thread runs: the test's own
    // thread makes every call to the device.
    device->capabilities = V4L2_CAP_VIDEO_CAPTURE;
    camera->Connect(true);
    EXPECT_FALSE(camera->IsOpen());
    device->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    camera->Connect(true);
    camera->StartCapturing();
    ASSERT_TRUE(camera->IsOpen());
    Fresh();
    // The whole list is compared in order, so an extra line fails as well. It has no "Could not
    // find supported access method", which a first attempt logs for these same capabilities.
    std::vector<RelayedEntry> expected = {{INFO, "Camera USB 'c' connecting to '" + (dir / "video0").string() + "'"},
                                          {INFO, "Camera USB 'c' connecting to '" + (dir / "video0").string() + "'"},
                                          {INFO, "Camera USB 'c': Successfully initialized"},
                                          {INFO, "Camera USB 'c': Starting Capture"}};
    // The device without streaming closes itself: its closing line stays.
    expected.insert(expected.begin() + 1, {INFO, "Camera USB 'c': Closing device"});
    std::vector<RelayedEntry> seen;
    for (const RelayedEntry& e : log)
        seen.push_back({e.level, e.text});
    EXPECT_EQ(seen, expected);
    camera->Disconnect();
}

TEST_F(UsbCameraTest, EveryRequestInterruptedOnceStillConnects)
{
    device->eintrBeforeEach = 2;
    // Makes Connect send the frame interval request too, so that its retry is covered along with
    // the others.
    device->timePerFrame = true;
    camera->Connect(false);
    camera->StartCapturing();
    EXPECT_TRUE(camera->IsOpen());
    Fresh();
    for (const RelayedEntry& e : log)
        EXPECT_NE(e.level, ERROR) << e.text;
    // The counts are those of an undisturbed start: each of the four buffers queued once and the
    // stream started once.
    EXPECT_EQ(device->Count(VIDIOC_QBUF), 4);
    EXPECT_EQ(device->Count(VIDIOC_STREAMON), 1);
    camera->Disconnect();
}

// ---- Frames ------------------------------------------------------------------------------------

TEST_F(UsbCameraTest, OneFrameASecondStrictlyAfterTheLastAndDroppedOnesRequeuedUntouched)
{
    StartAndPause(); // connected, first poll at the connection time: dropped
    ASSERT_TRUE(camera->IsOpen());
    // The length of the pause tells which state the loop is in: 50 ms between polls of an open
    // device, 500 ms while it waits to reconnect.
    EXPECT_EQ(sleep.LastDuration(), 50ms);
    EXPECT_EQ(camera->GetImage(), nullptr);
    Step(1000ms); // exactly 1000 ms after Connect: dropped
    EXPECT_EQ(camera->GetImage(), nullptr);
    // 1001 ms after Connect is the first time beyond the 1000 ms spacing, so this frame is
    // accepted, and the spacing now counts from here.
    Step(1ms);
    const auto first = camera->GetImage();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetWidth(), 800u);
    EXPECT_EQ(first->GetHeight(), 600u);
    // Now 2001 ms after Connect, which is exactly 1000 ms after the accepted frame: dropped, and
    // the earlier image stays in place.
    Step(1000ms);
    EXPECT_EQ(camera->GetImage(), first);
    Step(1ms);
    const auto second = camera->GetImage();
    // Both accepted frames carry the bytes of frame 0, so only the pointer can show that a new
    // image was made.
    EXPECT_NE(second, first);
    // The accepted frames are the device's bytes, in turn.
    const auto& data = dynamic_cast<const Zorvan::Imaging::ImageYUV&>(*second).GetData();
    // Served in turn: 0 dropped, 1 dropped, 0 accepted, 1 dropped, 0 accepted.
    const Zorvan::Imaging::ImageYUV expected(device->frames[0].data(), 800 * 600 * 2, 800, 600);
    EXPECT_EQ(data, expected.GetData());
    auto lock = device->Lock();
    // One dequeue for each of the five polls, and as many requeues. A dropped frame's buffer must
    // go back too, or the device would soon have none left to fill.
    EXPECT_EQ(device->dequeued, 5);
    EXPECT_EQ(device->requeued, 5);
    EXPECT_EQ(device->touched, 0);
}

TEST_F(UsbCameraTest, AnAcceptedFrameBecomesAnImageThatDecodesToTheSource)
{
    const std::string rgb = (dir / "frame.rgb").string();
    const std::string yuyv = (dir / "frame.yuyv").string();
    const std::string script = ZORVAN_SOURCE_DIR "/tests/vision/usb_frames.py";
    // Writes one picture in two forms: the device serves the YUYV file, and the RGB file is what
    // the finished JPEG is compared with. The test therefore needs python3 at this path.
    ASSERT_EQ(System::Exec(0, 120s, "/usr/bin/python3", "python3", script.c_str(), "800", "600", rgb.c_str(),
                           yuyv.c_str()),
              "OK\n");
    device->frames = {ReadBytes(yuyv)};
    camera->m_imageEnabled = true;
    StartAndPause();
    Step(1001ms);
    const auto image = camera->GetImage();
    ASSERT_NE(image, nullptr);
    // The CRI text was made on the capture thread, right after the poll.
    std::stringstream text;
    EXPECT_GT(camera->GetEncodedImage(text), 0);
    std::vector<unsigned char> jpeg;
    image->EncodeCloud(jpeg);
    EXPECT_EQ(ImageCheck("jpeg", WriteBytes(dir / "cloud.jpg", jpeg).string(), "RGB", "800", "600", rgb, "rgb", "30"),
              "OK");
}

TEST_F(UsbCameraTest, FramesOfOtherSizesPaddedRowsAndOverlongByteCountsMakeWholeImages)
{
    struct Case {
        const char* what;
        FakeVideoDevice::Offer offer;
        std::uint32_t padding;
        std::uint32_t extraBytesUsed;
        CameraUSB::IOMethod method;
    };
    // Padding lengthens each row in the device's buffer: 640 YUYV pixels take 1280 bytes plus 64,
    // so rows start 1344 bytes apart, and 320 RGB pixels take 960 plus 8. The last row reports
    // 16777216 bytes more than the frame has, which must not reach the image.
    const Case cases[] = {
        {"YUYV only at 640 x 480", {V4L2_PIX_FMT_YUYV, 640, 480}, 0, 0, CameraUSB::IOMethod::MemoryMap},
        {"padded YUYV rows", {V4L2_PIX_FMT_YUYV, 640, 480}, 64, 0, CameraUSB::IOMethod::MemoryMap},
        {"padded RGB rows", {V4L2_PIX_FMT_RGB24, 320, 240}, 8, 0, CameraUSB::IOMethod::MemoryMap},
        {"padded rows by read", {V4L2_PIX_FMT_YUYV, 320, 240}, 16, 0, CameraUSB::IOMethod::Read},
        {"bytesused beyond the buffer", {V4L2_PIX_FMT_YUYV, 800, 600}, 0, 1u << 24, CameraUSB::IOMethod::MemoryMap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t pixel = c.offer.fourcc == V4L2_PIX_FMT_RGB24 ? 3 : 2;
        // The frame without padding, which serves both as the device's source and as the expected
        // image.
        const Bytes packed = Frame(std::size_t{c.offer.width} * c.offer.height * pixel, 9);
        {
            auto lock = device->Lock();
            device->offers = {c.offer};
            device->rowPadding = c.padding;
            device->extraBytesUsed = c.extraBytesUsed;
            device->frames = {packed};
            // Just one access method is offered, so the camera has no choice and the row decides
            // which path is tested.
            device->capabilities = V4L2_CAP_VIDEO_CAPTURE |
                (c.method == CameraUSB::IOMethod::Read ? V4L2_CAP_READWRITE : V4L2_CAP_STREAMING);
        }
        camera->Connect(false);
        camera->StartCapturing();
        ASSERT_TRUE(camera->IsOpen());
        EXPECT_EQ(camera->GetIOMethod(), c.method);
        // Without this the frame would fall within the 1000 ms after Connect and be dropped,
        // leaving no image to compare.
        clock.Advance(1001ms);
        camera->CaptureFrame();
        const auto image = std::dynamic_pointer_cast<const Zorvan::Imaging::ImageRaw>(camera->GetImage());
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->GetWidth(), c.offer.width);
        EXPECT_EQ(image->GetHeight(), c.offer.height);
        std::shared_ptr<const Zorvan::Imaging::ImageRaw> expected;
        if (pixel == 3)
            expected = std::make_shared<Zorvan::Imaging::ImageRGB24>(packed.data(), packed.size(), c.offer.width,
                                                                     c.offer.height);
        else
            expected = std::make_shared<Zorvan::Imaging::ImageYUV>(packed.data(), packed.size(), c.offer.width,
                                                                   c.offer.height);
        EXPECT_EQ(image->GetData(), expected->GetData());
        camera->Disconnect();
        // Disconnect also takes the image away, so the next row cannot pass on the image of this
        // one.
        EXPECT_EQ(camera->GetImage(), nullptr);
    }
}

// ---- Failures ----------------------------------------------------------------------------------

TEST_F(UsbCameraTest, AnUnpluggedCameraIsClosedAndOpenedAgainOnceItIsBack)
{
    StartAndPause();
    Step(1001ms);
    ASSERT_NE(camera->GetImage(), nullptr);
    // The clock has moved 1001 ms since the first attempt, so this gives back that attempt's time,
    // from which the 11 s are counted.
    const auto began = clock.Now() - 1001ms; // the first attempt
    device->Unplug();
    Step(); // DQBUF fails; disconnected; then the poll's pause
    EXPECT_TRUE(
        Logged(ERROR, "Camera USB 'c': Caught exception, stopping: Could not set VIDIOC_DQBUF: No such device"));
    EXPECT_FALSE(camera->IsOpen());
    EXPECT_EQ(camera->GetImage(), nullptr);
    EXPECT_EQ(camera->GetStatus(), CameraInterface::NOTCONNECTED);
    Step(); // 11 s since the first attempt have not passed: a wait
    EXPECT_EQ(sleep.LastDuration(), 500ms);
    // The step is 10 s - 1001 ms + 999 ms = 9998 ms, which takes the clock from 1.001 s to 10.999
    // s after the first attempt. The wait runs from the start of that attempt, not from the moment
    // the device was lost.
    Step(10s - (clock.Now() - began) + 999ms); // 10.999 s after the first attempt began
    EXPECT_FALSE(Logged(ERROR, "Camera USB 'c': Could not identify device file: No such file or directory"));
    Step(1ms); // 11 s: the second attempt
    EXPECT_TRUE(Logged(ERROR, "Camera USB 'c': Could not identify device file: No such file or directory"));
    device->Plug();
    // The wait starts again with the second attempt, so the third comes 22 s after the first and
    // finds the device back.
    Step(11s);
    Step();
    EXPECT_TRUE(camera->IsOpen());
    EXPECT_EQ(sleep.LastDuration(), 50ms);
    Step(1001ms);
    EXPECT_NE(camera->GetImage(), nullptr);
}

TEST_F(UsbCameraTest, StreamFailuresTable)
{
    struct Case {
        const char* what;
        // Applied once the stream runs, so that connecting succeeds and the fault shows only in
        // the poll.
        std::function<void(FakeVideoDevice&)> fault;
        std::string line;
    };
    // Index 7 lies outside the four buffers, and 1000 bytes fall short of the 800 * 600 * 2 =
    // 960000 that a YUYV image needs.
    const Case cases[] = {
        {"bad index", [](FakeVideoDevice& d) { d.reportedIndex = 7; },
         "Caught exception, stopping: buffer index is larger than number of buffers"},
        {"requeue refused", [](FakeVideoDevice& d) { d.failures[VIDIOC_QBUF] = EIO; },
         "Caught exception, stopping: Could not set VIDIOC_QBUF: Input/output error"},
        {"short frame", [](FakeVideoDevice& d) { d.frames = {Frame(1000, 1)}; },
         "Caught exception, stopping: invalid image data length (1000 < 960000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        camera->Connect(false);
        camera->StartCapturing();
        ASSERT_TRUE(camera->IsOpen());
        {
            auto lock = device->Lock();
            c.fault(*device);
        }
        // Past the spacing, so the frame is not dropped and the short one gets as far as being
        // made into an image.
        clock.Advance(1001ms);
        // What the capture loop does with a poll's failure.
        try {
            camera->CaptureFrame();
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            // CaptureFrame throws the bare reason, and the capture loop puts the prefix before it
            // when logging; here the test adds it to compare with the logged form.
            EXPECT_EQ(std::string("Caught exception, stopping: ") + e.what(), c.line);
        }
        // Disconnect runs while the fault is still set, so closing has to work on a failing
        // device. Only then is the script restored for the next row.
        camera->Disconnect();
        auto lock = device->Lock();
        device->reportedIndex = -1;
        device->failures.clear();
        device->frames = {Frame(800 * 600 * 2, 1)};
    }
}

TEST_F(UsbCameraTest, FailingUnmapAndCloseAreLoggedAndTheDeviceCountsAsClosed)
{
    // /proc shows resolved paths, so the node's links are resolved before anything is counted.
    const std::filesystem::path node = std::filesystem::canonical(dir / "video0");
    const std::size_t fds = CountDescriptors(node);
    const std::size_t maps = CountMappings(node);
    camera->Connect(false);
    ASSERT_TRUE(camera->IsOpen());
    EXPECT_EQ(CountDescriptors(node), fds + 1);
    // One descriptor and one mapping for each of the four buffers.
    EXPECT_EQ(CountMappings(node), maps + 4);
    {
        auto lock = device->Lock();
        device->failUnmap = true;
        device->failClose = true;
    }
    camera->Disconnect();
    EXPECT_FALSE(camera->IsOpen());
    Fresh();
    // Four errors, one for each buffer: a failed unmap must not keep the remaining buffers from
    // being unmapped.
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         RelayedEntry{ERROR, "Camera USB 'c': munmap failed: Invalid argument"}),
              4);
    EXPECT_TRUE(Logged(ERROR, "Camera USB 'c': Could not close device file: Input/output error"));
    // The device reports failures but the resources are really gone, so both counts are back where
    // they started and the camera is right to forget them.
    EXPECT_EQ(CountDescriptors(node), fds);
    EXPECT_EQ(CountMappings(node), maps);
}

TEST_F(UsbCameraTest, ConnectionRoundsLeaveNoDescriptorOrMapping)
{
    const std::filesystem::path node = std::filesystem::canonical(dir / "video0");
    // Streaming maps buffers and read does not, so the two methods release different things and
    // each gets its own rounds.
    for (auto method : {V4L2_CAP_STREAMING, V4L2_CAP_READWRITE}) {
        device->capabilities = V4L2_CAP_VIDEO_CAPTURE | method;
        const std::size_t fds = CountDescriptors(node);
        const std::size_t maps = CountMappings(node);
        // Something left behind in each round would add up to 50, and the counts below are exact,
        // so even a single one shows.
        for (int round = 0; round < 50; ++round) {
            camera->Connect(true);
            camera->StartCapturing();
            ASSERT_TRUE(camera->IsOpen());
            clock.Advance(1001ms);
            camera->CaptureFrame();
            camera->Disconnect();
        }
        EXPECT_EQ(CountDescriptors(node), fds);
        EXPECT_EQ(CountMappings(node), maps);
    }
}

TEST_F(UsbCameraTest, StopCutsTheReconnectWaitShort)
{
    device->Unplug();
    camera->SetSleep(nullptr); // the real waits, which Stop must cut short
    // A wait no test outlives: Stop returning at all shows that it ended the
    // wait (a Stop that left it to run out would hang the test), however
    // slowly the machine runs.
    camera->SetReconnectWait(std::chrono::hours(24));
    camera->Start();
    // With the real sleep there are no steps to count, so the test polls for the first attempt's
    // error; after it the loop goes into its long wait.
    ASSERT_TRUE(WaitUntil(
        [&] { return Logged(ERROR, "Camera USB 'c': Could not identify device file: No such file or directory"); }));
    camera->Stop();
    EXPECT_FALSE(camera->IsRunning());
    EXPECT_FALSE(camera->IsOpen());
}

TEST_F(UsbCameraTest, ClearingActiveDisconnectsAndStartWaitsForStop)
{
    StartAndPause();
    ASSERT_TRUE(camera->IsOpen());
    camera->m_active = false;
    // From here the loop passes its pauses without grants, so it can notice the cleared flag and
    // end by itself.
    sleep.ReleaseAll();
    // The descriptor is marked closed last, after the closing line.
    ASSERT_TRUE(WaitUntil([&] { return !camera->IsOpen(); }));
    EXPECT_TRUE(Logged(INFO, "Camera USB 'c': Closing device"));
    // The loop has ended, but the camera counts as running until Stop has joined the thread.
    EXPECT_TRUE(camera->IsRunning());
    // Set again first, so that the Start below can be held back only by the unjoined thread and
    // not by a cleared Active.
    camera->m_active = true;
    // Fetched and then cleared: lines of the first run still in the relay would otherwise turn up
    // in the search for "Stopping Capture" below.
    Fresh();
    log.clear();
    camera->Start(); // the ended thread has not been joined: nothing
    camera->Stop();
    // A thread started by that Start would have ended with a Disconnect.
    EXPECT_FALSE(Logged(INFO, "Camera USB 'c': Stopping Capture"));
    camera->Start();
    ASSERT_TRUE(WaitUntil([&] { return camera->IsOpen(); }));
    camera->Stop();
    EXPECT_FALSE(camera->IsOpen());
}

// No scripted device is set here, so the camera makes its requests to the real system.
TEST(UsbCameraKernel, TheKernelBindingRefusesWhatIsNoCaptureDevice)
{
    TempDir dir("usbkernel");
    // Each number fails one check further on or earlier: video0 is a plain file and fails as no
    // device, video1 leads to /dev/null, which is a device but does not know the capability query,
    // and video2 does not exist.
    std::ofstream(dir / "video0") << "not a device";
    std::filesystem::create_symlink("/dev/null", dir / "video1");
    struct Case {
        int number;
        std::string line;
    };
    const Case cases[] = {
        {0, "Camera USB 'k': File is no device"},
        {1, "Camera USB 'k': Could not query capabilities: Inappropriate ioctl for device"},
        {2, "Camera USB 'k': Could not identify device file: No such file or directory"},
    };
    for (const Case& c : cases) {
        CameraUSB camera("k", c.number);
        camera.SetDevicePrefix((dir / "video").string());
        DrainRelay();
        camera.Connect(false);
        EXPECT_FALSE(camera.IsOpen());
        const auto errors = TextsOf(DrainRelay(), ERROR);
        // The whole list of errors is compared, so an attempt must stop at its first failure and
        // log no second error after it.
        EXPECT_EQ(errors, std::vector<std::string>{c.line});
    }
}

} // namespace
