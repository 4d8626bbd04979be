#pragma once
// One producer's pending operator command and its nine jog values, as the
// main loop takes them: the console keyboard (`keys`) keeps one, each CRI
// connection and the status display keep their own. A newer command
// overwrites one not yet taken; the main loop takes it with one exchange,
// so a command is never taken twice and never half of it.
//
// Threads: [producer] SetCommand, SetJogValue, ResetJogValues (one thread);
// [main loop] TakeCommand, GetJogValue, GetJogValues. Everything is a
// relaxed atomic except the code, which publishes parameter and value
// (release on store, acquire on take). A reader of the nine jog values may
// see two successive updates mixed, which is tolerated.

#include "app/OperatorCommand.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace Zorvan {

class OperatorSlot {
public:
    static constexpr std::size_t JogCount = 9;

    // [producer] Code 0 withdraws a pending command.
    void SetCommand(int code, int parameter, float value)
    {
        m_Parameter.store(parameter, std::memory_order_relaxed);
        m_Value.store(value, std::memory_order_relaxed);
        m_Code.store(code, std::memory_order_release);
    }

    // [main loop] The pending command, and 0 left in its place; false (out
    // untouched) when none is pending.
    bool TakeCommand(OperatorCommand& out)
    {
        const int code = m_Code.exchange(OperatorCommand::None, std::memory_order_acquire);
        if (code == OperatorCommand::None)
            return false;
        out.code = code;
        out.parameter = m_Parameter.load(std::memory_order_relaxed);
        out.value = m_Value.load(std::memory_order_relaxed);
        return true;
    }

    bool HasCommand() const { return m_Code.load(std::memory_order_relaxed) != OperatorCommand::None; }

    // [producer] axis 0..8; others are ignored.
    void SetJogValue(std::size_t axis, float value)
    {
        if (axis < JogCount)
            m_Jog[axis].store(value, std::memory_order_relaxed);
    }
    void ResetJogValues()
    {
        for (auto& value : m_Jog)
            value.store(0.0f, std::memory_order_relaxed);
    }

    // [main loop]
    float GetJogValue(std::size_t axis) const { return m_Jog[axis].load(std::memory_order_relaxed); }
    void GetJogValues(std::array<float, JogCount>& out) const
    {
        for (std::size_t i = 0; i < JogCount; ++i)
            out[i] = m_Jog[i].load(std::memory_order_relaxed);
    }

private:
    std::atomic<int> m_Code{OperatorCommand::None};
    std::atomic<int> m_Parameter{0};
    std::atomic<float> m_Value{0.0f};
    std::array<std::atomic<float>, JogCount> m_Jog{};
};

} // namespace Zorvan
