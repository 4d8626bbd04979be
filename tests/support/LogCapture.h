#pragma once
// Reading back what the logger wrote and relayed, for tests of any folder.

#include "core/CriLogWriter.h"
#include "core/Log.h"
#include "core/TickLog.h"

#include "support/TempDir.h"

#include <filesystem>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ZorvanTest {

struct RelayedEntry {
    Zorvan::Logging::LogLevel level;
    std::string text;
    // The thread that logged it; entries compare by level and text only.
    std::thread::id thread{};
    bool operator==(const RelayedEntry& other) const { return level == other.level && text == other.text; }
};

// Takes every queued entry out of a relay queue, oldest first, the
// control cycle's lines posted so far included.
inline std::vector<RelayedEntry> DrainRelay(Zorvan::Logging::CriLogWriter& relay)
{
    Zorvan::TickLog::Instance().WaitWritten();
    std::vector<RelayedEntry> result;
    std::chrono::steady_clock::time_point stamp;
    Zorvan::Logging::LogLevel level;
    std::string text;
    std::thread::id thread;
    while (relay.FetchEntry(stamp, level, text, &thread))
        result.push_back({level, text, thread});
    return result;
}

// The entries not logged by the given thread (a background thread whose
// lines a loaded machine may or may not put into a test's window).
inline std::vector<RelayedEntry> Without(std::vector<RelayedEntry> entries, std::thread::id thread)
{
    std::erase_if(entries, [thread](const RelayedEntry& entry) { return entry.thread == thread; });
    return entries;
}

inline std::vector<RelayedEntry> DrainRelay() { return DrainRelay(*Zorvan::Log::instance()->criLogWriter); }

// The texts of the entries of one level.
inline std::vector<std::string> TextsOf(const std::vector<RelayedEntry>& entries, Zorvan::Logging::LogLevel level)
{
    std::vector<std::string> texts;
    for (const RelayedEntry& entry : entries)
        if (entry.level == level)
            texts.push_back(entry.text);
    return texts;
}

// The texts of one level relayed since the last drain.
inline std::vector<std::string> DrainRelayTexts(Zorvan::Logging::LogLevel level)
{
    return TextsOf(DrainRelay(), level);
}

// The lines of a text without their newlines; a last line without its
// newline comes back with "UNTERMINATED: " in front.
inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    if (begin != text.size())
        lines.push_back("UNTERMINATED: " + text.substr(begin));
    return lines;
}

inline std::vector<std::string> FileLines(const std::filesystem::path& file) { return SplitLines(ReadWholeFile(file)); }

// "hh:mm:ss.mmm", the elapsed-time text below one day.
inline bool IsTimeText(std::string_view text)
{
    const std::string_view shape = "00:00:00.000";
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '0' ? !digit : text[i] != shape[i])
            return false;
    }
    return true;
}

// A log line without its time: "LEVEL:\ttext". A line that does not start
// with a time text and a tab comes back as "MALFORMED: " and the line.
inline std::string WithoutTime(std::string_view line)
{
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || !IsTimeText(line.substr(0, tab)))
        return "MALFORMED: " + std::string(line);
    return std::string(line.substr(tab + 1));
}

// The lines of a text, each without its time.
inline std::vector<std::string> LinesWithoutTime(const std::string& text)
{
    std::vector<std::string> lines = SplitLines(text);
    for (std::string& line : lines)
        if (line.rfind("UNTERMINATED: ", 0) != 0)
            line = WithoutTime(line);
    return lines;
}

} // namespace ZorvanTest
