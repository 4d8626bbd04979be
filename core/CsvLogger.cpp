#include "core/CsvLogger.h"

#include "core/Log.h"

#include <vector>

namespace Zorvan::Logging {

namespace {

template <typename Texts>
std::string Join(const Texts& texts, char separator)
{
    std::string result;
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

CSVLogger::CSVLogger(std::initializer_list<std::string> formats, std::initializer_list<std::string> titles,
                     char separator, bool useDecimalComma)
    : useDecimalComma(useDecimalComma), separator(separator), headerLine(MakeHeaderLine(titles, separator)),
      formatString(MakeFormatString(formats, separator))
{
}

CSVLogger::~CSVLogger() { Close(); }

std::string CSVLogger::MakeFormatString(std::initializer_list<std::string> texts, char separator)
{
    return Join(texts, separator);
}

void CSVLogger::Open(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (stream.is_open())
        Close();
    Log::instance()->addInternal(LogLevel::INFO, "CSVLogger: Opening file '%s'", path.c_str());
    stream.open(path, std::ios::out | std::ios::trunc);
    if (stream.is_open())
        stream.clear();
    else
        stream.setstate(std::ios::failbit);
    if (!stream.is_open() || !stream.good()) {
        Log::instance()->addInternal(LogLevel::ERROR, "CSVLogger: Could not open file '%s'", path.c_str());
        return;
    }
    stream << headerLine << '\n';
    stream.flush();
}

void CSVLogger::AddLine(const std::string& text)
{
    stream << text << '\n';
    stream.flush();
}

void CSVLogger::Close()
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
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace Zorvan::Logging
