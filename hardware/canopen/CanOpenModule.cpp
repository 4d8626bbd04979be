/*
 * Reads and clears the fixed texts one atomic character at a time, and withdraws bits from a
 * module's error code by compare and exchange.
 */
#include "hardware/canopen/CanOpenModule.h"

namespace Zorvan::Hardware {

std::string CanOpenText::Get() const
{
    std::string text;
    for (const std::atomic<char>& c : m_Chars) {
        const char value = c.load(std::memory_order_relaxed);
        if (value == '\0')
            break;
        text.push_back(value);
    }
    return text;
}

void CanOpenText::Clear()
{
    for (std::atomic<char>& c : m_Chars)
        c.store('\0', std::memory_order_relaxed);
}

CanOpenModule::~CanOpenModule() = default;

void ClearErrorBits(HardwareModule& module, JointErrorCode bits)
{
    JointErrorCode code = module.m_ErrorCode.load();
    // A failed exchange reloads code, so a bit set meanwhile by another thread survives the retry.
    while (HasError(code, bits) && !module.m_ErrorCode.compare_exchange_weak(code, code & ~bits)) {
    }
}

} // namespace Zorvan::Hardware
