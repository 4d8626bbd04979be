/*
 * Guards a stored file against being overwritten by a process that has not read it or could not
 * preserve its old content. ReadStarted opens the gate, KeepAside and KeepCopy close it again when
 * their backup fails, and Write checks it before replacing the file. Repeated failures are logged
 * once per reason.
 */
#include "config/StoredFile.h"

#include "core/FileReplace.h"
#include "core/Filesystem.h"
#include "core/Log.h"

namespace Zorvan::Configuration {

using Logging::LogLevel;

StoredFile::StoredFile(std::string component, std::string description)
    : m_Component(std::move(component)), m_Description(std::move(description))
{
}

// Has to run before KeepAside or KeepCopy, since it would cancel a refusal they had set.
// Forgetting the last text makes the next Write compare against nothing written earlier.
void StoredFile::ReadStarted()
{
    m_ReadAttempted = true;
    m_WriteAllowed = true;
    m_LastText.clear();
}

void StoredFile::KeepAside(const std::filesystem::path& path)
{
    std::filesystem::path aside;
    std::string error;
    // The outcome of the move is the write permission, so after a failure Write leaves the path
    // alone.
    m_WriteAllowed = Filesystem::MoveFileAside(path, aside, error);
    if (m_WriteAllowed)
        Log::instance()->addInternal(LogLevel::WARN, "%s: Unreadable %s file kept as %s", m_Component.c_str(),
                                     m_Description.c_str(), aside.c_str());
    else
        Log::instance()->addInternal(LogLevel::ERROR, "%s: Could not keep the unreadable %s file %s aside: %s",
                                     m_Component.c_str(), m_Description.c_str(), path.c_str(), error.c_str());
}

void StoredFile::KeepCopy(const std::filesystem::path& path)
{
    std::filesystem::path copy = path;
    // Appends to the full name, so "a.xml" becomes "a.xml.bak" and not "a.bak".
    copy += ".bak";
    std::string error;
    try {
        // The file is read before the replacement starts, so an exception while reading leaves an
        // earlier copy untouched; the handler turns it into a refusal to write.
        m_WriteAllowed = Filesystem::ReplaceFileContents(copy, Filesystem::ReadFile(path.string()), error);
    } catch (const std::exception& e) {
        error = e.what();
        m_WriteAllowed = false;
    }
    if (m_WriteAllowed)
        Log::instance()->addInternal(LogLevel::WARN, "%s: The %s file with skipped entries kept as %s",
                                     m_Component.c_str(), m_Description.c_str(), copy.c_str());
    else
        Log::instance()->addInternal(LogLevel::ERROR, "%s: Could not keep a copy of the %s file %s: %s",
                                     m_Component.c_str(), m_Description.c_str(), path.c_str(), error.c_str());
}

void StoredFile::Report(const std::string& reason, const std::string& line, bool error)
{
    // Compares the short reason, not the line, so a caller that retries in a loop logs a lasting
    // failure once; a different reason is logged again.
    if (reason == m_LastFailure)
        return;
    m_LastFailure = reason;
    if (error)
        Log::addError(line);
    else
        Log::addWarn(line);
}

bool StoredFile::Write(const std::filesystem::path& path, const std::string& text)
{
    const std::string prefix = m_Component + ": The " + m_Description + " file ";
    if (!m_ReadAttempted) {
        Report("unread", prefix + "is not written: it was not read in this run", false);
        return false;
    }
    if (!m_WriteAllowed) {
        Report("aside", prefix + "is not written in this run: the unreadable file could not be kept aside", true);
        return false;
    }
    std::error_code ignored;
    // Unchanged text is skipped only while the file still exists, so a deleted file is created
    // again. The error_code overload makes a failed check count as absent instead of throwing.
    if (text == m_LastText && std::filesystem::is_regular_file(path, ignored))
        return true;
    std::string error;
    if (!Filesystem::ReplaceFileContents(path, text, error)) {
        Report(error, m_Component + ": Could not write " + m_Description + " file " + path.string() + ": " + error,
               true);
        return false;
    }
    // Remembered only after success; otherwise a retry with the same text could be skipped as
    // already written.
    m_LastText = text;
    // Clearing the reason lets the same failure be reported anew if it returns after this
    // recovery.
    if (!m_LastFailure.empty()) {
        m_LastFailure.clear();
        Log::addInfo(prefix + path.string() + " was written again");
    }
    return true;
}

} // namespace Zorvan::Configuration
