#pragma once
// Platform files for the platform tests: a scratch root path for the state
// object (restored afterwards) below which Write puts the file of a
// platform name at Data/MobilePlatforms/<name>/<name>.xml, and the text of
// the fixtures in tests/data/platform with attributes or sections changed.

#include "config/StateSingleton.h"

#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <filesystem>
#include <string>

namespace ZorvanTest {

// The state object's root path is a fresh scratch folder while it lives.
class PlatformRoot {
public:
    PlatformRoot() : m_Old(Zorvan::StateSingleton::Instance().m_RootPath)
    {
        Zorvan::StateSingleton::Instance().m_RootPath = m_Root.Path();
    }
    ~PlatformRoot() { Zorvan::StateSingleton::Instance().m_RootPath = m_Old; }
    PlatformRoot(const PlatformRoot&) = delete;
    PlatformRoot& operator=(const PlatformRoot&) = delete;

    const std::filesystem::path& Path() const { return m_Root.Path(); }
    // Writes the platform file of that name; returns its path.
    std::filesystem::path Write(const std::string& name, const std::string& text) const
    {
        return m_Root.WriteFile("Data/MobilePlatforms/" + name + "/" + name + ".xml", text);
    }

private:
    TempDir m_Root{"platform"};
    std::filesystem::path m_Old;
};

// A fixture of tests/data/platform ("Mecanum.xml", "Differential.xml").
inline std::string PlatformFixture(const std::string& file) { return ReadWholeFile(TestDataPath("platform/" + file)); }

// The text with the first occurrence of from replaced by to (from must be
// there, else the text comes back with "MISSING " in front, failing the
// test that uses it).
inline std::string Replaced(const std::string& text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    if (at == std::string::npos)
        return "MISSING " + text;
    std::string result = text;
    result.replace(at, from.size(), to);
    return result;
}

} // namespace ZorvanTest
