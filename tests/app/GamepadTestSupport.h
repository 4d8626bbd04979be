#pragma once
// A gamepad played by the test: a FIFO fed with 8-byte joystick records
// (little-endian time u32, value i16, type u8, number u8), and a recorder of
// what the gamepad's buttons ask of the robot.

#include "app/Gamepad.h"
#include "app/GamepadActions.h"

#include "PanelTestSupport.h"

#include "support/LogCapture.h"

#include <tinyxml2.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZorvanTest {

using Zorvan::PkgJoystick::GamepadActions;
using Zorvan::PkgJoystick::Joystick;
using MotionMode = GamepadActions::MotionMode;

class RecordingActions : public GamepadActions {
public:
    bool simulation = true;
    float overridePercent = 40.0f;
    std::array<bool, 64> outputs{};
    MotionMode mode = MotionMode::Joint;
    bool platform = false;
    bool missionRunning = false;
    bool programRunning = false;
    std::vector<std::string> calls;

    bool IsSimulation() const override { return simulation; }
    float GetOverride() const override { return overridePercent; }
    void SetOverride(float percent) override
    {
        overridePercent = percent;
        Record("SetOverride " + Number(percent));
    }
    bool GetDOut(int channel) const override { return outputs.at(channel); }
    void SetManualDOut(int channel, bool on) override
    {
        outputs.at(channel) = on;
        Record("SetManualDOut " + std::to_string(channel) + (on ? " on" : " off"));
    }
    void Reset() override { Record("Reset"); }
    void EnableMotors(bool on) override { Record(on ? "EnableMotors on" : "EnableMotors off"); }
    bool HasPlatformKinematic() const override { return platform; }
    bool IsMissionRunning() const override { return missionRunning; }
    void StartMission() override { Record("StartMission"); }
    void StopMission() override { Record("StopMission"); }
    bool IsProgramRunning() const override { return programRunning; }
    void StartProgram() override { Record("StartProgram"); }
    void StopProgram() override { Record("StopProgram"); }
    MotionMode GetMotionMode() const override { return mode; }
    void SetMotionMode(MotionMode m) override
    {
        mode = m;
        Record("SetMotionMode " + std::to_string(static_cast<int>(m)));
    }
    void ToggleMotionMode() override { Record("ToggleMotionMode"); }
    void PlaySound(const char* name, float volume, float pan) override
    {
        Record(std::string("PlaySound ") + name + " " + Number(volume) + " " + Number(pan));
    }

    std::vector<std::string> TakeCalls() { return std::exchange(calls, {}); }

private:
    static std::string Number(float value)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
        return text;
    }
    void Record(std::string call) { calls.push_back(std::move(call)); }
};

// The FIFO standing in for /dev/input/js0. Its writing end is opened
// read-write, so it exists before the gamepad connects; closing it is the
// gamepad being unplugged.
class FifoPad {
public:
    FifoPad() : FifoPad("js" + std::to_string(s_Count++)) {}
    explicit FifoPad(const std::string& name) : m_Path(std::filesystem::absolute(name))
    {
        std::filesystem::remove(m_Path);
        if (::mkfifo(m_Path.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        Open();
    }
    ~FifoPad()
    {
        Unplug();
        std::filesystem::remove(m_Path);
    }
    FifoPad(const FifoPad&) = delete;
    FifoPad& operator=(const FifoPad&) = delete;

    std::string Path() const { return m_Path.string(); }
    void Open()
    {
        if (m_Writer < 0)
            m_Writer = ::open(m_Path.c_str(), O_RDWR | O_NONBLOCK);
    }
    void Unplug()
    {
        if (m_Writer >= 0)
            ::close(m_Writer);
        m_Writer = -1;
    }

    static Bytes Record(std::uint8_t type, std::uint8_t number, std::int16_t value, std::uint32_t time = 0)
    {
        Bytes record(8);
        std::memcpy(&record[0], &time, 4);
        std::memcpy(&record[4], &value, 2);
        record[6] = type;
        record[7] = number;
        return record;
    }
    // From a feeder thread: a full FIFO drops the record.
    bool TrySend(std::uint8_t type, std::uint8_t number, std::int16_t value)
    {
        const Bytes record = Record(type, number, value);
        return ::write(m_Writer, record.data(), record.size()) == long(record.size());
    }
    void Write(const Bytes& bytes) { ASSERT_EQ(::write(m_Writer, bytes.data(), bytes.size()), long(bytes.size())); }
    void Send(std::uint8_t type, std::uint8_t number, std::int16_t value)
    {
        Write(Record(type, number, value, ++m_Time));
    }
    void Button(int number, bool pressed) { Send(0x01, static_cast<std::uint8_t>(number), pressed ? 1 : 0); }
    void Axis(int number, int value)
    {
        Send(0x02, static_cast<std::uint8_t>(number), static_cast<std::int16_t>(value));
    }

private:
    static inline int s_Count = 0;
    std::filesystem::path m_Path;
    int m_Writer = -1;
    std::uint32_t m_Time = 0;
};

// A JoypadCore element with the given Config attributes (no Config at all
// when configAttributes is null).
inline bool ConfigureGamepad(Joystick& pad, const char* configAttributes)
{
    std::string text = "<JoypadCore>";
    if (configAttributes)
        text += std::string("<Config ") + configAttributes + "/>";
    text += "</JoypadCore>";
    tinyxml2::XMLDocument document;
    if (document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS)
        return false;
    return pad.FromXml(*document.RootElement());
}

// A gamepad of one type, initialised with a recorder and connected to a
// FIFO; events go in through the FIFO, one evaluation per Pass().
class GamepadRig {
public:
    explicit GamepadRig(const char* configAttributes, bool simulation = true)
        : actions(std::make_shared<RecordingActions>())
    {
        actions->simulation = simulation;
        ConfigureGamepad(pad, configAttributes);
        pad.Init(actions);
        DrainRelay(); // the configuration's lines
    }

    bool Connect() { return pad.Connect(fifo.Path()); }
    // Sends records and waits until the reader has stored them.
    void Button(int number, bool pressed)
    {
        const long before = pad.GetEventCount();
        fifo.Button(number, pressed);
        ASSERT_TRUE(WaitFor([&] { return pad.GetEventCount() > before; }));
    }
    void Axis(int number, int value)
    {
        const long before = pad.GetEventCount();
        fifo.Axis(number, value);
        ASSERT_TRUE(WaitFor([&] { return pad.GetEventCount() > before; }));
    }
    // One main-loop pass: the nine jog values.
    std::array<float, 9> Pass()
    {
        std::array<float, 9> jog{};
        for (int i = 0; i < 9; ++i)
            jog[i] = pad.GetJogValues(i);
        return jog;
    }
    // Press, pass, release, pass: one push.
    void Push(int number)
    {
        Button(number, true);
        Pass();
        Button(number, false);
        Pass();
    }

    FifoPad fifo;
    Joystick pad{std::chrono::milliseconds(1)};
    std::shared_ptr<RecordingActions> actions;
};

} // namespace ZorvanTest
