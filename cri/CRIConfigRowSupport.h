#pragma once
// Helpers shared by the CONFIG row files of the project, tool and
// referencing keywords.
//
// Threads: pure, the reader thread of a connection.

#include "cri/CRIRows.h"

#include "core/Log.h"

#include <cstdarg>
#include <string>
#include <vector>

namespace Zorvan::CRIConfig {

// The words after the keyword, up to and without the frame's closing
// "CRIEND"; at most max of them.
inline std::vector<std::string> Words(CRIRequest& request, std::size_t max = 64)
{
    std::vector<std::string> words;
    for (std::string_view token = request.NextToken(); !token.empty(); token = request.NextToken())
        words.emplace_back(token);
    if (!words.empty() && words.back() == "CRIEND")
        words.pop_back();
    if (words.size() > max)
        words.resize(max);
    return words;
}

// The first word after the keyword; "CRIEND" when the frame has none.
inline std::string FirstWord(CRIRequest& request) { return std::string(request.NextToken()); }

inline void Info(const std::string& text) { Log::instance()->addInternal(Logging::LogLevel::INFO, text); }

inline void Error(const std::string& text) { Log::instance()->addInternal(Logging::LogLevel::ERROR, text); }

// C strtod on the whole word: text that is no number reads 0 (as the
// clients expect); false for a number that is not finite.
bool ReadFinite(const std::string& word, double& value);

// The rows of the external-axis, tool, virtual-box, path-generation,
// view and referencing-offset keywords (CRIConfigAxisToolRows.cpp).
void AddAxisToolRows(CRIRowTable& table);

} // namespace Zorvan::CRIConfig
