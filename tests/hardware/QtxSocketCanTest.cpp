// The QTX protocol on the SocketCAN binding (over its socket-pair seam):
// the tick never joins or waits for the bus reader, even while a receive
// hook blocks.

#include "hardware/can/SocketCanInterface.h"
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using Zorvan::Hardware::CANInterfaceSocketCAN;
using Zorvan::Hardware::CanMessage;
using Zorvan::Hardware::HardwareProtocolQTXCANV2;
using Zorvan::Hardware::QTXCANVersion;
using Zorvan::Logging::LogLevel;
using ZorvanTest::DrainRelay;
using ZorvanTest::TextsOf;

namespace {

// Involuntary context switches of the calling thread so far (the scheduler
// took the processor away: not a wait of the code under test).
long Preemptions()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

class QtxSocketCanTest : public ZorvanTest::SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        can = std::make_shared<CANInterfaceSocketCAN>([this] {
            int ends[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
                throw std::runtime_error("socketpair failed");
            peer = ends[1];
            return ends[0];
        });
        qtx = std::make_unique<HardwareProtocolQTXCANV2>(can, QTXCANVersion::V2);
        qtx->SetWaitFunction([](std::chrono::nanoseconds, HardwareProtocolQTXCANV2::WaitKind) {});
        qtx->Init("Robot", "QTX", ZorvanTest::TestDataPath("hardware/qtx/Robot6.xml").string());
        qtx->Connect();
        ASSERT_TRUE(qtx->GetConnectionStatus());
    }
    void TearDown() override
    {
        qtx.reset();
        can.reset();
        if (peer >= 0)
            close(peer);
        SeriousFailTest::TearDown();
    }

    void SendFromBus(unsigned id, std::initializer_list<std::uint8_t> data)
    {
        can_frame frame{};
        frame.can_id = id;
        frame.len = static_cast<std::uint8_t>(data.size());
        std::copy(data.begin(), data.end(), frame.data);
        ASSERT_EQ(send(peer, &frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
    }

    int peer = -1;
    std::shared_ptr<CANInterfaceSocketCAN> can;
    std::unique_ptr<HardwareProtocolQTXCANV2> qtx;
};

} // namespace

// A receive hook blocks (for up to 3 s) while the modules stay silent: the
// cycle gives the bus up after 101 cycles without waiting for the reader,
// and the hook, once released, disables the motors without a deadlock.
TEST_F(QtxSocketCanTest, SilentBusWhileAHookBlocksNeverHoldsTheTick)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> hookDone{false};
    can->SetReceiveCallback([&](const CanMessage& message) {
        if (message.GetId().GetValue() == 0x7F0) {
            entered.set_value();
            released.wait_for(3s);
            qtx->EnableMotors(false); // takes the protocol's lock, as a front end would
            hookDone = true;
        }
        return qtx->ReceiveCallback(message);
    });
    SendFromBus(0x7F0, {0x01});
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    DrainRelay();

    DataTypes::RobotState state;
    state.velocityOverride = 100;
    std::chrono::nanoseconds worst{0};
    int waited = 0;
    for (int cycle = 0; cycle < 110; ++cycle) {
        const long preemptedBefore = Preemptions();
        const auto start = std::chrono::steady_clock::now();
        qtx->SetJoints(state);
        qtx->GetJoints(&state);
        const auto took = std::chrono::steady_clock::now() - start;
        if (Preemptions() != preemptedBefore)
            continue; // the scheduler's time, not the tick's
        worst = std::max(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
        // A tick that waited for the hook would take its 3 s; half a second
        // leaves a loaded machine's scheduling out of the verdict.
        waited += took > 500ms ? 1 : 0;
    }
    EXPECT_EQ(waited, 0) << "slowest tick " << worst.count() << " ns";
    EXPECT_FALSE(qtx->GetConnectionStatus()); // given up at once
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                testing::Contains("QTXCANv2: Did not receive any reply in 101 cycles, disconnecting"));
    EXPECT_FALSE(hookDone.load()); // the hook was still blocked all along

    release.set_value();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!hookDone && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(hookDone.load()) << "the hook's EnableMotors(false) did not return";

    // The main loop finishes the disconnect (joins the reader) and connects again.
    can->Disconnect();
    EXPECT_EQ(can->GetSocket(), -1);
    qtx->Connect();
    EXPECT_TRUE(qtx->GetConnectionStatus());
}
