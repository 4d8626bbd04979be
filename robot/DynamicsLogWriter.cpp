/*
 * Moves log records from the control cycle to a thread that formats and writes them. Post copies a
 * record into the ring and raises m_Posted; Run writes it and raises m_Written, and the difference
 * between the two counters is the fill level. m_Wake changes with each post and stop request so
 * that the thread can sleep between them. Start and Stop own the thread and the CSV file, which is
 * opened before the thread exists and closed after it has ended.
 */
#include "robot/DynamicsLogWriter.h"

#include "core/Log.h"

#include <algorithm>
#include <cstdio>

namespace Zorvan::Dynamics {

using Logging::LogLevel;

namespace {

// Titles joined by ';': "time; SetPos1; ...; PotEn;" (the empty last title
// gives the closing separator).
Logging::CSVLogger MakeCsv()
{
    return Logging::CSVLogger({},
                              {"time", " SetPos1", " RealPos1", " Current1", " MeasF1", " PredF1", " SetPos2",
                               " RealPos2", " Current2", " MeasF2", " PredF2", " SetPos3", " RealPos3", " Current3",
                               " MeasF3", " PredF3", " KinEn", " PotEn", ""},
                              ';', false);
}

void Append(std::string& line, const char* format, double value)
{
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof(buffer), format, value);
    // snprintf returns the length the full text would need, which for a huge value in %lf exceeds
    // the buffer; the cap of 63 appends only what was stored.
    if (length > 0)
        line.append(buffer, static_cast<std::size_t>(std::min<int>(length, sizeof(buffer) - 1)));
}

} // namespace

DynamicsLogWriter::DynamicsLogWriter() : m_Csv(MakeCsv()) {}

DynamicsLogWriter::~DynamicsLogWriter() { Stop(); }

const std::string& DynamicsLogWriter::HeaderLine()
{
    static const Logging::CSVLogger csv = MakeCsv();
    return csv.headerLine;
}

std::string DynamicsLogWriter::FormatRow(const DynamicsLogRecord& record)
{
    std::string line;
    Append(line, "%4.4f ;", record.seconds);
    const unsigned axes = std::min(record.axes, DynamicsLogRecord::MaxAxes);
    for (unsigned i = 0; i < axes * DynamicsLogRecord::FieldsPerAxis; ++i)
        Append(line, "%lf ;", record.axisFields[i]);
    Append(line, "%lf ;", record.kineticEnergy);
    Append(line, "%lf ;", record.potentialEnergy);
    return line;
}

void DynamicsLogWriter::Start(const std::string& csvPath)
{
    Stop();
    if (!csvPath.empty())
        m_Csv.Open(csvPath);
    // Cleared before the thread starts, or Run would see the old request and end after its first
    // pass.
    m_StopRequested.store(false);
    m_Thread = std::thread([this] { Run(); });
    m_Running.store(true, std::memory_order_release);
}

void DynamicsLogWriter::Stop()
{
    if (!m_Thread.joinable())
        return;
    // Post is refused first. The request is set before m_Wake changes, so a woken thread finds it,
    // drains the queue and returns.
    m_Running.store(false, std::memory_order_release);
    m_StopRequested.store(true, std::memory_order_release);
    m_Wake.fetch_add(1, std::memory_order_release);
    m_Wake.notify_one();
    m_Thread.join();
    m_Csv.Close();
}

bool DynamicsLogWriter::Post(const DynamicsLogRecord& record)
{
    if (!m_Running.load(std::memory_order_acquire))
        return false;
    const std::uint64_t posted = m_Posted.load(std::memory_order_relaxed);
    // With 300 posted and 44 written, 256 are pending and the record is dropped. Once 45 are
    // written, slot 300 % 256 = 44 is free again.
    if (posted - m_Written.load(std::memory_order_acquire) >= Capacity) {
        m_Dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    m_Ring[posted % Capacity] = record;
    // Published after the copy: the release store pairs with the acquire load in Run, which then
    // sees the complete record.
    m_Posted.store(posted + 1, std::memory_order_release);
    m_Wake.fetch_add(1, std::memory_order_release);
    m_Wake.notify_one();
    return true;
}

void DynamicsLogWriter::WaitIdle()
{
    // The target is fixed on entry, so records posted during the wait do not prolong it.
    const std::uint64_t target = m_Posted.load(std::memory_order_acquire);
    for (std::uint64_t written = m_Written.load(std::memory_order_acquire); written < target;
         written = m_Written.load(std::memory_order_acquire))
        m_Written.wait(written, std::memory_order_acquire);
}

void DynamicsLogWriter::Run()
{
    for (;;) {
        // Read before draining: a post or stop that arrives after this load changes m_Wake, so the
        // wait below returns at once instead of missing it.
        const std::uint32_t wake = m_Wake.load(std::memory_order_acquire);
        for (std::uint64_t written = m_Written.load(std::memory_order_relaxed);
             written < m_Posted.load(std::memory_order_acquire); ++written) {
            Write(m_Ring[written % Capacity]);
            // Raised only after the write, since this hands the slot back to Post and lets
            // WaitIdle return.
            m_Written.store(written + 1, std::memory_order_release);
            m_Written.notify_all();
        }
        const std::uint64_t dropped = m_Dropped.load(std::memory_order_relaxed);
        if (dropped != m_DroppedReported) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "DynamicControl: log writer fell behind, %llu records dropped so far",
                                         static_cast<unsigned long long>(dropped));
            m_DroppedReported = dropped;
        }
        // Checked after the drain, so records queued before the stop are still written.
        if (m_StopRequested.load(std::memory_order_acquire))
            return;
        m_Wake.wait(wake, std::memory_order_acquire);
    }
}

void DynamicsLogWriter::Write(const DynamicsLogRecord& record)
{
    if (record.csvRow && m_Csv.IsOpen())
        m_Csv.AddLine(FormatRow(record));
    if (record.debugLine) {
        const auto& d = record.debugFields;
        Log::instance()
            ->addInternal(LogLevel::DEBUG,
                          "Dynamics J1: %5.fmA FMeas %5.1fN FPred %5.1fN Jog: %5.1f - J2: %4.0fmA FMeas "
                          "%5.1fN FPred %5.1fN Jog: %5.1f - J3: %4.0fmA FMeas %5.1fN FPred %5.1fN Jog: %5.1f",
                          d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11]);
    }
}

} // namespace Zorvan::Dynamics
