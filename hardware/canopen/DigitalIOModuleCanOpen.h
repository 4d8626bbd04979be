#pragma once
// A CANopen digital I/O module (CiA 401): up to 64 inputs and 64 outputs in
// up to eight bytes each (objects 0x6000 and 0x6200), with its numbers in
// the robot's channel numbering.
//
// Threads: the [bus reader] writes the byte counts, the input bits and the
// error code; the [tick] writes the output bits and reads the rest; the
// [setup] code writes the counts and channel numbers. All are atomics.

#include "hardware/canopen/CanOpenModule.h"

#include <atomic>
#include <cstdint>

namespace Zorvan::Hardware {

class DigitalIOModuleCanOpen : public CanOpenModule, public DigitalIOModule {
public:
    static constexpr int MAX_DIN = 64;
    static constexpr int MAX_DOUT = 64;
    // A CAN frame holds eight bytes, so eight bytes of each are used at most.
    static constexpr int MaxBytes = 8;

    // ModuleDead until it has answered; no inputs or outputs.
    explicit DigitalIOModuleCanOpen(CanId id);
    ~DigitalIOModuleCanOpen() override;

    // First input and output of this module in the robot's numbering.
    std::atomic<int> m_FirstInput{0};
    std::atomic<int> m_FirstOutput{0};
    // Bytes of inputs and outputs the module reports (0x6000:0, 0x6200:0),
    // at most MaxBytes.
    std::atomic<int> m_InputBytes{0};
    std::atomic<int> m_OutputBytes{0};
    // Bit i: input or output i of the module.
    std::atomic<std::uint64_t> m_InputBits{0};
    std::atomic<std::uint64_t> m_OutputBits{0};
};

} // namespace Zorvan::Hardware
