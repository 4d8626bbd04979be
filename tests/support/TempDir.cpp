/*
 * Gives a test a uniquely named scratch folder that lives as long as its TempDir object, writes
 * files into it, reads files back whole and finds fixtures.
 */
#include "support/TempDir.h"
#include "SourcePaths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ZorvanTest {

TempDir::TempDir(const std::string& prefix)
{
    std::string pattern = (std::filesystem::current_path() / (prefix + ".XXXXXX")).string();
    // mkdtemp replaces the six X inside pattern itself, so the real name is known only after the
    // call.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create temporary folder " + pattern);
    m_Path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Owner rights come back first, because a folder a test left without write permission cannot
    // be emptied; ec keeps the destructor from throwing.
    std::filesystem::permissions(m_Path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_Path, ec);
}

std::filesystem::path TempDir::WriteFile(const std::string& relative, const std::string& content) const
{
    std::filesystem::path file = m_Path / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::string ReadWholeFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path TestDataPath(const std::string& relative)
{
    return std::filesystem::path(ZORVAN_TEST_DATA_DIR) / relative;
}

} // namespace ZorvanTest
