#pragma once
// PATH set to a value of the test's own for the life of the scope, and put
// back as it was (unset if it was) at its end. Set while no other thread of
// the test looks PATH up.

#include <cstdlib>
#include <string>

namespace ZorvanTest {

class ScopedPath {
public:
    explicit ScopedPath(const std::string& value)
    {
        const char* path = std::getenv("PATH");
        m_Had = path != nullptr;
        m_Old = m_Had ? path : "";
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath()
    {
        if (m_Had)
            ::setenv("PATH", m_Old.c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

    // PATH with folder put first.
    static std::string Before(const std::string& folder)
    {
        const char* path = std::getenv("PATH");
        return path != nullptr && *path != '\0' ? folder + ":" + path : folder;
    }

private:
    bool m_Had = false;
    std::string m_Old;
};

} // namespace ZorvanTest
