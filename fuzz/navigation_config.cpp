// The SLAM section of the platform file as the navigation hub reads and
// rewrites it: the input becomes the platform file of "fuzz" below the
// scratch folder, goes through Init (forced, so that a file without a
// section builds the defaults as well) and, when it read, through the
// rewrite. A rewritten file that the hub then cannot read is a finding.

#include "FuzzTarget.h"

#include "config/StateSingleton.h"
#include "navigation/NavigationMaster.h"

#include <cstdlib>
#include <string>

ZORVAN_FUZZ_ENTRY(navigation_config)
{
    Zorvan::StateSingleton::Instance().m_RootPath = ZorvanFuzz::ScratchFolder();
    const std::string path = ZorvanFuzz::WriteInput("Data/MobilePlatforms/fuzz/fuzz.xml", data, size).string();
    Zorvan::Navigation::NavigationMaster hub;
    const int status = hub.Init("fuzz", nullptr, true);
    ZorvanFuzz::ResetState();
    if (status != 0)
        return 0;
    hub.m_SLAMActive.store(true);
    if (hub.UpdateConfiguration(path) != 0)
        std::abort();
    Zorvan::Navigation::NavigationMaster reread;
    if (reread.Init("fuzz", nullptr, false) != 0)
        std::abort();
    ZorvanFuzz::ResetState();
    return 0;
}
