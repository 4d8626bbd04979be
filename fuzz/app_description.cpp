// An app's description file (zvapp.xml) as an installed or uploaded app
// brings it: read by the app manager from a folder of its own, its app
// registered and then forgotten again.

#include "FuzzTarget.h"

#include "apps/AppManager.h"

ZORVAN_FUZZ_ENTRY(app_description)
{
    static Zorvan::Apps::AppManager manager;
    const auto file = ZorvanFuzz::WriteInput("apps/Fuzz/zvapp.xml", data, size);
    if (const auto app = manager.LoadApp(file.parent_path(), true))
        (void)manager.UnloadApp(app->GetName());
    return 0;
}
