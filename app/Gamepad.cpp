/*
 * Reads joystick records on a thread of its own and turns them into jog values and robot commands.
 * The reader only stores raw axis and button values; the main loop's GetJogValues(0) runs
 * Evaluate, which compares them with the previous pass, fires the actions of newly pressed buttons
 * and fills the jog array that the other indices then read. Connect and Disconnect start and stop
 * the reader, while a reader that loses its device clears the stored values and closes the device
 * itself. Until the wiring maps are filled and Init has handed over the actions, a pass yields
 * only zeros.
 */
#include "app/Gamepad.h"

#include "core/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace Zorvan::PkgJoystick {

using Logging::LogLevel;
using MotionMode = GamepadActions::MotionMode;

// The function-local static is built on the first call, even with several threads calling, and
// destroyed at process exit, where its destructor joins the reader.
Joystick& Joystick::Instance()
{
    static Joystick instance(std::chrono::milliseconds(10));
    return instance;
}

Joystick::Joystick(std::chrono::microseconds pollInterval) : m_PollInterval(pollInterval)
{
    // Every entry none: an entry a type leaves as it was never fires (with 0
    // it read physical button 0, and one press fired several functions).
    std::fill(std::begin(m_AxisMap), std::end(m_AxisMap), static_cast<std::int16_t>(-1));
    std::fill(std::begin(m_ButtonMap), std::end(m_ButtonMap), static_cast<std::int16_t>(-1));
}

Joystick::~Joystick()
{
    // The reader must be joined before the members go: it uses them, and destroying a std::thread
    // that is still joinable ends the process.
    std::lock_guard lock(m_DeviceMutex);
    InternalDisconnect();
    m_Actions.reset();
    m_ProjectManager.reset();
}

// Reads m_Type, so FromXml has to run first. A FromXml after it would put the CSL-Wireless axis
// wiring back on the two buttons that ConfigureCross moves.
void Joystick::Init(std::shared_ptr<GamepadActions> actions, std::shared_ptr<void> projectManager)
{
    m_Actions = std::move(actions);
    m_ProjectManager = std::move(projectManager);
    {
        // The lock ends with this block because ConfigureCross takes the same mutex, which is not
        // recursive.
        std::lock_guard lock(m_StateMutex);
        std::fill(std::begin(m_AxisValues), std::end(m_AxisValues), static_cast<std::int16_t>(0));
        m_ButtonStates.reset();
        m_PreviousAxisButtonStates.reset();
        m_PreviousButtonStates.reset();
    }
    std::fill(std::begin(m_JogValues), std::end(m_JogValues), 0.0f);
    if (m_Type == "CSL-Wireless" && m_Actions && !m_Actions->IsSimulation())
        ConfigureCross();
}

// A number outside 0..255 gives the default mapping, physical -1, the same answer as for an
// unwired button.
Joystick::ButtonMapping Joystick::GetButtonMapping(int logical) const
{
    std::lock_guard lock(m_StateMutex);
    if (logical < 0 || logical >= TableSize)
        return {};
    return {m_ButtonMap[logical], m_ButtonIsAxis[logical], m_ButtonAxisInverted[logical]};
}

Joystick::AxisMapping Joystick::GetAxisMapping(int logical) const
{
    std::lock_guard lock(m_StateMutex);
    if (logical < 0 || logical >= TableSize)
        return {};
    return {m_AxisMap[logical], m_AxisInversion[logical]};
}

// -------------------------------------------------------------- device ---

bool Joystick::Connect(const std::string& path)
{
    if (!m_Enabled)
        return false;
    std::lock_guard lock(m_DeviceMutex);
    try {
        // After a lost device the old thread has ended but is not joined yet. Assigning a new
        // thread to a joinable std::thread would end the process, so this call must come before
        // the one that starts the reader.
        InternalDisconnect();
        // Non-blocking, so a read without data returns at once and the reader gets to test
        // m_Running; a blocked read would hold up the join in InternalDisconnect.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        m_Device = fd;
        m_Opened.store(true, std::memory_order_release);
        // Set before the thread starts, since the reader's loop tests it first and would end at
        // once on false.
        m_Running.store(true, std::memory_order_release);
        m_Reader = std::thread(&Joystick::JoystickThreadEntryPoint, std::ref(*this));
        return true;
    } catch (const std::exception& e) {
        // The std::thread constructor throws when no thread can be started. InternalDisconnect
        // then closes the descriptor opened above and takes both flags back.
        Log::instance()->addInternal(LogLevel::ERROR, "Joystick: Could not start the reader: %s", e.what());
        InternalDisconnect();
        return false;
    }
}

void Joystick::Disconnect()
{
    std::lock_guard lock(m_DeviceMutex);
    InternalDisconnect();
}

void Joystick::InternalDisconnect()
{
    // The reader never takes the device mutex, so joining it here (with that
    // mutex held) cannot wait on it; a reader that ended on its own is joined
    // the same way.
    m_Running.store(false, std::memory_order_release);
    if (m_Reader.joinable())
        m_Reader.join();
    m_Opened.store(false, std::memory_order_release);
    // Already -1 when the reader closed the device itself in DropDevice, so one descriptor is not
    // closed twice.
    if (m_Device >= 0) {
        ::close(m_Device);
        m_Device = -1;
    }
}

void Joystick::JoystickThreadEntryPoint(Joystick& joystick) { joystick.JoystickThreadLoop(); }

// Runs on the reader thread. The values are zeroed before the device closes, and the callers clear
// m_Running afterwards, so IsConnected() does not turn false while the device is still open.
void Joystick::DropDevice()
{
    {
        std::lock_guard lock(m_StateMutex);
        std::fill(std::begin(m_AxisValues), std::end(m_AxisValues), static_cast<std::int16_t>(0));
        m_ButtonStates.reset();
    }
    ::close(m_Device);
    m_Device = -1;
    m_Opened.store(false, std::memory_order_release);
}

void Joystick::JoystickThreadLoop()
{
    // Bytes of a record that has not arrived completely yet.
    std::uint8_t record[sizeof(JsEvent)];
    std::size_t have = 0;
    while (m_Running.load(std::memory_order_acquire)) {
        // Takes all queued records before the pause, so a burst of events does not cost one poll
        // interval per record.
        for (;;) {
            // Asks only for the bytes still lacking: with 5 of 8 bytes here it requests 3 and
            // appends them.
            const long count = ::read(m_Device, record + have, sizeof record - have);
            if (count > 0) {
                have += static_cast<std::size_t>(count);
                if (have < sizeof record)
                    continue;
                have = 0;
                JsEvent event;
                std::memcpy(&event, record, sizeof event);
                try {
                    HandleJoystickEvent(event);
                } catch (const JoystickException& e) {
                    Log::instance()->addInternal(LogLevel::ERROR, "Joystick: %s Reader stopped.", e.what());
                    DropDevice();
                    m_Running.store(false, std::memory_order_release);
                    return;
                }
                continue;
            }
            // errno means something only after a negative count. End of file becomes 0, which
            // matches neither retry case below and so reaches the lost-device path.
            const int error = count < 0 ? errno : 0;
            if (error == EINTR)
                continue;
            // Nothing more to read for now. The bytes of a partial record stay in the buffer and
            // "have" keeps their count for the next round.
            if (error == EAGAIN || error == EWOULDBLOCK)
                break;
            // Unplugged: without this the robot kept jogging with the last
            // deflection. The main loop's retry reconnects (and disables the
            // motors then).
            const std::string reason = count == 0 ? "end of device" : std::system_category().message(error);
            Log::instance()->addInternal(LogLevel::WARN, "Joystick: Device lost (%s), axes and buttons released",
                                         reason.c_str());
            DropDevice();
            m_Running.store(false, std::memory_order_release);
            return;
        }
        // An interval below 1 microsecond means polling without a pause.
        if (m_PollInterval >= std::chrono::microseconds(1))
            std::this_thread::sleep_for(m_PollInterval);
    }
}

// -------------------------------------------------------------- events ---

void Joystick::HandleJoystickEvent(const JsEvent& event)
{
    const bool init = (event.type & EventInit) != 0;
    // Removes the init flag, so the records that report the state at opening are stored like later
    // changes: 0x81 becomes 0x01, a button.
    const std::uint8_t type = event.type & static_cast<std::uint8_t>(~EventInit);
    if (type == EventButton)
        HandleButtonEvent(event.number, event.value != 0, event.time, init);
    else if (type == EventAxis)
        HandleAxisEvent(event.number, event.value, event.time, init);
    else
        throw JoystickException("Received unidentified event from joystick.");
    // Reached only for a button or axis record; an unknown type throws before it is counted.
    ++m_EventCount;
}

void Joystick::HandleAxisEvent(std::uint8_t number, std::int16_t value, std::uint32_t time, bool init)
{
    if (m_DebugTrace)
        std::cout << (init ? "JS_EVENT_AXIS (init): number = " : "JS_EVENT_AXIS: number = ") << int(number)
                  << ", value = " << value << ", time = " << time << std::endl;
    std::lock_guard lock(m_StateMutex);
    // The number is one byte, 0 to 255, and the table has 256 entries, so the index needs no range
    // test.
    m_AxisValues[number] = value;
}

void Joystick::HandleButtonEvent(std::uint8_t number, bool pressed, std::uint32_t time, bool init)
{
    if (m_DebugTrace)
        std::cout << (init ? "JS_EVENT_BUTTON (init): number = " : "JS_EVENT_BUTTON: number = ") << int(number)
                  << ", value = " << (pressed ? 1 : 0) << ", time = " << time << std::endl;
    std::lock_guard lock(m_StateMutex);
    m_ButtonStates[number] = pressed;
}

// ----------------------------------------------------------- evaluation ---

bool Joystick::ButtonPressed(int logical) const
{
    const int b = m_ButtonMap[logical];
    if (b < 0 || b >= TableSize)
        return false;
    if (m_ButtonIsAxis[logical]) {
        // Widened to int before the sign change, because -(-32768) does not fit 16 bits. An axis
        // counts as pressed from 21845 on, about two thirds of its travel; an inverted one from
        // -21845 down.
        int value = m_AxisValues[b];
        if (m_ButtonAxisInverted[logical])
            value = -value;
        return value > AxisButtonThreshold;
    }
    return m_ButtonStates[b];
}

// Each test stores the current state as the previous one, so asking uses up the edge: a button
// held over ten passes gives true once.
bool Joystick::ButtonEdge(int logical)
{
    const int b = m_ButtonMap[logical];
    if (b < 0 || b >= TableSize)
        return false;
    const bool pressed = ButtonPressed(logical);
    // Kept per physical input: two logical buttons on one input share an edge.
    auto& previous = m_ButtonIsAxis[logical] ? m_PreviousAxisButtonStates : m_PreviousButtonStates;
    const bool edge = pressed && !previous[b];
    previous[b] = pressed;
    return edge;
}

bool Joystick::GetButtonState(JButtons button)
{
    if (button < 0 || button >= TableSize)
        return false;
    std::lock_guard lock(m_StateMutex);
    return ButtonPressed(button);
}

// Uses up the edge like any other test, so the next Evaluate does not fire for that press.
bool Joystick::GetButtonEdge(JButtons button)
{
    if (button < 0 || button >= TableSize)
        return false;
    std::lock_guard lock(m_StateMutex);
    return ButtonEdge(button);
}

// Turns the raw value into percent, cuts out the dead band and stretches the rest, so the output
// starts at 0 at the edge of the band and still reaches 100. An unwired axis gives 0.
float Joystick::LogicalAxis(int logical) const
{
    const int p = m_AxisMap[logical];
    if (p < 0 || p >= TableSize)
        return 0.0f;
    const double v = m_AxisValues[p] / 32767.0 * 100.0;
    const double bias = m_BiasPercent;
    double out = 0.0;
    // With a bias of 5, a raw 16384 is about 50 percent and gives (50 - 5) / 0.95, about 47.4; a
    // raw 1000 is about 3 percent and gives 0.
    if (v > bias)
        out = (v - bias) / (1.0 - bias / 100.0);
    else if (v < -bias)
        out = (v + bias) / (1.0 - bias / 100.0);
    // A raw -32768 comes out slightly below -100.
    out = std::clamp(out, -100.0, 100.0);
    if (m_AxisInversion[logical])
        out = -out;
    return static_cast<float>(out);
}

// The step follows the current value: 10 from 20 upward, 5 from 10 to below 20, 1 below 10. Both
// directions choose it by the starting value, so 10 goes up to 15 and 20 goes straight down to 10.
void Joystick::ChangeOverride(bool up)
{
    const float o = m_Actions->GetOverride();
    float n = o;
    if (up) {
        if (o >= 20.0f && o < 100.0f)
            n = o + 10.0f;
        else if (o >= 10.0f && o < 20.0f)
            n = o + 5.0f;
        else if (o < 10.0f)
            n = o + 1.0f;
        // 95 would step to 105 and ends at 100; at 100 no branch applies and the same value is set
        // again.
        n = std::min(n, 100.0f);
    } else {
        if (o >= 20.0f && o <= 100.0f)
            n = o - 10.0f;
        else if (o >= 10.0f && o < 20.0f)
            n = o - 5.0f;
        else if (o > 0.0f && o < 10.0f)
            n = o - 1.0f;
        n = std::max(n, 0.0f);
    }
    Log::instance()->addInternal(LogLevel::INFO, "Joystick: Changing override to %.0f%%", static_cast<double>(n));
    m_Actions->SetOverride(n);
}

// The new state is the opposite of what the main channel reads now. The inverse channel is not
// read, only set to the contrary, so the pair ends up opposed whatever it was before.
void Joystick::ToggleOutput(int channel, int inverseChannel)
{
    const bool n = !m_Actions->GetDOut(channel);
    if (inverseChannel >= 0) {
        m_Actions->SetManualDOut(channel, n);
        m_Actions->SetManualDOut(inverseChannel, !n);
        Log::instance()->addInternal(LogLevel::INFO, "Joystick: Setting DOut %d/%d to %x/%x", channel, inverseChannel,
                                     static_cast<unsigned>(n), static_cast<unsigned>(!n));
    } else {
        m_Actions->SetManualDOut(channel, n);
        Log::instance()->addInternal(LogLevel::INFO, "Joystick: Setting DOut %d to %x", channel,
                                     static_cast<unsigned>(n));
    }
    m_Actions->PlaySound("gripper", 1.0f, 0.0f);
}

void Joystick::MoveConveyor(int on, int off)
{
    // Both directions must be configured, since starting one also switches the other off.
    if (m_ConveyorForward == -1 || m_ConveyorBackward == -1)
        return;
    // A second press in the same direction stops the conveyor. Otherwise the opposite output goes
    // off before this one goes on, so the two are not commanded on together.
    if (m_Actions->GetDOut(on)) {
        m_Actions->SetManualDOut(on, false);
    } else {
        m_Actions->SetManualDOut(off, false);
        m_Actions->SetManualDOut(on, true);
    }
}

void Joystick::Evaluate()
{
    // Cleared first because each motion mode writes only some entries; the others must not keep
    // the deflection of an earlier pass or mode.
    std::fill(std::begin(m_JogValues), std::end(m_JogValues), 0.0f);
    if (!m_Actions)
        return; // before Init there is nothing to act on
    GamepadActions& robot = *m_Actions;
    float a[LogicalAxisCount];
    {
        // Within this block only the helpers that expect the mutex held may be used;
        // GetButtonState and GetButtonEdge lock it themselves and would deadlock.
        std::lock_guard lock(m_StateMutex);
        // Every edge is tested in every pass, fired or not.
        if (ButtonEdge(OverrideDown))
            ChangeOverride(false);
        if (ButtonEdge(OverrideUp))
            ChangeOverride(true);
        // The edge test stands first in the condition, so it updates the previous state even when
        // no output is configured.
        if (ButtonEdge(DOutToggle) && m_DOutChannel >= 0)
            ToggleOutput(m_DOutChannel, m_DOutChannelInv);
        if (ButtonEdge(ConveyorForward))
            MoveConveyor(m_ConveyorForward, m_ConveyorBackward);
        if (ButtonEdge(ConveyorBackward))
            MoveConveyor(m_ConveyorBackward, m_ConveyorForward);
        if (ButtonEdge(DOut2Toggle) && m_DOutChannel2 >= 0)
            ToggleOutput(m_DOutChannel2, -1);
        if (ButtonEdge(ResetEnable)) {
            robot.Reset();
            robot.EnableMotors(true);
        }
        if (ButtonEdge(StartStop)) {
            // With a platform kinematic the button acts on the mission alone, otherwise on the
            // motion program alone.
            if (robot.HasPlatformKinematic()) {
                if (robot.IsMissionRunning())
                    robot.StopMission();
                else
                    robot.StartMission();
            } else {
                if (robot.IsProgramRunning())
                    robot.StopProgram();
                else
                    robot.StartProgram();
            }
        }
        if (ButtonEdge(ToggleMotion))
            robot.ToggleMotionMode();
        if (ButtonEdge(MotionJoint))
            robot.SetMotionMode(MotionMode::Joint);
        if (ButtonEdge(MotionCartBase))
            robot.SetMotionMode(MotionMode::CartBase);
        if (ButtonEdge(MotionCartTool))
            robot.SetMotionMode(MotionMode::CartTool);
        if (ButtonEdge(MotionPlatform))
            robot.SetMotionMode(MotionMode::Platform);
        for (int k = 0; k < LogicalAxisCount; ++k)
            a[k] = LogicalAxis(k);
    }
    // Read after the buttons, so a mode chosen in this pass already decides how its sticks are
    // used.
    const MotionMode mode = robot.GetMotionMode();
    const bool shift = GetButtonState(Shift);
    float* jog = m_JogValues;
    switch (mode) {
    case MotionMode::Joint:
        if (shift) {
            jog[3] = a[1];
            jog[4] = a[2];
            jog[5] = a[3];
        } else {
            // The signs here come on top of the wiring's inversion. With CSL-Wired, physical axis
            // 0 at 32767 gives a[1] = 100, hence jog[0] = -100 in Joint mode but jog[1] = 100 in
            // the Cartesian modes.
            jog[0] = -a[1];
            jog[1] = a[0];
            jog[2] = a[2];
        }
        break;
    case MotionMode::CartBase:
    case MotionMode::CartTool:
        if (shift) {
            jog[3] = a[0];
            jog[4] = a[3];
            jog[5] = a[2];
        } else {
            jog[0] = a[0];
            jog[1] = a[1];
            jog[2] = a[2];
        }
        break;
    case MotionMode::Platform:
        jog[0] = a[0];
        jog[1] = -a[1];
        jog[2] = -a[3];
        break;
    }
    for (float& value : m_JogValues)
        value += 0.0f; // no negative zeros
}

// Index 0 has to be asked first in each pass, as the other indices return what that evaluation
// left. While the device is not open nothing is evaluated, so no button fires either.
float Joystick::GetJogValues(int index)
{
    if (index < 0 || index >= JogCount || !m_Opened.load(std::memory_order_acquire))
        return 0.0f;
    if (index == 0)
        Evaluate();
    return m_JogValues[index];
}

} // namespace Zorvan::PkgJoystick
