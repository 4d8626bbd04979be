#pragma once
// A PLC trigger: a digital input or a global signal whose rising edge starts
// a robot program or a platform mission. The robot master keeps up to ten
// of them (the project reader adds the project's, CRI clients list, clear
// and add them).
//
// Threads: a plain value type, copied by value; no shared state.

#include <string>

namespace Zorvan::PLCTrigger {

enum class SignalType : int {
    DIn = 0, // digital input, channels 0..63
    GSig = 1, // global signal, channels 0..99
};

enum class TargetType : int {
    Program = 0,
    Mission = 1,
};

class PLCInterfaceTrigger {
public:
    static constexpr int MaxDInChannel = 63;
    static constexpr int MaxGSigChannel = 99;

    // Fields from the arguments, the last level high (a signal already high
    // at construction does not fire), then Validate().
    PLCInterfaceTrigger(bool active, SignalType signal, int channel, TargetType target, std::string fileName);

    // A bad channel (negative, above 63 for DIn, above 99 for GSig) or an
    // empty file name leaves the trigger inactive. Backslashes of the name
    // become slashes, and a name given with its data folder
    // (".../Programs/sub/a.xml", ".../Missions/m.xml") keeps only the part
    // below it. A name that would still leave that folder (absolute, with a
    // drive or a ".." component) leaves the trigger inactive with a WARN
    // line; nothing else is reported.
    void Validate();

    // "Active=True, SignalType=GSig, Channel=12, TargetType=Program, FileName=sub/a.xml"
    std::string ToString() const;

    bool operator==(const PLCInterfaceTrigger&) const = default;

    bool m_LastSignal = true;
    bool m_Active = false;
    SignalType m_SignalType = SignalType::DIn;
    int m_Channel = -1;
    TargetType m_TargetType = TargetType::Program;
    std::string m_FileName;
};

} // namespace Zorvan::PLCTrigger
