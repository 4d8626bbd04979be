// The simulated camera: its pose and status, its project-file element, and
// its picture thread, whose one-second pauses the tests grant one by one
// on a fake wall clock.

#include "vision/CameraSimulated.h"

#include "VisionTestSupport.h"

#include "support/StepSleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest;
using Zorvan::Camera::CameraSimulated;

std::unique_ptr<CameraSimulated> ReadCamera(const char* xml)
{
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.Parse(xml), tinyxml2::XML_SUCCESS);
    auto camera = std::make_unique<CameraSimulated>("unnamed");
    EXPECT_EQ(camera->Read(*document.RootElement()), 0);
    return camera;
}

TEST(CameraSimulated, ThePoseWrapsEachAngleOnceAndTheResultIsOne)
{
    const auto camera =
        ReadCamera(R"(<HwCamera Type="Sim" Name="sim1" X="10" Y="-2.5" Z="300" A="270" B="-200" C="600"/>)");
    EXPECT_EQ(camera->GetName(), "sim1");
    DataTypes::Vector3 position{}, orientation{};
    int result = 0;
    EXPECT_TRUE(camera->GetTargetPos(position, orientation, result));
    EXPECT_EQ(position, (DataTypes::Vector3{10, -2.5f, 300}));
    EXPECT_EQ(orientation, (DataTypes::Vector3{-90, 160, 240}));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(camera->GetStatus(), Zorvan::Camera::CameraInterface::CONNECTED);
    camera->m_active = false; // ignored
    EXPECT_EQ(camera->GetStatus(), Zorvan::Camera::CameraInterface::CONNECTED);
}

TEST(CameraSimulated, WriteThenReadRestoresThePoseAndPictures)
{
    CameraSimulated original("Cam");
    original.m_position = {123.456789f, -0.000123456789f, 98765.4321f};
    original.m_orientation = {1.23456789f, 359.987654f, -45.5f};
    original.m_produceImages = true;
    tinyxml2::XMLDocument document;
    document.InsertEndChild(original.Write(document));
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    const auto copy = ReadCamera(printer.CStr());
    EXPECT_EQ(copy->GetName(), "Cam");
    EXPECT_EQ(copy->m_position, original.m_position); // eight digits hold a float
    EXPECT_EQ(copy->m_orientation, original.m_orientation);
    EXPECT_TRUE(copy->m_produceImages);
    EXPECT_STREQ(document.RootElement()->Attribute("ImageEnabled"), "True");

    // The XML library's boolean: integers too.
    EXPECT_TRUE(ReadCamera(R"(<HwCamera Type="Sim" Name="n" ImageEnabled="1"/>)")->m_produceImages);
    EXPECT_FALSE(ReadCamera(R"(<HwCamera Type="Sim" Name="n" ImageEnabled="FALSE"/>)")->m_produceImages);
    EXPECT_FALSE(ReadCamera(R"(<HwCamera Type="Sim" Name="n" ImageEnabled="maybe"/>)")->m_produceImages);
}

TEST(CameraSimulated, WithoutPicturesStartRunsNothing)
{
    StepSleep sleep;
    const auto camera = ReadCamera(R"(<HwCamera Type="Sim" Name="n" ImageEnabled="False"/>)");
    camera->SetPictureSleep(sleep.Function());
    camera->Start();
    camera->Stop();
    EXPECT_EQ(sleep.Entered(), 0);
    EXPECT_EQ(camera->GetImage(), nullptr);
}

class SimulatedPicturesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        camera = ReadCamera(R"(<HwCamera Type="Sim" Name="pic" ImageEnabled="True"/>)");
        camera->SetPictureSleep(sleep.Function());
        camera->SetWallClock([this] { return wallNow; });
    }
    void TearDown() override
    {
        sleep.ReleaseAll();
        camera->Stop();
    }

    StepSleep sleep;
    Zorvan::WallTime wallNow = Zorvan::WallClock::now();
    std::unique_ptr<CameraSimulated> camera;
};

TEST_F(SimulatedPicturesTest, AFreshBlankPictureEverySecond)
{
    camera->Start();
    camera->Start(); // running: nothing more
    ASSERT_TRUE(sleep.WaitForEntered(1));
    EXPECT_EQ(sleep.LastDuration(), CameraSimulated::PicturePause);
    const auto first = std::dynamic_pointer_cast<const Zorvan::Imaging::ImageYUV>(camera->GetImage());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetWidth(), 640u);
    EXPECT_EQ(first->GetHeight(), 480u);
    EXPECT_EQ(first->GetData(), std::vector<unsigned char>(640 * 480 * 3, 0));

    wallNow += 1s;
    sleep.Grant();
    ASSERT_TRUE(sleep.WaitForEntered(2));
    const auto second = camera->GetImage();
    ASSERT_NE(second, first);
    EXPECT_GT(second->GetTime(), first->GetTime());
    EXPECT_EQ(sleep.Entered(), 2); // one thread only
    EXPECT_FALSE(camera->m_newEncodedImage); // the camera never encodes for CRI
}

// The real pause, an hour long here: each Stop must cut it short, or the
// test never ends.
TEST(CameraSimulated, StopCutsThePictureThreadsPauseShort)
{
    const auto camera = ReadCamera(R"(<HwCamera Type="Sim" Name="n" ImageEnabled="True"/>)");
    camera->SetPicturePause(std::chrono::hours(1));
    camera->Start();
    camera->Stop(); // at once, perhaps before the first picture
    std::shared_ptr<const Zorvan::Imaging::Image> before = camera->GetImage();
    camera->Start(); // and again after a stop
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (camera->GetImage() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const auto last = camera->GetImage();
    ASSERT_NE(last, before); // the new thread's first picture; it now pauses
    camera->Stop();
    EXPECT_EQ(camera->GetImage(), last); // the thread has ended: no picture follows
}

} // namespace
