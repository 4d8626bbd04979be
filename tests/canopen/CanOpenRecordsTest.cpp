// The CANopen module records: their start values, the profile texts and
// when a drive counts as enabled.

#include "CanOpenTestRig.h"

// Exercises the axis and I/O records on their own, with no protocol and no bus. The tests build
// records from a bare node id, push status words, error codes or gear values in, and read the
// atomics and helper results back. A status word can be stored raw or through StoreStatusWord,
// which also derives the drive state and its text; is_enabled then combines that word with the
// error code.
TEST(CanOpenRecordsTest, StartValues)
{
    AxisModuleCanOpen axis(CanId(5u));
    EXPECT_EQ(axis.m_CanId.GetValue(), 5);
    EXPECT_EQ(axis.m_NMTState.load(), -1);
    EXPECT_EQ(axis.m_DeviceName.Get(), "");
    EXPECT_EQ(axis.m_SoftwareVersion.Get(), "");
    EXPECT_FALSE(axis.m_PDOSetUp.load());
    // Joints whose entry in the robot file was not reached keep this scale, which
    // SecondInitAndAFailedRead relies on.
    EXPECT_EQ(axis.m_GearScale, 100.0);
    EXPECT_EQ(axis.m_LimitSwitchErrorOptionCode.load(), -1);
    EXPECT_EQ(axis.m_HomingState.load(), 1);
    EXPECT_EQ(axis.m_TargetProfile.load(), AxisModuleCanOpen::None);
    EXPECT_EQ(axis.m_ActualProfile.load(), AxisModuleCanOpen::None);
    EXPECT_EQ(axis.m_ErrorCode.load(), JointErrorCode::ModuleDead);
    EXPECT_TRUE(axis.m_ErrorText == "na");
    EXPECT_EQ(axis.GetDriveState(), AxisModuleCanOpen::DriveState::NoState);

    DigitalIOModuleCanOpen dio(CanId(9u));
    EXPECT_EQ(dio.m_NMTState.load(), -1);
    EXPECT_EQ(dio.m_DeviceName.Get(), "");
    EXPECT_FALSE(dio.m_PDOSetUp.load());
    EXPECT_EQ(dio.m_ErrorCode.load(), JointErrorCode::ModuleDead);
    EXPECT_TRUE(dio.m_ErrorText == "na");
    EXPECT_EQ(dio.m_InputBits.load(), 0u);
    EXPECT_EQ(DigitalIOModuleCanOpen::MAX_DIN, 64);
    EXPECT_EQ(DigitalIOModuleCanOpen::MAX_DOUT, 64);
}

TEST(CanOpenRecordsTest, ProfileTexts)
{
    // Indexed by the numeric profile value; both ends, 0 and 8, must fall back to "unknown".
    const char* const texts[] = {"unknown",  "Position", "IPO",    "CSP",
                                 "Velocity", "CSV",      "Homing", "Homing (set-to-zero)",
                                 "unknown"};
    for (int profile = 0; profile <= 8; ++profile)
        EXPECT_EQ(AxisModuleCanOpen::CANopenProfileToString(static_cast<AxisModuleCanOpen::CANopenProfile>(profile)),
                  texts[profile])
            << profile;
}

// Only operation_enabled without a dead bit counts: switched on, switch on
// disabled, quick stop and fault are off.
TEST(CanOpenRecordsTest, EnabledOnlyInOperationEnabled)
{
    struct Case {
        std::uint16_t statusWord;
        JointErrorCode code;
        bool enabled;
    };
    // The state sits in the bits of mask 0x6F: 0x0237 and 0x0627 both give 0x27, operation
    // enabled, while 0x0233 gives 0x23, switched on only. PositionLag is an error but not a dead
    // bit, so that drive still counts as enabled.
    const Case cases[] = {
        {0x0237, JointErrorCode::NoError, true},  {0x0627, JointErrorCode::NoError, true},
        {0x0233, JointErrorCode::NoError, false}, {0x0200, JointErrorCode::NoError, false},
        {0x0240, JointErrorCode::NoError, false}, {0x0250, JointErrorCode::NoError, false},
        {0x0218, JointErrorCode::NoError, false}, {0x0207, JointErrorCode::NoError, false},
        {0x0231, JointErrorCode::NoError, false}, {0x0237, JointErrorCode::ModuleDead, false},
        {0x0237, JointErrorCode::BusDead, false}, {0x0237, JointErrorCode::PositionLag, true},
    };
    for (const Case& c : cases) {
        AxisModuleCanOpen axis(CanId(5u));
        // Stored past StoreStatusWord, so is_enabled has to work from the word itself and not from
        // a state remembered there.
        axis.m_StatusWord.store(c.statusWord);
        axis.m_ErrorCode.store(c.code);
        EXPECT_EQ(axis.is_enabled(), c.enabled) << std::hex << c.statusWord << " " << static_cast<int>(c.code);
    }
}

TEST(CanOpenRecordsTest, StateTextWrittenOnlyOnChange)
{
    AxisModuleCanOpen axis(CanId(5u));
    EXPECT_EQ(axis.StoreStatusWord(0x0237), AxisModuleCanOpen::DriveState::OperationEnabled);
    EXPECT_TRUE(axis.m_ErrorText == "operation_enabled");
    axis.m_ErrorText = "changed elsewhere";
    // 0x0637 differs from 0x0237 only in bit 10, outside the state bits, so the word is stored but
    // the text is left alone.
    axis.StoreStatusWord(0x0637); // same state, other bits
    EXPECT_TRUE(axis.m_ErrorText == "changed elsewhere");
    EXPECT_EQ(axis.m_StatusWord.load(), 0x0637);
    axis.StoreStatusWord(0x0250);
    EXPECT_TRUE(axis.m_ErrorText == "switch_on_disabled");
}

TEST(CanOpenRecordsTest, CountsConvertExactly)
{
    AxisModuleCanOpen axis(CanId(5u));
    axis.SetGear(1.0, 0.0);
    // Through float, 16,777,217 would come back as 16,777,216.
    EXPECT_EQ(axis.CountsToPosition(16777217), 16777217.0);
    axis.SetGear(1000, 500);
    // (2000 - 500) / 1000 = 1.5: the zero offset is in counts and comes off before scaling.
    EXPECT_EQ(axis.CountsToPosition(2000), 1.5);
}
