#pragma once
// The bundled demo's Data/ in the test's working folder, which becomes the
// state object's root (persistent variables).

#include "SourcePaths.h"

#include "config/StateSingleton.h"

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

} // namespace ZorvanTest
