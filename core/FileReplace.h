#pragma once
// Rewriting the files the system keeps between runs (settings, project,
// robot and platform files, persistent variables, user frames) so that a
// crash or a full disk never
// leaves a half-written file: the new text goes to a temporary file in the
// same folder, is flushed to the medium and then renamed over the old file.
// Set-up and main-loop work only: these block on the disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace Filesystem {

// ---- The write seam ----------------------------------------------------------------
// Every write of the files the system keeps (the replacements below and the
// log files) passes here, so that a test can make the disk full or
// read-only for chosen files without a file system of its own.

enum class WriteStep {
    Create, // a new (temporary or log) file is made
    Write, // bytes are written
    Replace, // the written temporary file is renamed over the target
};

// Asked with the target's path (the file that is replaced, not its
// temporary), the step and, for Write, the size of the write. 0 lets the
// step through; an errno value makes it fail with that error, after
// allowed bytes of a Write went through (a torn write; 0 by default).
using WriteFault =
    std::function<int(const std::string& target, WriteStep step, std::size_t size, std::size_t& allowed)>;

// [tests] Installs the fault (empty: none); any thread may write meanwhile.
void SetWriteFault(WriteFault fault);

// The installed fault's answer for one step (0 without a fault).
int AskWriteFault(const std::string& target, WriteStep step, std::size_t size, std::size_t& allowed);

// write(2) through the seam: the bytes written, or -1 with errno set.
ssize_t WriteThroughSeam(int fd, const std::string& target, const void* data, std::size_t size);

// Replaces the content of path by text. On failure the old file (if any)
// is left as it was, no temporary file remains, error holds the reason and
// the result is false. A new file gets mode 0644, an existing one keeps its
// mode. The temporary file (".<name>.XXXXXX" beside it) is locked (flock)
// while it is written; temporary files of this name that a killed process
// left behind (no lock on them) are removed first, those of a writer at
// work are left alone.
bool ReplaceFileContents(const std::filesystem::path& path, std::string_view text, std::string& error);

// The same for a file whose content arrives in pieces (an upload): Open
// makes the locked temporary file beside the target (removing leftovers of
// killed writers as ReplaceFileContents does), Write appends through a
// small buffer, Commit flushes, syncs and renames it over the target, and
// Discard (also the destructor) removes it, so the target is either
// untouched or replaced whole. One thread at a time; blocks on the disk.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Discards an open file first. False with the reason in error when the
    // temporary file cannot be made. An upload's temporary file is named
    // ".<name>.upload.XXXXXX", so that listings can leave it out and the
    // next start can remove one a killed upload left (RemoveUploadLeftovers);
    // an upload to a name of that form is refused.
    bool Open(const std::filesystem::path& target, std::string& error, bool upload = false);
    bool IsOpen() const { return m_Fd >= 0; }
    // False with the reason (the file stays open; the caller discards it).
    bool Write(const void* data, std::size_t size, std::string& error);
    // Bytes handed to Write since Open.
    std::uint64_t Size() const { return m_Size; }
    // Replaces the target; on failure the target is untouched and the
    // temporary file removed. Closed afterwards either way.
    bool Commit(std::string& error);
    // Removes the temporary file; nothing when none is open.
    void Discard();
    const std::filesystem::path& Target() const { return m_Target; }
    const std::string& TemporaryPath() const { return m_Temporary; }

private:
    bool Flush(std::string& error);

    int m_Fd = -1;
    std::filesystem::path m_Target;
    std::string m_Temporary;
    std::string m_Buffer;
    std::uint64_t m_Size = 0;
};

// True for the name of an upload's temporary file (".<name>.upload.XXXXXX").
bool IsUploadTemporaryName(std::string_view name);

// Removes, below root, the temporary files of uploads that a killed process
// left: regular files of this user named as IsUploadTemporaryName says that
// no writer holds locked. Follows no link; looks at maxEntries entries at
// most. Returns how many it removed.
std::size_t RemoveUploadLeftovers(const std::filesystem::path& root, std::size_t maxEntries = 200000);

// Renames a file that could not be read to path + ".bak" (an older one of
// that name is replaced), so that the next write does not destroy what the
// user may still recover. aside receives the new name.
bool MoveFileAside(const std::filesystem::path& path, std::filesystem::path& aside, std::string& error);

} // namespace Filesystem
