#pragma once
// Path helpers. Names that come from outside (clients, project files, app
// packages) are turned into paths only through JoinInsideResolved (or
// CleanupPath/JoinInside and IsParentPath where the folder holds no links),
// so they cannot leave their folder.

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

// JoinInside, then the same with symbolic links followed: every link on the
// way (folders and the named entry itself) must resolve to a place inside
// the resolved base, so the resolved parent of the result lies inside the
// folder. A link inside the folder that leads out of it (or dangles, or
// loops) is refused with std::invalid_argument "path leads out of its
// folder: '<name>'". The result is base / name (links not resolved), for
// the program, upload and app-package names; entries that do not exist yet
// are fine.
std::filesystem::path JoinInsideResolved(const std::filesystem::path& base, const std::string& name);

// The app manager's own folders below the data folder, relative to it: the
// scratch space of its package jobs and the records of its processes. They
// are the app manager's alone: no client request writes there.
inline constexpr const char* AppsTempFolder = "Apps/Temp";
inline constexpr const char* AppsRecordsFolder = "Apps/.processes";

// True when path (below dataFolder) lies in one of the app manager's own
// folders, as written or with the links on the way
// followed. Never throws; a path that cannot be resolved counts as theirs.
bool IsAppManagerFolder(const std::filesystem::path& dataFolder, const std::filesystem::path& path);

// Whole content of a regular file into content; false when it cannot be
// read, with the system's reason ("No such file or directory", "Permission
// denied", "Is a directory", "Not a directory", ...). Never throws.
bool ReadFile(const std::string& path, std::string& content, std::string& reason);
// Whole content of a file; throws std::ios_base::failure "file does not
// exist" when there is none, "file could not be read" with the system's
// reason otherwise (a folder, no permission).
std::string ReadFile(const std::string& path);

} // namespace Filesystem
