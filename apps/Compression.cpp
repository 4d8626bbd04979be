/*
 * Packs and unpacks archives by running zip, unzip and zipinfo as child processes and turning
 * their exit codes into logged warnings or exceptions. For a package, ListPackage gathers two
 * listings and has ParseListing join them into entries, CheckPackage judges what those entries
 * declare, Unzip writes the files under a byte bound, and CheckUnpacked walks what is then on
 * disk. Unzip calls neither check, so the caller has to keep that order. Nothing is kept between
 * calls. Zip and Unzip log a failure before they throw it, while the listing and checking
 * functions only throw.
 */
#include "apps/Compression.h"

#include "core/Log.h"
#include "core/Process.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string_view>

namespace Compression {

using Zorvan::Log;
using Zorvan::Logging::LogLevel;

namespace {

// Zip deals with exit codes 0 and 3 before it gets here, so they have no case of their own.
std::string ZipError(int code)
{
    switch (code) {
    case 2: return "unexpected end of zip file";
    case 4: return "unable to allocate memory";
    case 5: return "severe error in zipfile format";
    case 6: return "entry too large to be processed";
    case 7: return "invalid comment format";
    case 8: return "out of memory";
    case 9: return "aborted by user";
    case 10: return "encountered an error while using a temp file";
    case 11: return "file read or seek error";
    case 12: return "zip has nothing to do";
    case 13: return "missing or empty zip file";
    case 14: return "error writing to a file";
    case 15: return "unable to create a file to write to";
    case 16: return "bad command line parameters";
    default: return "unknown error " + std::to_string(code);
    }
}

// Unzip handles 0, 1 and 2 itself. It passes -1 for a child ended by a signal, which comes out as
// "unknown error -1".
std::string UnzipError(int code)
{
    switch (code) {
    case 3: return "severe error in zipfile format";
    case 4:
    case 5:
    case 6:
    case 7: return "unable to allocate memory";
    case 9: return "file not found";
    case 10: return "invalid options";
    case 11: return "no matching files were found";
    case 50: return "out of disk space";
    case 51: return "the end of the ZIP archive was encountered prematurely";
    case 80: return "aborted by user";
    case 81: return "unsupported compression or decryption method";
    case 82: return "no files found due to bad decryption password";
    default: return "unknown error " + std::to_string(code);
    }
}

// Both output streams captured; the input is ours and closed at once, so a
// tool that asks (unzip: "replace?") reads its end instead of waiting.
System::ProcessOptions ToolOptions(const std::filesystem::path& workingDirectory)
{
    System::ProcessOptions options;
    options.pipeStdin = true;
    options.pipeStdout = true;
    options.pipeStderr = true;
    options.workingDirectory = workingDirectory.string();
    return options;
}

// All of stderr follows all of stdout, so the order in which the tool mixed the two is lost.
std::string OutputOf(const System::RunResult& result) { return result.stdoutText + result.stderrText; }

// No time limit for zip: a large app takes what it takes.
constexpr std::chrono::nanoseconds NoLimit = std::chrono::hours(24 * 365);

} // namespace

// "-x.zip" becomes "./-x.zip" and "a/b" becomes "./a/b", while "/a", "./a" and "../a" pass
// unchanged. The added "./" names the same file, so the result still resolves against the
// directory the tool runs in.
std::string Operand(const std::filesystem::path& path)
{
    const std::string text = path.string();
    if (path.is_absolute() || text.starts_with("./") || text.starts_with("../"))
        return text;
    return "./" + text;
}

void Zip(const std::filesystem::path& workingDirectory, const std::filesystem::path& directory,
         const std::filesystem::path& archive)
{
    const std::string directoryText = directory.string();
    const std::string workingText = workingDirectory.string();
    std::string relative = directoryText;
    // With "/apps" and "/apps/foo" the cut starts at 5 + 1 and leaves "foo", so the entries are
    // named from foo on and not from the root. The extra 1 skips the separator, which presumes a
    // workingDirectory without a trailing slash. A directory elsewhere keeps its full text.
    if (directoryText.size() > workingText.size() && directoryText.starts_with(workingText))
        relative = directoryText.substr(workingText.size() + 1);
    // Declared outside the try so that the handler can still log what zip printed. It stays empty
    // when Run itself throws.
    std::string output;
    try {
        // -y: a link is stored as a link, never followed: a backup holds
        // the app's folder and nothing a link in it leads to.
        const System::RunResult result = System::Run("zip", {"zip", "-r", "-y", Operand(archive), Operand(relative)},
                                                     ToolOptions(workingDirectory), NoLimit);
        output = OutputOf(result);
        if (result.exitCode == 3) {
            Log::instance()
                ->addInternal(LogLevel::WARN,
                              "zip: generic error in zip file format, compressing may have completed successfully");
        } else if (result.exitCode != 0) {
            throw std::runtime_error(ZipError(result.exitCode));
        }
    } catch (const std::exception& e) {
        const std::string message = "Failed to zip directory '" + directoryText + "': " + e.what();
        Log::instance()->addInternal(LogLevel::ERROR, message);
        if (!output.empty())
            Log::instance()->addInternal(LogLevel::ERROR, "zip output:\r\n%s", output.c_str());
        else
            Log::instance()->addInternal(LogLevel::ERROR, "zip did not output anything");
        throw std::runtime_error(message);
    }
}

namespace {

// How often a running unzip's output is measured.
constexpr std::chrono::milliseconds UnpackWatchStep{20};

// Bytes of the regular files below folder (links not followed).
std::uint64_t WrittenBytes(const std::filesystem::path& folder)
{
    std::uint64_t total = 0;
    // Error codes instead of exceptions, because unzip is changing the tree during the walk: a
    // folder not created yet counts as 0 bytes, and an error on the way ends the walk with the sum
    // so far.
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::error_code statusError;
        // is_regular_file follows a link to its target, so the link test is needed to keep a
        // linked file's size out of the sum.
        if (it->is_regular_file(statusError) && !it->is_symlink(statusError)) {
            const std::uintmax_t size = it->file_size(statusError);
            if (!statusError)
                total += size;
        }
    }
    return total;
}

} // namespace

void Unzip(const std::filesystem::path& workingDirectory, const std::filesystem::path& archive,
           const std::filesystem::path& destination, std::chrono::nanoseconds timeout, std::uint64_t maxBytes)
{
    // Built before the try because the handler logs the same arguments.
    const std::vector<std::string> args = {"unzip", Operand(archive), "-d", Operand(destination)};
    // unzip resolves a relative destination against its own working directory, but WrittenBytes
    // runs in this process, so the path is joined here. Files already below it count towards
    // maxBytes too.
    const std::filesystem::path written = destination.is_absolute() ? destination : workingDirectory / destination;
    const std::string tooMuch = "unpacked package holds more than " + std::to_string(maxBytes) + " bytes";
    std::string output;
    try {
        System::ProcessOptions options = ToolOptions(workingDirectory);
        // One byte more than the bound, so that a file past it shows below.
        options.fileSizeLimitBytes = maxBytes + 1;
        System::Process child;
        child.Start("unzip", args, options);
        // Closed before the first wait, so that a question from unzip meets the end of its input
        // and does not use up the timeout.
        child.CloseStdin();
        std::string out, err;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const bool ended = child.Wait(UnpackWatchStep, &out, &err);
            // Measured before ended is looked at, so that what unzip wrote in its last step is
            // counted even if it has already finished. With maxBytes 100 the child may write a
            // file of 101 bytes, and 101 > 100 gives the clear message here; a file limit of
            // exactly 100 would never trip this test for a single large file.
            if (WrittenBytes(written) > maxBytes) {
                child.Terminate(std::chrono::nanoseconds::zero());
                output = out + err;
                throw std::runtime_error(tooMuch);
            }
            // Tested before the deadline, so an unzip that finishes during the last step counts as
            // finished and not as timed out.
            if (ended)
                break;
            if (std::chrono::steady_clock::now() >= deadline) {
                child.Terminate();
                output = out + err;
                throw std::runtime_error("unzip wait timed out");
            }
        }
        output = out + err;
        // The signal is asked first, so that a killed child can't pass as a success; -1 matches no
        // warning below and ends in the throw.
        const int exitCode = child.TermSignal() != 0 ? -1 : child.ExitCode();
        if (exitCode == 1) {
            Log::instance()->addInternal(LogLevel::WARN, "unzip: one or more warnings occured");
        } else if (exitCode == 2) {
            Log::instance()
                ->addInternal(LogLevel::WARN,
                              "unzip: generic error in zip file format, decompressing may have completed successfully");
        } else if (exitCode != 0) {
            throw std::runtime_error(UnzipError(exitCode));
        }
    } catch (const std::exception& e) {
        // Each failure in the try, from starting the child to its exit code, leaves through here
        // with one message form. The caller sees only that message; the command line and the
        // tool's output go to the log.
        const std::string message =
            "Failed to unzip file '" + archive.string() + "' to '" + destination.string() + "': " + e.what();
        Log::instance()->addInternal(LogLevel::ERROR, message);
        std::string commandLine;
        for (const std::string& arg : args)
            commandLine += " " + arg;
        Log::instance()->addInternal(LogLevel::ERROR, "unzip called in '%s':%s", workingDirectory.c_str(),
                                     commandLine.c_str());
        if (!output.empty())
            Log::instance()->addInternal(LogLevel::ERROR, "unzip output:\r\n%s", output.c_str());
        else
            Log::instance()->addInternal(LogLevel::ERROR, "unzip did not output anything");
        throw std::runtime_error(message);
    }
}

namespace {

// A newline ends a line and does not start another: "a\nb\n" gives two lines, "a\n\nb" gives three
// with an empty one between, and empty text gives none. ParseListing compares line counts and
// relies on this.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Only stdout is returned, so that text on stderr can't shift the lines to be parsed. Each nonzero
// exit code is a failure here, including the codes 1 and 2 that Unzip accepts as warnings, because
// a partial listing must not be judged as the whole package.
std::string Listing(const std::string& tool, const std::vector<std::string>& args, std::chrono::nanoseconds timeout)
{
    System::ProcessOptions options;
    options.pipeStdin = true;
    options.pipeStdout = true;
    options.pipeStderr = true;
    const System::RunResult result = System::Run(tool, args, options, timeout);
    if (result.exitCode != 0)
        throw std::runtime_error("could not list the package: " + tool + " ended with " +
                                 std::to_string(result.exitCode));
    return result.stdoutText;
}

} // namespace

// The two tools run one after the other, each with the full timeout, so the call can take about
// twice that long.
std::vector<PackageEntry> ListPackage(const std::filesystem::path& archive, std::chrono::nanoseconds timeout)
{
    const std::string names = Listing("unzip", {"unzip", "-Z1", Operand(archive)}, timeout);
    return ParseListing(names, Listing("zipinfo", {"zipinfo", "-s", "-T", Operand(archive)}, timeout));
}

// Works on text alone and starts no tool. The names come from the first listing and serve to
// verify the second, so a name with blanks in it never has to be guessed from the columns.
std::vector<PackageEntry> ParseListing(const std::string& namesText, const std::string& detailsText)
{
    const std::vector<std::string> names = SplitLines(namesText);
    // zipinfo -s -T: two header lines, one line per entry ("mode version os
    // size type method time name"), one total line.
    const std::vector<std::string> lines = SplitLines(detailsText);
    // Two headers and a total make three extra lines: 2 entries need 5 lines, with the entries at
    // index 2 and 3. This check also keeps lines[i + 2] in range.
    if (lines.size() != names.size() + 3)
        throw std::runtime_error("package listing is inconsistent");
    std::vector<PackageEntry> entries;
    entries.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view line = lines[i + 2];
        std::size_t position = 0;
        std::string_view fields[7];
        for (auto& field : fields) {
            while (position < line.size() && line[position] == ' ')
                ++position;
            // find gives npos when the last field runs to the end of the line, and min turns that
            // into the line's length. Once the line is used up, the remaining fields come out
            // empty.
            const std::size_t end = std::min(line.find(' ', position), line.size());
            field = line.substr(position, end - position);
            // Stops on the blank after the field, or at the end of the line. After the seventh
            // field the test below relies on this: it first makes sure that position + 1 is still
            // within the line, since substr would throw out_of_range beyond it.
            position = end;
        }
        // The name follows the time after exactly one blank.
        if (position + 1 > line.size() || line.substr(position + 1) != names[i] || fields[0].empty())
            throw std::runtime_error("package listing is inconsistent");
        PackageEntry entry;
        entry.name = names[i];
        // The first character of the mode text tells the kind, so "-rw-r--r--" gives '-' and
        // "drwxr-xr-x" gives 'd'.
        entry.type = fields[0].front();
        try {
            std::size_t used = 0;
            entry.size = std::stoull(std::string(fields[3]), &used);
            // stoull stops at the first character it can't use, so "12x" would pass as 12;
            // comparing the used length refuses it. This throw and stoull's own end in the same
            // message.
            if (used != fields[3].size())
                throw std::invalid_argument("size");
        } catch (const std::exception&) {
            throw std::runtime_error("package listing is inconsistent");
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Looks only at the listing and touches no file. The first broken rule throws, so the entries
// after it are not examined.
void CheckPackage(const std::vector<PackageEntry>& entries, const PackageLimits& limits)
{
    if (entries.size() > limits.maxEntries)
        throw std::runtime_error("package has more than " + std::to_string(limits.maxEntries) + " entries");
    std::uint64_t total = 0;
    std::set<std::string> seen;
    for (const PackageEntry& entry : entries) {
        const std::string& name = entry.name;
        // Always throws, so the code after a call to it can take the refused case as excluded.
        const auto refuse = [&name](const std::string& why) {
            throw std::runtime_error("package entry \"" + name + "\" refused: " + why);
        };
        if (name.empty() || name.front() == '/')
            refuse("absolute or empty name");
        // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative
        // there, compare below 0x20 and be refused as control characters.
        if (std::any_of(name.begin(), name.end(),
                        [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            refuse("backslash or control character in its name");
        // Components: a trailing slash marks a folder, nothing else may be
        // empty, "." or "..".
        const std::string trimmed = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
        std::size_t start = 0;
        bool top = true;
        // "a/b/" was trimmed to "a/b" and gives "a" and "b". "a//" keeps one slash after trimming,
        // so its second component is empty and is refused.
        for (;;) {
            const std::size_t end = std::min(trimmed.find('/', start), trimmed.size());
            const std::string component = trimmed.substr(start, end - start);
            if (component.empty() || component == "." || component == "..")
                refuse("'.', '..' or empty component");
            // The apps folder's own scratch and process-record folders are
            // no apps.
            if (top && (component == "Temp" || component == ".processes"))
                refuse("top folder \"" + component + "\"");
            top = false;
            if (end >= trimmed.size())
                break;
            start = end + 1;
        }
        // '?': no file type recorded (Python's zipfile, some other tools);
        // unzip writes such an entry as a plain file.
        if (entry.type != '-' && entry.type != 'd' && entry.type != '?')
            refuse("not a regular file or folder");
        if (entry.type == 'd' && name.back() != '/')
            refuse("folder without trailing slash");
        // The trimmed name is compared, so a file "a" and a folder "a/" count as the same name.
        if (!seen.insert(trimmed).second)
            refuse("name repeated");
        total += entry.size;
        if (total > limits.maxTotalBytes)
            throw std::runtime_error("package declares more than " + std::to_string(limits.maxTotalBytes) + " bytes");
    }
}

// Errors while walking or reading a size throw as well, unlike in WrittenBytes: a folder that
// can't be read in full must not pass.
void CheckUnpacked(const std::filesystem::path& folder, const PackageLimits& limits)
{
    std::uint64_t total = 0;
    std::size_t count = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(folder);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        // symlink_status describes the link and not its target, so a link is neither folder nor
        // regular file below and is refused.
        const std::filesystem::file_status status = it->symlink_status();
        // Folders count as entries, though they add nothing to the bytes.
        if (++count > limits.maxEntries)
            throw std::runtime_error("unpacked package has more than " + std::to_string(limits.maxEntries) +
                                     " entries");
        if (std::filesystem::is_directory(status))
            continue;
        if (!std::filesystem::is_regular_file(status))
            throw std::runtime_error("unpacked package holds \"" + it->path().lexically_relative(folder).string() +
                                     "\", which is no regular file or folder");
        total += it->file_size();
        if (total > limits.maxTotalBytes)
            throw std::runtime_error("unpacked package holds more than " + std::to_string(limits.maxTotalBytes) +
                                     " bytes");
    }
}

} // namespace Compression
