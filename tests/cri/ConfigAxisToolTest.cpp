// CONFIG keywords of the external axes, the tool, the referencing program,
// the virtual box and the path generation, and the referencing offsets
// read and written over the QTX protocol on the tests' CAN bus, where a
// referencing the protocol refuses is answered as refused.

#include "ConfigTestSupport.h"

#include "config/StateSingleton.h"
#include "core/ExternalAxis.h"
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"
#include "support/RobotMasterTestAccess.h"
#include "support/hardware/QtxModuleEmulator.h"
#include "support/hardware/TestCanBus.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <condition_variable>
#include <future>

namespace ZorvanTest {
namespace {

using Zorvan::Hardware::ExternalAxis;

// ---- External axes --------------------------------------------------------------------------------

ExternalAxis Axis(int number)
{
    ExternalAxis axis;
    axis.m_Number = number;
    axis.m_CanId = 64 + 16 * number;
    axis.m_GearScale = 10;
    axis.m_Acc = 100;
    axis.m_VelMax = 50;
    return axis;
}

TEST_F(ConfigTest, ExternalAxisRoundTrip)
{
    EXPECT_EQ(AskPassive("CONFIG GetExternalAxes2"), Strings{"CONFIG ExternalAxis 0 0"});
    const std::string fields = "0 na Independent velocity 65 2.5 -500 500 100 200 300 -90 1.5 -1 10 0.01 0 2 0.5 bldc";
    // The axis configuration follows every change.
    const auto axesWith = [](const std::string& e1) {
        return ::testing::ElementsAre(
            ::testing::AllOf(::testing::StartsWith("CONFIG Axes A1 "), ::testing::HasSubstr(" E1 " + e1 + " ")));
    };
    EXPECT_THAT(AskActive("CONFIG SetExternalAxis 1 " + fields), axesWith("65"));
    EXPECT_TRUE(TakeSave());
    EXPECT_EQ(AskPassive("CONFIG GetExternalAxes2"),
              Strings{"CONFIG ExternalAxis 1 0 na Independent Velocity 65 2.5 -500 500 100 200 300 270 1.5 -1 10 "
                      "0.01 0 2 0.5 BLDC"});
    // Without the optional fields the defaults stand and the controller
    // type follows the temperature scale.
    EXPECT_THAT(AskActive("CONFIG SetExternalAxis 1 0 na dependent position 66 1 -10 10 5 6 7 0 0 1 0"),
                axesWith("66"));
    EXPECT_EQ(AskPassive("CONFIG GetExternalAxes2"),
              Strings{"CONFIG ExternalAxis 1 0 na Dependent Position 66 1 -10 10 5 6 7 0 0 1 0 0.3125 -25.6 1 0 "
                      "Stepper"});
    // A passive client may not change the axes.
    AskPassive("CONFIG SetExternalAxis 0 0");
    EXPECT_EQ(m_Robot->GetExternalAxisCount(), 1);
}

TEST_F(ConfigTest, ExternalAxisAngleIsRoundedToAQuarter)
{
    const struct {
        const char* angle;
        int rounded;
    } cases[] = {{"-90", 270}, {"45", 0}, {"89", 90},     {"268.9", 180}, {"269", 270},
                 {"-400", 90}, {"0", 0},  {"178.99", 90}, {"359", 270}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        AskActive(std::string("CONFIG SetExternalAxis 1 0 na dependent position 65 1 -10 10 5 6 7 ") + c.angle +
                  " 0 1 0");
        EXPECT_EQ(m_Robot->GetExternalAxis(0).m_DirectionAngleToY, c.rounded);
    }
}

TEST_F(ConfigTest, ExternalAxisCountAndRefusals)
{
    for (int i = 0; i < 3; ++i)
        m_Robot->SetExternalAxis(Axis(i));
    ASSERT_EQ(m_Robot->GetExternalAxisCount(), 3);
    DrainRelay();
    // Wanted one axis: E3 and E2 go first.
    AskActive("CONFIG SetExternalAxis 1 0 na dependent position 64 10 -1000 1000 50 100 0 0 0 1 0");
    const Strings info = Lines(Level::INFO);
    const auto e3 = std::find(info.begin(), info.end(), "Removing external axis 2");
    const auto e2 = std::find(info.begin(), info.end(), "Removing external axis 1");
    EXPECT_TRUE(e3 != info.end() && e2 != info.end() && e3 < e2);
    EXPECT_EQ(m_Robot->GetExternalAxisCount(), 1);
    TakeSave();

    // Refused: too few fields with a wanted number, a number that is not
    // finite, too few fields at all.
    for (const char* words : {"1 0 na", "1 0 na dependent position 64 inf -1000 1000 50 100 0 0 0 1 0", "0",
                              "1 0 na dependent position 64 10 -1000 1000 50 100 0 nan 0 1 0"}) {
        SCOPED_TRACE(words);
        AskActive(std::string("CONFIG SetExternalAxis ") + words);
        EXPECT_EQ(Lines(Level::ERROR), Strings{"CRI-Server: Invalid SetExternalAxis message"});
        EXPECT_EQ(m_Robot->GetExternalAxisCount(), 1);
        EXPECT_FALSE(TakeSave());
    }
    // A legacy configuration file name is logged and kept.
    AskActive("CONFIG SetExternalAxis 1 0 axes\\e1.xml dependent position 64 10 -1000 1000 50 100 0 0 0 1 0");
    EXPECT_TRUE(Has(Lines(Level::ERROR), "CRI-Server: Configuration file for external axis is not supported anymore"));
    EXPECT_EQ(m_Robot->GetExternalAxis(0).m_Type, "axes/e1.xml");
    TakeSave();
    // Wanted none: cleared and saved, once.
    AskActive("CONFIG SetExternalAxis 0 0");
    EXPECT_EQ(m_Robot->GetExternalAxisCount(), 0);
    EXPECT_TRUE(Has(Lines(Level::INFO), "CRI-Server: Clearing external axes"));
    EXPECT_TRUE(TakeSave());
    AskActive("CONFIG SetExternalAxis 0 0");
    EXPECT_FALSE(TakeSave());
    EXPECT_EQ(AskActive("CONFIG GetExternalAxes2"), Strings{"CONFIG ExternalAxis 0 0"});
}

// ---- Tool -----------------------------------------------------------------------------------------

TEST_F(ConfigTest, SetTool)
{
    // No tool, "none": only the flag.
    EXPECT_EQ(AskActive("CONFIG SetTool none true"), Strings{"CONFIG Tool none true"});
    EXPECT_TRUE(m_Project->GetSettings().m_ShowGripperButtons);
    EXPECT_FALSE(Has(Lines(Level::INFO), "CRI-Server: Changing tool to ''"));
    EXPECT_TRUE(TakeSave()); // the flag changed

    std::filesystem::create_directories(m_Root / "Data/Tools/sub");
    std::filesystem::copy_file(TestDataPath("kinematics/Data/Tools/TwoChannel.xml"), m_Root / "Data/Tools/sub/Two.xml");
    EXPECT_EQ(AskActive("CONFIG SetTool sub\\Two.xml false"), Strings{"CONFIG Tool sub/Two.xml false"});
    EXPECT_TRUE(Has(Lines(Level::INFO), "CRI-Server: Changing tool to 'sub/Two.xml'"));
    EXPECT_TRUE(TakeSave());
    EXPECT_EQ(AskPassive("CONFIG GetTool"), Strings{"CONFIG Tool sub/Two.xml false"});

    // A file that cannot be used, or a name outside Data/Tools: the error
    // reply, and nothing changes (the tool and the program that hold stay,
    // nothing to save).
    m_Root.WriteFile("Data/Tools/bad.xml", "<Tool><OFFSET/></Tool>");
    for (const char* name : {"bad.xml", "missing.xml", "../Robots/CRIGantry.xml", "/etc/passwd"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(m_Robot->GetKinematic());
        AskActive("CONFIG SetTool sub/Two.xml false");
        TakeSave();
        DrainRelay();
        EXPECT_EQ(AskActive(std::string("CONFIG SetTool ") + name + " false"),
                  (Strings{"CONFIGERROR Tool invalid_file", "CONFIG Tool sub/Two.xml false"}));
        EXPECT_FALSE(Lines(Level::ERROR).empty());
        EXPECT_FALSE(TakeSave());
    }
    AskActive("CONFIG SetTool none false");
    AskPassive("CONFIG SetTool sub/Two.xml true");
    EXPECT_EQ(AskPassive("CONFIG GetTool"), Strings{"CONFIG Tool none false"});
}

// ---- Referencing program, virtual box, path generation --------------------------------------------------

TEST_F(ConfigTest, ReferencingProgram)
{
    EXPECT_EQ(AskActive("CONFIG SetReferencingProgram sub\\ref.xml TRUE"),
              Strings{"CONFIG ReferencingProgram sub/ref.xml true"});
    EXPECT_TRUE(TakeSave());
    EXPECT_TRUE(m_Robot->IsReferencingProgramAfterRefAll());
    // Absolute or climbing names are refused with a line; the answer comes all the same.
    for (const char* name : {"/etc/ref.xml", "../../ref.xml", "a/../../ref.xml"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(AskActive(std::string("CONFIG SetReferencingProgram ") + name + " false"),
                  Strings{"CONFIG ReferencingProgram sub/ref.xml true"});
        EXPECT_FALSE(Lines(Level::ERROR).empty());
        EXPECT_FALSE(TakeSave());
    }
    // Too few words: no change (a missing flag reads the frame's end, false).
    EXPECT_EQ(AskActive("CONFIG SetReferencingProgram"), Strings{"CONFIG ReferencingProgram sub/ref.xml true"});
    EXPECT_EQ(AskActive("CONFIG SetReferencingProgram n/a false"), Strings{"CONFIG ReferencingProgram n/a false"});
    EXPECT_EQ(AskPassive("CONFIG GetReferencingProgram"), Strings{"CONFIG ReferencingProgram n/a false"});
}

TEST_F(ConfigTest, VirtualBox)
{
    EXPECT_EQ(AskActive("CONFIG SetVBox true -100 100 -200 200 0"), Strings{});
    EXPECT_FALSE(TakeSave());
    EXPECT_EQ(AskActive("CONFIG SetVBox TRUE -100 100 -200 200 0 300.5"),
              Strings{"CONFIG VBox True -100 100 -200 200 0 300.5"});
    EXPECT_TRUE(TakeSave());
    EXPECT_TRUE(Has(Lines(Level::INFO),
                    "CRI-Server: Changing virtual box configuration: active=true, x: -100.0 - "
                    "100.0, y: -200.0 - 200.0, z: 0.0 - 300.5"));
    EXPECT_EQ(AskPassive("CONFIG GetVBox"), Strings{"CONFIG VBox True -100 100 -200 200 0 300.5"});
    // Not finite: refused; no number: 0.
    EXPECT_EQ(AskActive("CONFIG SetVBox false -100 inf -200 200 0 300"), Strings{});
    EXPECT_EQ(Lines(Level::ERROR).size(), 1u);
    EXPECT_FALSE(TakeSave());
    EXPECT_EQ(AskActive("CONFIG SetVBox false x 100 -200 200 0 300"),
              Strings{"CONFIG VBox False 0 100 -200 200 0 300"});
    AskPassive("CONFIG SetVBox true 1 2 3 4 5 6");
    EXPECT_EQ(AskPassive("CONFIG GetVBox"), Strings{"CONFIG VBox False 0 100 -200 200 0 300"});
}

TEST_F(ConfigTest, PathGeneration)
{
    const int before = m_Robot->GetLookAhead();
    EXPECT_EQ(AskPassive("CONFIG GetPathGeneration"), Strings{"CONFIG PathGeneration " + std::to_string(before)});
    const int next = before + 2;
    const std::string line = "CRI-Server: Setting path generation LookAhead to " + std::to_string(next) +
        ". This change requires a restart!";
    EXPECT_EQ(AskActive("CONFIG SetPathGeneration " + std::to_string(next)),
              Strings{"CONFIG PathGeneration " + std::to_string(next)});
    EXPECT_TRUE(Has(Lines(Level::INFO), line));
    EXPECT_EQ(AskActive("CONFIG SetPathGeneration " + std::to_string(next)),
              Strings{"CONFIG PathGeneration " + std::to_string(next)});
    EXPECT_FALSE(Has(Lines(Level::INFO), line));
    EXPECT_EQ(AskActive("CONFIG SetPathGeneration"), Strings{"CONFIG PathGeneration " + std::to_string(next)});
}

TEST_F(ConfigTest, ViewportCamera)
{
    AskActive("CONFIG SetView 1 2 3 4 5");
    EXPECT_EQ(m_Project->GetSettings().m_ViewportCamera, (std::array<float, 6>{1, 2, 3, 4, 5, -1}));
    AskActive("CONFIG SetView 1 2 3 4");
    EXPECT_TRUE(Has(Lines(Level::ERROR), "CRIServer: Could not set 3D viewport camera: incomplete or invalid command"));
    AskActive("CONFIG SetView 6 5 4 3 2 1");
    EXPECT_EQ(m_Project->GetSettings().m_ViewportCamera, (std::array<float, 6>{6, 5, 4, 3, 2, 1}));
}

// ---- Referencing offsets --------------------------------------------------------------------------------

// The tests' CAN bus that can hold back what the controller sends (and so
// the modules' replies) until the test releases it.
class HeldBus : public TestCanBus {
public:
    using TestCanBus::WriteMessage;
    void WriteMessage(CanId id, unsigned length, const std::uint8_t* data) override
    {
        {
            std::lock_guard lock(m_HoldMutex);
            if (m_Held) {
                std::array<std::uint8_t, 8> bytes{};
                std::copy(data, data + std::min(length, 8u), bytes.begin());
                m_Pending.push_back({id, length, bytes});
                m_HoldWake.notify_all();
                return;
            }
        }
        TestCanBus::WriteMessage(id, length, data);
    }
    void Hold()
    {
        std::lock_guard lock(m_HoldMutex);
        m_Held = true;
    }
    // Sends what was held back (the emulated modules answer at once), then
    // lets the protocol's waits go on. A frame the controller sends while
    // the held ones go out is held too and goes out in the next round: the
    // hold ends only when none is left, so no request stays unanswered
    // however far the sender had got.
    void Release()
    {
        for (;;) {
            std::vector<PendingFrame> pending;
            {
                std::lock_guard lock(m_HoldMutex);
                pending.swap(m_Pending);
                if (pending.empty()) {
                    m_Held = false;
                    break;
                }
            }
            for (const PendingFrame& frame : pending)
                TestCanBus::WriteMessage(frame.id, frame.length, frame.bytes.data());
        }
        m_HoldWake.notify_all();
    }
    // The protocol's pause: time stands still while frames are held.
    void WaitWhileHeld()
    {
        std::unique_lock lock(m_HoldMutex);
        m_HoldWake.wait(lock, [this] { return !m_Held; });
    }
    bool WaitForHeldFrames(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        std::unique_lock lock(m_HoldMutex);
        return m_HoldWake.wait_for(lock, timeout, [this] { return !m_Pending.empty(); });
    }

private:
    struct PendingFrame {
        CanId id;
        unsigned length;
        std::array<std::uint8_t, 8> bytes;
    };
    std::mutex m_HoldMutex;
    std::condition_variable m_HoldWake;
    bool m_Held = false;
    std::vector<PendingFrame> m_Pending;
};

class RefOffsetTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        m_Bus->SetClock(m_Clock.Function());
        m_Qtx =
            std::make_shared<Zorvan::Hardware::HardwareProtocolQTXCANV2>(m_Bus, Zorvan::Hardware::QTXCANVersion::V2);
        m_Qtx->SetClock(m_Clock.Function());
        m_Qtx->SetWaitFunction([this](std::chrono::nanoseconds duration, auto) {
            m_Bus->WaitWhileHeld();
            m_Clock.Advance(duration);
        });
        m_Qtx->Init("Robot", "QTX", TestDataPath("hardware/qtx/Robot6.xml").string());
        for (unsigned id = 0x10; id <= 0x60; id += 0x10) {
            m_Emulator.AddAxis(id);
            m_Emulator.Update(id, [id](auto& module) { module.referencingOffset = static_cast<int>(id) * 10; });
        }
        m_Qtx->Connect();
        m_Robot->SetHardwareProtocol(m_Qtx);
        DrainRelay();
    }
    void TearDown() override
    {
        m_Bus->Release();
        // The workers end before the protocol goes.
        for (auto& connection : m_Shared)
            connection->StopServer();
        ConfigTest::TearDown();
    }

    std::shared_ptr<HeldBus> m_Bus = std::make_shared<HeldBus>();
    FakeClock m_Clock;
    QtxModuleEmulator m_Emulator{*m_Bus};
    std::shared_ptr<Zorvan::Hardware::HardwareProtocolQTXCANV2> m_Qtx;
};

TEST_F(RefOffsetTest, ReadWhileASecondRequestWaits)
{
    m_Bus->Hold();
    m_Active->SendFrame(7, "CONFIG GetRefOffsets");
    ASSERT_TRUE(m_Bus->WaitForHeldFrames());
    // The first worker talks to the modules: the second is BUSY at once,
    // with its own id.
    m_Active->SendFrame(8, "CONFIG GetRefOffsets");
    std::optional<Frame> busy = m_Active->Read();
    ASSERT_TRUE(busy);
    EXPECT_EQ(*busy, (Frame{8, "CONFIG GetRefOffsets BUSY"}));
    m_Bus->Release();
    std::optional<Frame> offsets = m_Active->Read();
    ASSERT_TRUE(offsets);
    EXPECT_EQ(*offsets, (Frame{7, "CONFIG GetRefOffsets 160 320 480 640 800 960 0 0 0"}));
}

TEST_F(RefOffsetTest, StopJoinsAWorkerThatStillRuns)
{
    m_Bus->Hold();
    m_Active->SendFrame(7, "CONFIG GetRefOffsets");
    ASSERT_TRUE(m_Bus->WaitForHeldFrames());
    // The worker waits for the modules while the connection stops.
    std::future<void> stopped = std::async(std::launch::async, [this] { m_ActiveConnection->StopServer(); });
    m_Bus->Release();
    stopped.get();
    // Stopped, the connection has no worker left that could hold it: the
    // last owner's reference is the last one, and it goes here.
    const auto owner = std::find_if(m_Shared.begin(), m_Shared.end(),
                                    [this](const auto& shared) { return shared.get() == m_ActiveConnection; });
    ASSERT_NE(owner, m_Shared.end());
    const std::weak_ptr<Zorvan::CRIServer> watched = *owner;
    owner->reset();
    EXPECT_TRUE(watched.expired());
    m_Shared.erase(owner);
    m_ActiveConnection = nullptr;
}

TEST_F(RefOffsetTest, WriteAnswersByAxis)
{
    const struct {
        const char* request;
        const char* reply;
    } cases[] = {
        {"CONFIG SetRefOffset A2 1200", "CONFIG SetRefOffset SUCCESS"},
        {"CONFIG SetRefOffset a6 -5", "CONFIG SetRefOffset SUCCESS"},
        {"CONFIG SetRefOffset A7 1", "CONFIG SetRefOffset IDX_OUT_OF_RANGE"},
        {"CONFIG SetRefOffset A0 1", "CONFIG SetRefOffset IDX_OUT_OF_RANGE"},
        {"CONFIG SetRefOffset E1 1", "CONFIG SetRefOffset IDX_OUT_OF_RANGE"},
        {"CONFIG SetRefOffset X1 1", "CONFIG SetRefOffset INVALID_TYPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        m_Active->SendFrame(11, c.request);
        std::optional<Frame> reply = m_Active->Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (Frame{11, c.reply}));
    }
    EXPECT_EQ(m_Emulator.Get(0x20).referencingOffset, 1200);
    EXPECT_EQ(m_Emulator.Get(0x60).referencingOffset, -5);
    // Incomplete requests and a passive client get nothing.
    EXPECT_EQ(AskActive("CONFIG SetRefOffset A2"), Strings{});
    EXPECT_EQ(AskPassive("CONFIG SetRefOffset A2 5"), Strings{});
    EXPECT_EQ(AskPassive("CONFIG GetRefOffsets"), Strings{});
}

TEST_F(RefOffsetTest, BridgeModeAndFailures)
{
    Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::CANBridge);
    m_Active->SendFrame(3, "CONFIG GetRefOffsets");
    EXPECT_EQ(m_Active->Read(), (Frame{3, "CONFIG GetRefOffsets OPERATION_MODE_NOT_SUPPORTED"}));
    m_Active->SendFrame(4, "CONFIG SetRefOffset A1 5");
    EXPECT_EQ(m_Active->Read(), (Frame{4, "CONFIG SetRefOffset OPERATION_MODE_NOT_SUPPORTED"}));
    Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::Normal);
    // A module that keeps silent: the protocol gives up.
    m_Emulator.Update(0x30, [](auto& module) { module.silent = true; });
    m_Active->SendFrame(5, "CONFIG GetRefOffsets");
    EXPECT_EQ(m_Active->Read(), (Frame{5, "CONFIG GetRefOffsets FAILED"}));
    m_Active->SendFrame(6, "CONFIG SetRefOffset A3 5");
    EXPECT_EQ(m_Active->Read(), (Frame{6, "CONFIG SetRefOffset FAILED"}));
}

TEST_F(RefOffsetTest, AWorkerWhoseClientLeftEndsSafely)
{
    m_Bus->Hold();
    m_Active->SendFrame(9, "CONFIG SetRefOffset A1 77");
    ASSERT_TRUE(m_Bus->WaitForHeldFrames());
    // The client leaves and the manager lets go of its connection, which
    // waits for its worker: the worker replies to no one and writes the offset.
    m_Active->Close();
    ASSERT_TRUE(WaitFor([&] { return m_ActiveConnection->IsClosed(); }));
    std::shared_ptr<Zorvan::CRIServer> last = std::move(m_Shared.front());
    m_Shared.erase(m_Shared.begin());
    m_ActiveConnection = nullptr;
    std::future<void> released = std::async(std::launch::async, [&last] { last.reset(); });
    m_Bus->Release();
    released.get();
    EXPECT_EQ(m_Emulator.Get(0x10).referencingOffset, 77);
}

// A referencing the QTX protocol refuses (its module reports an error) is
// answered with the refusal and its reason, never acknowledged; one that
// starts the module's run is acknowledged.
TEST_F(RefOffsetTest, ReferenceSingleJointAnswersTheProtocolsRefusal)
{
    for (unsigned id = 0x10; id <= 0x60; id += 0x10)
        m_Emulator.Update(id, [id](auto& module) { module.errorBits = id == 0x20 ? 0x84 : 0; });
    DataTypes::RobotState state;
    m_Qtx->SetJoints(state); // the replies read
    // A referencing starts only from an arm at rest: cycles (driven here)
    // have seen the drives stand.
    m_Robot->FinishInit(false);
    for (int c = 0; c < 50 && !Zorvan::RobotMasterTestAccess::DrivesStand(*m_Robot); ++c)
        m_Robot->tick();
    ASSERT_TRUE(Zorvan::RobotMasterTestAccess::DrivesStand(*m_Robot));
    DrainRelay();
    // Joints count from 0: A1 is the second.
    EXPECT_EQ(AskActive("CMD ReferenceSingleJoint A1"), Strings{"CMDERROR 5 the drive refused to reference"});
    EXPECT_THAT(Lines(Level::ERROR),
                testing::Contains("QTXCANv2: Can not reference joint with ID 0x20, error code 132"));
    EXPECT_EQ(m_Emulator.Get(0x20).commandCounts[0x0B], 0u);

    EXPECT_EQ(AskActive("CMD ReferenceSingleJoint A0"), Strings{"CMDACK 5"});
    EXPECT_EQ(m_Emulator.Get(0x10).commandCounts[0x0B], 1u);
}

} // namespace
} // namespace ZorvanTest
