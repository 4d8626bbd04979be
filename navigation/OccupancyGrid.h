#pragma once
// A grid of square floor cells, each free (−1), unknown (0) or occupied
// (1): scans taken at a standstill clear the cells their rays cross and
// mark the cell each ray ends in. The grid localisation casts rays in it;
// CRI clients get it as a grey image; it is saved and loaded as an XML map
// file beside the line map.
//
// Cell (col, row) has index col + row × SizeX; the grid centre lies on the
// origin. Positions outside the grid answer state 2.
//
// Threads: the navigation thread integrates scans, the localisation casts
// rays and reads cells, CRI connection threads encode, save and load. One
// mutex guards the cells and the standstill state; every public operation
// takes it (none calls another public one). Nothing here runs on the tick.
//
// Files: Data/Maps/<name> below the state object's root path. SaveGrid
// takes the name unchanged, LoadGrid adds ".xml". A name that is empty,
// absolute or holds a path separator or ".." is refused, so no file
// outside Data/Maps is read or written. Saves replace the file whole.
//
//   <OccGrid>
//     <Info Scale="" SizeX="" SizeY="" maxDist=""/>
//     <GridRow Cells="..."/>   one per column k < SizeX: SizeY digits, digit
//                              l = state + 1 of the cell k + SizeX × l
//   </OccGrid>

#include "core/Clock.h"
#include "core/Pose.h"
#include "core/Vector3.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Zorvan::Imaging {
class ImageRGB24;
}

namespace Zorvan::Navigation {

class OccupancyGrid {
public:
    static constexpr int kFree = -1;
    static constexpr int kUnknown = 0;
    static constexpr int kOccupied = 1;
    static constexpr int kOutside = 2;
    // Default bound of SizeX and SizeY in a loaded file.
    static constexpr int kDefaultMaxSize = 4000;

    OccupancyGrid() = default;
    OccupancyGrid(const OccupancyGrid&) = delete;
    OccupancyGrid& operator=(const OccupancyGrid&) = delete;

    // [setup] The time source of the standstill rule (empty: steady clock).
    void SetClock(Zorvan::ClockFunction clock);
    // [setup] Largest SizeX and SizeY a loaded file may give.
    void SetMaxSize(int maxSize) { m_MaxSize = maxSize; }

    // Geometry and every cell unknown; a negative size counts as 0.
    void Initialize(int sizeX, int sizeY, double scale, double originX, double originY, double maxDist);
    void ResetGrid();

    // Scan points in the platform frame (m); only points with z exactly 0
    // count. Integrates once per standstill, on the first call more than
    // 3 s after the pose last moved.
    void IntegrateScan(DataTypes::Pose pose, std::vector<DataTypes::Vector3>& scan);
    // One ray in cell coordinates: the cells before the end become free
    // where unknown, the end cell occupied.
    void AddLaserLine(int col0, int row0, int col1, int row1);
    // Sets the cell half a cell below and left of (x, y).
    void ChangeCellState(double x, double y, int state);
    int GetCellState(double x, double y) const;
    // True when every cell is unknown (also without cells).
    bool Empty() const;
    // Seconds the pose has not moved (0 when it just moved).
    double PoseStableSinceSeconds(DataTypes::Pose pose);

    // Distance from the pose to the first occupied cell along its heading
    // (at most the ray length, or to the first cell outside the grid).
    double GetClosestWallDistance(DataTypes::Pose pose) const;
    DataTypes::Vector3 GetClosestWallPoint(DataTypes::Pose pose) const;
    // GetClosestWallDistance of the pose turned by each of count beam
    // angles (heading + angle taken as a float), under one lock.
    void GetClosestWallDistances(const DataTypes::Pose& pose, const double* beamAngles, std::size_t count,
                                 double* distances) const;

    // Scan matching against m_ReferencePoints (lower is better).
    double EvaluatePose(std::vector<DataTypes::Vector3> scan, DataTypes::Pose pose) const;
    static void ShiftScan(DataTypes::Pose pose, std::vector<DataTypes::Vector3>& scan);
    DataTypes::Pose SearchBestAllignment(std::vector<DataTypes::Vector3> scan) const;
    std::vector<DataTypes::Vector3> AlignScan(std::vector<DataTypes::Vector3> scan, DataTypes::Pose pose);
    void GetEdgePoints(std::vector<DataTypes::Vector3>& out) const;

    // The grid as a grey image (free 255, unknown 127, occupied 0) in its
    // CRI encoding; empty for a grid without cells.
    void EncodeGrid(std::vector<char>& out);
    std::shared_ptr<const Zorvan::Imaging::ImageRGB24> GetImage() const;

    std::string ToString() const;
    // The Cells text of the k-th GridRow of the map file.
    std::string RowToString(int k) const;

    void SaveGrid(std::string name) const;
    // 0 loaded; 2 no such file (or a refused name), 3 not XML, 4 no OccGrid
    // root or an incomplete or inconsistent grid. 2, 3 and 4 of a readable
    // name put the controller into serious failure. A failed load leaves
    // the grid as it was.
    int LoadGrid(std::string name);

    int GetSizeX() const;
    int GetSizeY() const;
    double GetScale() const;
    double GetOriginX() const;
    double GetOriginY() const;
    double GetMaxDist() const;

    // Set by every change of the cells, never cleared here: the navigation
    // hub reports it to the CRI server.
    std::atomic<bool> m_Changed{false};
    // Points EvaluatePose scores against; nothing in the system fills them.
    std::vector<DataTypes::Vector3> m_ReferencePoints;
    // Accumulated scan alignment (heading rad, x, y m), added to the pose
    // before a scan is integrated; only AlignScan changes it.
    float m_Correction[3] = {0.0f, 0.0f, 0.0f};

private:
    struct Cell {
        int col;
        int row;
    };
    bool Inside(int col, int row) const { return col >= 0 && row >= 0 && col < m_SizeX && row < m_SizeY; }
    Cell ToCell(double x, double y) const;
    DataTypes::Vector3 CellCentre(Cell c) const;
    void InitializeLocked(int sizeX, int sizeY, double scale, double originX, double originY, double maxDist);
    void AddLaserLineLocked(int col0, int row0, int col1, int row1);
    // True when the pose moved (standstill restarts).
    bool PoseMovedLocked(const DataTypes::Pose& pose);
    Cell CastRayLocked(const DataTypes::Pose& pose) const;
    double WallDistanceLocked(const DataTypes::Pose& pose) const;
    int StateLocked(std::size_t index) const;
    void SetStateLocked(std::size_t index, int state);
    std::string RowLocked(int k) const;

    std::vector<DataTypes::Vector3> m_EdgePoints;
    mutable std::mutex m_Mutex;
    double m_OriginX = 0.0;
    double m_OriginY = 0.0;
    double m_Scale = 0.0;
    int m_SizeX = 0;
    int m_SizeY = 0;
    // Cell states by index col + row × SizeX, one byte each: the ray walks
    // stay in the cache. A state that does not fit a byte (only
    // ChangeCellState can set one) is kept in m_OtherStates and its cell
    // holds kOtherState. A cell's value is always 0 and is not stored.
    static constexpr std::int8_t kOtherState = -128;
    std::vector<std::int8_t> m_Cells;
    std::unordered_map<std::size_t, int> m_OtherStates;
    bool m_ScanIntegrated = false;
    double m_MaxDist = 0.0;
    double m_RayLength = 10.0;
    DataTypes::Pose m_LastPose{99999.0f, 99999.0f, 0.0f};
    Zorvan::SteadyTime m_StableSince{};
    std::shared_ptr<const Zorvan::Imaging::ImageRGB24> m_Image;
    Zorvan::ClockFunction m_Clock;
    int m_MaxSize = kDefaultMaxSize;
};

} // namespace Zorvan::Navigation
