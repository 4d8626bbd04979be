// The gamepad's configuration from the project file: the tables of the five
// types, their log lines, refused types and the checked settings.

#include "GamepadTestSupport.h"

#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

using testing::Contains;
using testing::ElementsAre;
using Zorvan::Logging::LogLevel;
using Zorvan::PkgJoystick::Joystick;
using ZorvanTest::ConfigureGamepad;
using ZorvanTest::RecordingActions;
using Mapping = Joystick::ButtonMapping;
using AxisMapping = Joystick::AxisMapping;

namespace {

// Unmapped entries hold -1 because 0 is a real physical button: B(0) stands in four of the five
// tables below.
constexpr Mapping None{-1, false, false};
constexpr Mapping B(int n) { return {n, false, false}; }
// The second field makes an axis serve as a button and the third picks its negative direction. Two
// logical buttons can therefore share one physical axis, one for each sign.
constexpr Mapping A(int n) { return {n, true, false}; }
constexpr Mapping Aneg(int n) { return {n, true, true}; }
constexpr AxisMapping X(int n) { return {n, false}; }
constexpr AxisMapping Xneg(int n) { return {n, true}; }

struct TypeCase {
    const char* type;
    // The position in the row is the logical button number. In the CSL-Wired row position 9 is
    // B(6), so logical button 9 is read from physical button 6.
    std::array<Mapping, 14> buttons; // entries kept by the type read none
    std::array<AxisMapping, 4> axes;
};

// Written from the gamepad tables, one row per type.
const TypeCase kTypes[] = {
    {"CSL-Wired",
     {B(7), B(4), B(5), None, None, None, None, None, None, B(6), None, None, None, None},
     {Xneg(1), X(0), Xneg(3), X(2)}},
    {"CSL-Wireless",
     {A(5), B(4), B(5), A(2), None, None, None, Aneg(6), A(7), None, B(2), B(1), B(0), B(3)},
     {Xneg(1), X(0), Xneg(4), X(3)}},
    {"Logitech-F710",
     {A(5), B(4), B(5), A(2), None, None, None, Aneg(6), A(7), None, B(3), B(1), B(0), B(2)},
     {Xneg(1), X(0), Xneg(4), X(3)}},
    {"8BitDo",
     {A(5), B(6), B(7), A(4), B(2), B(5), None, Aneg(6), A(7), None, B(0), B(1), B(4), B(3)},
     {Xneg(1), X(0), Xneg(3), X(2)}},
    {"ept",
     {None, None, None, B(0), None, None, B(1), None, None, None, None, None, None, None},
     {Xneg(0), X(1), Xneg(-1), X(-1)}},
};

// GoogleTest builds a new fixture object for each test, so pad starts unconfigured every time.
class GamepadConfigTest : public testing::Test {
protected:
    // Many tests compare the complete list of log lines with ElementsAre, so entries left in the
    // relay by an earlier test would make them fail.
    void SetUp() override { ZorvanTest::DrainRelay(); }
    Joystick pad{std::chrono::milliseconds(1)};
};

} // namespace

TEST_F(GamepadConfigTest, EachTypeLoadsItsTableAndSaysSo)
{
    for (const TypeCase& c : kTypes) {
        // A new gamepad for each row, so that the None entries are checked against the initial
        // state and not against what the row before had loaded.
        Joystick fresh{std::chrono::milliseconds(1)};
        const std::string attributes = std::string("Type=\"") + c.type + "\"";
        ASSERT_TRUE(ConfigureGamepad(fresh, attributes.c_str()));
        EXPECT_TRUE(fresh.IsEnabled()) << c.type;
        EXPECT_EQ(fresh.GetType(), c.type);
        for (int k = 0; k < 14; ++k)
            EXPECT_EQ(fresh.GetButtonMapping(k), c.buttons[k]) << c.type << " button " << k;
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(fresh.GetAxisMapping(k), c.axes[k]) << c.type << " axis " << k;
        // Index 14 is one past the last logical button and has to read as unmapped instead of
        // reaching beyond the table.
        EXPECT_EQ(fresh.GetButtonMapping(14), None);
        const auto info = ZorvanTest::DrainRelayTexts(LogLevel::INFO);
        EXPECT_THAT(info, Contains("Joystick: reading config from project file:"));
        EXPECT_THAT(info, Contains(std::string("Joystick: ") + c.type + " parameter loaded."));
        // Only Type is given, so this line also pins the defaults of the other settings: bias 5.0,
        // outputs 20, 22 and 21, and no debug trace.
        EXPECT_THAT(info,
                    Contains(std::string("      Basic config: type=") + c.type +
                             " Bias=5.0% DOutChannel=20 DOutChannel2=22 DOutChannelInv=21 DebugTrace=false"));
    }
}

TEST_F(GamepadConfigTest, AttributesAreReadAndLogged)
{
    ConfigureGamepad(pad,
                     R"(Type="8BitDo" DebugTrace="true" DOutChannel="3" DOutChannel2="-1" )"
                     R"(DOutChannelInv="4" BiasPercent="12.5")");
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::INFO),
                Contains("      Basic config: type=8BitDo Bias=12.5% DOutChannel=3 DOutChannel2=-1 DOutChannelInv=4 "
                         "DebugTrace=true"));
    EXPECT_TRUE(pad.GetDebugTrace());
    // 12.5 has an exact binary representation, so comparing for equality is sound here.
    EXPECT_EQ(pad.GetBiasPercent(), 12.5);
    EXPECT_EQ(pad.GetDOutChannel(), 3);
    EXPECT_EQ(pad.GetDOutChannel2(), -1);
    EXPECT_EQ(pad.GetDOutChannelInv(), 4);

    // A second reading starts from the defaults again.
    ConfigureGamepad(pad, R"(Type="8BitDo")");
    // Only Type is given this time. The true, 12.5 and 3 of the first reading must not survive, or
    // settings removed from a project would linger after reloading.
    EXPECT_FALSE(pad.GetDebugTrace());
    EXPECT_EQ(pad.GetBiasPercent(), 5.0);
    EXPECT_EQ(pad.GetDOutChannel(), 20);
}

TEST_F(GamepadConfigTest, WithoutConfigTheWiredTableApplies)
{
    ASSERT_TRUE(ConfigureGamepad(pad, nullptr));
    // A missing Config element is logged as an error, yet FromXml returns true and leaves the
    // gamepad enabled with the wired table.
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::ERROR),
                ElementsAre("Joystick: line \"Config\" not found in project file!"));
    EXPECT_TRUE(pad.IsEnabled());
    EXPECT_EQ(pad.GetType(), "CSL-Wired");
    EXPECT_EQ(pad.GetButtonMapping(0), B(7));
    // Here Config exists but carries no Type, which selects the same table.
    ConfigureGamepad(pad, "DebugTrace=\"false\"");
    EXPECT_EQ(pad.GetType(), "CSL-Wired");
    EXPECT_TRUE(pad.IsEnabled());
}

TEST_F(GamepadConfigTest, CustomAndUnknownTypesAreNotConnected)
{
    // The FIFO really exists, so a false from Connect comes from the refused type and not from a
    // path that cannot be opened.
    ZorvanTest::FifoPad fifo;
    ConfigureGamepad(pad, R"(Type="Custom")");
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::WARN),
                ElementsAre("Joystick: reading custom parameter not implemented..."));
    EXPECT_FALSE(pad.IsEnabled());
    EXPECT_FALSE(pad.Connect(fifo.Path()));
    // Init was not called on this pad, so the jog value has to come back as zero without any
    // actions being attached.
    EXPECT_EQ(pad.GetJogValues(0), 0.0f);

    // A valid type goes first, so the unknown one has to take back a configuration that was
    // already usable.
    ConfigureGamepad(pad, R"(Type="CSL-Wired")");
    ConfigureGamepad(pad, R"(Type="Xbox")");
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::WARN),
                ElementsAre("Joystick: unknown gamepad type \"Xbox\", gamepad not used"));
    EXPECT_FALSE(pad.Connect(fifo.Path()));
    EXPECT_FALSE(pad.IsConnected());

    // A constructed gamepad that was never configured is not connected either.
    Joystick unconfigured{std::chrono::milliseconds(1)};
    EXPECT_FALSE(unconfigured.Connect(fifo.Path()));
}

TEST_F(GamepadConfigTest, AMissingDeviceIsNotConnected)
{
    // The type is valid, which leaves the path as the only reason for Connect to fail.
    ConfigureGamepad(pad, R"(Type="CSL-Wired")");
    EXPECT_FALSE(pad.Connect("does-not-exist/js0"));
    EXPECT_FALSE(pad.IsConnected());
}

TEST_F(GamepadConfigTest, TheCrossIsWiredOnlyForTheWirelessPadOutsideSimulation)
{
    const auto initialised = [](const char* type, bool simulation) {
        auto pad = std::make_unique<Joystick>(std::chrono::milliseconds(1));
        ConfigureGamepad(*pad, (std::string("Type=\"") + type + "\"").c_str());
        auto actions = std::make_shared<RecordingActions>();
        actions->simulation = simulation;
        // The recorder's simulation flag is set before Init, and Init follows the configuration.
        // Loading the type fills the table first; the cross is then rewired on top of it.
        pad->Init(actions);
        return pad;
    };
    auto wireless = initialised("CSL-Wireless", false);
    // Outside simulation logical 7 and 8 move from the two directions of the cross axes, Aneg(6)
    // and A(7), to the physical buttons 15 and 14.
    EXPECT_EQ(wireless->GetButtonMapping(7), B(15));
    EXPECT_EQ(wireless->GetButtonMapping(8), B(14));
    wireless = initialised("CSL-Wireless", true);
    EXPECT_EQ(wireless->GetButtonMapping(7), Aneg(6));
    EXPECT_EQ(wireless->GetButtonMapping(8), A(7));
    // The F710 table has the same entries for logical 7 and 8 as the wireless one, but keeps them
    // outside simulation too.
    const auto f710 = initialised("Logitech-F710", false);
    EXPECT_EQ(f710->GetButtonMapping(7), Aneg(6));
}

TEST_F(GamepadConfigTest, OutputsOutsideTheSixtyFourAreNotUsed)
{
    // 64 is the first number past the range and 63 the last inside it. The two refused channels
    // end up as -1, the value for no output.
    ConfigureGamepad(pad, R"(Type="CSL-Wired" DOutChannel="64" DOutChannel2="-3" DOutChannelInv="63")");
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::WARN),
                ElementsAre("Joystick: DOutChannel 64 is not an output 0 to 63, not used",
                            "Joystick: DOutChannel2 -3 is not an output 0 to 63, not used"));
    EXPECT_EQ(pad.GetDOutChannel(), -1);
    EXPECT_EQ(pad.GetDOutChannel2(), -1);
    EXPECT_EQ(pad.GetDOutChannelInv(), 63);

    // The INFO line shows both numbers as they were passed, 99 included; the refusal follows as a
    // separate warning.
    pad.SetConveyourDouts(7, 99);
    // One drain serves both levels, so the INFO and WARN lines are picked from the same set of
    // entries.
    const auto entries = ZorvanTest::DrainRelay();
    EXPECT_THAT(ZorvanTest::TextsOf(entries, LogLevel::INFO),
                ElementsAre("Joystick: Set Conveyor Douts: Forward=7 , Backward=99"));
    EXPECT_THAT(ZorvanTest::TextsOf(entries, LogLevel::WARN),
                ElementsAre("Joystick: conveyor backward output 99 is not an output 0 to 63, not used"));
}

TEST_F(GamepadConfigTest, ABiasOutsideZeroToHundredFallsBackToFive)
{
    // 100 is refused because the deflection is scaled by 100 minus the bias, which would then be
    // zero. For nan every ordering comparison is false, so a plain test for too small or too large
    // would let it pass.
    for (const char* bias : {"100", "-1", "250", "nan"}) {
        ConfigureGamepad(pad, (std::string(R"(Type="ept" BiasPercent=")") + bias + "\"").c_str());
        EXPECT_EQ(pad.GetBiasPercent(), 5.0) << bias;
        EXPECT_EQ(ZorvanTest::DrainRelayTexts(LogLevel::WARN).size(), 1u) << bias;
    }
    // Zero is the lower limit and is accepted without a warning; it means no dead band.
    ConfigureGamepad(pad, R"(Type="ept" BiasPercent="0")");
    EXPECT_EQ(pad.GetBiasPercent(), 0.0);
    EXPECT_THAT(ZorvanTest::DrainRelayTexts(LogLevel::WARN), ElementsAre());
}
