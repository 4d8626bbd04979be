#pragma once
// How the hardware layer learns the system's operation mode. It lies below
// the robot master, which owns that decision: the robot master installs a
// function that tells the mode, and the bus interface and the protocols ask
// it on the tick and on the bus reader instead of reading the state object.
//
// Threads: Set [setup]; Get [any] (bounded, allocation-free).

#include "config/OperationMode.h"

#include <atomic>

namespace Zorvan::Hardware {

// Tells the current operation mode; bounded and allocation-free.
using OperationModeSource = operationMode (*)();

class OperationModeInput {
public:
    // [setup] Installs the source; null removes it.
    void Set(OperationModeSource source) { m_Source.store(source); }
    // [any] The source's mode; Normal without one.
    operationMode Get() const
    {
        const OperationModeSource source = m_Source.load();
        return source != nullptr ? source() : operationMode::Normal;
    }

private:
    std::atomic<OperationModeSource> m_Source{nullptr};
};

} // namespace Zorvan::Hardware
