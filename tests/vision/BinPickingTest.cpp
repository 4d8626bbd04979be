// The bin-picking client: replies collected and evaluated through the byte
// path the loop feeds (split at every offset, two in one read, pictures,
// over-long and mixed replies, stale bytes of older messages), and the loop
// against tests/vision/binpicking_server.py on loopback (results while
// connected, no answer, time-out and reconnection, unreachable server, a
// zero Up vector, a close mid-reply).

#include "vision/CameraBinPicking.h"

#include "CameraLoopFixture.h"
#include "VisionTestSupport.h"

#include "support/AllocationCounter.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/PythonScenario.h"
#include "support/StepSleep.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest;
using Zorvan::Camera::CameraBinPicking;
using Zorvan::Logging::LogLevel;

const std::string Pass = "0000startPASS#1.0#2#3#4#5#6.5#7.0stop";
const std::string Fail = "0000startFAIL#stop";

void Configure(CameraBinPicking& camera)
{
    camera.m_active = true;
    camera.m_ip = "127.0.0.1";
    camera.m_origin = {100, 50, 800};
    camera.m_up = {1, 0, 0};
    camera.m_look = {0, 0, -1};
    camera.m_zDistance = 700;
}

std::string FixtureBitmap()
{
    const std::vector<unsigned char> bytes = BitmapFixture("grey640x480.bmp");
    return std::string(bytes.begin(), bytes.end());
}

std::string WithBitmap(const std::string& bitmap, const std::string& declared = "")
{
    return "0000startPASS#1.0#2#3#4#5#6.5#7.0#BMP#" + (declared.empty() ? std::to_string(bitmap.size()) : declared) +
        "#" + bitmap + "stop";
}

class BinPickingReceiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Configure(camera);
        camera.BeginConnection();
        DrainRelay();
    }
    // One read of the loop (at most ReadSize bytes each, as the socket gives them).
    void Feed(const std::string& bytes, std::size_t chunk = CameraBinPicking::ReadSize)
    {
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const std::string part = bytes.substr(at, chunk);
            camera.Receive(part.data(), static_cast<int>(part.size()));
        }
    }
    std::vector<std::string> Infos() { return TextsOf(DrainRelay(), LogLevel::INFO); }

    CameraBinPicking camera{"bp"};
};

TEST_F(BinPickingReceiveTest, RepliesAndTheirResults)
{
    struct Case {
        std::string bytes;
        int id;
        double angle;
        bool valid;
        bool newResult;
    } const cases[] = {
        {Pass, 3, 6.5, true, true},
        {Fail, -1, 0, false, true},
        {"0000startPASS#1.0#2#3#4#5#200#7.0stop", 3, 200, true, true},
        {"garbage without a start stop", -1, 0, false, false},
        {"0000startOTHER#stop", -1, 0, false, true},
        {Pass + "0000startPASS#1#2#9#4#5#-20.25#7stop", 9, -20.25, true, true}, // the second stands
        {"xx00000startPASS#1#2#99999999999#4#5#1#7stop", INT_MAX, 1, true, true}, // held within int
        // A number that is not one: a failed result.
        {"0000startPASS#1.0#2#3#4#5#inf#7.0stop", -1, 0, false, true},
        {"0000startPASS#1.0#2#3#4#5#-1e39#7.0stop", -1, 0, false, true},
        {"0000startPASS#1.0#2#3#4#5#nan#7.0stop", -1, 0, false, true},
        {"0000startPASS#nan#2#3#4#5#6.5#7.0stop", -1, 0, false, true},
        {"0000startPASS#1.0#2#3#4#5#6.5#INFINITYstop", -1, 0, false, true},
        {Pass + "0000startPASS#1#2#9#4#5#nan#7stop", -1, 0, false, true}, // the second stands
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        CameraBinPicking cam("bp");
        cam.BeginConnection();
        cam.Receive(c.bytes.data(), static_cast<int>(c.bytes.size()));
        const CameraBinPicking::Result result = cam.GetResult();
        EXPECT_EQ(result.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(result.id, c.id);
            EXPECT_DOUBLE_EQ(result.angle, c.angle);
        }
        EXPECT_EQ(cam.m_newResult.load(), c.newResult);
        EXPECT_EQ(cam.Accumulated(), 0u);
        EXPECT_TRUE(Near(result.position, {}));
    }
}

TEST_F(BinPickingReceiveTest, AReplySplitAtEveryOffsetIsJoined)
{
    for (std::size_t split = 1; split < Pass.size(); ++split) {
        SCOPED_TRACE(split);
        CameraBinPicking cam("bp");
        cam.BeginConnection();
        const std::string first = "zz" + Pass.substr(0, split);
        const std::string second = Pass.substr(split);
        cam.Receive(first.data(), static_cast<int>(first.size()));
        cam.Receive(second.data(), static_cast<int>(second.size()));
        // The first part holds the start only when it is longer than 8 bytes
        // and contains "0000start"; otherwise both parts are dropped.
        const bool collected = first.size() > 8 && first.find("0000start") != std::string::npos;
        EXPECT_EQ(cam.GetResult().valid, collected);
        if (collected) {
            EXPECT_EQ(cam.GetResult().id, 3);
        }
    }
}

TEST_F(BinPickingReceiveTest, ABitmapReplyPutsThePictureIntoTheSlot)
{
    camera.m_imageEnabled = true;
    const std::string bitmap = FixtureBitmap();
    ASSERT_EQ(bitmap.size(), 308278u);
    Feed(WithBitmap(bitmap));
    ASSERT_NE(camera.GetImage(), nullptr);
    EXPECT_EQ(camera.GetImage()->GetWidth(), 640u);
    EXPECT_EQ(camera.GetImage()->GetHeight(), 480u);
    EXPECT_EQ(camera.GetResult().id, 3);
    camera.EncodeCRIImage();
    std::stringstream text;
    ASSERT_GT(camera.GetEncodedImage(text), 0);
    TempDir dir;
    EXPECT_EQ(ImageCheck("cri-bitmap", TestDataPath("vision/grey640x480.bmp").string(),
                         WriteBytes(dir / "cri.txt", text.str()).string(), "1"),
              "OK");

    // A plain reply after it: bitmap mode ended with its message, the
    // result arrives and the picture is replaced by none.
    Feed(Pass);
    EXPECT_EQ(camera.GetImage(), nullptr);
    EXPECT_EQ(camera.Accumulated(), 0u);
    EXPECT_TRUE(camera.GetResult().valid);
    EXPECT_TRUE(Infos().empty());
}

TEST_F(BinPickingReceiveTest, WithoutImagesEveryMessageClearsThePicture)
{
    camera.SetImage(GreyBitmap(4, 2, 1));
    Feed(WithBitmap(FixtureBitmap()));
    EXPECT_EQ(camera.GetImage(), nullptr);
    EXPECT_EQ(camera.GetResult().id, 3);
}

TEST_F(BinPickingReceiveTest, RefusedOrOverlongBitmapsAreNamedAndTheResultStands)
{
    camera.m_imageEnabled = true;
    // Not a bitmap.
    Feed(WithBitmap(std::string(308278, 'x')));
    EXPECT_EQ(Infos(), std::vector<std::string>{"Camera BinPicking 'bp': parsing image failed: invalid file type"});
    EXPECT_EQ(camera.GetImage(), nullptr);
    EXPECT_EQ(camera.GetResult().id, 3);
    EXPECT_TRUE(camera.GetResult().valid);
    // A declared length beyond the message's bytes: nothing is read past
    // the message (the heap copy per read shows any overrun under ASan).
    Feed(WithBitmap(FixtureBitmap(), "308279"));
    EXPECT_EQ(Infos(), std::vector<std::string>{"Camera BinPicking 'bp': parsing image failed: invalid file size"});
    EXPECT_EQ(camera.GetImage(), nullptr);
    Feed(WithBitmap(FixtureBitmap(), "99999999999999999999"));
    EXPECT_EQ(Infos(), std::vector<std::string>{"Camera BinPicking 'bp': parsing image failed: invalid file size"});
}

TEST_F(BinPickingReceiveTest, StaleBytesOfAnOlderMessageAreNotRead)
{
    camera.m_imageEnabled = true;
    // A long reply with a bitmap header fills the buffer; a shorter reply
    // afterwards must not see the older "#BMP#" or "PASS" behind its end.
    Feed(WithBitmap(FixtureBitmap()));
    ASSERT_NE(camera.GetImage(), nullptr);
    Feed("0000startOTHERstop");
    EXPECT_EQ(camera.GetImage(), nullptr);
    EXPECT_FALSE(camera.GetResult().valid);
    EXPECT_TRUE(Infos().empty());
}

TEST_F(BinPickingReceiveTest, AnOverlongReplyIsDroppedWholeAndTheNextCounts)
{
    camera.m_imageEnabled = true;
    // No "stop" within 309,000 bytes.
    const std::string overlong = "0000startPASS#1#2#5#4#5#6#7" + std::string(310000, 'y') + "stop";
    Feed(overlong);
    EXPECT_FALSE(camera.GetResult().valid);
    EXPECT_FALSE(camera.m_newResult);
    Feed("zz" + Pass);
    EXPECT_EQ(camera.GetResult().id, 3);
    // Mixed: bitmap, plain, bitmap, each in pieces of 1000 bytes.
    const std::string bitmap = WithBitmap(FixtureBitmap());
    Feed(bitmap + "0000startPASS#1#2#4#4#5#6#7stop" + bitmap, 1000);
    EXPECT_EQ(camera.GetResult().id, 3);
    EXPECT_NE(camera.GetImage(), nullptr);
    EXPECT_EQ(camera.Accumulated(), 0u);
}

TEST_F(BinPickingReceiveTest, BitmapRepliesBackToBackAllCount)
{
    // The read that ends one reply carries the next one's start: wherever
    // the end falls within the read, every reply is evaluated.
    camera.m_imageEnabled = true;
    const std::string bitmap = FixtureBitmap();
    const std::string first = WithBitmap(bitmap);
    std::string second = first;
    second.replace(second.find("#2#3#"), 5, "#2#4#");
    for (const std::size_t lead : {std::size_t{0}, std::size_t{100}, std::size_t{1000}, std::size_t{4000},
                                   std::size_t{7000}, std::size_t{8150}}) {
        SCOPED_TRACE(lead);
        camera.BeginConnection();
        camera.SetImage(nullptr);
        Feed(std::string(lead, 'x') + first + second + first.substr(0, 5000));
        EXPECT_EQ(camera.GetResult().id, 4);
        EXPECT_NE(camera.GetImage(), nullptr);
        // The third reply's start is kept for the reads to come.
        EXPECT_EQ(camera.Accumulated(), 5000u);
        Feed(first.substr(5000));
        EXPECT_EQ(camera.GetResult().id, 3);
        EXPECT_EQ(camera.Accumulated(), 0u);
    }
    EXPECT_TRUE(Infos().empty());
}

TEST_F(BinPickingReceiveTest, HeldPicturesStayAsTheyWereAndReleasedOnesServeTheNext)
{
    // Pictures are rebuilt in place of new ones only once nobody holds
    // them: one kept by a reader keeps its pixels while later replies come,
    // and a released one takes the next reply without a new pixel buffer.
    using Zorvan::Imaging::ImageBitmap8BppIndexed;
    camera.m_imageEnabled = true;
    const std::string bitmap = FixtureBitmap();
    std::string darker = bitmap;
    const std::size_t pixels =
        ImageBitmap8BppIndexed::Read4Byte(reinterpret_cast<const unsigned char*>(bitmap.data()) + 10);
    std::fill(darker.begin() + static_cast<std::ptrdiff_t>(pixels), darker.end(), '\x10');
    auto grey = [](const std::shared_ptr<const Zorvan::Imaging::Image>& image) {
        const auto bitmapImage = std::dynamic_pointer_cast<const ImageBitmap8BppIndexed>(image);
        return bitmapImage ? bitmapImage->GreyBytes() : std::vector<unsigned char>{};
    };

    Feed(WithBitmap(bitmap));
    const auto held = camera.GetImage();
    const std::vector<unsigned char> first = grey(held);
    ASSERT_EQ(first.size(), 640u * 480u);
    for (int i = 0; i < 3; ++i) {
        Feed(WithBitmap(i % 2 == 0 ? darker : bitmap));
        ASSERT_NE(camera.GetImage(), held);
        EXPECT_EQ(grey(camera.GetImage()), i % 2 == 0 ? std::vector<unsigned char>(640 * 480, 0x10) : first);
        EXPECT_EQ(grey(held), first);
    }

    Feed(WithBitmap(darker));
    const std::string next = WithBitmap(bitmap);
    {
        AllocationCounter counter;
        camera.Receive(next.data(), static_cast<int>(next.size()));
        EXPECT_LT(counter.Bytes(), 640u * 480u);
    }
    EXPECT_EQ(grey(camera.GetImage()), first);
    EXPECT_EQ(grey(held), first);
    EXPECT_TRUE(Infos().empty());
}

TEST_F(BinPickingReceiveTest, FindIsAPlainSubstringSearch)
{
    const std::string text = "00000start";
    EXPECT_EQ(CameraBinPicking::Find(text.data(), static_cast<unsigned>(text.size()), "0000start"), 1);
    EXPECT_EQ(CameraBinPicking::Find(text.data(), 4, "0000start"), -1);
    EXPECT_EQ(CameraBinPicking::Find(text.data(), 10, ""), -1);
}

TEST(BinPickingSettings, ReadWriteAndTheConfigurationLine)
{
    tinyxml2::XMLDocument document;
    document.Parse("<HwCamera Type=\"SolutionBinPicking\" Name=\"bp\" Active=\"True\" IP=\"127.0.0.1\" Port=\"6000\""
                   " UpX=\"1\" LookZ=\"-1\" ZDistance=\"650\" ImageEnabled=\"false\"/>");
    CameraBinPicking camera("x");
    EXPECT_EQ(camera.Read(*document.RootElement()), 0);
    const std::string line = "CONFIG Camera 1 SolutionBinPicking bp True 127.0.0.1 6000 0.000 0.000 0.000 0.000 "
                             "0.000 -1.000 1.000 0.000 0.000 650.000 False";
    EXPECT_EQ(camera.GetCRIConfigString(1), line);
    tinyxml2::XMLDocument out;
    CameraBinPicking again("y");
    again.Read(*camera.Write(out));
    EXPECT_EQ(again.GetCRIConfigString(1), line);
    EXPECT_EQ(camera.GetStatus(), CameraBinPicking::NOTCONNECTED);
    camera.m_active = false;
    EXPECT_EQ(camera.GetStatus(), CameraBinPicking::INACTIVE);
}

// ---- The loop against the server ----------------------------------------------------------------

class BinPickingLoopTest : public CameraLoopFixture<CameraBinPicking> {
protected:
    BinPickingLoopTest() : CameraLoopFixture("bp", "binpicking_server", "BinPickingServer") {}
    void SetUp() override
    {
        Configure(*camera);
        CameraLoopFixture::SetUp();
    }
};

TEST_F(BinPickingLoopTest, ResultsWhileConnectedWithTheAngleWithinAHalfTurn)
{
    StartPeer("replies=[b'" + Pass + "', b'0000startPASS#1.0#2#8#4#5#200#7.0stop']");
    camera->Start();
    ASSERT_EQ(peer->ReadLine(), "CONNECTED");
    ASSERT_TRUE(WaitUntil([&] { return camera->GetResult().id == 3; }));
    DataTypes::Vector3 position{1, 1, 1}, orientation;
    int result = 0;
    ASSERT_TRUE(WaitUntil([&] { return camera->GetTargetPos(position, orientation, result) && result == 3; }));
    EXPECT_TRUE(Near(position, {}));
    EXPECT_TRUE(Near(orientation, {6.5, 0, 0}));
    EXPECT_EQ(camera->GetStatus(), CameraBinPicking::CONNECTED);
    ASSERT_TRUE(WaitUntil([&] { return camera->GetTargetPos(position, orientation, result) && result == 8; }));
    EXPECT_FLOAT_EQ(orientation.x, -160);
}

// The peer answers with an angle that is not a number between two good
// results: that result is a failed one, and never a target.
TEST_F(BinPickingLoopTest, AResultThatIsNotANumberIsAFailedResult)
{
    StartPeer("replies=[b'" + Pass +
              "', b'0000startPASS#1.0#2#8#4#5#inf#7.0stop', b'0000startPASS#1.0#2#9#4#5#nan#7.0stop', "
              "b'0000startPASS#1.0#2#4#4#5#-20#7.0stop']");
    camera->Start();
    ASSERT_EQ(peer->ReadLine(), "CONNECTED");
    DataTypes::Vector3 position, orientation;
    int result = 0;
    ASSERT_TRUE(WaitUntil([&] { return camera->GetTargetPos(position, orientation, result) && result == 3; }));
    std::vector<int> seen;
    ASSERT_TRUE(WaitUntil([&] {
        const bool target = camera->GetTargetPos(position, orientation, result);
        EXPECT_TRUE(std::isfinite(orientation.x));
        if (!target) {
            EXPECT_EQ(result, -1);
        }
        if (seen.empty() || seen.back() != result)
            seen.push_back(result);
        return target && result == 4;
    }));
    EXPECT_THAT(seen, testing::Not(testing::Contains(8)));
    EXPECT_THAT(seen, testing::Not(testing::Contains(9)));
    EXPECT_FLOAT_EQ(orientation.x, -20);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                testing::Contains("Camera BinPicking 'bp': a result with a number that is not finite: failed"));
}

TEST_F(BinPickingLoopTest, BitmapRepliesOverTheConnection)
{
    StartPeer("replies=[b'0000startPASS#1.0#2#4#4#5#6.5#7.0#BMP#308278#' + open('" +
              TestDataPath("vision/grey640x480.bmp").string() + "', 'rb').read() + b'stop', b'" + Pass + "']");
    camera->m_imageEnabled = true;
    camera->Start();
    // The replies alternate: the image is kept as it was seen, since the
    // next plain reply may clear it at any moment.
    std::shared_ptr<const Zorvan::Imaging::Image> image;
    ASSERT_TRUE(WaitUntil([&] { return (image = camera->GetImage()) != nullptr; }));
    EXPECT_EQ(image->GetWidth(), 640u);
    // Pictures this thread lets go are rebuilt by the loop for later
    // replies; the one held meanwhile keeps its pixels.
    auto grey = [](const std::shared_ptr<const Zorvan::Imaging::Image>& picture) {
        return std::dynamic_pointer_cast<const Zorvan::Imaging::ImageBitmap8BppIndexed>(picture)->GreyBytes();
    };
    const std::vector<unsigned char> pixels = grey(image);
    for (int i = 0; i < 4; ++i) {
        std::shared_ptr<const Zorvan::Imaging::Image> next;
        ASSERT_TRUE(WaitUntil([&] { return (next = camera->GetImage()) != nullptr && next != image; }));
        EXPECT_EQ(grey(image), pixels);
        EXPECT_EQ(grey(next), pixels);
        image = next;
    }
    // The plain reply that follows clears it again.
    EXPECT_TRUE(WaitUntil([&] { return camera->GetImage() == nullptr && camera->GetResult().id == 3; }));
}

TEST_F(BinPickingLoopTest, NoAnswerGivesTheReceiveLineAndANewRequest)
{
    StartPeer("silent=True, echo=True");
    camera->SetPollSleep([](std::chrono::nanoseconds) {});
    camera->Start();
    ASSERT_EQ(peer->ReadLine(), "CONNECTED");
    EXPECT_EQ(peer->ReadLine(), "REQUEST");
    EXPECT_TRUE(WaitUntil([&] { return HasLine(LogLevel::INFO, "Camera BinPicking failed to receive data!"); }));
    EXPECT_EQ(peer->ReadLine(), "REQUEST");
}

// A server slower than the receive window (3 s, under the 4 s time-out,
// which the standing fake clock never reaches): the client gives up
// waiting, asks again, and the late reply still counts on the same
// connection.
TEST_F(BinPickingLoopTest, AReplyAfterThreeSecondsStillCounts)
{
    StartPeer("replies=[b'" + Pass + "'], delay=3.0, echo=True");
    camera->Start();
    ASSERT_EQ(peer->ReadLine(), "CONNECTED");
    EXPECT_EQ(peer->ReadLine(), "REQUEST");
    EXPECT_TRUE(WaitUntil([&] { return HasLine(LogLevel::INFO, "Camera BinPicking failed to receive data!"); }));
    EXPECT_EQ(peer->ReadLine(), "REPLY 0");
    ASSERT_TRUE(WaitUntil([&] { return camera->GetResult().id == 3; }));
    EXPECT_TRUE(camera->GetResult().valid);
    // The requests sent while waiting reach the server after its reply,
    // on the same connection.
    EXPECT_EQ(peer->ReadLine(), "REQUEST");
    EXPECT_TRUE(camera->IsConnected());
    EXPECT_FALSE(HasLine(LogLevel::INFO, "Camera BinPicking 'bp' timeout"));
}

TEST_F(BinPickingLoopTest, OverFourSecondsWithoutBytesEndTheConnection)
{
    StartPeer("silent=True");
    camera->SetPollSleep([](std::chrono::nanoseconds) {});
    camera->Start();
    ASSERT_EQ(peer->ReadLine(), "CONNECTED");
    ASSERT_TRUE(WaitUntil([&] { return camera->IsConnected(); }));
    clock.Advance(4001ms);
    EXPECT_EQ(peer->ReadLine(), "CLOSED");
    EXPECT_TRUE(HasLine(LogLevel::INFO, "Camera BinPicking 'bp' timeout"));
    EXPECT_EQ(peer->ReadLine(), "CONNECTED");
}

TEST_F(BinPickingLoopTest, ACloseMidReplyLeavesNoHalfMessage)
{
    // The first connection ends inside a reply; the second begins with
    // the rest of a reply (no start) and then a whole one.
    const std::string tail = "#6.5#7.0stop";
    // Once: a second round would join the first reply's part to the rest on
    // one connection, a whole message (5) the camera rightly takes.
    StartPeer("replies=[b'0000startPASS#1.0#2#5', b'" + tail + Pass + "'], close_after=[21], once=True");
    camera->SetPollSleep([](std::chrono::nanoseconds) {});
    camera->Start();
    EXPECT_EQ(peer->ReadLine(), "CONNECTED");
    EXPECT_EQ(peer->ReadLine(), "CLOSED");
    EXPECT_EQ(peer->ReadLine(), "CONNECTED");
    ASSERT_TRUE(WaitUntil([&] { return camera->GetResult().valid; }));
    EXPECT_EQ(camera->GetResult().id, 3); // not 5: the half message was dropped
}

TEST_F(BinPickingLoopTest, AnUnreachableServerIsAskedEveryFiveSeconds)
{
    camera->Start();
    ASSERT_TRUE(reconnect.WaitForEntered(1));
    EXPECT_EQ(reconnect.LastDuration(), 5s);
    EXPECT_EQ(camera->GetStatus(), CameraBinPicking::NOTCONNECTED);
    reconnect.Grant();
    ASSERT_TRUE(reconnect.WaitForEntered(2));
    const auto infos = TextsOf(DrainRelay(), LogLevel::INFO);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Camera BinPicking 'bp' connecting"), 2);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Camera BinPicking 'bp connecting to 127.0.0.1 port " + std::to_string(port)),
              infos.end());
}

TEST_F(BinPickingLoopTest, StopCutsTheReconnectPauseShort)
{
    CameraBinPicking real("bp");
    Configure(real);
    real.m_port = port;
    real.SetReconnectPause(std::chrono::hours(1));
    real.Start();
    ASSERT_TRUE(WaitUntil([&] { return HasLine(LogLevel::INFO, "Camera BinPicking 'bp' connecting"); }));
    real.Stop();
    EXPECT_FALSE(real.IsRunning());
    real.Start();
    real.Stop();
    EXPECT_FALSE(real.IsRunning());
}

TEST_F(BinPickingLoopTest, AZeroUpOrLookStopsTheCamera)
{
    struct {
        DataTypes::Vector3 up, look;
        const char* text;
    } const cases[] = {
        {{0, 0, 0}, {0, 0, -1}, "could not create coordinate system, vector x is 0"},
        {{1, 0, 0}, {0, 0, 0}, "could not create coordinate system, vector up is 0"},
    };
    for (const auto& c : cases) {
        CameraBinPicking cam("bp");
        Configure(cam);
        cam.m_up = c.up;
        cam.m_look = c.look;
        cam.Start();
        EXPECT_TRUE(WaitUntil([&] {
            return HasLine(LogLevel::ERROR, std::string("Camera BinPicking 'bp' failed to initialize: ") + c.text);
        }));
        EXPECT_TRUE(WaitUntil([&] { return !cam.IsRunning(); }));
    }
}

} // namespace
