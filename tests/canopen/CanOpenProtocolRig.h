#pragma once
// The CANopen protocol on the in-process bus with emulated nodes, a fake
// clock and pauses that only advance that clock, for the protocol tests.

#include "CanOpenTestRig.h"

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "support/hardware/ProtocolTestModules.h"

#include "support/ExpectThrowText.h"
#include "support/TempDir.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace ZorvanTest {

// The protocol with its transmit PDOs counted (and decoded).
class TestCanOpen : public Zorvan::Hardware::HardwareProtocolCANopen {
public:
    using HardwareProtocolCANopen::HardwareProtocolCANopen;
    std::recursive_mutex& Mutex() { return m_Mutex; }
    void SetUsePDOs(bool on) { m_UsePDOs = on; }
    void SetAllowAlienMessages(bool on) { m_AllowAlienMessages = on; }

    std::atomic<int> pdoFrames{0};
    std::atomic<int> lastPdoCode{0};

protected:
    void DecodeTransmitPDO(const std::shared_ptr<Zorvan::Hardware::CanOpenModule>& module, int functionCode,
                           const Zorvan::Hardware::CanMessage& frame) override
    {
        lastPdoCode = functionCode;
        ++pdoFrames;
        HardwareProtocolCANopen::DecodeTransmitPDO(module, functionCode, frame);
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
        // A pause only moves the fake clock; the emulated nodes send what
        // falls due meanwhile (heartbeats).
        protocol->SetWaitFunction([this](std::chrono::nanoseconds pause) {
            RecordSent();
            trace.push_back(WaitText(pause));
            clock.Advance(pause);
            emulator.Poll();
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

    // What the protocol did, in order: the frames it sent ("605 40 08 10 01
    // 00 00 00 00": identifier, then the bytes) and its pauses ("wait
    // 3ms"). Take empties it.
    std::vector<std::string> TakeTrace()
    {
        RecordSent();
        return std::exchange(trace, {});
    }
    static std::string FrameText(const Zorvan::Hardware::CanMessage& frame)
    {
        char text[8];
        std::snprintf(text, sizeof text, "%03X", static_cast<unsigned>(frame.GetId().GetValue()));
        std::string result = text;
        for (unsigned i = 0; i < frame.GetLength(); ++i) {
            std::snprintf(text, sizeof text, " %02X", frame[i]);
            result += text;
        }
        return result;
    }
    static std::string WaitText(std::chrono::nanoseconds pause)
    {
        if (pause % std::chrono::milliseconds(1) == std::chrono::nanoseconds(0))
            return "wait " + std::to_string(pause / std::chrono::milliseconds(1)) + "ms";
        return "wait " + std::to_string(pause.count()) + "ns";
    }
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
    std::vector<std::string> trace;
    std::vector<Zorvan::Hardware::CanMessage> traceFrames; // the trace's frames

private:
    void RecordSent()
    {
        for (const auto& frame : bus->TakeSent()) {
            trace.push_back(FrameText(frame));
            traceFrames.push_back(frame);
        }
    }
};

// The state object's root path pointed at a folder for the life of the
// scope (parameter files live below it).
class RootPathScope {
public:
    explicit RootPathScope(const std::filesystem::path& root) : m_Saved(Zorvan::StateSingleton::Instance().m_RootPath)
    {
        Zorvan::StateSingleton::Instance().m_RootPath = root;
    }
    ~RootPathScope() { Zorvan::StateSingleton::Instance().m_RootPath = m_Saved; }
    RootPathScope(const RootPathScope&) = delete;
    RootPathScope& operator=(const RootPathScope&) = delete;

private:
    std::filesystem::path m_Saved;
};

// Two traces alike; otherwise where they part, with a few entries around.
inline testing::AssertionResult SameTrace(const std::vector<std::string>& actual,
                                          const std::vector<std::string>& expected)
{
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    if (at == actual.size() && at == expected.size())
        return testing::AssertionSuccess();
    auto around = [at](const std::vector<std::string>& trace) {
        std::string text;
        for (std::size_t i = at > 3 ? at - 3 : 0; i < trace.size() && i < at + 4; ++i)
            text += "\n  [" + std::to_string(i) + "] " + trace[i];
        return text;
    };
    return testing::AssertionFailure() << "traces part at entry " << at << " (lengths " << actual.size() << " and "
                                       << expected.size() << ")\nactual:" << around(actual)
                                       << "\nexpected:" << around(expected);
}

// The texts of the log lines at one level since the last drain.
inline std::vector<std::string> Lines(Zorvan::Logging::LogLevel level) { return TextsOf(DrainRelay(), level); }

// Polls the condition until it holds or 30 seconds pass (for events on
// other threads: the seam's reader, the far end's thread); its last value.
template <typename Condition>
bool WaitUntil(Condition condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace ZorvanTest

using Zorvan::Hardware::ExternalAxis;
using Zorvan::Hardware::HardwareProtocolCANopen;
using ZorvanTest::External;
using ZorvanTest::Lines;
using ZorvanTest::ProtocolRig;
using ZorvanTest::RootPathScope;
using ZorvanTest::SameTrace;
using ZorvanTest::TestCanOpen;
using ZorvanTest::WaitUntil;
