// The smart camera: the receive path fed directly (result messages, picture
// and device replies, the search and the buffers), and the connection loop
// against tests/vision/smart_camera_emulator.py on loopback (requests byte
// for byte, keep-alives and periodic requests on a fake clock, time-outs,
// reconnection, pictures, the emulator's fault modes).

#include "vision/CameraIFMO2D.h"

#include "core/StringUtils.h"

#include "CameraLoopFixture.h"
#include "VisionTestSupport.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/PythonScenario.h"
#include "support/StepSleep.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest;
using Zorvan::Camera::CameraIFMO2D;
using Zorvan::Logging::LogLevel;

// Camera pose of the tests: looking straight down from (100, 50, 800),
// image x along robot x, so image y runs along robot -y.
void Configure(CameraIFMO2D& camera, int coordinateType = 0)
{
    camera.m_active = true;
    camera.m_ip = "127.0.0.1";
    camera.m_coordinateType = coordinateType;
    camera.m_scaleX = 0.5;
    camera.m_scaleY = 0.25;
    camera.m_origin = {100, 50, 800};
    camera.m_up = {1, 0, 0};
    camera.m_look = {0, 0, -1};
    camera.m_zDistance = 700;
}

// ---- Receive path, fed directly ------------------------------------------------------------------

class SmartCameraParseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Configure(camera);
        camera.CreateTransferMatrix();
        DrainRelay();
    }
    void Feed(const std::string& bytes)
    {
        camera.ConsumePartialMessage(bytes.data(), static_cast<int>(bytes.size()));
        camera.ParsePartialMessage();
    }
    std::vector<std::string> Errors() { return TextsOf(DrainRelay(), LogLevel::ERROR); }

    CameraIFMO2D camera{"Cam"};
};

struct ResultCase {
    const char* message;
    int coordinateType;
    CameraIFMO2D::CameraModel model;
    int id;
    bool valid;
    DataTypes::Vector3 position;
    double angle;
    CameraIFMO2D::CameraModel format;
};

TEST_F(SmartCameraParseTest, ResultMessagesInRobotAndImageCoordinates)
{
    using M = CameraIFMO2D;
    const ResultCase cases[] = {
        // 200 series: pixel (100, 200) maps to origin + (-110, 10, -700).
        {"0000startPASS#1.5#2#7#100#200#45.5#3.0\r\n",
         1,
         M::MODEL_UNKNOWN,
         7,
         true,
         {100, 200, 0},
         45.5,
         M::MODEL_O2D200},
        {"0000startPASS#1.5#2#7#100#200#45.5#3.0\r\n",
         0,
         M::MODEL_UNKNOWN,
         7,
         true,
         {-10, 60, 100},
         45.5,
         M::MODEL_O2D200},
        {"0000startFAIL#1.5#2#7#100#200#45.5#3.0\r\n", 0, M::MODEL_UNKNOWN, -1, true, {0, 0, 0}, 0, M::MODEL_O2D200},
        {"0000startPASS#1.5#2\r\n", 1, M::MODEL_UNKNOWN, -1, true, {0, 0, 0}, 0, M::MODEL_O2D200},
        // 500 series, image form: long (angle, x, y of the tail), short (x, y).
        {"0000start#1#0#10#20#0.5#12.5#100#200#0.9#stop\r\n",
         1,
         M::MODEL_O2D500,
         0,
         true,
         {100, 200, 0},
         12.5,
         M::MODEL_O2D500},
        {"0000start#1#0#10#20#0.5#stop\r\n", 1, M::MODEL_O2D500, 0, true, {10, 20, 0}, 0, M::MODEL_O2D500},
        // Model 2 centre (640, 480) maps to the matrix times (0, 0, ZDistance).
        {"0000start#1#0#640#480#0.5#stop\r\n", 0, M::MODEL_O2D500, 0, true, {100, 50, 100}, 0, M::MODEL_O2D500},
        {"0000start#0#0#10#20#0.5#stop\r\n", 1, M::MODEL_O2D500, -1, true, {0, 0, 0}, 0, M::MODEL_O2D500},
        // Object list in robot coordinates: model number, x, y, z, angle.
        {"0000startM3#1O12.5#-30.25#40#190#stop\r\n",
         1,
         M::MODEL_O2D500,
         3,
         true,
         {12.5, -30.25, 40},
         190,
         M::MODEL_O2D500},
        // ... in image coordinates x and y are truncated to pixels and mapped.
        {"0000startM3#1O330.9#236.5#40#10#stop\r\n", 0, M::MODEL_UNKNOWN, 3, true, {105, 51, 100}, 10, M::MODEL_O2D500},
        // Neither form: the no-object result.
        {"0000startXYZ\r\n", 1, M::MODEL_UNKNOWN, -1, true, {0, 0, 0}, 0, M::MODEL_O2D200},
        // A stray "0" before the message.
        {"00000startPASS#1.5#2#7#100#200#45.5#3.0\r\n",
         1,
         M::MODEL_UNKNOWN,
         7,
         true,
         {100, 200, 0},
         45.5,
         M::MODEL_O2D200},
        // Two messages in one read: the second stands.
        {"0000startPASS#1.5#2#7#100#200#45.5#3.0\r\n0000startPASS#1#2#8#1#2#-3.5#3\r\n",
         1,
         M::MODEL_UNKNOWN,
         8,
         true,
         {1, 2, 0},
         -3.5,
         M::MODEL_O2D200},
    };
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.message);
        CameraIFMO2D cam("Cam");
        Configure(cam, c.coordinateType);
        cam.SetModel(c.model);
        cam.CreateTransferMatrix();
        cam.m_newResult = false;
        const std::string bytes = c.message;
        cam.ConsumePartialMessage(bytes.data(), static_cast<int>(bytes.size()));
        cam.ParsePartialMessage();
        const CameraIFMO2D::Result result = cam.GetResult();
        EXPECT_EQ(result.id, c.id);
        EXPECT_EQ(result.valid, c.valid);
        EXPECT_TRUE(Near(result.position, c.position)) << result.position.ToString();
        EXPECT_NEAR(result.angle, c.angle, 1e-4);
        EXPECT_EQ(cam.GetMessageFormat(), c.format);
        EXPECT_TRUE(cam.m_newResult);
        EXPECT_EQ(cam.BufferedBytes().find("0000star"), std::string::npos); // every message consumed
    }
}

TEST_F(SmartCameraParseTest, TheErrorResultIsInvalidAndClearsThePicture)
{
    camera.SetImage(GreyBitmap(4, 2, 9));
    camera.SetCameraResultError();
    const CameraIFMO2D::Result result = camera.GetResult();
    EXPECT_EQ(result.id, -1);
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(camera.GetImage(), nullptr);
    EXPECT_TRUE(camera.m_newResult);
}

TEST_F(SmartCameraParseTest, AMessageStillArrivingIsHeldUntilItEndsOrAPassIsQuiet)
{
    const std::string message = "0000startPASS#1.5#2#7#100#200#45.5#3.0";
    // Byte by byte: no early verdict on a half message.
    for (char c : message) {
        Feed(std::string(1, c));
        ASSERT_FALSE(camera.m_newResult) << "after " << camera.BufferedBytes();
    }
    Feed("\r");
    EXPECT_EQ(camera.GetResult().id, 7);

    // The same without an end: a quiet pass evaluates it.
    camera.m_newResult = false;
    Feed("0000startPASS#1.5#2#9#100#200#45.5#3.0");
    EXPECT_FALSE(camera.m_newResult);
    camera.ParseHeldMessage();
    EXPECT_EQ(camera.GetResult().id, 9);

    // Only "0000star": held, then the no-object result and consumed.
    Feed("0000star");
    EXPECT_EQ(camera.GetResult().id, 9);
    camera.ParseHeldMessage();
    EXPECT_EQ(camera.GetResult().id, -1);
    EXPECT_TRUE(camera.GetResult().valid);
    EXPECT_EQ(camera.MessageLength(), 0);
}

TEST_F(SmartCameraParseTest, BitmapHeadersOutsideTheBoundsEmptyTheBuffer)
{
    camera.m_imageEnabled = true;
    Feed("0000startPASS#1.5#2#7#100#200#45.5#3.0#BMP#000000000#xyz");
    EXPECT_EQ(Errors(), std::vector<std::string>{"Camera IFM O2D 'Cam': Could not parse image data length!"});
    EXPECT_EQ(camera.MessageLength(), 0);
    EXPECT_EQ(camera.ImageLength(), 0);
    EXPECT_EQ(camera.GetResult().id, 7); // the result itself stands

    Feed("0000startPASS#1.5#2#7#100#200#45.5#3.0#BMP#002097153#xyz");
    EXPECT_EQ(Errors(), std::vector<std::string>{"Camera IFM O2D 'Cam': Image data too large! 2097153 bytes"});
    EXPECT_EQ(camera.MessageLength(), 0);
    EXPECT_EQ(camera.ImageLength(), 0);
}

TEST_F(SmartCameraParseTest, ABitmapAfterAResultHeaderReachesTheSlotAndTheNextMessageCounts)
{
    camera.m_imageEnabled = true;
    // 16 x 16: the file size's low byte is 0x36, the "6" of the signature.
    const std::vector<unsigned char> bitmap = GreyBitmapBytes(16, 16, 77);
    const std::string picture(bitmap.begin(), bitmap.end());
    const std::string header =
        "0000startPASS#1.5#2#7#100#200#45.5#3.0#BMP#" + StringUtils::Format("%09zu", picture.size()) + "#";
    // Header and the first picture bytes in one read, the rest with the
    // next message behind it.
    Feed(header + picture.substr(0, 20));
    EXPECT_EQ(camera.ImageLength(), static_cast<int>(picture.size()));
    const std::string rest = picture.substr(20) + "0000startPASS#1#2#8#1#2#3#3\r\n";
    camera.ConsumePartialImageData(rest.data(), static_cast<int>(rest.size()));
    ASSERT_NE(camera.GetImage(), nullptr);
    EXPECT_EQ(camera.GetImage()->GetWidth(), 16u);
    EXPECT_EQ(camera.GetImage()->GetHeight(), 16u);
    EXPECT_EQ(camera.ImageLength(), 0);
    EXPECT_EQ(camera.GetResult().id, 8);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(SmartCameraParseTest, PictureRepliesAfterTheirFramedEcho)
{
    camera.m_imageEnabled = true;
    // The echo "1002L000000123" is passed over; the reply behind a stray
    // "1" starts a 100-byte picture.
    // "1" starts a 200-byte picture (a reply counts from 17 bytes on).
    Feed("1002L000000123\r\n11002000000200xxx");
    EXPECT_EQ(camera.ImageLength(), 0);
    Feed("x");
    EXPECT_EQ(camera.ImageLength(), 200);
    EXPECT_EQ(camera.MessageLength(), 0);
    // 200 bytes without a signature in the first 128: dropped silently.
    const std::string noise(196, 'x');
    camera.ConsumePartialImageData(noise.data(), 196);
    EXPECT_EQ(camera.GetImage(), nullptr);
    EXPECT_TRUE(Errors().empty());

    // A bitmap behind three other bytes: a bitmap of length - 3.
    const std::vector<unsigned char> bitmap = GreyBitmapBytes(32, 8, 1);
    const std::string picture = "abc" + std::string(bitmap.begin(), bitmap.end());
    Feed("1002" + StringUtils::Format("%09zu", picture.size()) + picture.substr(0, 50));
    const std::string rest = picture.substr(50);
    camera.ConsumePartialImageData(rest.data(), static_cast<int>(rest.size()));
    ASSERT_NE(camera.GetImage(), nullptr);
    EXPECT_EQ(camera.GetImage()->GetWidth(), 32u);

    // Five bytes with no signature: the format line; a length above 2 MiB
    // allocates nothing.
    Feed("1002000000005"
         "zzzzz");
    EXPECT_EQ(Errors(),
              std::vector<std::string>{"Camera IFM O2D 'Cam': Got image data but could not recognize format"});
    Feed("1002002097153"
         "zzzz");
    EXPECT_EQ(Errors(), std::vector<std::string>{"Camera IFM O2D 'Cam': Image data too large! 2097153 bytes"});
    EXPECT_EQ(camera.ImageLength(), 0);
    // A broken bitmap is named.
    Feed("1002000000040"
         "BM6" +
         std::string(37, '\0'));
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Camera IFM O2D 'Cam': parsing image failed: ", 0), 0u) << errors[0];
}

TEST_F(SmartCameraParseTest, PictureRepliesNeedImagesEnabled)
{
    Feed("1002000000100abcd");
    EXPECT_EQ(camera.ImageLength(), 0);
}

TEST_F(SmartCameraParseTest, DeviceInformationSetsTheSeries)
{
    Feed("1003G?\r\n1003IFM ELECTRONIC\tO2D500\tSN1\r\n");
    EXPECT_EQ(camera.GetModel(), CameraIFMO2D::MODEL_O2D500);
    EXPECT_EQ(camera.ResolutionX(), 1280);
    EXPECT_EQ(camera.ResolutionY(), 960);
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::INFO),
              std::vector<std::string>{"Camera IFM O2D 'Cam': 500 series (model O2D500) recognized"});

    CameraIFMO2D other("Other");
    Configure(other);
    const std::string reply = "1003IFM ELECTRONIC\tX42\t\r\n";
    for (int i = 0; i < 3; ++i) { // re-examined on every read, named once
        other.ConsumePartialMessage(reply.data(), static_cast<int>(reply.size()));
        other.ParsePartialMessage();
    }
    EXPECT_EQ(Errors(), std::vector<std::string>{"Camera IFM O2D 'Other': Unknown camera model X42"});
    EXPECT_EQ(other.GetModel(), CameraIFMO2D::MODEL_UNKNOWN);
}

// The camera answers the first questions back to back: the device
// information and a picture reply arrive in one read.
TEST_F(SmartCameraParseTest, DeviceInformationBeforeAPictureReplyInOneReadCounts)
{
    camera.m_imageEnabled = true;
    Feed("1003IFM ELECTRONIC\tO2D500\tSN1\r\n1002L000000023\r\n1002000000010xxxxx");
    EXPECT_EQ(camera.GetModel(), CameraIFMO2D::MODEL_O2D500);
    EXPECT_EQ(camera.ImageLength(), 10);
}

// A camera may send its first result before it answers the question for
// its device information: the model recognised afterwards keeps that
// result, placed as if the model had been known (the 500 series has
// another image centre).
TEST_F(SmartCameraParseTest, AResultBeforeTheDeviceInformationIsKept)
{
    const std::string result = "0000startPASS#1.5#2#7#100#200#45.5#3.0\r\n";
    auto feed = [](CameraIFMO2D& cam, const std::string& bytes) {
        cam.ConsumePartialMessage(bytes.data(), static_cast<int>(bytes.size()));
        cam.ParsePartialMessage();
    };
    for (const char* model : {"O2D222", "O2D500"})
        for (int coordinateType : {0, 1}) {
            SCOPED_TRACE(std::string(model) + (coordinateType == 1 ? " robot" : " image") + " coordinates");
            const std::string device = std::string("1003IFM ELECTRONIC\t") + model + "\tSN1\r\n";
            CameraIFMO2D early("Early");
            Configure(early, coordinateType);
            early.CreateTransferMatrix();
            feed(early, result);
            feed(early, device);
            CameraIFMO2D known("Known");
            Configure(known, coordinateType);
            known.CreateTransferMatrix();
            feed(known, device);
            feed(known, result);
            ASSERT_NE(early.GetModel(), CameraIFMO2D::MODEL_UNKNOWN);
            EXPECT_EQ(early.GetModel(), known.GetModel());
            const CameraIFMO2D::Result got = early.GetResult();
            const CameraIFMO2D::Result expected = known.GetResult();
            EXPECT_TRUE(got.valid);
            EXPECT_EQ(got.id, 7);
            EXPECT_DOUBLE_EQ(got.angle, 45.5);
            EXPECT_FLOAT_EQ(got.position.x, expected.position.x);
            EXPECT_FLOAT_EQ(got.position.y, expected.position.y);
            EXPECT_FLOAT_EQ(got.position.z, expected.position.z);
        }
    DrainRelay();
}

TEST_F(SmartCameraParseTest, TheBufferKeepsTheNewest256Bytes)
{
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        bytes += static_cast<char>('a' + i % 26);
    camera.ConsumePartialMessage(bytes.data(), 200);
    camera.ConsumePartialMessage(bytes.data() + 200, 100);
    EXPECT_EQ(camera.BufferedBytes(), bytes.substr(44));
    camera.ConsumePartialMessage(bytes.data(), 300);
    EXPECT_EQ(camera.BufferedBytes(), bytes.substr(44));
}

TEST(SmartCameraFind, IsAPlainSubstringSearch)
{
    const std::string text = "00000startPASS";
    EXPECT_EQ(CameraIFMO2D::Find(text.data(), 0, static_cast<unsigned>(text.size()), "0000star"), 1);
    EXPECT_EQ(CameraIFMO2D::Find(text.data(), 2, static_cast<unsigned>(text.size() - 2), "0000star"), -1);
    EXPECT_EQ(CameraIFMO2D::Find(text.data(), 9, 5, "PASS"), 10);
    EXPECT_EQ(CameraIFMO2D::Find(text.data(), 0, 3, "0000"), -1);
    EXPECT_EQ(CameraIFMO2D::Find(text.data(), 0, 0, "0"), -1);
    EXPECT_EQ(CameraIFMO2D::Find(text.data(), 0, 5, ""), -1);
}

TEST(SmartCameraSettings, ReadWriteAndTheConfigurationLine)
{
    struct {
        const char* active;
        bool expected;
    } const flags[] = {{"TRUE", true}, {"untrue", true}, {"1", false}, {"False", false}};
    for (const auto& flag : flags) {
        tinyxml2::XMLDocument document;
        document.Parse((std::string("<HwCamera Type=\"IFMO2D\" Name=\"Cam\" Active=\"") + flag.active +
                        "\" ImageEnabled=\"true\" IP=\"10.0.0.5\" Port=\"50010\" CoordinateType=\"RobotCoordinates\""
                        " ScaleX=\"0.5\" ScaleY=\"0.25\" OriginX=\"1\" UpX=\"1\" LookZ=\"-1\" ZDistance=\"700\"/>")
                           .c_str());
        CameraIFMO2D camera("x");
        EXPECT_EQ(camera.Read(*document.RootElement()), 0);
        EXPECT_EQ(camera.m_active, flag.expected) << flag.active;
        EXPECT_EQ(camera.GetStatus(), flag.expected ? CameraIFMO2D::NOTCONNECTED : CameraIFMO2D::INACTIVE);
        EXPECT_EQ(camera.GetCRIConfigString(2),
                  std::string("CONFIG Camera 2 IFMO2D Cam ") + (flag.expected ? "True" : "False") +
                      " 10.0.0.5 50010 0.500 0.250 1.000 0.000 0.000 0.000 0.000 -1.000 1.000 0.000 0.000 700.000 "
                      "True 1");
        tinyxml2::XMLDocument out;
        tinyxml2::XMLElement* written = camera.Write(out);
        CameraIFMO2D again("y");
        again.Read(*written);
        EXPECT_EQ(again.GetCRIConfigString(2), camera.GetCRIConfigString(2));
    }
}

// ---- The loop against the emulator --------------------------------------------------------------

class SmartCameraLoopTest : public CameraLoopFixture<CameraIFMO2D> {
protected:
    SmartCameraLoopTest() : CameraLoopFixture("Cam", "smart_camera_emulator", "SmartCamera") {}
    void SetUp() override
    {
        Configure(*camera);
        CameraLoopFixture::SetUp();
        // A known model: no device questions unless a test asks for them.
        camera->SetModel(CameraIFMO2D::MODEL_O2D200);
    }
    void StartConnected()
    {
        camera->Start();
        ASSERT_EQ(peer->ReadLine(), "CONNECTED");
        ASSERT_TRUE(WaitUntil([&] { return camera->IsConnected(); }));
    }
    // The next line of the emulator of the given kind ("REQ", "RAW").
    std::string Next(const std::string& kind)
    {
        for (;;) {
            const std::string line = peer->ReadLine();
            if (line == "<no line>" || line.rfind(kind + " ", 0) == 0)
                return line;
        }
    }
    // Waits for count more passes of the loop.
    void Passes(int count)
    {
        const std::uint64_t target = camera->PassCount() + static_cast<std::uint64_t>(count);
        ASSERT_TRUE(WaitUntil([&] { return camera->PassCount() >= target; }));
    }
};

TEST_F(SmartCameraLoopTest, TriggerSendsTheFramedRequestOnlyWhileConnected)
{
    StartPeer("");
    camera->TriggerImageRecognition(); // not running: nothing goes out
    EXPECT_EQ(camera->GetResult().id, -1);
    EXPECT_TRUE(camera->GetResult().valid);
    StartConnected();
    camera->SendMessage(999, "x");
    camera->SendMessage(10000, "x");
    camera->m_newResult = false;
    camera->TriggerImageRecognition();
    EXPECT_TRUE(camera->m_newResult);
    EXPECT_EQ(Next("RAW"), "RAW " + Hex(std::string("1000L000000007\r\n1000t\r\n")));
    const auto infos = TextsOf(DrainRelay(), LogLevel::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Camera IFM O2D 'Cam': Bug while sending message 'x' to IFM O2D camera: ticket number 999 is "
                        "out of range"),
              infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Camera IFM O2D 'Cam': Bug while sending message 'x' to IFM O2D camera: ticket number 10000 "
                        "is out of range"),
              infos.end());
}

TEST_F(SmartCameraLoopTest, KeepalivesAfterThreeSecondsOfSilenceAtMostOncePerSecond)
{
    StartPeer("silent=True");
    StartConnected();
    clock.Advance(3s);
    Passes(3);
    camera->TriggerImageRecognition(); // a marker: nothing went out before it
    EXPECT_EQ(Next("REQ"), "REQ 1000t");
    clock.Advance(1ms);
    EXPECT_EQ(Next("REQ"), "REQ 1001V?");
    clock.Advance(999ms);
    Passes(3);
    camera->TriggerImageRecognition();
    EXPECT_EQ(Next("REQ"), "REQ 1000t");
    clock.Advance(1ms);
    EXPECT_EQ(Next("REQ"), "REQ 1001V?");
}

TEST_F(SmartCameraLoopTest, PictureRequestFollowsTheMessageFormat)
{
    StartPeer("results=[b'0000start#0#0#10#20#0.5#stop\\r\\n']");
    camera->m_imageEnabled = true;
    StartConnected();
    clock.Advance(1001ms);
    EXPECT_EQ(Next("REQ"), "REQ 1002I?");
    camera->TriggerImageRecognition();
    EXPECT_EQ(Next("REQ"), "REQ 1000t");
    ASSERT_TRUE(WaitUntil([&] { return camera->GetMessageFormat() == CameraIFMO2D::MODEL_O2D500; }));
    clock.Advance(1001ms);
    EXPECT_EQ(Next("REQ"), "REQ 1002I01?");
}

TEST_F(SmartCameraLoopTest, DeviceInformationUntilTheModelIsKnown)
{
    StartPeer("model='X42'");
    camera->SetModel(CameraIFMO2D::MODEL_UNKNOWN);
    StartConnected();
    clock.Advance(2001ms);
    EXPECT_EQ(Next("REQ"), "REQ 1003G?");
    EXPECT_EQ(Next("REQ"), "REQ 1003D?");
    EXPECT_TRUE(WaitUntil([&] { return HasLine(LogLevel::ERROR, "Camera IFM O2D 'Cam': Unknown camera model X42"); }));
    clock.Advance(2001ms);
    EXPECT_EQ(Next("REQ"), "REQ 1003G?");
    EXPECT_EQ(Next("REQ"), "REQ 1003D?");
    EXPECT_EQ(camera->GetModel(), CameraIFMO2D::MODEL_UNKNOWN);
}

TEST_F(SmartCameraLoopTest, RecognisedModelStopsTheQuestions)
{
    StartPeer("model='O2D222'");
    camera->SetModel(CameraIFMO2D::MODEL_UNKNOWN);
    StartConnected();
    clock.Advance(2001ms);
    ASSERT_TRUE(WaitUntil([&] { return camera->GetModel() == CameraIFMO2D::MODEL_O2D200; }));
    clock.Advance(2001ms);
    Passes(3);
    camera->TriggerImageRecognition();
    EXPECT_EQ(Next("REQ"), "REQ 1003G?");
    EXPECT_EQ(Next("REQ"), "REQ 1003D?");
    EXPECT_EQ(Next("REQ"), "REQ 1000t");
}

TEST_F(SmartCameraLoopTest, AJpegPictureReachesTheSlotAndItsCRIText)
{
    // A JPEG made by the image code itself from an RGB block.
    std::vector<unsigned char> rgb(32 * 16 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> jpeg;
    Zorvan::Imaging::ImageRGB24(rgb.data(), static_cast<std::uint32_t>(rgb.size()), 32, 16).EncodeCloud(jpeg);
    ASSERT_GT(jpeg.size(), 100u);
    StartPeer("picture=bytes.fromhex('" + Hex(std::string(jpeg.begin(), jpeg.end())) + "')");
    camera->m_imageEnabled = true;
    StartConnected();
    clock.Advance(1001ms);
    ASSERT_TRUE(WaitUntil([&] { return camera->GetImage() != nullptr; }));
    camera->EncodeCRIImage();
    std::stringstream text;
    ASSERT_GT(camera->GetEncodedImage(text), 0);
    TempDir dir;
    const auto textFile = WriteBytes(dir.Path() / "cri.txt", text.str());
    const auto jpegFile = WriteBytes(dir.Path() / "picture.jpg", jpeg);
    EXPECT_EQ(ImageCheck("cri-bytes", textFile.string(), jpegFile.string()), "OK");
}

TEST_F(SmartCameraLoopTest, ABitmapOfSeveralReadsArrivesWholeAndInOrder)
{
    // 24,576 pixels, each numbered: a byte lost, doubled or moved between
    // the reads into the picture buffer shows in the pixels. (A file size
    // ending in the byte 0x36 is what the camera's bitmaps are known by.)
    std::vector<unsigned char> bitmap = GreyBitmapBytes(256, 96, 0);
    for (std::size_t i = 0; i < 256u * 96u; ++i)
        bitmap[54 + 1024 + i] = static_cast<unsigned char>(i * 31 % 251);
    StartPeer("picture=bytes.fromhex('" + Hex(std::string(bitmap.begin(), bitmap.end())) + "')");
    camera->m_imageEnabled = true;
    StartConnected();
    clock.Advance(1001ms);
    ASSERT_TRUE(WaitUntil([&] { return camera->GetImage() != nullptr; }));
    const auto* picture = dynamic_cast<const Zorvan::Imaging::ImageBitmap8BppIndexed*>(camera->GetImage().get());
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->GetWidth(), 256u);
    EXPECT_EQ(picture->GetHeight(), 96u);
    EXPECT_EQ(picture->GreyBytes(), std::vector<unsigned char>(bitmap.begin() + 54 + 1024, bitmap.end()));
    EXPECT_TRUE(TextsOf(DrainRelay(), LogLevel::ERROR).empty());
}

TEST_F(SmartCameraLoopTest, AnUnreachableCameraIsAskedEveryFiveSeconds)
{
    camera->Start(); // nobody listens on the port
    ASSERT_TRUE(reconnect.WaitForEntered(1));
    EXPECT_EQ(reconnect.LastDuration(), 5s);
    EXPECT_EQ(camera->GetStatus(), CameraIFMO2D::NOTCONNECTED);
    reconnect.Grant();
    ASSERT_TRUE(reconnect.WaitForEntered(2));
    const auto infos = TextsOf(DrainRelay(), LogLevel::INFO);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Camera IFM O2D 'Cam' connecting"), 2);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Camera IFM O2D 'Cam' connecting to 127.0.0.1 port " + std::to_string(port)),
              infos.end());
}

TEST_F(SmartCameraLoopTest, StopCutsTheReconnectPauseShort)
{
    auto real = std::make_unique<CameraIFMO2D>("Cam");
    Configure(*real);
    real->m_port = port;
    real->SetReconnectPause(std::chrono::hours(1));
    real->Start();
    ASSERT_TRUE(WaitUntil([&] { return HasLine(LogLevel::INFO, "Camera IFM O2D 'Cam' connecting"); }));
    real->Stop(); // returns long before the hour
    EXPECT_FALSE(real->IsRunning());
    // Stop right after Start ends the loop too.
    real->Start();
    real->Stop();
    EXPECT_FALSE(real->IsRunning());
}

TEST_F(SmartCameraLoopTest, SilenceEndsTheConnectionAndItIsBuiltAgain)
{
    StartPeer("silent=True");
    StartConnected();
    clock.Advance(5001ms);
    EXPECT_EQ(peer->ReadLine(), "CLOSED");
    EXPECT_TRUE(WaitUntil([&] { return HasLine(LogLevel::ERROR, "Camera IFM O2D 'Cam' timeout"); }));
    EXPECT_EQ(peer->ReadLine(), "CONNECTED");
}

TEST_F(SmartCameraLoopTest, AZeroUpVectorStopsTheCamera)
{
    camera->m_up = {0, 0, 0};
    camera->Start();
    EXPECT_TRUE(WaitUntil([&] {
        return HasLine(LogLevel::ERROR,
                       "Camera IFM O2D 'Cam' failed to initialize: could not create coordinate "
                       "system, vector x is 0");
    }));
    EXPECT_TRUE(WaitUntil([&] { return !camera->IsRunning(); }));
    camera->Start(); // joins the ended loop and fails again
    EXPECT_TRUE(WaitUntil([&] { return !camera->IsRunning(); }));
}

TEST_F(SmartCameraLoopTest, ResultsAreReportedOnlyWhileConnected)
{
    const std::string message = "0000startPASS#1.5#2#7#100#200#190#3.0\r\n";
    StartPeer("results=[b'" + message.substr(0, message.size() - 2) +
                  "\\r\\n'], results_on_connect=1, close_after=" + std::to_string(message.size()),
              "connections=1");
    camera->m_coordinateType = 1;
    camera->Start();
    ASSERT_TRUE(WaitUntil([&] { return camera->GetResult().id == 7; }));
    ASSERT_TRUE(reconnect.WaitForEntered(1)); // the camera closed; nobody listens now
    DataTypes::Vector3 position, orientation;
    int result = 0;
    EXPECT_FALSE(camera->GetTargetPos(position, orientation, result));
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(camera->GetResult().valid);
}

// The Camera and CameraTrigger commands run on the control cycle. While the
// loop holds the connection (as it does while it waits for picture bytes)
// and a front end holds the result lock, a trigger and a result read still
// finish: the no-object result reads at once, the request goes out once the
// loop has the connection again, and the camera's answer to it is read.
TEST_F(SmartCameraLoopTest, TheCommandsNeverWaitForTheLoopOrAFrontEnd)
{
    StartPeer("results=[b'0000startPASS#1.5#2#7#100#200#45.5#3.0\\r\\n', "
              "b'0000startPASS#1.5#2#8#100#200#45.5#3.0\\r\\n'], results_on_connect=1");
    camera->m_coordinateType = 1;
    StartConnected();
    ASSERT_TRUE(WaitUntil([&] { return camera->GetResult().id == 7; }));

    auto held = std::make_optional(camera->HoldLocks());
    auto cycle = std::async(std::launch::async, [&] {
        camera->TriggerImageRecognition();
        DataTypes::Vector3 position{1, 2, 3};
        DataTypes::Vector3 orientation{4, 5, 6};
        int result = 0;
        const bool connected = camera->GetTargetPos(position, orientation, result);
        return connected && result == -1 && position.x == 0 && orientation.x == 0;
    });
    // Only a run that waits comes near this bound.
    const bool finished = cycle.wait_for(30s) == std::future_status::ready;
    held.reset();
    EXPECT_TRUE(finished) << "the cycle waited for the loop or a front end";
    EXPECT_TRUE(cycle.get()) << "the trigger's no-object result";
    EXPECT_EQ(Next("REQ"), "REQ 1000t");
    EXPECT_TRUE(WaitUntil([&] { return camera->GetResult().id == 8; }));
}

TEST_F(SmartCameraLoopTest, AnglesAreReportedWithinAHalfTurn)
{
    StartPeer("results=[b'0000startPASS#1#2#1#1#1#190#3\\r\\n', b'0000startPASS#1#2#2#1#1#-190#3\\r\\n', "
              "b'0000startPASS#1#2#3#1#1#180#3\\r\\n']");
    camera->m_coordinateType = 1;
    StartConnected();
    const float expected[] = {-170, 170, 180};
    for (int i = 0; i < 3; ++i) {
        camera->TriggerImageRecognition();
        ASSERT_TRUE(WaitUntil([&] { return camera->GetResult().id == i + 1; }));
        DataTypes::Vector3 position, orientation;
        int result = 0;
        EXPECT_TRUE(camera->GetTargetPos(position, orientation, result));
        EXPECT_EQ(result, i + 1);
        EXPECT_FLOAT_EQ(orientation.x, expected[i]);
        EXPECT_EQ(camera->GetStatus(), CameraIFMO2D::CONNECTED);
    }
}

TEST_F(SmartCameraLoopTest, MessagesSentByteByByteGiveTheResultsOfWholeSends)
{
    const std::vector<std::string> messages = {"0000startPASS#1.5#2#7#100#200#45.5#3.0\r\n",
                                               "0000start#1#0#10#20#0.5#12.5#100#200#0.9#stop",
                                               "0000startM3#1O12.5#-30.25#40#19#stop\r\n", "0000startFAIL#1#2\r\n"};
    std::string list;
    for (const std::string& message : messages) {
        std::string escaped = message;
        for (std::size_t at; (at = escaped.find("\r\n")) != std::string::npos;)
            escaped.replace(at, 2, "\\r\\n");
        list += "b'" + escaped + "', ";
    }
    StartPeer("split=True, results=[" + list + "]");
    StartConnected();
    for (const std::string& message : messages) {
        SCOPED_TRACE(message);
        CameraIFMO2D whole("Whole");
        Configure(whole);
        whole.CreateTransferMatrix();
        whole.ConsumePartialMessage(message.data(), static_cast<int>(message.size()));
        whole.ParsePartialMessage();
        whole.ParseHeldMessage();
        const CameraIFMO2D::Result expected = whole.GetResult();
        camera->TriggerImageRecognition();
        ASSERT_TRUE(WaitUntil([&] {
            const CameraIFMO2D::Result got = camera->GetResult();
            return got.id == expected.id && Near(got.position, expected.position) && got.angle == expected.angle &&
                got.valid == expected.valid && camera->MessageLength() <= 2;
        })) << camera->GetResult().id;
    }
}

TEST_F(SmartCameraLoopTest, BadBytesAreSurvivedAndTheNextGoodMessageCounts)
{
    // First connection: NUL bytes, 10 MB of garbage, then a result with a
    // picture that never completes (it runs into the time-out). Second: a
    // good message, evaluated from a fresh start.
    StartPeer("on_connect=[bytes(1000) + b'1002L 1003? garbage ' * 500000 + "
              "b'0000startPASS#1#2#5#1#1#1#3#BMP#000001000#BM6abc', b'0000startPASS#1#2#6#1#1#1#3\\r\\n']");
    camera->m_coordinateType = 1;
    camera->m_imageEnabled = true;
    StartConnected();
    ASSERT_TRUE(WaitUntil([&] { return camera->ImageLength() == 1000; }, 300s));
    EXPECT_EQ(camera->GetResult().id, 5);
    clock.Advance(5001ms);
    EXPECT_EQ(peer->ReadLine(), "CLOSED");
    EXPECT_EQ(peer->ReadLine(), "CONNECTED");
    EXPECT_TRUE(WaitUntil([&] { return camera->GetResult().id == 6; }));
    EXPECT_EQ(camera->ImageLength(), 0);
    EXPECT_EQ(camera->GetImage(), nullptr);
    HasLine(LogLevel::ERROR, "");
    EXPECT_EQ(seen, std::vector<std::string>{"Camera IFM O2D 'Cam' timeout"});
}

TEST_F(SmartCameraLoopTest, ACloseMidPictureLeavesNothingForTheNextConnection)
{
    const std::string header = "0000startPASS#1#2#5#1#1#1#3#BMP#000001000#BM6abc";
    StartPeer("on_connect=[b'" + header + "', b'0000startPASS#1#2#6#1#1#1#3\\r\\n'], close_after=[" +
              std::to_string(header.size()) + "]");
    camera->m_coordinateType = 1;
    camera->m_imageEnabled = true;
    StartConnected();
    EXPECT_EQ(peer->ReadLine(), "CLOSED");
    EXPECT_EQ(peer->ReadLine(), "CONNECTED");
    EXPECT_TRUE(WaitUntil([&] { return camera->GetResult().id == 6; }));
    EXPECT_EQ(camera->ImageLength(), 0);
    HasLine(LogLevel::ERROR, "");
    for (const std::string& line : seen)
        EXPECT_EQ(line.rfind("TCP client: ", 0), 0u) << line; // only the client's own close line
}

} // namespace
