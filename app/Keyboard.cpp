/*
 * Turns lines typed on the console into operator commands and jog values. The reader loop fetches
 * a line and HandleLine compares it in turn with the words handled on the spot, the command table
 * and the jog keys of the current layout. Commands and jog values land in the operator slot, from
 * which the main loop takes them, so the reader does not call the robot itself. Override, layout
 * and the stop flag are atomics because other threads may read or set them.
 */
#include "app/Keyboard.h"

#include "app/ProcessGlobals.h"
#include "app/Shutdown.h"
#include "core/Log.h"
#include "sound/SoundSingleton.h"

#include <pthread.h>

#include <algorithm>
#include <iostream>
#include <string_view>

namespace Zorvan {

namespace {

// Words that only hand a command to the main loop; "8" and "0" also set
// the parameter to 0.
struct CommandWord {
    // The views point at string literals, which live as long as the process.
    std::string_view word;
    int code;
    bool setsParameter;
};

// The whole line must equal the word, so "5" starts the program and "55" the mission without
// either hiding the other, and the order of the rows does not matter.
constexpr CommandWord CommandWords[] = {
    {"dump", OperatorCommand::CANDump, false},
    {"poslog start", OperatorCommand::StartPositionLogging, false},
    {"poslog stop", OperatorCommand::StopPositionLogging, false},
    {"5", OperatorCommand::StartProgram, false},
    {"6", OperatorCommand::PauseProgram, false},
    {"7", OperatorCommand::StopProgram, false},
    {"1", OperatorCommand::Reset, false},
    {"2", OperatorCommand::EnableMotors, false},
    {"8", OperatorCommand::ToggleMotionMode, true},
    {"9", OperatorCommand::ReferenceAllJoints, false},
    {"0", OperatorCommand::SetJointsToZero, true},
    {"55", OperatorCommand::StartMission, false},
    {"66", OperatorCommand::PauseMission, false},
    {"77", OperatorCommand::StopMission, false},
};

// Plus, zero and minus key of jog values 1 to 7 (A1 to A6, E1) per layout:
// "y" and "z" swap between the German and the US layout.
struct JogKeys {
    std::string_view plus;
    std::string_view zero;
    std::string_view minus;
};

// The row number is the index of the jog value in the slot: "e" in row 2 changes jog value 2. Both
// tables need the same number of rows, because Jog picks one of them through a single reference
// type.
constexpr JogKeys GermanJogKeys[] = {{"q", "a", "y"}, {"w", "s", "x"}, {"e", "d", "c"}, {"r", "f", "v"},
                                     {"t", "g", "b"}, {"z", "h", "n"}, {"u", "j", "m"}};
constexpr JogKeys USJogKeys[] = {{"q", "a", "z"}, {"w", "s", "x"}, {"e", "d", "c"}, {"r", "f", "v"},
                                 {"t", "g", "b"}, {"y", "h", "n"}, {"u", "j", "m"}};

constexpr const char* Help = "\n"
                             "\n"
                             "Keyboard Commands:\n"
                             "1: Load Joint Values and Reset\n"
                             "2: Enable Motors\n"
                             "567: Start/Pause/Stop\n"
                             "8: Toggle motion mode Joint/CartBase/CartTool/Platform\n"
                             "9: Reference All\n"
                             "0: Set Joints to Zero\n"
                             "qay: Joint 0 (qaz in US layout)\n"
                             "wsx: Joint 1\n"
                             "edc: Joint 2\n"
                             "rfv: Joint 3\n"
                             "tgb: Joint 4\n"
                             "zhn: Joint 5 (yhn in US layout)\n"
                             "ujm: Ext 1\n"
                             "ol:  Override +/-\n"
                             "\n"
                             "\"help\": print this help\n"
                             "\"us\": use US key layout\n"
                             "\"de\": use GER key layout (default)\n"
                             "\"dump\": write CAN dump (first call inits the dump)\n"
                             "\"poslog start/stop\": start/stop position logging\n"
                             "\"exit\": Shuts down the robot control software\n"
                             "\n";

} // namespace

KeyboardInput::KeyboardInput(OperatorSlot& slot, std::istream& in, std::ostream& out)
    : m_Slot(slot), m_In(in), m_Out(out)
{
}

KeyboardInput::~KeyboardInput()
{
    // The flag must be set before the join, or the loop would not end. The join then waits for a
    // read and a pause in progress.
    Stop();
    if (m_Thread.joinable())
        m_Thread.join();
}

KeyboardInput& KeyboardInput::Instance()
{
    static KeyboardInput* keyboard = new KeyboardInput(Keys(), std::cin, std::cout);
    return *keyboard;
}

void KeyboardInput::Start()
{
    // The thread stays joinable after its loop has ended, and the stop flag is not cleared here,
    // so Start does not restart a stopped keyboard.
    if (m_Thread.joinable())
        return;
    m_Thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "keyboard");
        KeyboardLoop();
    });
}

void KeyboardInput::Sleep(std::chrono::milliseconds duration)
{
    if (m_Sleep)
        m_Sleep(duration);
    else
        std::this_thread::sleep_for(duration); // resumed after signals
}

void KeyboardInput::KeyboardLoop()
{
    std::string line;
    while (!m_Stop.load()) {
        // A last line without a newline still counts as read and is handled; the read after it
        // fails.
        if (!std::getline(m_In, line)) {
            // The input has ended (or failed): an empty line, and the next
            // read tries again after the pause.
            m_In.clear();
            // A read that fails at once leaves the string untouched. If the input ends in "q"
            // without a newline, the next read would still find "q" here and jog a second time.
            line.clear();
            InputEnded();
        }
        if (!line.empty())
            HandleLine(line);
        Sleep(LinePause);
    }
}

void KeyboardInput::InputEnded()
{
    // Nobody is left to take back a jog key: what the ended input held
    // jogs nothing any more, as when a panel or a gamepad goes silent. The
    // robot brakes along its jog ramp.
    bool held = false;
    // After the reset all values are 0, so the following empty reads return early and the warning
    // is not repeated.
    for (std::size_t axis = 0; axis < OperatorSlot::JogCount; ++axis)
        held = held || m_Slot.GetJogValue(axis) != 0.0f;
    if (!held)
        return;
    Log::addWarn("Keyboard: The input has ended: the jog ends");
    m_Slot.ResetJogValues();
}

// Parameter and value are whatever was set last: after "o" has raised the override to 50, a later
// "5" also carries the value 50.
void KeyboardInput::SetCommand(int code) { m_Slot.SetCommand(code, m_Parameter, static_cast<float>(m_Value)); }

bool KeyboardInput::Jog(const std::string& line)
{
    const auto& keys = m_Layout.load() == US ? USJogKeys : GermanJogKeys;
    for (std::size_t axis = 0; axis < std::size(keys); ++axis) {
        const JogKeys& row = keys[axis];
        // Key lines add up: "q" twice gives 20, and the minus key then leaves 10. The sum is not
        // limited here; the clamp to +-100 comes later, behind MainLoopSystem::SetJogValues.
        if (line == row.plus)
            m_Slot.SetJogValue(axis, m_Slot.GetJogValue(axis) + JogStep);
        else if (line == row.zero)
            m_Slot.SetJogValue(axis, 0.0f);
        else if (line == row.minus)
            m_Slot.SetJogValue(axis, m_Slot.GetJogValue(axis) - JogStep);
        else
            continue;
        return true;
    }
    return false;
}

void KeyboardInput::HandleLine(const std::string& line)
{
    if (line.empty())
        return;
    // One insertion, so that log lines of other threads do not land inside.
    m_Out << ("You entered: \"" + line + "\"\n") << std::flush;

    if (line == "help") {
        PrintHelp();
    } else if (line == "us") {
        m_Layout.store(US);
        Log::addInfo("Keyboard layout changed to US");
    } else if (line == "de") {
        m_Layout.store(German);
        Log::addInfo("Keyboard layout changed to GER");
    } else if (line == "exit") {
        // The ordered shutdown, serialised with every other request; it
        // ends the process.
        Shutdown::ShutdownSoftware(true);
    } else if (line == "fy") {
        PkgSound::SoundSingleton::Play("ForYou", 1.0f, 0.0f);
    } else if (line == "o" || line == "l") {
        // The step starts from the keyboard's own last override, not from the robot's current one.
        // From the initial 40, "o" gives 50. At 100 it computes 110 and stays at 100; at 10, "l"
        // computes 0 and stays at 10. The command is sent even if the number has not changed.
        const int changed = m_Override.load() + (line == "o" ? OverrideStep : -OverrideStep);
        m_Override.store(std::clamp(changed, OverrideStep, 100));
        m_Value = m_Override.load();
        SetCommand(OperatorCommand::SetOverride);
    } else {
        for (const CommandWord& entry : CommandWords)
            if (line == entry.word) {
                if (entry.setsParameter)
                    m_Parameter = 0;
                SetCommand(entry.code);
                return;
            }
        // A line that is no jog key either has no effect beyond its echo, so the result is not
        // needed.
        Jog(line);
    }
}

void KeyboardInput::PrintHelp() { m_Out << Help << std::flush; }

} // namespace Zorvan
