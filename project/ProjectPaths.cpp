/*
 * Reduces a path text from the project to a name relative to one data folder, turning exceptions
 * raised on the way into a logged refusal.
 */
#include "project/ProjectPaths.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"

#include <algorithm>
#include <exception>
#include <filesystem>

namespace Zorvan::ProjectPaths {

std::string WithSlashes(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bool DataName(const std::string& text, const char* folder, const char* what, std::string& name)
{
    // Must not be the same string as text, which would then be emptied here and pass as empty.
    name.clear();
    if (text.empty())
        return true;
    try {
        const std::filesystem::path base = StateSingleton::Instance().m_RootPath / "Data" / folder;
        const std::filesystem::path joined = Filesystem::JoinInsideResolved(base, text);
        // Compares path text only: /r/Data/Tools/a/b.xml against /r/Data/Tools gives a/b.xml, with
        // forward slashes on every platform.
        name = joined.lexically_relative(base).generic_string();
        return true;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "Project: refused %s \"%s\": %s", what, text.c_str(),
                                     e.what());
        return false;
    }
}

} // namespace Zorvan::ProjectPaths
