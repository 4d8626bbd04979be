// The persistent variables' file: read, then written back.

#include "FuzzTarget.h"

#include "config/StateSingleton.h"

ZORVAN_FUZZ_ENTRY(variable_storage)
{
    const auto path = ZorvanFuzz::WriteInput("variables/variableStorage.xml", data, size);
    Zorvan::StateSingleton state;
    state.m_RootPath = path.parent_path();
    state.ReadVariablesFromStorage();
    state.WriteVariablesToStorage();
    return 0;
}
