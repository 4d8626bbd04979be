#pragma once
// The base board of a QTX robot: supply voltage and currents, temperature,
// and the low-voltage and over-current error bits. Each reading keeps its
// last value and collects its samples since the previous query of that
// reading (at most FilterCapacity of them; later ones are dropped); a
// filtered query returns their average or maximum and starts afresh.
//
// The readings arrive every cycle on the bus reader and the tick, and a
// reading may go unqueried for as long as the system runs: each one keeps
// only the count, sum and maximum of its samples (what the queries return),
// so collecting never allocates and needs no buffer of its own.
//
// Threads: the setters run on the bus reader and the tick, the queries on
// other subsystems' threads. The values and bit sets are atomics; the
// collected samples sit under a short lock of their reading that either
// side holds only to add or take one sample set.

#include "hardware/qtx/CanV2Module.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Zorvan::Hardware {

class BaseModuleCanV2 : public DigitalIOModuleCanV2 {
public:
    static constexpr int FilterCapacity = 100000;

    explicit BaseModuleCanV2(CanId id);
    ~BaseModuleCanV2() override;

    void SetBaseInputVoltage(double volts);
    void SetBaseInputCurrent(double current);
    void SetBaseMotorCurrentMax(double current);
    void SetBaseDIOCurrentMax(double current);
    void SetBaseInputCurrentMax(double current);
    void SetBaseMotorBusVoltage(double volts);
    void SetBaseTemperature(double degrees);

    // The last values set.
    double GetBaseInputVoltage() const { return m_InputVoltage.value.load(); }
    double GetBaseInputCurrent() const { return m_InputCurrent.value.load(); }
    double GetBaseMotorCurrentMax() const { return m_MotorCurrentMax.value.load(); }
    double GetBaseDIOCurrentMax() const { return m_DIOCurrentMax.value.load(); }
    double GetBaseInputCurrentMax() const { return m_InputCurrentMax.value.load(); }
    double GetBaseMotorBusVoltage() const { return m_MotorBusVoltage.value.load(); }
    double GetBaseTemperature() const { return m_Temperature.value.load(); }

    // Over the samples since the previous query of the same reading: the
    // averages are 0 without a sample, the maxima the smallest positive
    // normal double.
    double GetBaseInputVoltageFilteredAvg();
    double GetBaseInputCurrentFilteredAvg();
    double GetBaseMotorCurrentMaxFiltered();
    double GetBaseDIOCurrentMaxFiltered();
    double GetBaseInputCurrentMaxFiltered();
    double GetBaseMotorBusVoltageFilteredAvg();
    double GetBaseTemperatureFilteredAvg();

    // Store the bits; true when they differ from the stored ones.
    bool SetBaseLowVoltageErrorBits(std::uint8_t bits);
    bool SetBaseOverCurrentErrorBits(std::uint8_t bits);
    std::uint8_t GetBaseLowVoltageErrorBits() const { return m_LowVoltageErrorBits.load(); }
    std::uint8_t GetBaseOverCurrentErrorBits() const { return m_OverCurrentErrorBits.load(); }
    // "NoError" for 0, else the names of bits 0x01 to 0x08 joined by ",":
    // low voltage "VIN", "Motor", "DIO", "Logic"; over current "Input",
    // "Motor", "DIO", "PiPower".
    std::string GetBaseLowVoltageErrorStr() const;
    std::string GetBaseOverCurrentErrorStr() const;

private:
    struct Reading {
        std::atomic<double> value{0};
        std::mutex mutex; // guards the samples below
        int count = 0;
        double sum = 0;
        double max = 0;

        void Set(double v);
        double TakeAverage();
        double TakeMax();
    };

    Reading m_InputVoltage;
    Reading m_InputCurrent;
    Reading m_MotorCurrentMax;
    Reading m_DIOCurrentMax;
    Reading m_InputCurrentMax;
    Reading m_MotorBusVoltage;
    Reading m_Temperature;

    std::atomic<std::uint8_t> m_LowVoltageErrorBits{0};
    std::atomic<std::uint8_t> m_OverCurrentErrorBits{0};
};

} // namespace Zorvan::Hardware
