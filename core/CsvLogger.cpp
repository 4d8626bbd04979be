/*
 * Writes delimited records to a file, either at once on the calling thread or through a
 * RecordWriter. In queued mode Open, AddLine and Close push tagged records, which Play turns into
 * the OpenFile, WriteLine and CloseFile calls that direct mode makes itself. The producer goes by
 * m_QueuedOpen and not by the stream, so it can add lines before the file is really open. A close
 * that finds no room is remembered and has to enter the queue before the next open.
 */
#include "core/CsvLogger.h"

#include "core/Clock.h"
#include "core/Log.h"
#include "core/RecordWriter.h"

#include <algorithm>
#include <vector>

namespace Zorvan::Logging {

namespace {

template <typename Texts>
std::string Join(const Texts& texts, char separator)
{
    std::string result;
    // A flag rather than a test for an empty result, so that an empty first text keeps its
    // separator: "" and "b" joined with ';' give ";b".
    bool first = true;
    for (const std::string& text : texts) {
        if (!first)
            result += separator;
        result += text;
        first = false;
    }
    return result;
}

std::string MakeHeaderLine(std::initializer_list<std::string> titles, char separator)
{
    std::vector<std::string> quoted;
    quoted.reserve(titles.size());
    for (const std::string& title : titles)
        quoted.push_back(CSVLogger::QuoteField(title, separator));
    return Join(quoted, separator);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

namespace {

// The queue's records.
enum RecordKind : std::uint32_t { OpenRecord, LineRecord, CloseRecord };

} // namespace

CSVLogger::CSVLogger(std::initializer_list<std::string> formats, std::initializer_list<std::string> titles,
                     char separator, bool useDecimalComma, Writing writing, std::size_t queueBytes)
    : useDecimalComma(useDecimalComma), separator(separator), headerLine(MakeHeaderLine(titles, separator)),
      formatString(MakeFormatString(formats, separator))
{
    if (writing == Writing::Queued) {
        // Created before the writer because BatchDone, one of the writer's callbacks, uses it.
        m_DropReport = std::make_unique<DropReport>();
        m_Writer = std::make_unique<RecordWriter>(
            queueBytes, std::chrono::milliseconds(20),
            [this](std::uint32_t kind, const std::string& data) { Play(kind, data); },
            [this](bool final) { BatchDone(final); });
    }
}

void CSVLogger::Play(std::uint32_t kind, const std::string& data)
{
    switch (kind) {
    case OpenRecord: OpenFile(data); break;
    // No flush for each line here; BatchDone flushes once for the whole batch.
    case LineRecord: WriteLine(data, false); break;
    default: CloseFile(); break;
    }
}

void CSVLogger::BatchDone(bool final)
{
    {
        // The inner block releases the mutex before the drop report is made.
        std::lock_guard guard(mutex);
        if (stream.is_open())
            stream.flush();
    }
    m_DropReport->Tell(m_Dropped.load(std::memory_order_relaxed), final,
                       "CSVLogger: The writer fell behind: ", " lines dropped so far");
}

void CSVLogger::StartWriter()
{
    if (m_Writer)
        m_Writer->Start();
}

CSVLogger::~CSVLogger()
{
    if (m_Writer) {
        // If the closing record finds no room it stays pending, and the CloseFile below closes the
        // file once the writer is gone.
        Close();
        m_Writer.reset(); // writes what is queued and closes the file
    }
    CloseFile();
}

std::string CSVLogger::MakeFormatString(std::initializer_list<std::string> texts, char separator)
{
    return Join(texts, separator);
}

bool CSVLogger::Open(const std::string& path)
{
    if (!m_Writer) {
        OpenFile(path);
        return true;
    }
    // The order matters: an open queued ahead of the pending close would have its new file closed
    // by that record.
    if (!QueuePendingClose() || !m_Writer->Push(OpenRecord, path))
        return false;
    m_QueuedOpen.store(true, std::memory_order_relaxed);
    return true;
}

bool CSVLogger::AddLine(std::string_view text)
{
    if (!m_Writer) {
        WriteLine(text, true);
        return true;
    }
    // Close clears this flag even while its record is still pending, so no line can land behind
    // the end of its file. Lines refused here are not counted as dropped.
    if (!m_QueuedOpen.load(std::memory_order_relaxed))
        return false;
    // Lines leave room for the opening and closing of files behind them.
    if (m_Writer->Push(LineRecord, text, std::min<std::size_t>(1024, m_Writer->Capacity() / 4)))
        return true;
    m_Dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void CSVLogger::Close()
{
    if (!m_Writer) {
        CloseFile();
        return;
    }
    // The exchange makes a second Close do nothing, so one open queues at most one closing record.
    if (!m_QueuedOpen.exchange(false, std::memory_order_relaxed))
        return;
    m_ClosePending = true;
    QueuePendingClose();
}

bool CSVLogger::QueuePendingClose()
{
    // Clears the mark only once the record is queued; with nothing pending the result is true.
    if (m_ClosePending && m_Writer->Push(CloseRecord, {}))
        m_ClosePending = false;
    return !m_ClosePending;
}

bool CSVLogger::IsOpen() const { return m_Writer ? m_QueuedOpen.load(std::memory_order_relaxed) : stream.is_open(); }

void CSVLogger::WaitWritten()
{
    if (m_Writer)
        m_Writer->WaitWritten();
}

void CSVLogger::OpenFile(const std::string& path)
{
    // The mutex is recursive because CloseFile locks it again when called from here.
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (stream.is_open())
        CloseFile();
    Log::instance()->addInternal(LogLevel::INFO, "CSVLogger: Opening file '%s'", path.c_str());
    stream.open(path, std::ios::out | std::ios::trunc);
    if (stream.is_open())
        stream.clear();
    else
        stream.setstate(std::ios::failbit);
    if (!stream.is_open() || !stream.good()) {
        Log::instance()->addInternal(LogLevel::ERROR, "CSVLogger: Could not open file '%s'", path.c_str());
        // The stream keeps its failed state, so lines written later are discarded until an open
        // succeeds.
        return;
    }
    stream << headerLine << '\n';
    stream.flush();
}

void CSVLogger::WriteLine(std::string_view text, bool flush)
{
    stream << text << '\n';
    if (flush)
        stream.flush();
}

void CSVLogger::CloseFile()
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (!stream.is_open())
        return;
    Log::instance()->addInternal(LogLevel::INFO, "CSVLogger: Closing file");
    stream.close();
}

void CSVLogger::ReplaceDecimalSeparator(std::string& text, char separator)
{
    if (separator == '.' || text.size() < 3)
        return;
    // The first and last characters are skipped because both neighbours are read. With ',' the
    // text "1.5;.5" becomes "1,5;.5": the second dot follows no digit.
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '.' && IsDigit(text[i - 1]) && IsDigit(text[i + 1]))
            text[i] = separator;
    }
}

std::string CSVLogger::QuoteField(std::string_view field, char separator)
{
    if (field.find_first_of(std::string{separator, '"', '\r', '\n'}) == std::string_view::npos)
        return std::string(field);
    std::string quoted;
    quoted.reserve(field.size() + 2);
    quoted += '"';
    for (char c : field) {
        // An inner quote is written twice, so a"b becomes "a""b".
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace Zorvan::Logging
