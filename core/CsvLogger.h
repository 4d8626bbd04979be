#pragma once
// A delimited text file of records (the position log, the serial-message
// log). The owner formats each record with formatString, applies the
// decimal comma when useDecimalComma is set and appends it with AddLine.
// Text values that may hold the separator, a quote or a line break go
// through Quote() first, so that every record stays one row.
//
// Written Direct, Open, AddLine and Close touch the file on the caller's
// thread. Written Queued (a log of the control cycle), they only queue:
// a writer thread of the logger's own (started by StartWriter at set-up)
// opens, writes, flushes and closes the file in their order. The queue is
// bounded and takes no allocation; a line that finds it full is dropped and
// counted, and the writer says so in the log (at most once a second).
// Destruction writes what is queued, then closes the file.
//
// Threads: Direct: Open and Close [any] (serialised), AddLine from the
// owner's one thread apart from them. Queued: StartWriter [setup]; Open,
// AddLine, Close and IsOpen [tick] from one thread at a time (bounded, no
// allocation, no I/O, no lock); WaitWritten [setup, tests]; Dropped [any].

#include <atomic>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace Zorvan {
class RecordWriter;
class DropReport;
} // namespace Zorvan

namespace Zorvan::Logging {

class CSVLogger {
public:
    enum class Writing { Direct, Queued };
    // A second of rows of 41 numbers at a 4 ms cycle, twice over.
    static constexpr std::size_t kQueueBytes = 512 * 1024;

    // Column titles are quoted where needed; formats are joined unchanged.
    CSVLogger(std::initializer_list<std::string> formats, std::initializer_list<std::string> titles, char separator,
              bool useDecimalComma, Writing writing = Writing::Direct, std::size_t queueBytes = kQueueBytes);
    ~CSVLogger();
    CSVLogger(const CSVLogger&) = delete;
    CSVLogger& operator=(const CSVLogger&) = delete;

    // The texts joined with one separator between neighbours.
    static std::string MakeFormatString(std::initializer_list<std::string> texts, char separator);

    // Starts a fresh file (truncating it) with the title line; a file still
    // open is closed first. Failures are logged. Queued: false when the
    // queue had no room (the file stays closed; ask again).
    bool Open(const std::string& path);
    // Appends one finished record (Direct: and flushes). Nothing while no
    // file is open. Queued: false when the record was dropped.
    bool AddLine(std::string_view text);
    void Close();
    // Queued: whether a file is open as far as the queue's producer asked
    // (the writer may still be opening it, or have failed to: it logs that).
    bool IsOpen() const;

    // [setup] Queued: starts the writer thread (what was queued before
    // waits for it). Direct: nothing.
    void StartWriter();
    // [setup, tests] Queued: returns once everything queued before the call
    // is written and flushed. Direct: at once.
    void WaitWritten();
    // [any] Records dropped because the queue was full, since construction.
    std::uint64_t Dropped() const { return m_Dropped.load(std::memory_order_relaxed); }

    // Replaces every '.' that stands between two digits by separator.
    static void ReplaceDecimalSeparator(std::string& text, char separator);

    // The field as it must appear in a row: unchanged, or between double
    // quotes (inner quotes doubled) when it holds the separator, a double
    // quote, a carriage return or a line feed.
    static std::string QuoteField(std::string_view field, char separator);
    std::string Quote(std::string_view field) const { return QuoteField(field, separator); }

    const bool useDecimalComma;
    const char separator;
    const std::string headerLine;
    const std::string formatString;

private:
    void Play(std::uint32_t kind, const std::string& data);
    void BatchDone(bool final);
    void OpenFile(const std::string& path);
    void WriteLine(std::string_view text, bool flush);
    void CloseFile();
    // Queued: the close asked for but not yet queued, first.
    bool QueuePendingClose();

    std::ofstream stream;
    std::recursive_mutex mutex;
    std::atomic<std::uint64_t> m_Dropped{0};
    // Queued only: the producer's view and its close still to be queued.
    std::atomic<bool> m_QueuedOpen{false};
    bool m_ClosePending = false;
    std::unique_ptr<DropReport> m_DropReport; // the writer thread's
    std::unique_ptr<RecordWriter> m_Writer; // last: its thread uses the members above
};

} // namespace Zorvan::Logging
