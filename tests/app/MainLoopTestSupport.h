#pragma once
// A main loop on a recording system: every call the loop makes is noted in
// order, the sources (display, gamepad, client, state object, bus) are
// fields the test sets, and time is a fake clock that the loop's own sleeps
// advance, so a test runs minutes of loop time in milliseconds.

#include "app/MainLoop.h"
#include "app/Shutdown.h"

#include "support/FakeClock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ZorvanTest {

class RecordingSystem : public Zorvan::MainLoopSystem {
public:
    // What the loop did, in order ("SetStatus n/a", "Connect", ...), and
    // when, by the rig's clock.
    std::vector<std::string> calls;
    std::vector<Zorvan::SteadyTime> times;
    const FakeClock* clock = nullptr;
    void Note(std::string call)
    {
        calls.push_back(std::move(call));
        times.push_back(clock != nullptr ? clock->Now() : Zorvan::SteadyTime{});
    }
    // Times of the calls with that first word.
    std::vector<Zorvan::SteadyTime> TimesOf(const std::string& word) const
    {
        std::vector<Zorvan::SteadyTime> result;
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == word || calls[i].rfind(word + " ", 0) == 0)
                result.push_back(times[i]);
        return result;
    }
    // Count of a call by its first word.
    int Count(const std::string& word) const
    {
        int n = 0;
        for (const std::string& call : calls)
            if (call == word || call.rfind(word + " ", 0) == 0)
                ++n;
        return n;
    }

    // Sources.
    DataTypes::RobotState published;
    Zorvan::operationMode mode = Zorvan::operationMode::Normal;
    std::string failReason = "31 Robot Ini file not found";
    bool simulation = false;
    bool busConnected = true;
    bool connectSucceeds = false;
    bool clientActive = false;
    JogValues clientJog{};
    Zorvan::OperatorCommand clientCommand;
    JogValues displayJog{};
    Zorvan::OperatorCommand displayCommand;
    JogValues gamepadJog{};
    bool gamepadConnected = false;
    bool gamepadConnectSucceeds = false;
    bool variableWriteDue = false;
    Zorvan::StatusLineContext context;

    // Results.
    JogValues lastJog{};
    int acquired = 0;
    int released = 0;

    void CopyPublishedState(DataTypes::RobotState& state) override { state = published; }
    void ClientsSetCurrentPos(const DataTypes::RobotState&) override { Note("SetCurrentPos"); }
    void ClientsPublishData() override { Note("PublishData"); }
    void ClientsSendServerMessage() override { Note("SendServerMessage"); }
    void ClientsPublishLogMessage() override { Note("PublishLogMessage"); }
    bool AcquireActiveClient() override
    {
        if (!clientActive)
            return false;
        ++acquired;
        return true;
    }
    void GetClientJogValues(JogValues& out) override { out = clientJog; }
    bool TakeClientCommand(Zorvan::OperatorCommand& out) override { return Take(clientCommand, out); }
    void ReleaseActiveClient() override { ++released; }

    Zorvan::operationMode GetOperationMode() override { return mode; }
    std::string GetSeriousFailReason() override { return failReason; }
    void DisplayAndServerSetMessage(const std::string& text) override { Note("Message " + text); }
    bool IsVariableWriteDue() override { return variableWriteDue; }
    void WriteVariables() override
    {
        Note("WriteVariables");
        variableWriteDue = false;
    }
    void SaveProjectDebounced() override { Note("SaveProject"); }
    void SaveRobotFileDebounced() override { Note("SaveRobotFile"); }
    bool IsSimulation() override { return simulation; }
    bool IsBusConnected() override { return busConnected; }
    void ConnectBus() override
    {
        Note("Connect");
        if (connectSucceeds)
            busConnected = true;
    }
    void SetJogValues(const JogValues& values) override { lastJog = values; }
    void DisableMotors() override { Note("DisableMotors"); }
    void DisplaySetStatus(const std::string& text) override { Note("SetStatus " + text); }
    void DisplaySetValues(const DataTypes::RobotState&) override { Note("SetValues"); }
    void GetDisplayJogValues(JogValues& out) override { out = displayJog; }
    bool TakeDisplayCommand(Zorvan::OperatorCommand& out) override { return Take(displayCommand, out); }
    float GetGamepadJogValue(int axis) override { return gamepadJog[static_cast<std::size_t>(axis)]; }
    bool IsGamepadConnected() override { return gamepadConnected; }
    bool ConnectGamepad() override
    {
        Note("ConnectGamepad");
        gamepadConnected = gamepadConnectSucceeds;
        return gamepadConnectSucceeds;
    }
    Zorvan::StatusLineContext GetStatusLineContext() override { return context; }
    void PrintReports(const DataTypes::RobotState&) override { Note("PrintReports"); }
    void LogNetworkAddressesActive() override { Note("NetworkReport"); }

private:
    static bool Take(Zorvan::OperatorCommand& slot, Zorvan::OperatorCommand& out)
    {
        if (slot.code == 0)
            return false;
        out = slot;
        slot.code = 0;
        return true;
    }
};

// A loop on a recording system with a fake clock that the loop's sleeps
// advance; commands are recorded.
struct LoopRig {
    RecordingSystem system;
    Zorvan::OperatorSlot console;
    std::atomic<bool> stop{false};
    FakeClock clock;
    std::vector<Zorvan::OperatorCommand> executed;
    std::chrono::nanoseconds slept{0};
    // False: the loop's sleeps leave the clock alone (tests that set the
    // time themselves).
    bool sleepsAdvanceClock = true;
    std::unique_ptr<Zorvan::MainLoop> loop;

    LoopRig()
    {
        Zorvan::Shutdown::Reset();
        system.clock = &clock;
        loop = std::make_unique<Zorvan::MainLoop>(system, console, stop);
        loop->SetClock(clock.Function());
        loop->SetSleepFunction([this](std::chrono::nanoseconds duration) {
            slept += duration;
            if (sleepsAdvanceClock)
                clock.Advance(duration);
        });
        loop->SetCommandExecutor([this](const Zorvan::OperatorCommand& command, const DataTypes::RobotState&) {
            executed.push_back(command);
        });
        loop->Start();
    }
    ~LoopRig() { Zorvan::Shutdown::Reset(); }

    void Passes(int count)
    {
        for (int i = 0; i < count; ++i)
            loop->Pass();
    }
    // Passes until the fake clock has moved on by at least duration.
    void RunFor(std::chrono::nanoseconds duration)
    {
        const auto end = clock.Now() + duration;
        while (clock.Now() < end)
            loop->Pass();
    }
};

} // namespace ZorvanTest
