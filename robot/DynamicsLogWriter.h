#pragma once
// The writer thread of the dynamics check's outputs: the control cycle
// queues plain records (no text, no lock, no allocation), the thread formats
// them into rows of the CSV file, which it keeps open, and into debug lines
// of the log. A full queue drops the record; the thread reports the drops.
//
// Threads: Start and Stop [setup], never beside Post; Post [tick] from one
// thread at a time; the writer thread is the queue's only consumer.

#include "core/CsvLogger.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace Zorvan::Dynamics {

struct DynamicsLogRecord {
    static constexpr unsigned MaxAxes = 3;
    static constexpr unsigned FieldsPerAxis = 5;

    bool csvRow = false; // write a row of the CSV file
    bool debugLine = false; // log the debug line
    // Row: seconds since the file's time origin; per axis the commanded and
    // measured position and the averages of current, measured and model
    // force; the two energies.
    double seconds = 0;
    unsigned axes = 0; // 0..MaxAxes
    std::array<double, MaxAxes * FieldsPerAxis> axisFields{};
    double kineticEnergy = 0;
    double potentialEnergy = 0;
    // Debug line, joints 1..3: current, averages of measured force, model
    // force and jog output.
    std::array<double, 12> debugFields{};
};

class DynamicsLogWriter {
public:
    static constexpr std::size_t Capacity = 256;

    // "time; SetPos1; RealPos1; Current1; MeasF1; PredF1; ...; KinEn; PotEn;"
    static const std::string& HeaderLine();
    // The row of a record, without line end; every field ends in " ;".
    static std::string FormatRow(const DynamicsLogRecord& record);

    DynamicsLogWriter();
    // Stop.
    ~DynamicsLogWriter();
    DynamicsLogWriter(const DynamicsLogWriter&) = delete;
    DynamicsLogWriter& operator=(const DynamicsLogWriter&) = delete;

    // [setup] Stops a running writer; then, with a path, truncates that file
    // and writes the header (a file that does not open is logged and gets no
    // rows); starts the thread.
    void Start(const std::string& csvPath);
    // [setup] The thread writes what is queued and ends; the file is closed.
    void Stop();
    // [tick] Queues a copy; false when the thread does not run or the queue
    // is full (the record is dropped and counted).
    bool Post(const DynamicsLogRecord& record);
    // [setup, tests] Returns once every record posted so far is written.
    void WaitIdle();

    bool IsRunning() const { return m_Running.load(std::memory_order_acquire); }
    std::uint64_t Dropped() const { return m_Dropped.load(std::memory_order_relaxed); }

private:
    void Run();
    void Write(const DynamicsLogRecord& record);

    Logging::CSVLogger m_Csv;
    std::array<DynamicsLogRecord, Capacity> m_Ring{};
    std::atomic<std::uint64_t> m_Posted{0}; // written by Post only
    std::atomic<std::uint64_t> m_Written{0}; // written by the thread only
    std::atomic<std::uint32_t> m_Wake{0};
    std::atomic<std::uint64_t> m_Dropped{0};
    std::uint64_t m_DroppedReported = 0; // the thread's
    std::atomic<bool> m_StopRequested{false};
    std::atomic<bool> m_Running{false};
    std::thread m_Thread;
};

} // namespace Zorvan::Dynamics
