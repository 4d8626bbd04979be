/*
 * Gathers the base board's measurements and error bits between queries. A measurement setter goes
 * through Set, which updates the reading's last value and its running count, sum and maximum; a
 * filtered query goes through TakeAverage or TakeMax, which empty the interval under the same
 * lock. Two consumers of one filtered query therefore split its samples: what one has taken, the
 * other no longer sees. Error bits bypass this and are turned into text by BitNames on request.
 */
#include "hardware/qtx/BaseModuleCanV2.h"

#include <limits>

namespace Zorvan::Hardware {

namespace {
// Walks the bits from low to high, so names come out in table order: 0x05 with LowVoltageNames
// gives "VIN,DIO".
std::string BitNames(std::uint8_t bits, const char* const (&names)[4])
{
    if (bits == 0)
        return "NoError";
    std::string text;
    for (unsigned b = 0; b < 4; ++b) {
        if ((bits & (1u << b)) == 0)
            continue;
        if (!text.empty())
            text += ',';
        text += names[b];
    }
    return text;
}

constexpr const char* LowVoltageNames[4] = {"VIN", "Motor", "DIO", "Logic"};
constexpr const char* OverCurrentNames[4] = {"Input", "Motor", "DIO", "PiPower"};
} // namespace

void BaseModuleCanV2::Reading::Set(double v)
{
    // Stored ahead of the capacity check, so the last value stays current even when the interval
    // is full.
    value.store(v);
    std::lock_guard lock(mutex);
    if (count >= FilterCapacity)
        return; // a full interval keeps its samples, later ones are dropped
    // The first sample of an interval replaces max whatever it holds, so the take methods need not
    // reset it: samples -3 and -5 give -3, not 0.
    if (count == 0 || v > max)
        max = v;
    sum += v; // in arrival order
    ++count;
}

double BaseModuleCanV2::Reading::TakeAverage()
{
    std::lock_guard lock(mutex);
    const double result = count == 0 ? 0.0 : sum / static_cast<double>(count);
    count = 0;
    sum = 0;
    return result;
}

double BaseModuleCanV2::Reading::TakeMax()
{
    std::lock_guard lock(mutex);
    // Readers take the smallest positive normal double for "no samples".
    const double result = count == 0 ? std::numeric_limits<double>::min() : max;
    count = 0;
    sum = 0;
    return result;
}

BaseModuleCanV2::BaseModuleCanV2(CanId id) : DigitalIOModuleCanV2(id, 0, 0) {}

BaseModuleCanV2::~BaseModuleCanV2() = default;

void BaseModuleCanV2::SetBaseInputVoltage(double volts) { m_InputVoltage.Set(volts); }
void BaseModuleCanV2::SetBaseInputCurrent(double current) { m_InputCurrent.Set(current); }
void BaseModuleCanV2::SetBaseMotorCurrentMax(double current) { m_MotorCurrentMax.Set(current); }
void BaseModuleCanV2::SetBaseDIOCurrentMax(double current) { m_DIOCurrentMax.Set(current); }
void BaseModuleCanV2::SetBaseInputCurrentMax(double current) { m_InputCurrentMax.Set(current); }
void BaseModuleCanV2::SetBaseMotorBusVoltage(double volts) { m_MotorBusVoltage.Set(volts); }
void BaseModuleCanV2::SetBaseTemperature(double degrees) { m_Temperature.Set(degrees); }

double BaseModuleCanV2::GetBaseInputVoltageFilteredAvg() { return m_InputVoltage.TakeAverage(); }
double BaseModuleCanV2::GetBaseInputCurrentFilteredAvg() { return m_InputCurrent.TakeAverage(); }
double BaseModuleCanV2::GetBaseMotorCurrentMaxFiltered() { return m_MotorCurrentMax.TakeMax(); }
double BaseModuleCanV2::GetBaseDIOCurrentMaxFiltered() { return m_DIOCurrentMax.TakeMax(); }
double BaseModuleCanV2::GetBaseInputCurrentMaxFiltered() { return m_InputCurrentMax.TakeMax(); }
double BaseModuleCanV2::GetBaseMotorBusVoltageFilteredAvg() { return m_MotorBusVoltage.TakeAverage(); }
double BaseModuleCanV2::GetBaseTemperatureFilteredAvg() { return m_Temperature.TakeAverage(); }

bool BaseModuleCanV2::SetBaseLowVoltageErrorBits(std::uint8_t bits)
{
    // The old bits come back from the same atomic step that stores the new ones, so no change
    // between them is missed: 0x01 over 0x01 gives false, 0x03 over 0x01 true.
    return m_LowVoltageErrorBits.exchange(bits) != bits;
}

bool BaseModuleCanV2::SetBaseOverCurrentErrorBits(std::uint8_t bits)
{
    return m_OverCurrentErrorBits.exchange(bits) != bits;
}

std::string BaseModuleCanV2::GetBaseLowVoltageErrorStr() const
{
    return BitNames(m_LowVoltageErrorBits.load(), LowVoltageNames);
}

std::string BaseModuleCanV2::GetBaseOverCurrentErrorStr() const
{
    return BitNames(m_OverCurrentErrorBits.load(), OverCurrentNames);
}

} // namespace Zorvan::Hardware
