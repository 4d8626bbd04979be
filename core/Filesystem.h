#pragma once
// Path helpers. Names that come from outside (clients, project files, app
// packages) are turned into paths only through CleanupPath/JoinInside and
// checked with IsParentPath, so they cannot leave their folder.

#include <filesystem>
#include <string>

namespace Filesystem {

// Lexically normalised path; throws std::invalid_argument
// "first path segment is '..'" when it climbs above its start. An absolute
// path passes unchanged in kind: this alone does not keep a name inside a
// folder (use JoinInside for that).
std::filesystem::path CleanupPath(const std::filesystem::path& path);

// The text after its first slash or backslash (unchanged without one).
std::string TrimTopFolder(const std::string& text);

// True when child lies in parent or is parent itself, compared by path
// components after making both absolute; a child with a ".." component is
// refused. Never throws.
bool IsParentPath(const std::filesystem::path& parent, const std::filesystem::path& child);

// base / name for a relative name that stays below base; throws
// std::invalid_argument for an empty or absolute name or one that climbs out.
std::filesystem::path JoinInside(const std::filesystem::path& base, const std::string& name);

// Whole content of a file; throws std::ios_base::failure "file does not exist".
std::string ReadFile(const std::string& path);

} // namespace Filesystem
