#pragma once
// Rewriting the files the system keeps between runs (settings, project,
// robot and platform files, persistent variables, user frames) so that a
// crash or a full disk never
// leaves a half-written file: the new text goes to a temporary file in the
// same folder, is flushed to the medium and then renamed over the old file.
// Set-up and main-loop work only: these block on the disk.

#include <filesystem>
#include <string>
#include <string_view>

namespace Filesystem {

// Replaces the content of path by text. On failure the old file (if any)
// is left as it was, no temporary file remains, error holds the reason and
// the result is false. A new file gets mode 0644, an existing one keeps its
// mode. The temporary file (".<name>.XXXXXX" beside it) is locked (flock)
// while it is written; temporary files of this name that a killed process
// left behind (no lock on them) are removed first, those of a writer at
// work are left alone.
bool ReplaceFileContents(const std::filesystem::path& path, std::string_view text, std::string& error);

// Renames a file that could not be read to path + ".bak" (an older one of
// that name is replaced), so that the next write does not destroy what the
// user may still recover. aside receives the new name.
bool MoveFileAside(const std::filesystem::path& path, std::filesystem::path& aside, std::string& error);

} // namespace Filesystem
