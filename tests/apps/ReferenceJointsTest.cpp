// ReferenceJoints from the Python stubs an app uses, against the arm on the
// QTX protocol with emulated modules: a joint whose module reports an error
// is refused by the protocol, and the call is cancelled with the reason.

#include "AppsTestSupport.h"

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"
#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "robot/ReferencingGate.h"
#include "support/hardware/QtxModuleEmulator.h"
#include "support/hardware/TestCanBus.h"

namespace ZorvanTest {
namespace {

class ReferenceJointsTest : public AppsRobotTest {
protected:
    void SetUp() override
    {
        AppsRobotTest::SetUp();
        qtx = std::make_shared<Zorvan::Hardware::HardwareProtocolQTXCANV2>(bus, Zorvan::Hardware::QTXCANVersion::V2);
        qtx->Init("Robot", "QTX", TestDataPath("hardware/qtx/Robot6.xml").string());
        // A1 answers enabled, A2 with a driver error.
        for (unsigned id = 0x10; id <= 0x60; id += 0x10) {
            emulator.AddAxis(id);
            emulator.Update(id, [id](auto& module) { module.errorBits = id == 0x20 ? 0x84 : 0; });
        }
        qtx->Connect();
        qtx->m_ReferencingMandatory = false;
        robot->SetHardwareProtocol(qtx);
        Serve();
        AddApp("Ref");
        // The cycle has read the modules' replies.
        for (int c = 0; c < 100 && qtx->GetRobotAxis(1)->m_ErrorCode.load() != JointErrorCode(0x84); ++c)
            ASSERT_TRUE(robot->WaitForNewRobotState(2s));
        ASSERT_EQ(qtx->GetRobotAxis(1)->m_ErrorCode.load(), JointErrorCode(0x84));
        WaitForArmAtRest();
        DrainRelay();
    }
    // A referencing starts only from an arm at rest, judged on the drives'
    // reports over cycles that pass in real time here: until the gate
    // would take one, no run under way.
    void WaitForArmAtRest()
    {
        for (int c = 0; c < 500 && (qtx->IsReferencing() || !Zorvan::ReferencingGate::AtRest(*robot)); ++c)
            ASSERT_TRUE(robot->WaitForNewRobotState(2s));
        ASSERT_FALSE(qtx->IsReferencing());
        ASSERT_TRUE(Zorvan::ReferencingGate::AtRest(*robot));
    }
    void TearDown() override
    {
        if (robot)
            robot->SetHardwareProtocol(std::make_shared<Zorvan::Hardware::HardwareProtocolSimulation>(6, 0));
        AppsRobotTest::TearDown();
    }

    using JointErrorCode = Zorvan::Hardware::JointErrorCode;
    std::shared_ptr<TestCanBus> bus = std::make_shared<TestCanBus>();
    QtxModuleEmulator emulator{*bus};
    std::shared_ptr<Zorvan::Hardware::HardwareProtocolQTXCANV2> qtx;
};

TEST_F(ReferenceJointsTest, AJointTheProtocolRefusesIsCancelledWithTheReason)
{
    const std::string reference = R"(
channel, stub = connect(PORT)
def reference(*joints):
    request = pb.ReferenceJointsRequest(app_name='Ref', reference_robot_joints=list(joints))
    return status_of(lambda: stub.ReferenceJoints(request))
)";
    std::vector<std::string> lines = RunPython(reference + "say(reference(1))\nsay(reference(0))\n", port);
    // A1's run has ended and the arm stands again.
    WaitForArmAtRest();
    for (const std::string& line : RunPython(reference + "say(reference(0, 1))\n", port))
        lines.push_back(line);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"CANCELLED the drive refused to reference", "OK",
                                        "CANCELLED the drive refused to reference"}));
    EXPECT_EQ(emulator.Get(0x20).commandCounts[0x0B], 0u);
    EXPECT_GT(emulator.Get(0x10).commandCounts[0x0B], 0u);
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "QTXCANv2: Can not reference joint with ID 0x20, error code 132"));
}

} // namespace
} // namespace ZorvanTest
