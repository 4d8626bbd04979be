// The start-up file StartUp.xml and the command line: the input is written
// as the file and, split at NUL and newline characters, taken as options.

#include "FuzzTarget.h"

#include "config/StartupConfig.h"

#include <string>
#include <vector>

ZORVAN_FUZZ_ENTRY(startup_config)
{
    const std::string text = ZorvanFuzz::Text(data, size);
    Zorvan::Configuration::StartupConfig file;
    file.ReadFromFile(ZorvanFuzz::WriteInput("StartUp.xml", data, size).string());

    std::vector<std::string> words{"zorvan"};
    std::string word;
    for (const char c : text) {
        if (c == '\0' || c == '\n') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    words.push_back(word);
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    Zorvan::Configuration::StartupConfig options;
    options.ReadFromCommandlineArgs(static_cast<int>(argv.size()), argv.data());
    return 0;
}
