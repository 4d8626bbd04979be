// What tells the app manager's processes from others: a record of its
// records folder (read at the start: the record of a gone run, of one still
// running, of an earlier version or something else of that name), an
// environment block as /proc/<pid>/environ gives it and a process number as
// /proc names it. The first byte picks: 'R' a record, 'O' a record of an
// earlier version, 'E' an environment block, anything else a number.
//
// No process carries the tokens of the records written here: any signal
// the start-up would send is a finding (abort), and so is a number accepted
// that does not read back as the text.

#include "FuzzTarget.h"

#include "apps/AppProcessRecord.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

ZORVAN_FUZZ_ENTRY(app_process_records)
{
    using Zorvan::Apps::AppProcessOwner;
    static const bool installed = [] {
        AppProcessOwner::SetSignalFunction([](int, pid_t, int) -> bool { std::abort(); });
        return true;
    }();
    (void)installed;
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0]) {
    case 'R':
    case 'O': {
        static const std::filesystem::path records = ZorvanFuzz::ScratchFolder() / "records";
        static AppProcessOwner owner(records);
        static const std::string run = AppProcessOwner().RunToken();
        std::filesystem::create_directories(records);
        const std::string name = data[0] == 'R' ? run + ".run" : "Left.pids";
        std::ofstream(records / name, std::ios::binary | std::ios::trunc)
            .write(rest.data(), static_cast<std::streamsize>(rest.size()));
        owner.EndLeftProcesses(std::chrono::milliseconds(0));
        std::error_code ignored;
        std::filesystem::remove(records / name, ignored);
        break;
    }
    case 'E': {
        const std::string_view token = Zorvan::Apps::AppTokenOf(rest);
        if (!token.empty() && (token.data() < rest.data() || token.data() + token.size() > rest.data() + rest.size()))
            std::abort();
        break;
    }
    default: {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        if (const auto pid = Zorvan::Apps::ParseProcessId(text); pid && (*pid < 1 || std::to_string(*pid) != text))
            std::abort();
        break;
    }
    }
    return 0;
}
