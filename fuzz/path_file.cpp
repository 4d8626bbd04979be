// A path file as the Path and PointSequence commands read it. The first
// byte picks the reading, the rest is the file:
//   bit 0  CSV (set) or DXF reader
//   bit 1  point sequence (set) or path
//   bit 2  file order (set) or automatic order
//   bit 3  POINT entities left out of a path (set)
//   bits 4..5  angle resolution 1, 0.25, 10 or 90 degrees
// The seeds begin with a letter: '@' DXF path, 'D' DXF path in file
// order, 'A' CSV path, 'B' DXF point sequence, 'C' CSV point sequence.
// A point that is no number is a finding: the motion would turn it into
// NaN set-points; so is a file read without an error that gave no point
// (the command would end at once and report success).

#include "FuzzTarget.h"

#include "programs/commands/PathFile.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>

using Zorvan::Programs::PathFile;
using Zorvan::Programs::PathFileOptions;
using Zorvan::Programs::PathFileUser;

ZORVAN_FUZZ_ENTRY(path_file)
{
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    PathFileOptions options;
    options.user = (mode & 2) ? PathFileUser::PointSequence : PathFileUser::Path;
    options.automElementOrder = (mode & 4) == 0;
    options.usePointElements = (mode & 8) == 0;
    static constexpr double kResolutions[] = {1.0, 0.25, 10.0, 90.0};
    options.SetAngleResolution(kResolutions[(mode >> 4) & 3]);
    // Small enough that one input stays fast; the limit itself is a path
    // the reader must take cleanly.
    options.limits.maxPoints = 200000;

    PathFile file(options);
    std::istringstream in(ZorvanFuzz::Text(data + 1, size - 1));
    bool read = true;
    try {
        if (mode & 1)
            file.ReadCsv(in, "fuzz.csv");
        else
            file.ReadDxf(in, "fuzz.dxf");
    } catch (const std::exception&) {
        // A refused file is a result like any other.
        read = false;
    }
    // A file read without an error has a point to go to.
    if (read && file.m_FilePoints.empty())
        std::abort();
    for (const PathFile::MatPoint& p : file.m_FilePoints)
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            std::abort();
    (void)file.SubPaths();
    (void)PathFile::CenterOf(file.m_FilePoints, file.m_FilePoints.size());
    return 0;
}
