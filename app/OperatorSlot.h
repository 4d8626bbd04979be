#pragma once
// One producer's pending operator command and its nine jog values, as the
// main loop takes them: the console keyboard (`keys`) keeps one, the status
// display its own. A newer command overwrites one not yet taken; the main
// loop takes a command at most once and always whole (code, parameter and
// value of the same SetCommand).
//
// The command is a sequence lock: the producer makes the sequence odd,
// writes the three fields and makes it even again; the main loop reads the
// fields between two equal even sequence values and remembers the sequence
// it took, so the same command is never taken twice. All fields are
// atomics, so nothing here is a data race and nothing blocks.
//
// Threads: [producer] SetCommand, SetJogValue, ResetJogValues (one thread);
// [main loop] TakeCommand, HasCommand, GetJogValue, GetJogValues. A reader
// of the nine jog values may see two successive updates mixed, which is
// tolerated.

#include "app/OperatorCommand.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Zorvan {

class OperatorSlot {
public:
    static constexpr std::size_t JogCount = 9;

    // [producer] Code 0 withdraws a pending command.
    void SetCommand(int code, int parameter, float value)
    {
        const std::uint64_t sequence = m_Sequence.load(std::memory_order_relaxed);
        m_Sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        m_Code.store(code, std::memory_order_relaxed);
        m_Parameter.store(parameter, std::memory_order_relaxed);
        m_Value.store(value, std::memory_order_relaxed);
        m_Sequence.store(sequence + 2, std::memory_order_release);
    }

    // [main loop] The pending command, marked taken; false (out untouched)
    // when none is pending.
    bool TakeCommand(OperatorCommand& out)
    {
        OperatorCommand command;
        std::uint64_t sequence = 0;
        if (!Read(command, sequence) || command.code == OperatorCommand::None)
            return false;
        m_Taken.store(sequence, std::memory_order_relaxed);
        out = command;
        return true;
    }

    bool HasCommand() const
    {
        OperatorCommand command;
        std::uint64_t sequence = 0;
        return Read(command, sequence) && command.code != OperatorCommand::None;
    }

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
    // A consistent copy of the command not yet taken; false when the last
    // one was taken already.
    bool Read(OperatorCommand& command, std::uint64_t& sequence) const
    {
        for (;;) {
            const std::uint64_t before = m_Sequence.load(std::memory_order_acquire);
            if ((before & 1u) == 0) {
                command.code = m_Code.load(std::memory_order_relaxed);
                command.parameter = m_Parameter.load(std::memory_order_relaxed);
                command.value = m_Value.load(std::memory_order_relaxed);
                std::atomic_thread_fence(std::memory_order_acquire);
                if (m_Sequence.load(std::memory_order_relaxed) == before) {
                    sequence = before;
                    return before != m_Taken.load(std::memory_order_relaxed);
                }
            }
        }
    }

    std::atomic<std::uint64_t> m_Sequence{0};
    std::atomic<std::uint64_t> m_Taken{0}; // main loop only
    std::atomic<int> m_Code{OperatorCommand::None};
    std::atomic<int> m_Parameter{0};
    std::atomic<float> m_Value{0.0f};
    std::array<std::atomic<float>, JogCount> m_Jog{};
};

} // namespace Zorvan
