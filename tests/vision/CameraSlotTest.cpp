// The camera base's image slot, its double-buffered CRI text and the
// encoding thread, whose pauses the tests grant one by one (StepSleep), so
// they count passes instead of waiting for them.

#include "vision/CameraInterface.h"

#include "VisionTestSupport.h"

#include "support/StepSleep.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace ZorvanTest;
using Zorvan::Camera::toLower;

std::string Current(const StubCamera& camera)
{
    std::stringstream stream;
    const int count = camera.GetEncodedImage(stream);
    EXPECT_EQ(count, static_cast<int>(stream.str().size()));
    return stream.str();
}

std::string TextOf(const Zorvan::Imaging::Image& image)
{
    std::vector<char> text;
    image.EncodeCRI(text, true);
    return std::string(text.data(), text.size());
}

TEST(CameraSlot, PassesAndTheTwoTextBuffers)
{
    StubCamera camera;
    // Before the first pass: nothing appended, 0.
    std::stringstream stream;
    EXPECT_EQ(camera.GetEncodedImage(stream), 0);
    EXPECT_TRUE(stream.str().empty());
    camera.CheckEncodeCRIImage();
    EXPECT_FALSE(camera.m_newEncodedImage); // nothing changed: no pass

    const auto a = GreyBitmap(8, 4, 1);
    const auto b = GreyBitmap(8, 4, 2);
    const auto c = GreyBitmap(8, 4, 3);
    camera.SetImage(a);
    EXPECT_TRUE(camera.ImageChanged());
    camera.CheckEncodeCRIImage();
    EXPECT_TRUE(camera.m_newEncodedImage.exchange(false));
    EXPECT_EQ(Current(camera), TextOf(*a));
    EXPECT_TRUE(camera.FirstEncodedIsCurrent());

    // The same pointer again: no change, no pass.
    camera.SetImage(a);
    EXPECT_FALSE(camera.ImageChanged());
    camera.CheckEncodeCRIImage();
    EXPECT_FALSE(camera.m_newEncodedImage);

    camera.SetImage(b);
    camera.CheckEncodeCRIImage();
    EXPECT_FALSE(camera.FirstEncodedIsCurrent());
    EXPECT_EQ(camera.EncodedText(true), TextOf(*a)); // the older one, kept as spare
    EXPECT_EQ(Current(camera), TextOf(*b));
    camera.SetImage(c);
    camera.CheckEncodeCRIImage();
    EXPECT_TRUE(camera.FirstEncodedIsCurrent());
    EXPECT_EQ(camera.EncodedText(true), TextOf(*c));
    EXPECT_EQ(camera.EncodedText(false), TextOf(*b));

    // An empty pointer empties the slot; the pass keeps the last text and
    // the registry's flag is set once.
    camera.m_newEncodedImage = false;
    camera.SetImage(nullptr);
    EXPECT_EQ(camera.GetImage(), nullptr);
    camera.CheckEncodeCRIImage();
    EXPECT_TRUE(camera.m_newEncodedImage.exchange(false));
    EXPECT_EQ(Current(camera), TextOf(*c));
    camera.CheckEncodeCRIImage();
    EXPECT_FALSE(camera.m_newEncodedImage);
    camera.SetImage(nullptr); // empty again: nothing changes
    EXPECT_FALSE(camera.ImageChanged());
}

TEST(CameraSlot, TheSlotHoldsItsImageForItsReaders)
{
    StubCamera camera;
    auto image = GreyBitmap(4, 2, 9);
    const Zorvan::Imaging::Image* raw = image.get();
    camera.SetImage(std::move(image));
    const auto held = camera.GetImage();
    EXPECT_EQ(held.get(), raw);
    camera.SetImage(GreyBitmap(4, 2, 10));
    EXPECT_EQ(held->GetWidth(), 4u); // the reader's copy keeps it alive
    EXPECT_NE(camera.GetImage().get(), raw);
}

class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override { camera.SetEncodingSleep(sleep.Function()); }
    void TearDown() override
    {
        sleep.ReleaseAll();
        camera.StopEncoding();
    }

    StepSleep sleep;
    StubCamera camera;
};

TEST_F(EncoderTest, TheThreadEncodesOnlyChangedImages)
{
    camera.StartEncoding();
    camera.StartEncoding(); // running: nothing more
    ASSERT_TRUE(sleep.WaitForEntered(1));
    EXPECT_EQ(sleep.LastDuration(), Zorvan::Camera::CameraInterface::EncodingPause);
    EXPECT_FALSE(camera.m_newEncodedImage);

    const auto a = GreyBitmap(8, 4, 5);
    camera.SetImage(a);
    sleep.Grant();
    ASSERT_TRUE(sleep.WaitForEntered(2));
    EXPECT_TRUE(camera.m_newEncodedImage.exchange(false));
    EXPECT_EQ(Current(camera), TextOf(*a));

    camera.SetImage(a); // the same image: no pass
    sleep.Grant();
    ASSERT_TRUE(sleep.WaitForEntered(3));
    EXPECT_FALSE(camera.m_newEncodedImage);
    EXPECT_EQ(sleep.Entered(), 3); // one thread only
}

TEST_F(EncoderTest, StopRightAfterStartEndsAtTheFirstCheck)
{
    camera.StartEncoding();
    ASSERT_TRUE(sleep.WaitForEntered(1));
    auto stopped = std::async(std::launch::async, [this] { camera.StopEncoding(); });
    // The stop is asked for before the thread's first check.
    while (camera.IsEncoding())
        std::this_thread::yield();
    sleep.Grant();
    stopped.get();
    EXPECT_EQ(sleep.Entered(), 1);
    EXPECT_FALSE(camera.m_newEncodedImage);

    // And it starts again after a stop.
    camera.SetImage(GreyBitmap(4, 4, 1));
    camera.StartEncoding();
    ASSERT_TRUE(sleep.WaitForEntered(2));
    EXPECT_TRUE(camera.m_newEncodedImage);
}

TEST(CameraNames, ToLowerChangesOnlyAsciiCapitals)
{
    EXPECT_EQ(toLower("Cam-7A"), "cam-7a");
    EXPECT_EQ(toLower("\xC4rger_Z9"), "\xC4rger_z9");
    EXPECT_EQ(toLower(""), "");
}

} // namespace
