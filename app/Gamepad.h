#pragma once
// A gamepad on the Linux joystick interface ("/dev/input/js0"): two sticks
// jog the joints, the tool or the platform; buttons change the override,
// toggle outputs (gripper, a second output, a conveyor forward or
// backward), reset and enable, start and stop the program or mission and
// choose the motion mode. Five gamepad models are known by name, each with a
// table that maps logical buttons and axes to physical ones.
//
// One process-wide object (Instance()). The project reader configures it
// (FromXml, SetConveyourDouts), the start-up hands it its actions (Init), the
// main loop connects it every 4 s while IsConnected() is false and, each
// pass, takes its jog values (GetJogValues(0) evaluates the buttons and
// sticks first). When a connection succeeds the main loop disables the
// motors ("New joystick connection detected: ...").
//
// Threads: [setup] constructor, FromXml, SetConveyourDouts, Init;
// [main loop] Connect, Disconnect, GetJogValues, Evaluate, IsConnected;
// the reader thread reads the device every poll interval and stores axis
// and button values. The reader alone touches the open device while it
// runs; Connect and Disconnect (serialised by the device mutex) stop and
// join it before they close or reopen the device, so stopping never waits
// on a lock the reader needs. The state mutex guards axis values, button
// states and previous states: held by each event store and by Evaluate from
// the first button test to the axis computation, so the button actions run
// under it. Evaluate allocates nothing unless a button fires.
//
// A lost device (read error other than EAGAIN, end of file) or an unknown
// event type ends the reader: axes and buttons read zero, the device is
// closed, IsConnected() turns false and the main loop's retry takes over.

#include "app/GamepadActions.h"

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tinyxml2 {
class XMLElement;
}

namespace Zorvan::PkgJoystick {

// Logical buttons.
enum JButtons : int {
    Shift = 0,
    OverrideDown = 1,
    OverrideUp = 2,
    DOutToggle = 3,
    ConveyorForward = 4,
    ConveyorBackward = 5,
    DOut2Toggle = 6,
    ResetEnable = 7,
    StartStop = 8,
    ToggleMotion = 9,
    MotionJoint = 10,
    MotionCartBase = 11,
    MotionCartTool = 12,
    MotionPlatform = 13,
    LogicalButtonCount = 14,
};

// One record of the joystick device, 8 bytes as the device delivers them.
struct JsEvent {
    std::uint32_t time = 0; // milliseconds
    std::int16_t value = 0; // axis -32767..32767, button 0 or 1
    std::uint8_t type = 0; // EventButton or EventAxis, plus EventInit
    std::uint8_t number = 0; // physical button or axis
};
static_assert(sizeof(JsEvent) == 8, "joystick records are 8 bytes");

constexpr std::uint8_t EventButton = 0x01;
constexpr std::uint8_t EventAxis = 0x02;
constexpr std::uint8_t EventInit = 0x80;

class JoystickException : public std::exception {
public:
    explicit JoystickException(std::string message) : m_Message(std::move(message)) {}
    const char* what() const noexcept override { return m_Message.c_str(); }

private:
    std::string m_Message;
};

class Joystick {
public:
    static constexpr int TableSize = 256;
    static constexpr int LogicalAxisCount = 4;
    static constexpr int JogCount = 9;
    static constexpr int AxisButtonThreshold = 21844;

    // How one logical button or axis is wired, for inspection.
    struct ButtonMapping {
        int physical = -1; // -1 none
        bool isAxis = false;
        bool axisInverted = false;
        bool operator==(const ButtonMapping&) const = default;
    };
    struct AxisMapping {
        int physical = -1;
        bool inverted = false;
        bool operator==(const AxisMapping&) const = default;
    };

    // The process's gamepad, created on first use with a 10 ms poll interval.
    static Joystick& Instance();

    // Disabled, closed; every map entry none.
    explicit Joystick(std::chrono::microseconds pollInterval);
    ~Joystick();
    Joystick(const Joystick&) = delete;
    Joystick& operator=(const Joystick&) = delete;

    // [setup] Reads the project's JoypadCore element; always true.
    bool FromXml(const tinyxml2::XMLElement& element);
    // [setup] Conveyor outputs, -1 none.
    void SetConveyourDouts(int forward, int backward);
    // [setup] Keeps the actions (and the project manager alive), clears all
    // values, then applies the cross configuration for CSL-Wireless outside
    // simulation.
    void Init(std::shared_ptr<GamepadActions> actions, std::shared_ptr<void> projectManager = {});
    // Logical buttons 7 and 8 on physical buttons 15 and 14.
    void ConfigureCross();

    // [main loop] Stops a reader, opens the device (read-only, non-blocking)
    // and starts the reader. False for a disabled gamepad or a device that
    // cannot be opened.
    bool Connect(const std::string& path);
    void Disconnect();
    // The reader runs (the device is open and delivers events).
    bool IsConnected() const { return m_Running.load(std::memory_order_acquire); }

    // [main loop] Jog value index (0..8), 0 while the device is not open;
    // index 0 evaluates first.
    float GetJogValues(int index);
    void Evaluate();
    bool GetButtonState(JButtons button);
    bool GetButtonEdge(JButtons button);

    // One record as the reader dispatches it; JoystickException for a type
    // that is neither button nor axis.
    void HandleJoystickEvent(const JsEvent& event);
    void HandleAxisEvent(std::uint8_t number, std::int16_t value, std::uint32_t time, bool init);
    void HandleButtonEvent(std::uint8_t number, bool pressed, std::uint32_t time, bool init);

    static void JoystickThreadEntryPoint(Joystick& joystick);

    // Inspection.
    const std::string& GetType() const { return m_Type; }
    bool IsEnabled() const { return m_Enabled; }
    double GetBiasPercent() const { return m_BiasPercent; }
    int GetDOutChannel() const { return m_DOutChannel; }
    int GetDOutChannel2() const { return m_DOutChannel2; }
    int GetDOutChannelInv() const { return m_DOutChannelInv; }
    bool GetDebugTrace() const { return m_DebugTrace; }
    ButtonMapping GetButtonMapping(int logical) const;
    AxisMapping GetAxisMapping(int logical) const;
    // Records the reader has handled since construction.
    long GetEventCount() const { return m_EventCount.load(); }

    // The table of one known gamepad type (GamepadConfig.cpp).
    struct TypeTable;

private:
    void ApplyTable(const TypeTable& table);
    // Stops and joins the reader and closes the device; device mutex held.
    void InternalDisconnect();
    void JoystickThreadLoop();
    // The end of the reader: zero axes and buttons, close the device.
    void DropDevice();
    // State mutex held.
    bool ButtonPressed(int logical) const;
    bool ButtonEdge(int logical);
    float LogicalAxis(int logical) const;
    void ChangeOverride(bool up);
    void ToggleOutput(int channel, int inverseChannel);
    void MoveConveyor(int on, int off);
    int CheckedChannel(const char* name, int channel) const;

    std::shared_ptr<GamepadActions> m_Actions;
    std::shared_ptr<void> m_ProjectManager;

    std::int16_t m_AxisMap[TableSize];
    std::int16_t m_ButtonMap[TableSize];
    std::bitset<TableSize> m_ButtonIsAxis;
    std::bitset<TableSize> m_ButtonAxisInverted;
    std::int16_t m_AxisValues[TableSize]{};
    std::bitset<TableSize> m_AxisInversion;
    std::bitset<TableSize> m_ButtonStates;
    std::bitset<TableSize> m_PreviousAxisButtonStates;
    std::bitset<TableSize> m_PreviousButtonStates;
    float m_JogValues[JogCount]{};

    std::string m_Type = "CSL-Wired";
    int m_Device = -1;
    std::thread m_Reader;
    std::mutex m_DeviceMutex;
    mutable std::mutex m_StateMutex;
    bool m_Enabled = false;
    std::atomic<bool> m_Opened{false};
    std::atomic<bool> m_Running{false};
    std::chrono::microseconds m_PollInterval;
    double m_BiasPercent = 5.0;
    int m_DOutChannel = 20;
    int m_DOutChannel2 = 22;
    int m_DOutChannelInv = 21;
    bool m_DebugTrace = false;
    int m_ConveyorForward = -1;
    int m_ConveyorBackward = -1;
    std::atomic<long> m_EventCount{0};
};

} // namespace Zorvan::PkgJoystick
