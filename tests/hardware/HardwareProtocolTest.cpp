/*
 * Checks what the base protocol works out on its own from the few accessors a subclass supplies. A
 * test fills a fake with modules, sets their public fields directly and calls the base's aggregate
 * queries, which see robot axes first, then external axes, then I/O modules as one flat numbering.
 * Behaviour that leaves no return value is observed through log lines: the relay is drained before
 * the action to drop older lines, then again after it to collect the new ones. The reference
 * sequence lives in a singleton shared with other tests, so the test that changes it also puts it
 * back.
 */
#include "hardware/HardwareProtocol.h"

#include "config/StateSingleton.h"
#include "hardware/can/CanInterfaceSimulation.h"

#include "support/ExpectThrowText.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using testing::ElementsAre;
using Zorvan::Hardware::AxisModule;
using Zorvan::Hardware::DigitalIOModule;
using Zorvan::Hardware::HardwareProtocol;
using Zorvan::Hardware::IHardwareInterface;
using Zorvan::Hardware::JointErrorCode;
using Zorvan::Logging::LogLevel;
using ZorvanTest::DrainRelay;
using ZorvanTest::ExpectThrowText;
using ZorvanTest::TextsOf;

namespace {

using Axes = std::vector<std::shared_ptr<AxisModule>>;

// Robot and external axes and I/O modules only, like a protocol that keeps
// the base's tool and platform groups.
class FakeProtocol : public HardwareProtocol {
public:
    // The counts and getters below read these vectors on each call, so a test may add or alter
    // modules between two queries and the next query sees the change.
    Axes robot, external;
    std::vector<std::shared_ptr<DigitalIOModule>> ios;
    // Keeps the axes in the order they were handed over, duplicates included, so a test can check
    // both the order and that no axis comes twice.
    std::vector<std::shared_ptr<AxisModule>> referenced;
    int resets = 0;
    bool throwInGetError = false;
    using HardwareProtocol::RequestSystemShutdown;
    std::string shortError = "NoError";

    std::shared_ptr<IHardwareInterface> GetInterface() override { return nullptr; }
    // at() throws std::out_of_range too, but with the library's own text. A test that expects
    // "axis index out of range" therefore also shows that the base checks the index before it gets
    // here.
    std::shared_ptr<AxisModule> GetRobotAxis(unsigned n) override { return robot.at(n); }
    std::shared_ptr<AxisModule> GetExternalAxis(unsigned n) override { return external.at(n); }
    std::shared_ptr<DigitalIOModule> GetDigitalIOModule(unsigned n) override { return ios.at(n); }
    unsigned GetRobotAxisCount() const override { return static_cast<unsigned>(robot.size()); }
    unsigned GetExternalAxisCount() const override { return static_cast<unsigned>(external.size()); }
    unsigned GetDigitalIOModuleCount() const override { return static_cast<unsigned>(ios.size()); }
    bool GetConnectionStatus() const override { return true; }
    void SetDigitalOutputs(const DigitalValues&) override {}
    void GetDigitalInputs(DigitalValues&) const override {}
    // Reports success but leaves m_Referenced alone, so a reset seen through this fake changes
    // only the recorded list.
    bool ReferenceSingleJoint(std::shared_ptr<AxisModule> axis) override
    {
        referenced.push_back(axis);
        return true;
    }
    void ResetError() override { ++resets; }
    void GetError(std::string& text, std::string& shortText) override
    {
        // Throws before either string is written, so whatever text the caller ends up with after a
        // failure does not come from this call.
        if (throwInGetError)
            throw std::runtime_error("bus gone");
        text = "Status: fine";
        shortText = shortError;
    }
};

// A protocol that implements only what is required.
class MinimalProtocol : public HardwareProtocol {
public:
    std::shared_ptr<IHardwareInterface> GetInterface() override { return nullptr; }
    // The robot axis count below is 0, so no index is valid here and a call throws instead of
    // returning null.
    std::shared_ptr<AxisModule> GetRobotAxis(unsigned) override { throw std::out_of_range("none"); }
    std::shared_ptr<DigitalIOModule> GetDigitalIOModule(unsigned) override { throw std::out_of_range("none"); }
    unsigned GetRobotAxisCount() const override { return 0; }
    bool GetConnectionStatus() const override { return false; }
    void SetDigitalOutputs(const DigitalValues&) override {}
    void GetDigitalInputs(DigitalValues&) const override {}
};

// The defaults give an axis without error that is already referenced, so a test names only what
// differs. The pointer is shared, so the module can still be changed after it was added to a
// protocol.
std::shared_ptr<AxisModule> Axis(JointErrorCode code = JointErrorCode::NoError, bool referenced = true)
{
    auto axis = std::make_shared<AxisModule>();
    axis->m_ErrorCode = code;
    axis->m_Referenced = referenced;
    return axis;
}

} // namespace

TEST(HardwareProtocol, WithoutModules)
{
    FakeProtocol protocol;
    EXPECT_EQ(protocol.GetErrorCode(), 0);

    HardwareProtocol::ErrorCodes codes{};
    protocol.GetErrorCodes(codes);
    for (JointErrorCode code : codes)
        EXPECT_EQ(code, JointErrorCode::ModuleDead);

    HardwareProtocol::ModuleCurrents currents;
    // Filled with 7 so that the zeros expected below can only have been written by the call:
    // entries without a module are overwritten, not skipped.
    currents.fill(7);
    protocol.GetCurrents(currents);
    HardwareProtocol::ModuleTemperatures board, motor;
    board.fill(7);
    motor.fill(7);
    protocol.GetTemperatures(board, motor);
    for (unsigned j = 0; j < 16; ++j) {
        EXPECT_EQ(currents[j], 0);
        EXPECT_EQ(board[j], 0.0f);
        EXPECT_EQ(motor[j], 0.0f);
    }

    // With no axes, "all referenced" holds because nothing contradicts it, while "referencing"
    // needs at least one axis that is doing so.
    EXPECT_TRUE(protocol.IsReferenced());
    EXPECT_FALSE(protocol.IsReferencing());
    HardwareProtocol::ReferenceFlags flags;
    flags.fill(false);
    // Starts as the opposite of the expected result, so the check fails if the call leaves it
    // unwritten.
    bool all = false;
    protocol.GetReferenceStatus(flags, all);
    EXPECT_TRUE(all);
    for (bool flag : flags)
        EXPECT_FALSE(flag);
}

TEST(HardwareProtocol, AggregatesReportSixteenModules)
{
    FakeProtocol protocol;
    // 12 robot + 4 external axes, 4 I/O modules: 20 modules.
    for (int j = 0; j < 12; ++j)
        protocol.robot.push_back(Axis(JointErrorCode::NoError));
    for (int j = 0; j < 4; ++j)
        protocol.external.push_back(Axis(JointErrorCode::NoError));
    for (int j = 0; j < 4; ++j) {
        auto io = std::make_shared<DigitalIOModule>();
        io->m_ErrorCode = JointErrorCode::OverCurrent; // beyond the sixteenth: never reported
        io->m_ErrorText = "io";
        protocol.ios.push_back(io);
    }
    // Robot axis 3 is flat module 3. External axis 3 follows the twelve robot axes, so it is 12 +
    // 3 = 15, the last module that is reported.
    protocol.robot[3]->m_ErrorCode = JointErrorCode::MotorNotEnabled;
    protocol.external[3]->m_ErrorCode = JointErrorCode::PositionLag; // module 15
    protocol.robot[0]->m_ErrorText = "first";

    // The codes of modules 3 and 15 are OR-ed into one value, 0x14; the I/O modules sit at 16 to
    // 19 and add nothing.
    EXPECT_EQ(protocol.GetErrorCode(), 0x4 | 0x10);
    HardwareProtocol::ErrorCodes codes{};
    protocol.GetErrorCodes(codes);
    EXPECT_EQ(codes[3], JointErrorCode::MotorNotEnabled);
    EXPECT_EQ(codes[15], JointErrorCode::PositionLag);

    HardwareProtocol::ErrorTexts texts;
    protocol.GetErrors(texts);
    EXPECT_EQ(texts[0], "first");
    // This test gives module 15 an error code but no text, so its entry reads "na".
    EXPECT_EQ(texts[15], "na");

    // Unlike the aggregates, GetModule covers all twenty modules: 12 + 4 + 3 = 19 is the last I/O
    // module, 16 the first, and 20 is one past the end.
    EXPECT_EQ(protocol.GetModule(19), protocol.ios[3]);
    EXPECT_EQ(protocol.GetModule(16), protocol.ios[0]);
    ExpectThrowText<std::out_of_range>([&] { protocol.GetModule(20); }, "axis index out of range");

    // The seventeenth axis still clears "all referenced", but gets no entry.
    protocol.external.push_back(Axis(JointErrorCode::NoError, false));
    HardwareProtocol::ReferenceFlags flags;
    // Flags and summary both start opposite to what is expected. The added axis has flat index 16,
    // one past the last flag, so all sixteen flags belong to referenced axes and come out true.
    flags.fill(false);
    bool all = true;
    protocol.GetReferenceStatus(flags, all);
    EXPECT_FALSE(all);
    for (bool flag : flags)
        EXPECT_TRUE(flag);
    EXPECT_FALSE(protocol.IsReferenced());
}

TEST(HardwareProtocol, ErrorCodesFillMissingModulesWithDead)
{
    FakeProtocol protocol;
    protocol.robot = {Axis(JointErrorCode::NoError), Axis(JointErrorCode::OverTemperature)};
    HardwareProtocol::ErrorCodes codes{};
    protocol.GetErrorCodes(codes);
    EXPECT_EQ(codes[0], JointErrorCode::NoError);
    EXPECT_EQ(codes[1], JointErrorCode::OverTemperature);
    EXPECT_EQ(codes[2], JointErrorCode::ModuleDead);
    EXPECT_EQ(protocol.GetErrorCode(), 0x1); // the fill never reaches the OR
}

TEST(HardwareProtocol, GroupsNotProvidedAreOutOfRange)
{
    FakeProtocol protocol;
    protocol.robot = {Axis(), Axis()};
    protocol.external = {Axis()};
    // Two robot axes occupy 0 and 1, so flat index 2 is the first external axis and 3 is already
    // past the end.
    EXPECT_EQ(protocol.GetAxis(2), protocol.external[0]);
    ExpectThrowText<std::out_of_range>([&] { protocol.GetAxis(3); }, "axis index out of range");
    // A missing group has its own message even for index 0, which tells it apart from an index
    // that is too large.
    ExpectThrowText<std::out_of_range>([&] { protocol.GetToolAxis(0); }, "tool axes are not supported");
    ExpectThrowText<std::out_of_range>([&] { protocol.GetPlatformAxis(0); }, "platform axes are not supported");

    MinimalProtocol minimal;
    ExpectThrowText<std::out_of_range>([&] { minimal.GetExternalAxis(0); }, "external axes are not supported");
    EXPECT_EQ(minimal.GetAllAxisCount(), 0u);
    // A subclass that does not override GetError yields an empty short text.
    EXPECT_EQ(minimal.GetErrorShort(), "");
    EXPECT_EQ(minimal.GetDigitalInputCntDefault(), 10);
    EXPECT_FALSE(minimal.IsMotorsEnabled());
}

TEST(HardwareProtocol, CurrentsTruncateTemperaturesStayExact)
{
    FakeProtocol protocol;
    protocol.robot = {Axis(), Axis()};
    // Conversion cuts toward zero: -12.7 becomes -12, where rounding down would give -13, and 3.9
    // becomes 3, where rounding to nearest would give 4.
    protocol.robot[0]->m_Current = -12.7;
    protocol.robot[1]->m_Current = 3.9;
    // 35.25 has an exact binary form, so comparing the float for equality is sound. The -1 below
    // must pass through unchanged, not be raised to zero.
    protocol.robot[0]->m_TemperatureBoard = 35.25;
    protocol.robot[0]->m_TemperatureMotor = -1;
    HardwareProtocol::ModuleCurrents currents;
    protocol.GetCurrents(currents);
    EXPECT_EQ(currents[0], -12);
    EXPECT_EQ(currents[1], 3);
    HardwareProtocol::ModuleTemperatures board, motor;
    protocol.GetTemperatures(board, motor);
    EXPECT_EQ(board[0], 35.25f);
    EXPECT_EQ(motor[0], -1.0f);
}

TEST(HardwareProtocol, ReferencingFlags)
{
    FakeProtocol protocol;
    protocol.robot = {Axis(), Axis()};
    protocol.external = {Axis(JointErrorCode::NoError, false)};
    EXPECT_FALSE(protocol.IsReferenced());
    protocol.external[0]->m_Referenced = true;
    EXPECT_TRUE(protocol.IsReferenced());
    // A single external axis is enough to make the whole protocol count as referencing.
    protocol.external[0]->m_Referencing = true;
    EXPECT_TRUE(protocol.IsReferencing());

    HardwareProtocol::ReferenceFlags flags;
    flags.fill(false);
    bool all = false;
    protocol.robot[1]->m_Referenced = false;
    protocol.GetReferenceStatus(flags, all);
    EXPECT_FALSE(all);
    EXPECT_TRUE(flags[0]);
    EXPECT_FALSE(flags[1]);
    // Flat index 2 is the external axis. It is still marked as referencing, yet its flag is true,
    // so the flag follows m_Referenced alone.
    EXPECT_TRUE(flags[2]);
}

// The reset forgets the references of exactly the joints the sequence then
// references: the project's up to its end, else every joint, robot axes
// first; each once.
TEST(HardwareProtocol, ReferenceResetFollowsTheSequence)
{
    struct Case {
        const char* name;
        std::array<int, 9> sequence;
        std::vector<int> joints; // flat axis numbers reset, in order
    };
    // Each robot has six robot axes and one external axis, flat 0 to 6. In the first case -1 ends
    // the sequence, so the later 1 is not reached. In the second, 7 does not exist and ends it the
    // same way, leaving only 2. In the third nothing is named, so all seven are reset.
    const Case cases[] = {
        {"the project's", {2, 6, 0, -1, 1, -1, -1, -1, -1}, {2, 6, 0}},
        {"ended by an axis the robot lacks", {2, 7, 1, -1, -1, -1, -1, -1, -1}, {2}},
        {"none named", {-1, -1, -1, -1, -1, -1, -1, -1, -1}, {0, 1, 2, 3, 4, 5, 6}},
    };
    auto& state = Zorvan::StateSingleton::Instance();
    // A failed EXPECT does not leave the function, so the restore after the loop is still reached
    // when a case fails.
    const auto saved = state.m_PLCJointToRef;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the recorded axes and the reset counter start empty.
        FakeProtocol protocol;
        for (int j = 0; j < 6; ++j)
            protocol.robot.push_back(Axis());
        protocol.external.push_back(Axis());
        state.m_PLCJointToRef = c.sequence;
        DrainRelay();
        protocol.ReferenceReset();
        std::vector<int> reset;
        for (const auto& axis : protocol.referenced) {
            const auto robot = std::find(protocol.robot.begin(), protocol.robot.end(), axis);
            // Turns the recorded pointer back into a flat number: its position among the robot
            // axes, or 6 for the only external axis, which follows them.
            reset.push_back(robot != protocol.robot.end() ? static_cast<int>(robot - protocol.robot.begin()) : 6);
        }
        EXPECT_EQ(reset, c.joints);
        std::vector<std::string> lines;
        for (const int joint : c.joints)
            lines.push_back("Resetting ref status of joint " + std::to_string(joint));
        // Errors are reset once per ReferenceReset, however many joints it covers.
        EXPECT_EQ(protocol.resets, 1);
        EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::INFO), lines);
    }
    state.m_PLCJointToRef = saved;
}

TEST(HardwareProtocol, ErrorShortNeverThrowsIntoTheCycle)
{
    FakeProtocol protocol;
    protocol.shortError = "_MNE";
    EXPECT_EQ(protocol.GetErrorShort(), "_MNE");

    DrainRelay();
    protocol.throwInGetError = true;
    // Starts empty, so the "_MNE" expected after each failure must be the text the protocol kept
    // from the last successful call.
    std::string shortText, scratch;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NO_THROW(protocol.GetErrorShort(shortText, scratch));
        EXPECT_EQ(shortText, "_MNE");
    }
    // Three failures in a row give one log line, so a lasting fault does not flood the log.
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR), ElementsAre("Exception in GetError: bus gone"));

    protocol.throwInGetError = false;
    protocol.shortError = "NoError";
    // Once GetError works again, its new text replaces the kept one.
    EXPECT_EQ(protocol.GetErrorShort(), "NoError");
}

TEST(HardwareProtocol, ReferencingOffsetsAreUnsupportedInTheBase)
{
    MinimalProtocol protocol;
    HardwareProtocol::ReferencingOffsets offsets;
    // The refused read must leave the caller's array as it was, so the 5 is still there
    // afterwards.
    offsets.fill(5);
    DrainRelay();
    EXPECT_FALSE(protocol.GetReferencingOffsets(offsets));
    EXPECT_FALSE(protocol.SetReferencingOffset(std::make_shared<AxisModule>(), 3));
    EXPECT_EQ(offsets[0], 5);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("Tried to get referencing offsets but this is not supported by the hardware protocol",
                            "Tried to set referencing offset but this is not supported by the hardware protocol"));
}

TEST(HardwareProtocol, ShutdownRequestGoesThroughTheInstalledHook)
{
    FakeProtocol protocol;
    DrainRelay();
    // Without a hook the request ends in a warning and does not throw.
    protocol.RequestSystemShutdown(true);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                ElementsAre("System shutdown requested by the hardware, but no shutdown handler is installed"));

    std::vector<bool> requests;
    // The hook receives the flag of each request unchanged and in order. It captures the local
    // vector by reference, which outlives both calls here.
    protocol.SetShutdownHook([&](bool writeConfiguration) { requests.push_back(writeConfiguration); });
    protocol.RequestSystemShutdown(true);
    protocol.RequestSystemShutdown(false);
    EXPECT_THAT(requests, ElementsAre(true, false));

    // Installing a hook replaces the earlier one. An exception from it stays inside the request
    // and is logged with its text.
    protocol.SetShutdownHook([](bool) { throw std::runtime_error("no systemctl"); });
    EXPECT_NO_THROW(protocol.RequestSystemShutdown(true));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("Exception during system shutdown request: no systemctl"));
}
