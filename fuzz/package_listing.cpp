// The checks an app package passes before it is unpacked. An input that
// starts like a zip archive ("PK\3\4") is a package: listed by unzip and
// zipinfo and, when its listing is accepted, unpacked into a folder of its
// own and walked. Any other input is the two listings themselves, the names
// (as unzip -Z1 prints them) before the first NUL byte and the details (as
// zipinfo -s -T prints them) after it.
//
// An accepted entry that would land outside the folder it is unpacked into,
// or in one of the apps folder's own, and anything an accepted package puts
// beside that folder, are findings (abort).

#include "FuzzTarget.h"

#include "apps/Compression.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

const Compression::PackageLimits Limits{64, 1 << 20};

// Where an accepted entry lands: below the folder, in a top folder with a
// plain name that is none of the apps folder's own.
void CheckAccepted(const std::vector<Compression::PackageEntry>& entries)
{
    const std::filesystem::path folder = "/apps/work";
    for (const Compression::PackageEntry& entry : entries) {
        const std::filesystem::path placed = (folder / entry.name).lexically_normal();
        const std::filesystem::path relative = placed.lexically_relative(folder);
        if (relative.empty() || *relative.begin() == ".." || *relative.begin() == "." || relative.is_absolute())
            std::abort();
        const std::string top = relative.begin()->string();
        if (top == "Temp" || top == ".processes")
            std::abort();
        if (entry.name.find('\0') != std::string::npos || entry.name.find('\\') != std::string::npos)
            std::abort();
    }
}

void Unpack(const std::filesystem::path& archive)
{
    const std::filesystem::path folder = archive.parent_path();
    const std::filesystem::path work = folder / "work";
    Compression::Unzip(folder, archive, work, std::chrono::seconds(10));
    Compression::CheckUnpacked(work, Limits);
}

} // namespace

ZORVAN_FUZZ_ENTRY(package_listing)
{
    static const char ZipMagic[] = "PK\3\4";
    std::vector<Compression::PackageEntry> entries;
    if (size >= 4 && std::memcmp(data, ZipMagic, 4) == 0) {
        const auto archive = ZorvanFuzz::WriteInput("package/pkg.zip", data, size);
        const std::filesystem::path folder = archive.parent_path();
        std::error_code ignored;
        std::filesystem::remove_all(folder / "work", ignored);
        try {
            entries = Compression::ListPackage(archive, std::chrono::seconds(10));
            Compression::CheckPackage(entries, Limits);
        } catch (const std::exception&) {
            return 0;
        }
        CheckAccepted(entries);
        try {
            Unpack(archive);
        } catch (const std::exception&) {
        }
        // Nothing but the archive and the folder it was unpacked into.
        for (const auto& item : std::filesystem::directory_iterator(folder))
            if (item.path() != archive && item.path() != folder / "work")
                std::abort();
        std::filesystem::remove_all(folder / "work", ignored);
        return 0;
    }
    const std::string text = ZorvanFuzz::Text(data, size);
    const std::size_t split = text.find('\0');
    try {
        entries = Compression::ParseListing(text.substr(0, split),
                                            split == std::string::npos ? std::string() : text.substr(split + 1));
        Compression::CheckPackage(entries, Limits);
    } catch (const std::exception&) {
        return 0;
    }
    CheckAccepted(entries);
    return 0;
}
