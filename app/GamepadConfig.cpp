// The gamepad's configuration: the project file's JoypadCore element and
// the tables of the five known gamepad types.

#include "app/Gamepad.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <cmath>
#include <cstring>

namespace Zorvan::PkgJoystick {

using Logging::LogLevel;

// The wiring types are members of the table type below, so they have the
// library's linkage (an unnamed namespace's type in a member is a warning
// when sources are compiled together).
namespace GamepadWiring {

// How a type wires one logical button: a physical button, a direction of a
// physical axis, nothing, or left as it was ("kept").
enum class Wire : std::uint8_t { None, Kept, Button, Axis, AxisNegative };

// The number is a physical button or axis depending on the wire kind, and -1 for None and Kept.
struct ButtonWire {
    Wire wire;
    std::int8_t number;
};

struct AxisWire {
    std::int8_t number; // -1 none
    bool negated;
};

} // namespace GamepadWiring

using namespace GamepadWiring;

namespace {

// These short makers keep the tables below readable: B is a physical button, A an axis pushed in
// its positive direction, Aneg the same axis in its negative direction.
constexpr ButtonWire B(int n) { return {Wire::Button, static_cast<std::int8_t>(n)}; }
constexpr ButtonWire A(int n) { return {Wire::Axis, static_cast<std::int8_t>(n)}; }
constexpr ButtonWire Aneg(int n) { return {Wire::AxisNegative, static_cast<std::int8_t>(n)}; }
constexpr ButtonWire None{Wire::None, -1};
// Differs from None in ApplyTable: None writes -1 over the old entry, Kept leaves it alone. On the
// first configuration a kept entry is still the constructor's -1, so that button does nothing.
constexpr ButtonWire Kept{Wire::Kept, -1};

constexpr double kDefaultBiasPercent = 5.0;

} // namespace

// One row of kTypes. The name is compared exactly, including upper and lower case, with the
// project's Type. The arrays are indexed by logical number, so their order must follow JButtons
// and the logical axes 0 to 3.
struct Joystick::TypeTable {
    const char* name;
    const char* loadedLine;
    ButtonWire buttons[LogicalButtonCount];
    AxisWire axes[LogicalAxisCount];
    // CSL-Wired leaves the buttons' axis-inverted bits as they were; the
    // others clear them and set those of their negative axis directions.
    bool keepsInvertedBits;
};

namespace {

// Logical buttons 0..13 (see JButtons), logical axes 0..3.
const Joystick::TypeTable kTypes[] = {
    {"CSL-Wired",
     "Joystick: CSL-Wired parameter loaded.",
     {B(7), B(4), B(5), None, None, Kept, None, None, Kept, B(6), None, None, None, None},
     {{1, true}, {0, false}, {3, true}, {2, false}},
     true},
    {"CSL-Wireless",
     "Joystick: CSL-Wireless parameter loaded.",
     {A(5), B(4), B(5), A(2), None, Kept, None, Aneg(6), A(7), None, B(2), B(1), B(0), B(3)},
     {{1, true}, {0, false}, {4, true}, {3, false}},
     false},
    {"Logitech-F710",
     "Joystick: Logitech-F710 parameter loaded.",
     {A(5), B(4), B(5), A(2), None, Kept, None, Aneg(6), A(7), None, B(3), B(1), B(0), B(2)},
     {{1, true}, {0, false}, {4, true}, {3, false}},
     false},
    {"8BitDo",
     "Joystick: 8BitDo parameter loaded.",
     {A(5), B(6), B(7), A(4), B(2), B(5), None, Aneg(6), A(7), None, B(0), B(1), B(4), B(3)},
     {{1, true}, {0, false}, {3, true}, {2, false}},
     false},
    {"ept",
     "Joystick: ept parameter loaded.",
     {None, None, None, B(0), Kept, Kept, B(1), None, None, None, None, None, None, None},
     {{0, true}, {1, false}, {-1, true}, {-1, false}},
     false},
};

} // namespace

// Copies one type's wiring into the maps that ButtonPressed and LogicalAxis read. For 8BitDo,
// logical button 7 is Aneg(6): the map gets 6 and the axis and inverted bits are set, so axis 6 at
// -32767 counts as pressed.
void Joystick::ApplyTable(const TypeTable& table)
{
    std::lock_guard lock(m_StateMutex);
    for (int k = 0; k < LogicalButtonCount; ++k) {
        const ButtonWire& wire = table.buttons[k];
        if (wire.wire == Wire::Kept)
            continue;
        m_ButtonMap[k] = wire.number;
        // Written for plain buttons too, so that an axis bit from an earlier table does not make a
        // button number be read as an axis number.
        m_ButtonIsAxis[k] = wire.wire == Wire::Axis || wire.wire == Wire::AxisNegative;
    }
    // The inverted bit matters only where the axis bit is set.
    if (!table.keepsInvertedBits) {
        m_ButtonAxisInverted.reset();
        for (int k = 0; k < LogicalButtonCount; ++k)
            if (table.buttons[k].wire == Wire::AxisNegative)
                m_ButtonAxisInverted.set(k);
    }
    for (int k = 0; k < LogicalAxisCount; ++k) {
        // An axis number of -1, as in the last two axes of ept, makes LogicalAxis return 0
        // whatever the inversion says.
        m_AxisMap[k] = table.axes[k].number;
        m_AxisInversion[k] = table.axes[k].negated;
    }
}

// Passes -1 silently as "none" and turns other numbers outside 0 to 63 into -1 with a warning: 63
// stays, 64 becomes -1. The callers of the outputs then only need to test for -1.
int Joystick::CheckedChannel(const char* name, int channel) const
{
    if (channel == -1 || (channel >= 0 && channel < 64))
        return channel;
    Log::instance()->addInternal(LogLevel::WARN, "Joystick: %s %d is not an output 0 to 63, not used", name, channel);
    return -1;
}

bool Joystick::FromXml(const tinyxml2::XMLElement& element)
{
    Log::addSeparatorInfo("Joystick");
    Log::addInfo("Joystick: reading config from project file:");
    // Back to the defaults first, so a second project does not inherit settings from the one read
    // before.
    m_DebugTrace = false;
    m_BiasPercent = kDefaultBiasPercent;
    m_DOutChannel = 20;
    m_DOutChannel2 = 22;
    m_DOutChannelInv = 21;
    std::string type = "CSL-Wired";

    // Without a Config element the defaults stand and the gamepad is still enabled, as CSL-Wired
    // with outputs 20, 21 and 22.
    if (const tinyxml2::XMLElement* config = element.FirstChildElement("Config")) {
        type = XmlUtils::QueryString(*config, "Type", type);
        m_DebugTrace = XmlUtils::QueryBool(*config, "DebugTrace", m_DebugTrace);
        m_DOutChannel = XmlUtils::QueryInt(*config, "DOutChannel", m_DOutChannel);
        m_DOutChannel2 = XmlUtils::QueryInt(*config, "DOutChannel2", m_DOutChannel2);
        m_DOutChannelInv = XmlUtils::QueryInt(*config, "DOutChannelInv", m_DOutChannelInv);
        m_BiasPercent = XmlUtils::QueryDouble(*config, "BiasPercent", m_BiasPercent);
    } else {
        Log::addError("Joystick: line \"Config\" not found in project file!");
    }
    Log::instance()->addInternal(LogLevel::INFO,
                                 "      Basic config: type=%s Bias=%.1lf%% DOutChannel=%d DOutChannel2=%d "
                                 "DOutChannelInv=%d DebugTrace=%s",
                                 type.c_str(), m_BiasPercent, m_DOutChannel, m_DOutChannel2, m_DOutChannelInv,
                                 m_DebugTrace ? "true" : "false");
    // The dead band divides by 1 - bias / 100.
    if (!(m_BiasPercent >= 0.0 && m_BiasPercent < 100.0)) {
        // The test is written as a negation so that a NaN fails it as well. A bias of 100 would
        // divide by zero in LogicalAxis, and a larger one would turn the direction round.
        Log::instance()->addInternal(LogLevel::WARN, "Joystick: BiasPercent %.1lf is not within 0 to 100, using %.1lf",
                                     m_BiasPercent, kDefaultBiasPercent);
        m_BiasPercent = kDefaultBiasPercent;
    }
    // Checked after the log line above, which therefore shows the numbers as configured, not as
    // used.
    m_DOutChannel = CheckedChannel("DOutChannel", m_DOutChannel);
    m_DOutChannel2 = CheckedChannel("DOutChannel2", m_DOutChannel2);
    m_DOutChannelInv = CheckedChannel("DOutChannelInv", m_DOutChannelInv);

    // Stored even when the name is unknown; Init compares it to decide on the cross configuration.
    m_Type = type;
    for (const TypeTable& table : kTypes) {
        if (type == table.name) {
            ApplyTable(table);
            m_Enabled = true;
            Log::addInfo(table.loadedLine);
            return true;
        }
    }
    if (type == "Custom") {
        Log::addWarn("Joystick: reading custom parameter not implemented...");
    } else {
        Log::instance()->addInternal(LogLevel::WARN, "Joystick: unknown gamepad type \"%s\", gamepad not used",
                                     type.c_str());
    }
    // Custom and unknown names both end here. Connect then returns false without opening the
    // device, and the wiring maps stay as they were.
    m_Enabled = false;
    return true;
}

void Joystick::SetConveyourDouts(int forward, int backward)
{
    Log::instance()->addInternal(LogLevel::INFO, "Joystick: Set Conveyor Douts: Forward=%d , Backward=%d", forward,
                                 backward);
    // One bad number disables both directions, since MoveConveyor needs both: forward 24 with
    // backward 64 becomes 24 and -1, and neither button moves the conveyor.
    m_ConveyorForward = CheckedChannel("conveyor forward output", forward);
    m_ConveyorBackward = CheckedChannel("conveyor backward output", backward);
}

// Takes the state mutex itself, so it must not be called with that mutex held.
void Joystick::ConfigureCross()
{
    std::lock_guard lock(m_StateMutex);
    // All three entries are replaced because the CSL-Wireless table wires these two buttons to
    // axes 6 (negative) and 7. With the axis bit left set, 15 and 14 would be read as axis
    // numbers.
    for (const auto& [logical, physical] : {std::pair{ResetEnable, 15}, std::pair{StartStop, 14}}) {
        m_ButtonMap[logical] = static_cast<std::int16_t>(physical);
        m_ButtonIsAxis[logical] = false;
        m_ButtonAxisInverted[logical] = false;
    }
}

} // namespace Zorvan::PkgJoystick
