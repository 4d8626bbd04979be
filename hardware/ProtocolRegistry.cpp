/*
 * Keeps the protocol table and builds protocols through the factories in its rows. The built-in
 * rows come first and registration appends behind them. One mutex guards every access; it is not
 * recursive, so a function holding it must not call another one here that locks.
 */
#include "hardware/ProtocolRegistry.h"

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"
#include "hardware/simulation/HardwareProtocolSimulation.h"

#include <mutex>

namespace Zorvan::Hardware {

namespace {

// Taking the version as a template argument yields a plain function that fits ProtocolFactory; a
// lambda capturing the version would not convert to that pointer type.
template <QTXCANVersion Version>
std::shared_ptr<HardwareProtocol> MakeQtx(const std::shared_ptr<CANInterface>& can)
{
    return std::make_shared<HardwareProtocolQTXCANV2>(can, Version);
}

std::shared_ptr<HardwareProtocol> MakeSimulation(const std::shared_ptr<CANInterface>& /*can*/)
{
    return MakeSimulationProtocol(HardwareProtocolSimulation::DigitalCntDefault,
                                  HardwareProtocolSimulation::DigitalCntDefault);
}

struct Table {
    std::mutex mutex;
    std::vector<ProtocolType> rows{
        {"Simulation", &MakeSimulation, &MakeSimulationProtocol, HardwareProtocolSimulation::DigitalCntDefault,
         HardwareProtocolSimulation::DigitalCntDefault, true},
        {"QTXCANV2", &MakeQtx<QTXCANVersion::V2>, &MakeSimulationProtocol, HardwareProtocolQTXCANV2::DigitalCntDefault,
         HardwareProtocolQTXCANV2::DigitalCntDefault},
        {"QTXCANV3", &MakeQtx<QTXCANVersion::V3>, &MakeSimulationProtocol, HardwareProtocolQTXCANV2::DigitalCntDefault,
         HardwareProtocolQTXCANV2::DigitalCntDefault},
    };
};

Table& TheTable()
{
    // Built on the first call, so rows can be registered even from another file's static
    // initialiser, whatever order those run in. C++ makes this first construction thread-safe.
    static Table table;
    return table;
}

} // namespace

std::shared_ptr<HardwareProtocol> MakeSimulationProtocol(int inputs, int outputs)
{
    return std::make_shared<HardwareProtocolSimulation>(inputs, outputs);
}

bool RegisterProtocolType(const ProtocolType& type)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    for (const ProtocolType& row : table.rows)
        if (std::string_view(row.name) == type.name)
            return false;
    // The row is copied, but its name is only a pointer: the characters must live as long as the
    // table, as a string literal does.
    table.rows.push_back(type);
    return true;
}

std::vector<ProtocolType> ProtocolTypes()
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    return table.rows;
}

std::optional<ProtocolType> FindProtocolType(std::string_view keyword)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    for (const ProtocolType& row : table.rows)
        if (keyword == row.name)
            return row;
    return std::nullopt;
}

std::shared_ptr<HardwareProtocol> MakeSimulatedProtocol(std::string_view keyword)
{
    // The row is a copy and the mutex is free again here, so the factory runs unlocked and may use
    // the registry itself.
    if (const std::optional<ProtocolType> row = FindProtocolType(keyword))
        return row->simulate(row->digitalInputs, row->digitalOutputs);
    return MakeSimulationProtocol(HardwareProtocolSimulation::DigitalCntDefault,
                                  HardwareProtocolSimulation::DigitalCntDefault);
}

} // namespace Zorvan::Hardware
