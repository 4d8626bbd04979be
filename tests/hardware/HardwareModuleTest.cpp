/*
 * Checks the state that hardware modules share with their users: error code, error text,
 * referencing offset and the CAN identifier reached from an axis. An axis counts as enabled only
 * while its error code has no bit set. The last tests cover the error text, which one thread may
 * write while another copies it, and the decoding of error bits into a long and a short text.
 */
#include "hardware/HardwareModule.h"
#include "hardware/JointErrorText.h"
#include "hardware/simulation/SimulationModule.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

using Zorvan::Hardware::AxisModule;
using Zorvan::Hardware::AxisModuleSimulation;
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanModule;
using Zorvan::Hardware::DecodeJointErrorCode;
using Zorvan::Hardware::DigitalIOModule;
using Zorvan::Hardware::HardwareModule;
using Zorvan::Hardware::JointErrorCode;
using Zorvan::Hardware::ModuleErrorText;

TEST(HardwareModule, StartsDeadAndIsEnabledOnlyWithoutBits)
{
    AxisModule axis;
    EXPECT_EQ(axis.m_ErrorCode.load(), JointErrorCode::ModuleDead);
    EXPECT_TRUE(axis.m_ErrorText == "na");
    EXPECT_FALSE(axis.is_enabled());
    // A single bit is enough to keep the axis from being enabled, also when the module is no
    // longer dead.
    axis.m_ErrorCode = JointErrorCode::NotReady;
    EXPECT_FALSE(axis.is_enabled());
    axis.m_ErrorCode = JointErrorCode::NoError;
    EXPECT_TRUE(axis.is_enabled());

    DigitalIOModule io;
    EXPECT_FALSE(io.is_enabled());
    EXPECT_EQ(axis.m_CurrentScale, 1.0);
    EXPECT_EQ(axis.m_ControlMode.load(), AxisModule::Position);
}

TEST(HardwareModule, ReferencingOffsetAndItsFlag)
{
    AxisModule axis;
    EXPECT_EQ(axis.GetReferencingOffset(), 0);
    EXPECT_FALSE(axis.IsReferencingOffsetSet());
    axis.SetReferencingOffset(-20);
    EXPECT_EQ(axis.GetReferencingOffset(), -20);
    EXPECT_TRUE(axis.IsReferencingOffsetSet());
    axis.ResetReferencingOffset();
    EXPECT_EQ(axis.GetReferencingOffset(), 0);
    // The flag is kept apart from the value, because an offset of 0 alone does not tell whether
    // one was set.
    EXPECT_FALSE(axis.IsReferencingOffsetSet());
}

TEST(HardwareModule, CrossCastFromTheAxisToItsCanIdentifier)
{
    std::shared_ptr<AxisModule> axis = std::make_shared<AxisModuleSimulation>(CanId(0x40u), JointErrorCode::NoError);
    std::shared_ptr<HardwareModule> module = axis;
    // AxisModule and CanModule are not derived from each other, so the way leads through the
    // object's real type. For a module without a CAN identifier the result would be null.
    const auto can = std::dynamic_pointer_cast<CanModule>(module);
    ASSERT_NE(can, nullptr);
    EXPECT_EQ(can->m_CanId, CanId(0x40u));
    EXPECT_TRUE(axis->m_Referenced);
}

TEST(ModuleErrorText, StoresCutsAndCopies)
{
    ModuleErrorText text;
    EXPECT_EQ(text.Get(), "na");
    text = "TEMP_MNE";
    EXPECT_TRUE(text == "TEMP_MNE");
    const std::string longText(100, 'x');
    // Longer than the fixed storage: the text is cut at Capacity instead of being refused.
    text = longText;
    EXPECT_EQ(text.Get(), std::string(ModuleErrorText::Capacity, 'x'));
    // Starts with other content to show that CopyTo replaces the string and does not append.
    std::string out = "old";
    text.CopyTo(out);
    EXPECT_EQ(out.size(), ModuleErrorText::Capacity);
}

TEST(ModuleErrorText, ReaderNeverSeesAMixOfTwoTexts)
{
    // The two texts differ in letter and in length, so a copy taken halfway through a write, such
    // as 20 b followed by 20 a, equals neither.
    ModuleErrorText text("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i)
            text = i % 2 ? "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbbbbbb";
    });
    std::string seen;
    for (int i = 0; i < 20000; ++i) {
        text.CopyTo(seen);
        ASSERT_TRUE(seen == std::string(40, 'a') || seen == std::string(20, 'b')) << seen;
    }
    stop = true;
    writer.join();
}

TEST(JointErrorText, NamedBitsInTableOrder)
{
    struct Row {
        int code;
        const char* text;
        const char* shortText;
    };
    // Bits without a name, such as 0x400, give the text of no error. 0x5 is 0x1 and 0x4: temp and
    // motor not enabled. In the short text the names after TEMP bring their own underscore, so it
    // starts with one when the temp bit is not set.
    const Row rows[] = {
        {0, "no error", "NoError"},
        {0x400, "no error", "NoError"},
        {0x800 | 0x2000, "no error", "NoError"},
        {0x5, " - temp - motor not enabled", "TEMP_MNE"},
        {0x1004, " - motor not enabled - not ready", "_MNE_NOTREADY"},
        {0x3FF,
         " - temp - estop / low supply - motor not enabled - comm watch dog - position lag - encoder error"
         " - over current - driver/svm - bus dead - module dead",
         "TEMP_ESTOP_MNE_COM_LAG_ENC_OC_DRV_BUS_DEAD"},
        {0x300, " - bus dead - module dead", "_BUS_DEAD"},
    };
    // The same strings serve all rows, so a decoder that appended would fail at the first row.
    std::string text = "previous";
    std::string shortText = "previous";
    for (const Row& row : rows) {
        DecodeJointErrorCode(static_cast<JointErrorCode>(row.code), text, shortText);
        EXPECT_EQ(text, row.text) << row.code;
        EXPECT_EQ(shortText, row.shortText) << row.code;
    }
}
