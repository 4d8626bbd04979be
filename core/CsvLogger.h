#pragma once
// A delimited text file of records (the position log, the serial-message
// log). The owner formats each record with formatString, applies the
// decimal comma when useDecimalComma is set and appends it with AddLine.
// Text values that may hold the separator, a quote or a line break go
// through Quote() first, so that every record stays one row.

#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace Zorvan::Logging {

class CSVLogger {
public:
    // Column titles are quoted where needed; formats are joined unchanged.
    CSVLogger(std::initializer_list<std::string> formats, std::initializer_list<std::string> titles, char separator,
              bool useDecimalComma);
    ~CSVLogger();
    CSVLogger(const CSVLogger&) = delete;
    CSVLogger& operator=(const CSVLogger&) = delete;

    // The texts joined with one separator between neighbours.
    static std::string MakeFormatString(std::initializer_list<std::string> texts, char separator);

    // Starts a fresh file (truncating it) with the title line; a file still
    // open is closed first. Failures are logged.
    void Open(const std::string& path);
    // Appends one finished record and flushes. Not locked: the owner keeps
    // it on one thread and apart from Open and Close.
    void AddLine(const std::string& text);
    void Close();
    bool IsOpen() const { return stream.is_open(); }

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
    std::ofstream stream;
    std::recursive_mutex mutex;
};

} // namespace Zorvan::Logging
