#pragma once
// The bundled demo's Data/ in the test's working folder, which becomes the
// state object's root (persistent variables).

#include "SourcePaths.h"

#include "config/StateSingleton.h"

#include "support/SeriousFailTest.h"

#include <filesystem>

namespace ZorvanTest {

// Copies the demo's Data/ here and makes this folder the root; returns the
// root before, for the test's tear-down.
inline std::filesystem::path UseDemoData()
{
    namespace fs = std::filesystem;
    const fs::path old = Zorvan::StateSingleton::Instance().m_RootPath;
    Zorvan::StateSingleton::Instance().m_RootPath = fs::current_path();
    fs::copy(fs::path(ZORVAN_SOURCE_DIR) / "Data", "Data", fs::copy_options::recursive);
    return old;
}

// A test in a copy of the demo's Data/, the state object's root restored
// after it.
class DemoDataTest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        m_OldRoot = UseDemoData();
    }
    void TearDown() override
    {
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        SeriousFailTest::TearDown();
    }

    std::filesystem::path m_OldRoot;
};

} // namespace ZorvanTest
