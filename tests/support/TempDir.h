#pragma once
// A temporary folder that a test owns and removes again.

#include <filesystem>
#include <string>

namespace ZorvanTest {

class TempDir {
public:
    // Creates a fresh folder below the working directory (each test process
    // runs in a scratch folder of its own).
    explicit TempDir(const std::string& prefix = "tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }
    std::filesystem::path operator/(const std::string& name) const { return m_Path / name; }

    // Writes a file below the folder, creating parent folders.
    std::filesystem::path WriteFile(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path m_Path;
};

// Whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& file);

// Absolute path of a fixture below tests/data.
std::filesystem::path TestDataPath(const std::string& relative);

} // namespace ZorvanTest
