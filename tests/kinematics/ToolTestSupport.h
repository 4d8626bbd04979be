#pragma once
// Helpers of the tool tests: a root folder of their own (the tool files
// live in <root>/Data/Tools), tool files written from their parts, and the
// log read back.

#include "config/StateSingleton.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ZorvanTest {

// A tool file: the three elements with the given attribute texts; an
// element whose text is "-" is left out.
inline std::string ToolXml(const std::string& offset, const std::string& kinematic, const std::string& interface)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<Tool>\n";
    if (offset != "-")
        xml += "  <OFFSET " + offset + "/>\n";
    if (kinematic != "-")
        xml += "  <KINEMATIC " + kinematic + "/>\n";
    if (interface != "-")
        xml += "  <INTERFACE " + interface + "/>\n";
    return xml + "</Tool>\n";
}

// Points the state object's root at a temporary folder for the test.
class ToolRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_OldRoot = Zorvan::StateSingleton::Instance().m_RootPath;
        Zorvan::StateSingleton::Instance().m_RootPath = m_Root.Path();
        DrainRelay();
    }
    void TearDown() override { Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot; }

    // Writes Data/Tools/<name>; returns its complete path.
    std::filesystem::path WriteTool(const std::string& name, const std::string& xml) const
    {
        return m_Root.WriteFile("Data/Tools/" + name, xml);
    }
    // A fixture of tests/data/kinematics/Data/Tools, copied under the root.
    std::filesystem::path CopyFixtureTool(const std::string& name) const
    {
        return WriteTool(name, ReadWholeFile(TestDataPath("kinematics/Data/Tools/" + name)));
    }
    std::string ToolPath(const std::string& name) const { return (m_Root.Path() / "Data" / "Tools" / name).string(); }
    // ERROR lines logged since the last call.
    static std::vector<std::string> Errors() { return TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::ERROR); }

    TempDir m_Root{"root"};
    std::filesystem::path m_OldRoot;
};

} // namespace ZorvanTest
