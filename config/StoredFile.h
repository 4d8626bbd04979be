#pragma once
// The guard around a file that the system reads once at start-up and
// rewrites while it runs (persistent variables, user frames), so that the
// user's data survives every mishap:
// - nothing is written before a read was attempted in this run, so a run
//   that never read the file cannot replace it with start-up defaults;
// - a file the read found unusable is renamed to ".bak" instead of being
//   replaced by an empty one, and one whose entries the read partly skipped
//   is copied there; if that fails, the run writes nothing;
// - writes go through a temporary file (ReplaceFileContents); a failure is
//   logged once per run of equal failures, since the callers retry;
// - a text equal to the one last written by this process is not written
//   again, sparing the board's flash.
// Not synchronised: its owner serialises the read and the writes.

#include <filesystem>
#include <string>
#include <string_view>

namespace Zorvan::Configuration {

class StoredFile {
public:
    // component prefixes the log lines ("StateSingleton"); description
    // names the file in them ("variable storage").
    StoredFile(std::string component, std::string description);

    // At the start of every read.
    void ReadStarted();
    // After a read found the file at path unusable.
    void KeepAside(const std::filesystem::path& path);
    // After a read skipped entries of the file at path that the next write
    // drops: a copy goes to ".bak" (an older one is replaced); if the copy
    // fails, the run writes nothing.
    void KeepCopy(const std::filesystem::path& path);
    // True when path holds text afterwards (written now or before).
    bool Write(const std::filesystem::path& path, const std::string& text);

private:
    // Logs the line unless the previous write failed for the same reason.
    void Report(const std::string& reason, const std::string& line, bool error);

    std::string m_Component;
    std::string m_Description;
    bool m_ReadAttempted = false;
    bool m_WriteAllowed = false;
    std::string m_LastFailure;
    std::string m_LastText;
};

} // namespace Zorvan::Configuration
