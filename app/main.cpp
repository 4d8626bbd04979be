#include "core/Log.h"

int main()
{
    Zorvan::Log::addInfo("Fennick - Zorvan");
    return 0;
}
