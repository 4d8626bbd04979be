#pragma once
// A data folder of a benchmark's own under the temporary folder, set as the
// state object's root for its lifetime (the old root comes back and the
// folder is removed afterwards): Data/Robots and Data/Programs ready.

#include "config/StateSingleton.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace ZorvanBench {

class DataFolder {
public:
    explicit DataFolder(const std::string& name)
        : m_Root(std::filesystem::temp_directory_path() / ("zorvan-bench-" + name + "-" + std::to_string(getpid())))
    {
        std::filesystem::create_directories(m_Root / "Data/Robots");
        std::filesystem::create_directories(m_Root / "Data/Programs");
        m_OldRoot = Zorvan::StateSingleton::Instance().m_RootPath;
        Zorvan::StateSingleton::Instance().m_RootPath = m_Root;
    }
    ~DataFolder()
    {
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        std::error_code error;
        std::filesystem::remove_all(m_Root, error);
    }
    DataFolder(const DataFolder&) = delete;
    DataFolder& operator=(const DataFolder&) = delete;

    // Copies a file to the path relative to the root.
    void Copy(const std::filesystem::path& from, const std::string& to) const
    {
        std::filesystem::create_directories((m_Root / to).parent_path());
        std::filesystem::copy_file(from, m_Root / to, std::filesystem::copy_options::overwrite_existing);
    }
    // Writes text to the path relative to the root.
    void Write(const std::string& to, const std::string& text) const
    {
        std::filesystem::create_directories((m_Root / to).parent_path());
        std::ofstream(m_Root / to) << text;
    }

private:
    std::filesystem::path m_Root;
    std::filesystem::path m_OldRoot;
};

} // namespace ZorvanBench
