#pragma once
// Helpers of the navigation, platform and sensor message tests: the SLAM
// section of their platform files, the words of a payload, and python3's
// text of the same numbers.

#include "CRITestSupport.h"
#include "core/Process.h"
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace ZorvanTest {

inline const char* const SlamSection = R"(<SLAM active="1" NrOfSLAMParticles="10" NrOfSearchParticles="30">
<FeatureExtraction/><Mapfitting/><MapPruning maxAverageLineDist="0.14" maxAngleDiff="20"/></SLAM>)";

inline std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// python3's text of every value in each of the formats ('%g', '%.3g', …),
// value by value: the formats of the first value, then of the second, ….
inline std::vector<std::string> PythonTexts(const std::vector<double>& values,
                                            std::initializer_list<const char*> formats)
{
    std::string list;
    for (double value : values) {
        char hex[64];
        std::snprintf(hex, sizeof hex, "float.fromhex('%a'),", value);
        list += hex;
    }
    std::string prints;
    for (const char* format : formats)
        prints += std::string(prints.empty() ? "" : "; ") + "print('" + format + "' % v)";
    System::Process python;
    System::ProcessOptions options;
    options.pipeStderr = true;
    python.Start("/usr/bin/python3", {"python3", "-c", "for v in [" + list + "]: " + prints}, options);
    std::string out, err;
    EXPECT_TRUE(python.Wait(std::chrono::seconds(30), &out, &err)) << err;
    return SplitLines(out);
}

} // namespace ZorvanTest
