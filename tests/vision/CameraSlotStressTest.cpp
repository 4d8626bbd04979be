// The image slot under every thread that touches it at once: a driver
// setting new, repeated and empty images, the encoding thread, a CRI
// reader of the current text and a cloud reader of the image. Run in the
// ThreadSanitizer build with ZORVAN_VISION_STRESS_SECONDS for longer.

#include "vision/CameraInterface.h"

#include "VisionTestSupport.h"

#include "support/StressDuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest;

TEST(CameraSlotStress, EveryTextReadIsOneWholeImage)
{
    constexpr std::uint32_t Width = 24;
    constexpr std::uint32_t Height = 10;
    TempDir dir("stress");
    StubCamera camera;
    camera.StartEncoding();
    std::atomic<bool> driving{true};
    std::set<std::string> texts;
    std::atomic<int> cloudImages{0};
    std::atomic<int> textsRead{0};

    std::thread cri([&] {
        while (driving) {
            if (camera.m_newEncodedImage.exchange(false)) {
                std::stringstream stream;
                if (camera.GetEncodedImage(stream) > 0) {
                    texts.insert(stream.str());
                    ++textsRead;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread cloud([&] {
        while (driving) {
            if (const auto image = camera.GetImage()) {
                std::vector<unsigned char> jpeg;
                image->EncodeCloud(jpeg);
                if (!jpeg.empty())
                    ++cloudImages;
            }
            std::this_thread::sleep_for(3ms);
        }
    });

    const auto end = std::chrono::steady_clock::now() + StressDuration("ZORVAN_VISION_STRESS_SECONDS", 1500ms);
    std::shared_ptr<const Zorvan::Imaging::Image> last;
    for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
        switch (i % 4) {
        case 0:
        case 1: last = GreyBitmap(Width, Height, static_cast<unsigned char>(i)); break;
        case 2: break; // the same pointer again
        case 3:
            if (i % 8 == 3)
                last = nullptr;
            break;
        }
        camera.SetImage(last);
        std::this_thread::sleep_for(2ms);
    }
    camera.SetImage(GreyBitmap(Width, Height, 255));
    // At least one text and one cloud image read, however loaded the machine.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((textsRead == 0 || cloudImages == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    driving = false;
    cri.join();
    cloud.join();
    camera.StopEncoding();

    ASSERT_FALSE(texts.empty());
    EXPECT_GT(cloudImages.load(), 0);
    std::string lines;
    for (const std::string& text : texts) {
        ASSERT_EQ(text.back(), '\0');
        lines += text.substr(0, text.size() - 1) + "\n";
    }
    EXPECT_EQ(ImageCheck("stress", WriteBytes(dir / "texts.txt", lines).string(), std::to_string(Width),
                         std::to_string(Height)),
              "OK");
}

} // namespace
