#include "core/Log.h"
#include "core/Version.h"

int main()
{
    // The full start-up sequence (settings, robot, servers, main loop) joins
    // here as its parts are built; for now the process announces itself.
    Zorvan::Log::addInfo("Fennick - Zorvan");
    Zorvan::Log::instance()->addInternal(Zorvan::Logging::LogLevel::INFO, "Version %s",
                                         Zorvan::Version::GetVersionSemVer().c_str());
    Zorvan::Log::addInfo("");
    return 0;
}
