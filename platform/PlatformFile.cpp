/*
 * Finds, parses and checks a platform's XML file and hands back its root element. Both entry
 * points keep one order: the path must be a regular file, it must parse, and it must hold the
 * root; the first step that fails ends the call with root null. One resolves a platform name and
 * fills the document owned by the ConfigFile, the other takes a ready path and the caller's
 * document. The root points into that document, so it must not be used once the document is
 * cleared, loaded again or destroyed.
 */
#include "platform/PlatformFile.h"

#include "config/ConfigFile.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "platform/PlatformKinematic.h"

#include <tinyxml2.h>

#include <filesystem>
#include <system_error>

namespace Zorvan::MobilePlatform {

namespace {

constexpr const char* kRoot = "MobilePlatform";

// Why a path that is no regular file cannot be read.
std::string WhyMissing(const std::string& path)
{
    // The error_code overload keeps exists from throwing; a path whose state cannot be queried
    // yields false and so reads as no such file.
    std::error_code error;
    return std::filesystem::exists(path, error) ? " (not a regular file)" : " (no such file)";
}

// Loads the file; false with the system's reason (a file that cannot be
// read) or the parser's (its line, error and element) in brackets.
bool Load(tinyxml2::XMLDocument& document, const std::string& path, std::string& why)
{
    std::string reason;
    if (Configuration::ConfigFile::LoadDocument(document, path, reason))
        return true;
    why = " (" + reason + ")";
    return false;
}

std::string WhyNoRoot(const tinyxml2::XMLDocument& document)
{
    const tinyxml2::XMLElement* other = document.FirstChildElement();
    return other != nullptr ? StringUtils::Format(" (root element %s)", other->Name()) : " (no root element)";
}

} // namespace

int OpenPlatformFile(const std::string& name, Configuration::ConfigFile& file, const tinyxml2::XMLElement*& root)
{
    root = nullptr;
    const std::string path = PlatformKinematic::PlatformFilePath(name);
    std::error_code error;
    // A directory fails here too, before the parser sees it. The error code goes unread because
    // WhyMissing queries the path again for its text.
    if (!std::filesystem::is_regular_file(path, error)) {
        file.Fail("could not find platform ini file: " + path + WhyMissing(path), "101 Platform Ini file not found");
        return 2;
    }
    tinyxml2::XMLDocument& document = file.Document();
    if (std::string why; !Load(document, path, why)) {
        file.Fail("could not read platform ini file XML code correctly: " + path + why,
                  "102 Platform Ini file not valid");
        return 3;
    }
    // Searches the top-level elements by name, while WhyNoRoot reports the first one whatever it
    // is called.
    root = document.FirstChildElement(kRoot);
    if (root == nullptr) {
        file.Fail(file.MissingLine(kRoot) + WhyNoRoot(document), "103 Platform Ini file not complete");
        return 4;
    }
    return 0;
}

int ReloadPlatformFile(const std::string& path, tinyxml2::XMLDocument& document, const Configuration::ConfigFile& file,
                       const char* noRoot, tinyxml2::XMLElement*& root)
{
    root = nullptr;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        Log::addError(file.Prefix() + ": could not read platform ini file " + path + WhyMissing(path));
        return 1;
    }
    if (std::string why; !Load(document, path, why)) {
        Log::addError(file.Prefix() + ": could not read platform ini file " + path + why);
        return 1;
    }
    root = document.FirstChildElement(kRoot);
    if (root == nullptr) {
        file.Fail(noRoot, "config file corrupt");
        return 2;
    }
    return 0;
}

} // namespace Zorvan::MobilePlatform
