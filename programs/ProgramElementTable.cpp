/*
 * Keeps element rows in a map under one mutex; Find hands out copies, so a row in use survives its
 * replacement by Register.
 */
#include "programs/ProgramElementTable.h"

#include <utility>

namespace Zorvan::Programs {

ProgramElementTable& ProgramElementTable::Instance()
{
    // Never deleted, so the table can still be used while other statics are destroyed at exit.
    static ProgramElementTable* table = [] {
        auto* created = new ProgramElementTable();
        RegisterStandardProgramElements(*created);
        return created;
    }();
    return *table;
}

void ProgramElementTable::Register(const std::string& name, ElementRow row)
{
    std::lock_guard lock(m_Mutex);
    m_Rows[name] = std::move(row);
}

std::optional<ElementRow> ProgramElementTable::Find(std::string_view name) const
{
    std::lock_guard lock(m_Mutex);
    const auto found = m_Rows.find(name);
    if (found == m_Rows.end())
        return std::nullopt;
    return found->second;
}

} // namespace Zorvan::Programs
