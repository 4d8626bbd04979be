#pragma once
// The CANopen part of every CANopen module record (drives and I/O modules):
// the node id (the CanModule's identifier, 1 to 127), the NMT state of its
// last heartbeat, the error register and error count (objects 0x1001 and
// 0x1003:0), the identification texts (0x1008 device name, 0x100A software
// version, one character per SDO answer), whether its PDOs are set up and
// whether it restarted since.
//
// Threads: the [bus reader] writes these fields from the frames it decodes
// while the [tick], the [setup] code and the [front end]s read them, so all
// of them are atomics; a text is read character by character (a reader
// may see a text that is still being filled, never a torn character).

#include "hardware/HardwareModule.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Zorvan::Hardware {

// A fixed 33-character text filled one character at a time by the bus
// reader; positions 0 to 31 are written, so the text stays terminated.
class CanOpenText {
public:
    static constexpr std::size_t Size = 33;

    // [bus reader] position 0 to 31; others are ignored.
    void SetChar(std::size_t position, char c)
    {
        if (position < Size - 1)
            m_Chars[position].store(c, std::memory_order_relaxed);
    }
    // [any] the characters up to the first zero.
    std::string Get() const;
    // [any] one character ('\0' beyond the text).
    char At(std::size_t position) const
    {
        return position < Size ? m_Chars[position].load(std::memory_order_relaxed) : '\0';
    }
    // [setup] all zero again.
    void Clear();

private:
    std::array<std::atomic<char>, Size> m_Chars{};
};

class CanOpenModule : public CanModule {
public:
    explicit CanOpenModule(CanId id) : CanModule(id) {}
    ~CanOpenModule() override;

    // NMT state of the last heartbeat (0 boot-up, 4 stopped, 5 operational,
    // 0x7F pre-operational); -1 before the first one.
    std::atomic<std::int16_t> m_NMTState{-1};
    std::atomic<std::uint8_t> m_ErrorRegister{0}; // 0x1001
    std::atomic<std::uint8_t> m_NumberOfErrors{0}; // 0x1003:0
    CanOpenText m_DeviceName; // 0x1008
    CanOpenText m_SoftwareVersion; // 0x100A
    // PDO mapping written and every write of it confirmed by the node.
    std::atomic<bool> m_PDOSetUp{false};
    // A boot-up since its last set-up: its object dictionary is back to its
    // defaults, and the configuration of the connect is written again before
    // it may be enabled.
    std::atomic<bool> m_Restarted{false};
    // [bus reader] downloads the node confirmed (SDO answer 0x60), counted
    // so that a set-up can tell what the node took.
    std::atomic<std::uint32_t> m_DownloadsConfirmed{0};
    // The node confirmed nothing the last connect wrote (it missed its
    // start-up): like a restarted one, it gets that configuration at the
    // next reset before it may be enabled.
    std::atomic<bool> m_StartUpMissed{false};
};

// [any] clears bits of a module's atomic error code without losing a
// concurrent change.
void ClearErrorBits(HardwareModule& module, JointErrorCode bits);

} // namespace Zorvan::Hardware
