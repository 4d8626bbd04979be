#pragma once
// App packages and backups are zip archives; the system never reads the
// format itself but runs Info-ZIP's zip and unzip (and zipinfo to list a
// package before it is unpacked), always with argument vectors and with
// operands that cannot be read as options.
//
// Threads: [any] but blocking: install and backup jobs only, never the
// control cycle or an RPC thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Compression {

// unzip's time limit.
inline constexpr std::chrono::seconds UnzipTimeout{60};
// The most an unpacked package may hold unless a caller says otherwise.
inline constexpr std::uint64_t DefaultUnpackLimitBytes = 256ull * 1024 * 1024;

// Archives directory (relative to workingDirectory when it lies inside it)
// into archive, running zip in workingDirectory without a time limit;
// symbolic links are stored as links.
// Throws std::runtime_error "Failed to zip directory '<directory>': <reason>".
void Zip(const std::filesystem::path& workingDirectory, const std::filesystem::path& directory,
         const std::filesystem::path& archive);

// Unpacks archive into destination, running unzip in workingDirectory for
// at most timeout. What unzip really writes is bounded, whatever sizes the
// archive declares: no file may grow past maxBytes (a file-size limit of the
// child), and unzip is ended as soon as the files below destination hold
// more than maxBytes together ("unpacked package holds more than <n>
// bytes"); what it wrote stays for the caller to remove. Exit codes 1 and 2
// are warnings. Throws std::runtime_error "Failed to unzip file '<archive>'
// to '<destination>': <reason>".
void Unzip(const std::filesystem::path& workingDirectory, const std::filesystem::path& archive,
           const std::filesystem::path& destination, std::chrono::nanoseconds timeout = UnzipTimeout,
           std::uint64_t maxBytes = DefaultUnpackLimitBytes);

// What a package may hold before it is unpacked.
struct PackageLimits {
    std::size_t maxEntries = 10000;
    std::uint64_t maxTotalBytes = 256ull * 1024 * 1024;
};

// One entry of a package as the listing declares it.
struct PackageEntry {
    std::string name;
    // ls-style mode text: '-' regular file, 'd' folder, '?' no type recorded
    // (a file to unzip), anything else refused.
    char type = '?';
    std::uint64_t size = 0;
};

// The entries of archive (unzip -Z1 for the names, zipinfo for kinds and
// sizes). Throws std::runtime_error when the tools fail or their listings
// disagree.
std::vector<PackageEntry> ListPackage(const std::filesystem::path& archive,
                                      std::chrono::nanoseconds timeout = UnzipTimeout);
// The entries from the two listings ListPackage reads: namesText as unzip
// -Z1 prints it (a name a line), detailsText as zipinfo -s -T does. Throws
// std::runtime_error "package listing is inconsistent" when they disagree.
std::vector<PackageEntry> ParseListing(const std::string& namesText, const std::string& detailsText);

// Refuses a package (std::runtime_error with the reason) whose entries
// could place anything outside the folder it is unpacked into or anything
// but plain files and folders: absolute names, ".." or empty components,
// backslashes or control characters, links and other special entries,
// repeated names, a top folder that is not one plain name or is one of the
// apps folder's own ("Temp", ".processes"), more entries or more declared
// bytes than the limits.
void CheckPackage(const std::vector<PackageEntry>& entries, const PackageLimits& limits);

// Walks an unpacked folder again (declared sizes can lie): throws
// std::runtime_error for a link, a special file, more entries or more
// bytes than the limits.
void CheckUnpacked(const std::filesystem::path& folder, const PackageLimits& limits);

// The argument for a path operand: a relative path starts with "./", so a
// name such as "-x" is never read as an option.
std::string Operand(const std::filesystem::path& path);

} // namespace Compression
