#pragma once
// Helpers of the path-file tests: reading fixtures and inline files, the
// oracle files written by PathFileFixtures.py, and log lines.

#include "programs/commands/PathFile.h"

#include "core/Log.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ZorvanTest {

using Zorvan::Logging::LogLevel;
using Zorvan::Programs::PathFile;
using Zorvan::Programs::PathFileOptions;
using Zorvan::Programs::PathFileUser;

inline std::filesystem::path PathFixture(const std::string& name) { return TestDataPath("programs/pathfile/" + name); }

inline PathFileOptions PathOptions(bool automatic = true)
{
    PathFileOptions options;
    options.automElementOrder = automatic;
    return options;
}

inline PathFileOptions SequenceOptions()
{
    PathFileOptions options;
    options.user = PathFileUser::PointSequence;
    return options;
}

// The options of the command that reads.
inline PathFileOptions OptionsFor(PathFileUser user)
{
    return user == PathFileUser::PointSequence ? SequenceOptions() : PathOptions();
}

// The ERROR line with which a reader of that command gives up a file;
// kind is "CSV" or "DXF".
inline std::string ReadFailedText(PathFileUser user, const std::string& kind)
{
    return std::string(user == PathFileUser::PointSequence ? "CommandPointSequence" : "CommandPath") + ": " + kind +
        " File could not be read correctly";
}

// Reads a fixture by its kind; exceptions pass.
inline void ReadFixture(PathFile& file, const std::string& name)
{
    std::ifstream in(PathFixture(name), std::ios::binary);
    ASSERT_TRUE(in.is_open()) << name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".csv")
        file.ReadCsv(in, name);
    else
        file.ReadDxf(in, name);
}

inline void ReadDxfText(PathFile& file, const std::string& text)
{
    std::istringstream in(text);
    file.ReadDxf(in, "inline.dxf");
}

inline void ReadCsvText(PathFile& file, const std::string& text)
{
    std::istringstream in(text);
    file.ReadCsv(in, "inline.csv");
}

// A DXF text from group-code/value pairs, the codes padded as ezdxf pads
// them; the ENTITIES section around the given pairs.
inline std::string Dxf(const std::vector<std::pair<std::string, std::string>>& entities, bool endSection = true)
{
    std::string text = "  0\nSECTION\n  2\nENTITIES\n";
    for (const auto& [code, value] : entities) {
        text += std::string(code.size() < 3 ? 3 - code.size() : 0, ' ') + code + "\n" + value + "\n";
    }
    if (endSection)
        text += "  0\nENDSEC\n  0\nEOF\n";
    return text;
}

struct ExpectedPoint {
    double x, y, z;
    int type;
};

// "x;y;z;type" lines of an oracle file.
inline std::vector<ExpectedPoint> ReadExpected(const std::string& name)
{
    std::vector<ExpectedPoint> points;
    std::ifstream in(PathFixture(name));
    std::string line;
    while (std::getline(in, line)) {
        ExpectedPoint p{};
        char s1, s2, s3;
        std::istringstream fields(line);
        fields >> p.x >> s1 >> p.y >> s2 >> p.z >> s3 >> p.type;
        if (fields)
            points.push_back(p);
    }
    return points;
}

inline ::testing::AssertionResult Near(const PathFile::MatPoint& p, double x, double y, double z,
                                       double tolerance = 1e-3)
{
    if (std::fabs(p.x - x) <= tolerance && std::fabs(p.y - y) <= tolerance && std::fabs(p.z - z) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << p.x << ", " << p.y << ", " << p.z << ") is not (" << x << ", " << y
                                         << ", " << z << ")";
}

inline std::vector<int> Types(const PathFile& file)
{
    std::vector<int> types;
    for (const PathFile::MatPoint& p : file.m_FilePoints)
        types.push_back(p.type);
    return types;
}

// Log lines of one level since the last drain.
inline std::vector<std::string> LoggedAt(LogLevel level) { return TextsOf(DrainRelay(), level); }

inline int Count(const std::vector<std::string>& lines, const std::string& text)
{
    int n = 0;
    for (const std::string& line : lines)
        n += line == text;
    return n;
}

} // namespace ZorvanTest
