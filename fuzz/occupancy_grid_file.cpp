// The occupancy grid's map file as the grid reads it: the input becomes
// Data/Maps/fuzz.xml below the scratch folder and is loaded into a grid
// that already has cells. A loaded grid whose cells do not match its size,
// or a failed load that changed the grid, is a finding (abort). The loaded
// grid is then saved, read back, drawn and ray-cast as the system uses it.

#include "FuzzTarget.h"

#include "config/StateSingleton.h"
#include "navigation/OccupancyGrid.h"

#include <cstdlib>
#include <string>
#include <vector>

using Zorvan::Navigation::OccupancyGrid;

ZORVAN_FUZZ_ENTRY(occupancy_grid_file)
{
    Zorvan::StateSingleton::Instance().m_RootPath = ZorvanFuzz::ScratchFolder();
    ZorvanFuzz::WriteInput("Data/Maps/fuzz.xml", data, size);
    OccupancyGrid grid;
    // Small bounds keep every input quick; the checks are the same.
    grid.SetMaxSize(64);
    grid.Initialize(3, 2, 0.1, 0.0, 0.0, 1.0);
    grid.AddLaserLine(0, 0, 2, 1);
    const std::string before = grid.ToString();
    const int status = grid.LoadGrid("fuzz");
    ZorvanFuzz::ResetState();
    if (status != 0) {
        if (grid.ToString() != before)
            std::abort();
        return 0;
    }
    const int sizeX = grid.GetSizeX();
    const int sizeY = grid.GetSizeY();
    for (int k = 0; k < sizeX; ++k)
        if (grid.RowToString(k).size() != static_cast<std::size_t>(sizeY))
            std::abort();
    grid.SaveGrid("copy.xml");
    OccupancyGrid copy;
    copy.SetMaxSize(64);
    if (copy.LoadGrid("copy") != 0 || copy.ToString() != grid.ToString())
        std::abort();
    ZorvanFuzz::ResetState();
    std::vector<char> image;
    grid.EncodeGrid(image);
    for (int k = 0; k < 8; ++k)
        (void)grid.GetClosestWallDistance(DataTypes::Pose(0.0f, 0.0f, 0.785f * k));
    return 0;
}
