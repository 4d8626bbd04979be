#pragma once
// The hardware protocols: one table of the robot file's protocol keywords,
// each with the maker of its protocol, the maker of its simulated
// counterpart (built instead when simulation was asked at start-up) and the
// default input and output counts of its I/O modules, which the simulated
// counterpart takes over. A protocol of this folder is one row in
// ProtocolRegistry.cpp; a protocol of a library above this one (CANopen)
// adds its rows through RegisterProtocolType from that library.
//
// Threads: [setup] registration and look-ups, at start-up or a robot's Init
// (the table takes its own lock, so tests may add rows from any thread).

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace Zorvan::Hardware {

class CANInterface;
class HardwareProtocol;

using ProtocolFactory = std::shared_ptr<HardwareProtocol> (*)(const std::shared_ptr<CANInterface>& can);
using SimulatedProtocolFactory = std::shared_ptr<HardwareProtocol> (*)(int inputs, int outputs);

struct ProtocolType {
    // The keyword of the robot file's BusConfiguration Protocol, compared
    // exactly.
    const char* name;
    ProtocolFactory make;
    SimulatedProtocolFactory simulate;
    // The input and output count of an I/O module whose count is not
    // configured, with the protocol and with its simulated counterpart.
    int digitalInputs;
    int digitalOutputs;
    // The protocol itself simulates the modules: the robot runs as in
    // simulation.
    bool simulated = false;
};

// The simulated protocol with its input and output counts.
std::shared_ptr<HardwareProtocol> MakeSimulationProtocol(int inputs, int outputs);

// Adds a row after the others; false (and nothing added) when its keyword
// is known already, so registering twice is harmless.
bool RegisterProtocolType(const ProtocolType& type);
// Every row, in the order of the table.
std::vector<ProtocolType> ProtocolTypes();
// The row of keyword; empty for an unknown keyword.
std::optional<ProtocolType> FindProtocolType(std::string_view keyword);
// The protocol built when simulation was asked at start-up: the simulated
// counterpart of keyword's row with its counts, the plain simulated
// protocol with 7 inputs and 7 outputs for a keyword of no row.
std::shared_ptr<HardwareProtocol> MakeSimulatedProtocol(std::string_view keyword);

} // namespace Zorvan::Hardware
