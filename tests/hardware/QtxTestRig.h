#pragma once
// The QTX protocol on the in-process bus with emulated modules, a fake
// clock and pauses that only advance that clock, for the QTX tests; their
// fixture base and the names they share.

#include "support/hardware/ProtocolTestModules.h"
#include "support/hardware/QtxModuleEmulator.h"
#include "support/hardware/TestCanBus.h"

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "support/FakeClock.h"
#include "support/HeldLock.h"
#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ZorvanTest {

// Relayed log entries in test failures.
inline void PrintTo(const RelayedEntry& entry, std::ostream* out)
{
    *out << static_cast<int>(entry.level) << " \"" << entry.text << "\"";
}

// The protocol with its guarded state opened for tests.
class TestQtx : public Zorvan::Hardware::HardwareProtocolQTXCANV2 {
public:
    using HardwareProtocolQTXCANV2::HardwareProtocolQTXCANV2;

    std::recursive_mutex& Mutex() { return m_Mutex; }
    void SetNoError(bool noError) { m_NoError = noError; }
    bool NoError() const { return m_NoError; }
    int MessageCounter() const { return m_MessageCounter; }
    int NoReplyCycles() const { return m_NoReplyCycles; }
    int SequencedEnableStep() const { return m_SequencedEnableStep; }
    void SetGapMs(float gapMs) { m_GapMS = gapMs; }
    void SetDOutBehaviorValue(int behaviour) { m_DOutBehavior = behaviour; }
    void SetSequencedEnableByReadyFlag(bool on) { m_SequencedEnableByReadyFlag = on; }
    void SetSequencedEnableStep(int step) { m_SequencedEnableStep = step; }
    int HardwareErrorCount() const { return m_HardwareErrorCount; }
    void SetIgnoreErrors(int count) { m_IgnoreErrors = count; }
    void SetLogAbsEnc(bool on) { m_LogAbsEnc = on; }
    void SetMessageCounter(int counter) { m_MessageCounter = counter; }
};

// A frame's data bytes.
using Bytes = std::vector<int>;
Bytes BytesOf(const Zorvan::Hardware::CanMessage& frame);
// The bytes of the frames sent to one identifier, oldest first.
std::vector<Bytes> FramesTo(const std::vector<Zorvan::Hardware::CanMessage>& sent, int id);

class QtxRig {
public:
    using WaitKind = Zorvan::Hardware::HardwareProtocolQTXCANV2::WaitKind;
    using Wait = std::pair<std::chrono::nanoseconds, WaitKind>;
    using AxisPtr = std::shared_ptr<Zorvan::Hardware::AxisModuleCanV2>;
    using DIOPtr = std::shared_ptr<Zorvan::Hardware::DigitalIOModuleCanV2>;

    explicit QtxRig(Zorvan::Hardware::QTXCANVersion version = Zorvan::Hardware::QTXCANVersion::V2);
    ~QtxRig();

    // Init with a fixture below tests/data/hardware/qtx.
    void InitFixture(const std::string& name);
    // InitFixture, an emulated module for every configured one, Connect.
    void StartEmulated(const std::string& name);
    // InitFixture and only the bus connected (the test injects the
    // replies); the log drained.
    void StartOnBus(const std::string& name);
    // An emulated module for every configured one (axes with their protocol
    // version, I/O modules, the base module).
    void EmulateConfiguredModules();
    // Connects and forgets what connecting sent, logged and waited.
    void Connect();
    // One cycle as the robot master runs it.
    void Cycle(const DataTypes::RobotState& state);
    void Cycle() { Cycle(state); }
    // A cycle (the replies tell where the axes stand), the motors enabled,
    // and the cycles until the axes follow, commanded where they stand as
    // a caller re-syncs; what they sent is forgotten.
    void EnableWhereTheyStand();

    // Axis n in module order, I/O module n.
    AxisPtr Axis(unsigned n) const;
    DIOPtr Dio(unsigned n) const;

    // Frames sent since the last call.
    std::vector<Zorvan::Hardware::CanMessage> TakeSent() { return bus->TakeSent(); }

    FakeClock clock;
    std::shared_ptr<TestCanBus> bus;
    QtxModuleEmulator emulator;
    std::unique_ptr<TestQtx> qtx;
    DataTypes::RobotState state;
    std::vector<Wait> waits; // every pause the protocol took
    std::vector<bool> shutdowns; // every system shutdown asked for (its argument)
};

// Base of the QTX test fixtures: the state object reset around every test
// (SeriousFailTest) and a rig, started by the fixture's SetUp.
class QtxTest : public SeriousFailTest {
protected:
    QtxRig rig;
};

} // namespace ZorvanTest

// The names the QTX test sources share (only test sources include this).
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;
using Zorvan::Hardware::AxisModule;
using Zorvan::Hardware::AxisModuleCanV2;
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanMessage;
using Zorvan::Hardware::DeviceID;
using Zorvan::Hardware::ExternalAxis;
using Zorvan::Hardware::JointErrorCode;
using Zorvan::Hardware::QTXCANVersion;
using Zorvan::Logging::LogLevel;
using ZorvanTest::Bytes;
using ZorvanTest::DrainRelay;
using ZorvanTest::External;
using ZorvanTest::HeldOnAnotherThread;
using ZorvanTest::QtxRig;
using ZorvanTest::QtxTest;
using ZorvanTest::RelayedEntry;
using ZorvanTest::TextsOf;
using ZorvanTest::Wheels;
using namespace std::chrono_literals;
