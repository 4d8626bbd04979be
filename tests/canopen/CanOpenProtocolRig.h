#pragma once
// The CANopen protocol on the in-process bus with emulated nodes, a fake
// clock and pauses that only advance that clock, for the protocol tests.

#include "CanOpenTestRig.h"

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "support/hardware/ProtocolTestModules.h"

#include "support/ExpectThrowText.h"
#include "support/TempDir.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

namespace ZorvanTest {

// The protocol with its transmit-PDO slot counted.
class TestCanOpen : public Zorvan::Hardware::HardwareProtocolCANopen {
public:
    using HardwareProtocolCANopen::HardwareProtocolCANopen;
    std::recursive_mutex& Mutex() { return m_Mutex; }
    void SetUsePDOs(bool on) { m_UsePDOs = on; }
    void SetAllowAlienMessages(bool on) { m_AllowAlienMessages = on; }

    std::atomic<int> pdoFrames{0};
    std::atomic<int> lastPdoCode{0};

protected:
    void DecodeTransmitPDO(const std::shared_ptr<Zorvan::Hardware::CanOpenModule>&, int functionCode,
                           const Zorvan::Hardware::CanMessage&) override
    {
        lastPdoCode = functionCode;
        ++pdoFrames;
    }
};

// The valid robot file of the tests.
inline std::string ValidRobotFile() { return ReadWholeFile(TestDataPath("hardware/canopen/Robot6.xml")); }

// The text with the first `from` replaced by `to` (a missing `from` throws).
inline std::string Mutated(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    if (at == std::string::npos)
        throw std::invalid_argument("fixture lacks " + from);
    return text.replace(at, from.size(), to);
}

class ProtocolRig {
public:
    explicit ProtocolRig(
        Zorvan::Hardware::AxisModuleCanOpen::CANopenProfile profile = Zorvan::Hardware::AxisModuleCanOpen::CSP)
        : bus(std::make_shared<TestCanBus>()), emulator(*bus), protocol(std::make_unique<TestCanOpen>(bus, profile))
    {
        bus->SetClock(clock.Function());
        protocol->SetClock(clock.Function());
        protocol->SetWaitFunction([this](std::chrono::nanoseconds pause) {
            waits.push_back(pause);
            clock.Advance(pause);
        });
        bus->Connect();
    }

    // Init with this robot-file text (written to a scratch file).
    void InitText(const std::string& text)
    {
        const std::filesystem::path file = folder.WriteFile("Robot.xml", text);
        protocol->Init("Robot", "CANopenTest", file.string());
    }
    void InitValid() { InitText(ValidRobotFile()); }

    std::shared_ptr<Zorvan::Hardware::AxisModuleCanOpen> Axis(unsigned n) const
    {
        const auto modules = protocol->GetModules();
        const unsigned robot = static_cast<unsigned>(modules->m_RobotAxes.size());
        return n < robot ? modules->m_RobotAxes.at(n) : modules->m_ExternalAxes.at(n - robot);
    }
    std::shared_ptr<Zorvan::Hardware::DigitalIOModuleCanOpen> Dio(unsigned n) const
    {
        return protocol->GetModules()->m_DIOModules.at(n);
    }

    std::vector<Zorvan::Hardware::CanMessage> TakeSent() { return bus->TakeSent(); }
    // A frame from the bus, stamped now.
    // (through the emulator, so that an answer to a request sent from the
    // receive hook follows the frame instead of nesting in it).
    void Inject(unsigned id, std::initializer_list<std::uint8_t> data)
    {
        emulator.Transmit(Zorvan::Hardware::CanMessage(Zorvan::Hardware::CanId(id), static_cast<unsigned>(data.size()),
                                                       data.begin(), bus->Now()));
    }

    TempDir folder{"canopen"};
    FakeClock clock;
    std::shared_ptr<TestCanBus> bus;
    CanOpenNodeEmulator emulator;
    std::unique_ptr<TestCanOpen> protocol;
    std::vector<std::chrono::nanoseconds> waits;
};

} // namespace ZorvanTest

using Zorvan::Hardware::ExternalAxis;
using Zorvan::Hardware::HardwareProtocolCANopen;
using ZorvanTest::External;
using ZorvanTest::ProtocolRig;
using ZorvanTest::TestCanOpen;
