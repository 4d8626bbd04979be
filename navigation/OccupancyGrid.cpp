/*
 * Turns standstill scans into a map of free and occupied cells and measures rays against that map.
 * A scan passes from IntegrateScan through ToCell into AddLaserLineLocked, which writes the cells;
 * CastRayLocked later walks the same kind of line to answer the wall queries. Helpers whose names
 * end in Locked expect the caller to hold m_Mutex. That mutex is not recursive, so code that holds
 * it calls these helpers and not the public methods that lock. Slow work such as JPEG encoding,
 * XML parsing and file writing is kept outside the lock. Scan matching is a separate path that
 * reaches the cells only through m_Correction.
 */
#include "navigation/OccupancyGrid.h"

#include "config/StateSingleton.h"
#include "core/FileReplace.h"
#include "core/Log.h"
#include "core/XmlUtils.h"
#include "imaging/Image.h"
#include "navigation/slam/Map.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace Zorvan::Navigation {

using DataTypes::Pose;
using DataTypes::Vector3;
using Logging::LogLevel;

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kStandstillSeconds = 3.0;
// Cell coordinates far outside any grid are held here, so that the line
// walks below never overflow; such cells are outside anyway.
constexpr double kFarCell = 1.0e9;

// Bresenham's walk from (col0, row0) towards (col1, row1), keeping the
// cell index col + row × sizeX alongside so that a step needs no
// multiplication. Every step moves one cell along the longer axis, so the
// end cell is reached after exactly `steps` steps. The caller decides
// where to stop.
struct LineWalk {
    // From (0,0) to (5,2), dx = 5, dy = 2 and err starts at 3; the walk visits (1,0), (2,1),
    // (3,1), (4,2), (5,2) in 5 steps. The differences are 64 bits wide because two cells held at
    // ±1e9 lie 2e9 apart. Where start and end share a coordinate its step is set to −1, but the
    // tests in Step never use it.
    LineWalk(int col0, int row0, int col1, int row1, int sizeX)
        : dx(std::llabs(static_cast<std::int64_t>(col1) - col0)),
          dy(std::llabs(static_cast<std::int64_t>(row1) - row0)), err(dx - dy), colStep(col1 > col0 ? 1 : -1),
          rowStep(row1 > row0 ? 1 : -1), indexRowStep(static_cast<std::ptrdiff_t>(rowStep) * sizeX), col(col0),
          row(row0), index(static_cast<std::ptrdiff_t>(col0) + static_cast<std::ptrdiff_t>(row0) * sizeX),
          steps(std::max(dx, dy))
    {
    }
    // Without branches: whether the shorter axis moves changes from step
    // to step in no pattern a branch predictor could follow.
    void Step()
    {
        // Both tests must use the error from before this step, so it is doubled once and err is
        // changed only after both are decided.
        const std::int64_t e2 = 2 * err;
        const bool moveCol = e2 > -dy;
        const bool moveRow = e2 < dx;
        err += (moveRow ? dx : 0) - (moveCol ? dy : 0);
        col += moveCol ? colStep : 0;
        row += moveRow ? rowStep : 0;
        // Has to move in the same way as col and row. The index points at a real cell only while
        // col and row are inside the grid, so callers test those before they use it.
        index += (moveCol ? colStep : 0) + (moveRow ? indexRowStep : 0);
    }

    // Members are initialised in the order declared here: err and steps need dx and dy, and
    // indexRowStep needs rowStep. Moving one of these above its source would read an unset value.
    const std::int64_t dx;
    const std::int64_t dy;
    std::int64_t err;
    const int colStep;
    const int rowStep;
    const std::ptrdiff_t indexRowStep;
    int col;
    int row;
    std::ptrdiff_t index;
    const std::int64_t steps;
};

// Frees the unknown cells of a line whose start and end cells both lie in
// the grid (so do all cells between), up to but not including the end: the
// same cells as LineWalk visits. Every step moves along the longer axis;
// the shorter one moves where LineWalk's test says so, here compared with
// a precomputed bound (2·err < dx ⇔ err < ⌈dx/2⌉, 2·err > −dy ⇔
// err > −⌈dy/2⌉), which keeps the chain from one step to the next short.
void FreeLineInside(std::int8_t* cells, int col0, int row0, int col1, int row1, int sizeX)
{
    const std::int64_t dx = std::llabs(static_cast<std::int64_t>(col1) - col0);
    const std::int64_t dy = std::llabs(static_cast<std::int64_t>(row1) - row0);
    const std::ptrdiff_t colStep = col1 > col0 ? 1 : -1;
    const std::ptrdiff_t rowStep = row1 > row0 ? sizeX : -static_cast<std::ptrdiff_t>(sizeX);
    std::int8_t* cell = cells + col0 + static_cast<std::ptrdiff_t>(row0) * sizeX;
    std::int64_t err = dx - dy;
    // Unknown (0) becomes free (−1), every other state stays: without a
    // branch on the cell.
    static_assert(OccupancyGrid::kFree == OccupancyGrid::kUnknown - 1);
    const auto free = [](std::int8_t* c) { *c = static_cast<std::int8_t>(*c - (*c == OccupancyGrid::kUnknown)); };
    if (dx >= dy) {
        // For dx = 5 the bound is 3: err = 2 moves the row (4 < 5), err = 3 does not (6 ≥ 5).
        const std::int64_t bound = (dx + 1) / 2;
        for (std::int64_t k = 0; k < dx; ++k) {
            free(cell);
            const bool moveRow = err < bound;
            err += (moveRow ? dx : 0) - dy;
            cell += colStep + (moveRow ? rowStep : 0);
        }
    } else {
        // For dy = 5 the bound is −3: err = −2 moves the column (−4 > −5), err = −3 does not (−6).
        // Integer division rounds towards zero, so the half is rounded up first and negated
        // afterwards.
        const std::int64_t bound = -((dy + 1) / 2);
        for (std::int64_t k = 0; k < dy; ++k) {
            free(cell);
            const bool moveCol = err > bound;
            err += dx - (moveCol ? dy : 0);
            cell += rowStep + (moveCol ? colStep : 0);
        }
    }
}

// One unsigned comparison per axis: negative coordinates wrap above any size.
bool InsideGrid(int col, int row, int sizeX, int sizeY)
{
    // With 32-bit integers −1 becomes 4294967295 and fails. This relies on sizes that are not
    // negative, since a negative size would wrap to a huge one as well; InitializeLocked sees to
    // that.
    return static_cast<unsigned>(col) < static_cast<unsigned>(sizeX) &&
        static_cast<unsigned>(row) < static_cast<unsigned>(sizeY);
}

// Converting a double outside the int range is undefined behaviour, so the value is clamped before
// the cast.
int CellIndex(double value)
{
    // Written as a negated comparison because NaN fails every comparison and so takes this branch,
    // which puts it outside any grid.
    if (!(value > -kFarCell))
        return static_cast<int>(-kFarCell); // also NaN
    if (value > kFarCell)
        return static_cast<int>(kFarCell);
    return static_cast<int>(value);
}

// The format must hold exactly one %s, which receives the text. Besides logging, this puts the
// controller into serious failure, so LoadGrid does not use it for a refused name.
void LogLoadFailure(const char* format, const std::string& text, const char* reason)
{
    Log::instance()->addInternal(LogLevel::FATAL, format, text.c_str());
    StateSingleton::SetSeriousFail(reason);
}

} // namespace

// Takes the lock because the standstill code reads m_Clock while holding it.
void OccupancyGrid::SetClock(Zorvan::ClockFunction clock)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Clock = std::move(clock);
}

// Rounds to the nearest multiple of the scale, so cells are centred on those multiples, then
// shifts by half the grid. With 100 columns of 0.1 m and origin 0, x = 0.26 gives floor(2.6 + 0.5)
// + 50 = 53. Before the first Initialize the scale is 0 and the division gives infinity or NaN;
// CellIndex turns both into a far cell, and with size 0 every cell is outside anyway.
OccupancyGrid::Cell OccupancyGrid::ToCell(double x, double y) const
{
    return {CellIndex(std::floor((x - m_OriginX) / m_Scale + 0.5) + m_SizeX * 0.5),
            CellIndex(std::floor((y - m_OriginY) / m_Scale + 0.5) + m_SizeY * 0.5)};
}

// Goes back from a cell to its position: column 53 of 100 at 0.1 m gives (53 − 50) × 0.1 = 0.3 m.
// The cell need not lie in the grid, as CastRayLocked may hand over the first one beyond the edge.
Vector3 OccupancyGrid::CellCentre(Cell c) const
{
    const double x = (static_cast<double>(c.col) - m_SizeX / 2) * m_Scale + m_OriginX;
    const double y = (static_cast<double>(c.row) - m_SizeY / 2) * m_Scale + m_OriginY;
    return {static_cast<float>(x), static_cast<float>(y), 0.0f};
}

void OccupancyGrid::Initialize(int sizeX, int sizeY, double scale, double originX, double originY, double maxDist)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    InitializeLocked(sizeX, sizeY, scale, originX, originY, maxDist);
}

// Separate from Initialize because LoadGrid needs it while it already holds the lock; locking a
// second time would deadlock.
void OccupancyGrid::InitializeLocked(int sizeX, int sizeY, double scale, double originX, double originY, double maxDist)
{
    // One unusable size empties both, so 5 × −1 becomes 0 × 0 and the cell count always equals the
    // product of the two sizes.
    m_SizeX = sizeX > 0 && sizeY > 0 ? sizeX : 0;
    m_SizeY = sizeX > 0 && sizeY > 0 ? sizeY : 0;
    m_Scale = scale;
    m_OriginX = originX;
    m_OriginY = originY;
    m_MaxDist = maxDist;
    m_Cells.assign(static_cast<std::size_t>(m_SizeX) * static_cast<std::size_t>(m_SizeY), kUnknown);
    // Entries are keyed by cell index, which stands for another cell once the sizes change.
    m_OtherStates.clear();
    // A pose anywhere else now counts as moved, so a platform that has not stirred starts a new
    // standstill and gets its scan integrated into the emptied grid after the waiting time.
    m_LastPose = Pose(50.0f, 50.0f, 0.0f);
    m_Changed = true;
    Log::instance()->addInternal(LogLevel::INFO,
                                 "OccupancyGrid initialized: %d x %d with %0.2fm size, maxDist %0.2f. Origin %0.2f / "
                                 "%0.2f",
                                 sizeX, sizeY, scale, maxDist, originX, originY);
}

// Keeps sizes, scale and origin and empties only the contents. m_Correction is kept too, so later
// scans are still placed with the alignment found so far.
void OccupancyGrid::ResetGrid()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::fill(m_Cells.begin(), m_Cells.end(), kUnknown);
    m_OtherStates.clear();
    m_LastPose = Pose(50.0f, 50.0f, 0.0f);
    m_Changed = true;
    Log::instance()->addInternal(LogLevel::INFO,
                                 "OccupancyGrid reset: %0.2f x %0.2f with %0.2f m size, maxDist %0.2f. Origin %0.2f / "
                                 "%0.2f",
                                 static_cast<double>(m_SizeX), static_cast<double>(m_SizeY), m_Scale, m_MaxDist,
                                 m_OriginX, m_OriginY);
}

// Compares with the pose of the last counted move, not with that of the last call, so slow drift
// adds up: steps of 0.0004 stay below the limit twice and count as a move at 0.0012. On a move it
// also restarts the timer and allows one new scan integration.
bool OccupancyGrid::PoseMovedLocked(const Pose& pose)
{
    const double headingDeg = (static_cast<double>(pose.heading) - m_LastPose.heading) * kDegreesPerRadian;
    // Both tests false for NaN: a pose that is not a number always moved.
    if (pose.Distance(m_LastPose) < 0.001 && std::fabs(headingDeg) < 1.0)
        return false;
    m_LastPose.heading = pose.heading;
    m_LastPose.position.x = pose.position.x;
    m_LastPose.position.y = pose.position.y;
    m_StableSince = Zorvan::ClockNow(m_Clock);
    m_ScanIntegrated = false;
    return true;
}

// Not a pure query: it shares the standstill state with IntegrateScan, so passing a pose that
// differs enough restarts the wait there as well.
double OccupancyGrid::PoseStableSinceSeconds(Pose pose)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (PoseMovedLocked(pose))
        return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Zorvan::ClockNow(m_Clock) - m_StableSince);
    // Nanoseconds to milliseconds to seconds: 3 500 000 000 becomes 3500 and then 3.5.
    return static_cast<double>(ns.count()) / 1e6 / 1000.0;
}

void OccupancyGrid::IntegrateScan(Pose pose, std::vector<Vector3>& scan)
{
    double stable = 0.0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The standstill is judged on the pose as given, before m_Correction is added; otherwise a
        // new alignment alone would look like a movement.
        if (PoseMovedLocked(pose))
            return;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Zorvan::ClockNow(m_Clock) - m_StableSince);
        stable = static_cast<double>(ns.count()) / 1e6 / 1000.0;
        // Exactly 3.0 s is not enough yet, and the negated form would reject NaN too.
        if (!(stable > kStandstillSeconds) || m_ScanIntegrated)
            return;

        const double heading = static_cast<double>(pose.heading) + m_Correction[0];
        const double px = static_cast<double>(pose.position.x) + m_Correction[1];
        const double py = static_cast<double>(pose.position.y) + m_Correction[2];
        const double c = std::cos(heading);
        const double s = std::sin(heading);
        const Cell start = ToCell(px, py);
        // Neighbouring points of a fine scan often end in the same cell: the
        // same line again changes nothing (its cells are no longer unknown,
        // its end is occupied already), so it is not walked again.
        Cell previous{start.col, start.row};
        // Needed because previous starts out as the start cell: without the flag, a first point
        // that ends in the start cell would be skipped and that cell never marked occupied.
        bool walked = false;
        for (const Vector3& p : scan) {
            if (p.z != 0.0f)
                continue;
            // Turns the point by the heading and then moves it by the position. For a pose at (2,
            // 1) facing 90°, the point (3, 0) lands on (2, 4).
            const double x = c * p.x - s * p.y + px;
            const double y = s * p.x + c * p.y + py;
            const Cell end = ToCell(x, y);
            if (walked && end.col == previous.col && end.row == previous.row)
                continue;
            AddLaserLineLocked(start.col, start.row, end.col, end.row);
            previous = end;
            walked = true;
        }
        m_Changed = true;
        // Set even when no point was used, so an empty scan also uses up this standstill.
        m_ScanIntegrated = true;
    }
    // Outside the lock: the console writer flushes each line and may wait
    // on a slow reader, which must not hold up a front end reading cells.
    Log::instance()->addInternal(LogLevel::INFO, "OccGrid: scan integrated, %0.2f s stable pos", stable);
}

void OccupancyGrid::AddLaserLine(int col0, int row0, int col1, int row1)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    AddLaserLineLocked(col0, row0, col1, row1);
}

// Freeing touches only unknown cells while the end cell is overwritten whatever it holds, so
// occupied wins in either order: a later ray passing through cannot clear a hit, and a hit
// replaces a free cell. A start outside the grid frees nothing, but an end inside it is still
// marked.
void OccupancyGrid::AddLaserLineLocked(int col0, int row0, int col1, int row1)
{
    // Locals: writes through the cells could otherwise alias the sizes.
    const int sizeX = m_SizeX;
    const int sizeY = m_SizeY;
    std::int8_t* const cells = m_Cells.data();
    // The common case: with both ends inside, no cell between needs a bounds test.
    if (InsideGrid(col0, row0, sizeX, sizeY) && InsideGrid(col1, row1, sizeX, sizeY)) {
        FreeLineInside(cells, col0, row0, col1, row1, sizeX);
    } else if (InsideGrid(col0, row0, sizeX, sizeY)) {
        LineWalk walk(col0, row0, col1, row1, sizeX);
        // Columns and rows each move in one direction only, so a line that has left the grid
        // cannot come back and the walk may stop at the edge.
        for (std::int64_t k = 0; k < walk.steps && InsideGrid(walk.col, walk.row, sizeX, sizeY); ++k) {
            // Unknown (0) becomes free (−1), every other state stays:
            // without a branch on the cell.
            static_assert(kFree == kUnknown - 1);
            std::int8_t& cell = cells[walk.index];
            cell = static_cast<std::int8_t>(cell - (cell == kUnknown));
            walk.Step();
        }
    }
    // Goes through SetStateLocked and not straight to the byte, so that an entry in m_OtherStates
    // for this cell is dropped.
    if (InsideGrid(col1, row1, sizeX, sizeY))
        SetStateLocked(static_cast<std::size_t>(col1) + static_cast<std::size_t>(row1) * sizeX, kOccupied);
}

// The byte is the answer unless it holds the marker kOtherState; then the real value is looked up.
// The index must be inside m_Cells.
int OccupancyGrid::StateLocked(std::size_t index) const
{
    const std::int8_t state = m_Cells[index];
    if (state != kOtherState)
        return state;
    const auto found = m_OtherStates.find(index);
    return found != m_OtherStates.end() ? found->second : state;
}

// Keeps the rule that m_OtherStates has an entry exactly for the cells holding the marker: the old
// entry goes first, then the new state is stored in one place or the other. State 300 leaves −128
// in the byte and 300 in the map.
void OccupancyGrid::SetStateLocked(std::size_t index, int state)
{
    std::int8_t& cell = m_Cells[index];
    if (cell == kOtherState)
        m_OtherStates.erase(index);
    // The lower bound is strict because −128 is the marker itself; a state of −128 goes to the map
    // like any that does not fit.
    if (state > kOtherState && state <= INT8_MAX) {
        cell = static_cast<std::int8_t>(state);
        return;
    }
    cell = kOtherState;
    m_OtherStates[index] = state;
}

void OccupancyGrid::ChangeCellState(double x, double y, int state)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Taking off half a cell cancels the rounding in ToCell, so the cell is chosen by rounding
    // down: x = 0.26 at 0.1 m with 100 columns writes column 52, where GetCellState reads column
    // 53.
    const Cell c = ToCell(x - m_Scale * 0.5, y - m_Scale * 0.5);
    if (Inside(c.col, c.row))
        SetStateLocked(static_cast<std::size_t>(c.col) + static_cast<std::size_t>(c.row) * m_SizeX, state);
    m_Changed = true;
}

int OccupancyGrid::GetCellState(double x, double y) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const Cell c = ToCell(x, y);
    if (!Inside(c.col, c.row))
        return kOutside;
    return StateLocked(static_cast<std::size_t>(c.col) + static_cast<std::size_t>(c.row) * m_SizeX);
}

bool OccupancyGrid::Empty() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Looking at the bytes is enough, since the marker for large states differs from unknown too.
    for (std::int8_t c : m_Cells)
        if (c != kUnknown)
            return false;
    return true;
}

// With 100 × 100 empty cells of 0.1 m around origin 0, a pose at (0, 0) with heading 0 starts in
// column 50 and aims at column 150. The walk stops at column 100, the first one outside, whose
// centre is 5.0 m away. Only the state occupied stops a ray; other states let it pass.
OccupancyGrid::Cell OccupancyGrid::CastRayLocked(const Pose& pose) const
{
    const double heading = pose.heading;
    const double ex = pose.position.x + m_RayLength * std::cos(heading);
    const double ey = pose.position.y + m_RayLength * std::sin(heading);
    const Cell start = ToCell(pose.position.x, pose.position.y);
    const Cell end = ToCell(ex, ey);
    const int sizeX = m_SizeX;
    const int sizeY = m_SizeY;
    const std::int8_t* const cells = m_Cells.data();
    // Stops on the first cell outside (the start itself when it is), the
    // first occupied cell or the end cell.
    LineWalk walk(start.col, start.row, end.col, end.row, sizeX);
    // The bounds test must stay ahead of the cell read, because the index is valid only for a cell
    // inside.
    for (std::int64_t k = 0;
         k < walk.steps && InsideGrid(walk.col, walk.row, sizeX, sizeY) && cells[walk.index] != kOccupied; ++k)
        walk.Step();
    return {walk.col, walk.row};
}

// Measures to the centre of the cell found, so the result moves in steps of the grid and is not
// zero when the pose itself stands in an occupied cell off its centre. The height of the pose
// counts as well.
double OccupancyGrid::WallDistanceLocked(const Pose& pose) const
{
    const Vector3 centre = CellCentre(CastRayLocked(pose));
    const double dx = static_cast<double>(centre.x) - pose.position.x;
    const double dy = static_cast<double>(centre.y) - pose.position.y;
    const double dz = pose.position.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double OccupancyGrid::GetClosestWallDistance(Pose pose) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return WallDistanceLocked(pose);
}

void OccupancyGrid::GetClosestWallDistances(const Pose& pose, const double* beamAngles, std::size_t count,
                                            double* distances) const
{
    // Held over the whole loop, so all beams see the same state of the grid. The distances array
    // needs room for count values.
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (std::size_t i = 0; i < count; ++i)
        distances[i] = WallDistanceLocked(Pose(pose.position, static_cast<float>(pose.heading + beamAngles[i])));
}

Vector3 OccupancyGrid::GetClosestWallPoint(Pose pose) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return CellCentre(CastRayLocked(pose));
}

// Sums, over the scan points, the distance to the nearest reference point: points 0.1 and 0.3 away
// score 0.4. Works on its own copy of the scan and takes time in proportion to scan points ×
// reference points. It reads m_ReferencePoints without the mutex, so nobody may change them
// meanwhile.
double OccupancyGrid::EvaluatePose(std::vector<Vector3> scan, Pose pose) const
{
    ShiftScan(pose, scan);
    double sum = 0.0;
    for (const Vector3& p : scan) {
        // Points with a negative or NaN height are left out on both sides.
        if (!(p.z >= 0.0f))
            continue;
        double best = -1.0;
        for (const Vector3& r : m_ReferencePoints) {
            if (!(r.z >= 0.0f))
                continue;
            const double dx = static_cast<double>(p.x) - r.x;
            const double dy = static_cast<double>(p.y) - r.y;
            const double dz = static_cast<double>(p.z) - r.z;
            const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (best < 0.0 || d < best)
                best = d;
        }
        // best stays −1 when no reference point was usable; the large penalty then keeps such a
        // point from looking like a perfect match.
        sum += best < 0.0 ? 99999.9 : best;
    }
    return sum;
}

void OccupancyGrid::ShiftScan(Pose pose, std::vector<Vector3>& scan)
{
    const double c = std::cos(static_cast<double>(pose.heading));
    const double s = std::sin(static_cast<double>(pose.heading));
    for (Vector3& p : scan) {
        // Both results are computed before either is stored, since y still needs the old p.x. The
        // height stays untouched, as EvaluatePose selects points by it.
        const double x = c * p.x - s * p.y + pose.position.x;
        const double y = s * p.x + c * p.y + pose.position.y;
        p.x = static_cast<float>(x);
        p.y = static_cast<float>(y);
    }
}

// Improves one coordinate at a time, starting from no shift at all. Each of the 20 rounds tries
// heading, x and y a step down and then a step up, at up to three scores each, so a search costs
// at most 180 calls of EvaluatePose. It finds the best spot near the start, not necessarily the
// best overall.
Pose OccupancyGrid::SearchBestAllignment(std::vector<Vector3> scan) const
{
    double value[3] = {0.0, 0.0, 0.0}; // heading, x, y
    double step[3] = {0.03490658503988659, 0.05, 0.05};
    int lastMove[3] = {0, 0, 0};
    // Pose takes x, y, heading while the array holds heading first. EvaluatePose shifts a copy, so
    // every score starts from the same unshifted scan.
    const auto score = [&](const double(&v)[3]) {
        return EvaluatePose(scan, Pose(static_cast<float>(v[1]), static_cast<float>(v[2]), static_cast<float>(v[0])));
    };
    for (int round = 0; round < 20; ++round) {
        for (int k = 0; k < 3; ++k) {
            double lower[3] = {value[0], value[1], value[2]};
            double upper[3] = {value[0], value[1], value[2]};
            lower[k] -= step[k];
            upper[k] += step[k];
            const double current = score(value);
            int move = 0;
            if (current > score(lower))
                move = -1;
            else if (current > score(upper))
                move = 1;
            // Neither side is strictly better, ties included, so look closer. If the best x is
            // 0.12 and the score falls steadily towards it, x goes 0, 0.05, 0.10, stays there
            // while the step halves to 0.025, and then moves to 0.125.
            if (move == 0) {
                step[k] *= 0.5;
                continue;
            }
            value[k] += move * step[k];
            // Turning round means the best value was passed, so the next step is halved; the move
            // just made still used the full step.
            if (lastMove[k] != 0 && lastMove[k] != move)
                step[k] *= 0.5;
            lastMove[k] = move;
        }
    }
    return Pose(static_cast<float>(value[1]), static_cast<float>(value[2]), static_cast<float>(value[0]));
}

// Without reference points the scan comes back unchanged and the correction stays. Otherwise the
// shift found is applied to the scan and added to m_Correction, so repeated calls build on each
// other.
std::vector<Vector3> OccupancyGrid::AlignScan(std::vector<Vector3> scan, Pose)
{
    if (m_ReferencePoints.empty())
        return scan;
    const Pose correction = SearchBestAllignment(scan);
    ShiftScan(correction, scan);
    // Taken only after the long search: IntegrateScan reads m_Correction under this lock.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Correction[0] += correction.heading;
    m_Correction[1] += correction.position.x;
    m_Correction[2] += correction.position.y;
    return scan;
}

void OccupancyGrid::GetEdgePoints(std::vector<Vector3>& out) const { out = m_EdgePoints; }

void OccupancyGrid::EncodeGrid(std::vector<char>& out)
{
    std::vector<unsigned char> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    {
        // Only the copy under the lock: the JPEG takes milliseconds.
        std::lock_guard<std::mutex> lock(m_Mutex);
        width = static_cast<std::uint32_t>(m_SizeX);
        height = static_cast<std::uint32_t>(m_SizeY);
        pixels.resize(m_Cells.size() * 3);
        for (std::size_t i = 0; i < m_Cells.size(); ++i) {
            const int state = m_Cells[i]; // kOtherState: grey 50 as any other state
            const unsigned char grey = state == kFree ? 255 : state == kUnknown ? 127 : state == kOccupied ? 0 : 50;
            // Three equal bytes make one grey RGB pixel: cell 2 fills bytes 6 to 8.
            pixels[3 * i] = pixels[3 * i + 1] = pixels[3 * i + 2] = grey;
        }
    }
    out.clear();
    if (pixels.empty())
        return;
    auto image =
        std::make_shared<const Zorvan::Imaging::ImageRGB24>(pixels.data(), static_cast<std::uint32_t>(pixels.size()),
                                                            width, height);
    image->EncodeCRI(out, false);
    // Locked again only to swap the pointer. Whoever got the former image from GetImage shares its
    // ownership and can go on using it.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Image = std::move(image);
}

std::shared_ptr<const Zorvan::Imaging::ImageRGB24> OccupancyGrid::GetImage() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Image;
}

// Writes both sizes and the scale, then a pair of state and value for each cell. A 2 × 1 grid at
// 0.05 m with a free and an occupied cell gives "2 1 0.05 -1 0 1 0 ". Numbers keep three
// significant digits, so a size of 4000 reads 4e+03.
std::string OccupancyGrid::ToString() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::string text;
    char number[64];
    const auto add = [&](double v) {
        std::snprintf(number, sizeof number, "%.3g ", v);
        text += number;
    };
    add(m_SizeX);
    add(m_SizeY);
    add(m_Scale);
    // Every cell's value is 0.
    for (std::size_t i = 0; i < m_Cells.size(); ++i) {
        add(StateLocked(i));
        add(0.0);
    }
    return text;
}

// Here k is a column, and the text runs through all its rows, so neighbouring characters lie SizeX
// cells apart in memory. Free, unknown and occupied become '0', '1' and '2'. A k out of range
// gives an empty text.
std::string OccupancyGrid::RowLocked(int k) const
{
    std::string row;
    if (k < 0 || k >= m_SizeX)
        return row;
    row.reserve(static_cast<std::size_t>(m_SizeY));
    for (int l = 0; l < m_SizeY; ++l)
        // Unsigned: a state set by ChangeCellState may be as large as an int.
        row += static_cast<char>(
            static_cast<unsigned>('1') +
            static_cast<unsigned>(StateLocked(static_cast<std::size_t>(k) + static_cast<std::size_t>(m_SizeX) * l)));
    return row;
}

std::string OccupancyGrid::RowToString(int k) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return RowLocked(k);
}

void OccupancyGrid::SaveGrid(std::string name) const
{
    Log* log = Log::instance();
    const std::filesystem::path path = SLAM::Map::MapPath(name);
    if (path.empty()) {
        log->addInternal(LogLevel::ERROR, "OccGrid: Could not save grid to file '%s'", name.c_str());
        return;
    }
    tinyxml2::XMLDocument doc;
    doc.InsertEndChild(doc.NewDeclaration());
    tinyxml2::XMLElement* root = doc.NewElement("OccGrid");
    doc.InsertEndChild(root);
    {
        // Held while the tree is built, so that sizes and rows belong together; printing and
        // writing to disk happen after it is released.
        std::lock_guard<std::mutex> lock(m_Mutex);
        tinyxml2::XMLElement* info = root->InsertNewChildElement("Info");
        info->SetAttribute("Scale", m_Scale);
        info->SetAttribute("SizeX", m_SizeX);
        info->SetAttribute("SizeY", m_SizeY);
        info->SetAttribute("maxDist", m_MaxDist);
        for (int k = 0; k < m_SizeX; ++k)
            root->InsertNewChildElement("GridRow")->SetAttribute("Cells", RowLocked(k).c_str());
    }
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    std::string error;
    // CStrSize counts the closing zero byte, which does not belong in the file.
    if (!Filesystem::ReplaceFileContents(path, std::string_view(printer.CStr(), printer.CStrSize() - 1), error))
        log->addInternal(LogLevel::ERROR, "OccGrid: Could not save grid to file '%s'", path.string().c_str());
}

int OccupancyGrid::LoadGrid(std::string name)
{
    Log* log = Log::instance();
    // The bare name is tested first because adding ".xml" would turn an empty name into one that
    // is no longer empty.
    const std::filesystem::path path =
        SLAM::Map::MapPath(name).empty() ? std::filesystem::path() : SLAM::Map::MapPath(name + ".xml");
    // A refused name is the client's mistake, not a broken configuration.
    if (path.empty()) {
        log->addInternal(LogLevel::FATAL, "NavigationMaster: could not find map config file: %s", name.c_str());
        return 2;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        LogLoadFailure("NavigationMaster: could not find map config file: %s", path.string(),
                       "101 Map Ini file not found");
        return 2;
    }
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        LogLoadFailure("NavigationMaster: could not read map ini file XML code correctly: %s", path.string(),
                       "102 Map Ini file not valid");
        return 3;
    }
    const tinyxml2::XMLElement* root = doc.FirstChildElement("OccGrid");
    if (root == nullptr) {
        LogLoadFailure("NavigationMaster: line OccGrid not found in Map ini file!%s", "",
                       "103 Map Ini file not complete");
        return 4;
    }
    const auto incomplete = [&] {
        LogLoadFailure("NavigationMaster: OccGrid in Map ini file has wrong sizes, cells or rows: %s", path.string(),
                       "103 Map Ini file not complete");
        return 4;
    };

    // Everything is checked before the grid changes.
    const tinyxml2::XMLElement* info = root->FirstChildElement("Info");
    int sizeX = 0;
    int sizeY = 0;
    float scale = 0.0f;
    float maxDist = 0.0f;
    {
        // A file without Info must match the size the grid has now; its scale and origin then stay
        // too.
        std::lock_guard<std::mutex> lock(m_Mutex);
        sizeX = m_SizeX;
        sizeY = m_SizeY;
    }
    if (info != nullptr) {
        // Back to 0, so that a missing size fails the range test below, as a missing scale does.
        // Only maxDist may be absent or unreadable and then counts as 0.
        sizeX = 0;
        sizeY = 0;
        if (const char* text = info->Attribute("SizeX"); text != nullptr && !XmlUtils::ParseInt(text, sizeX))
            return incomplete();
        if (const char* text = info->Attribute("SizeY"); text != nullptr && !XmlUtils::ParseInt(text, sizeY))
            return incomplete();
        if (const char* text = info->Attribute("Scale"); text != nullptr && !XmlUtils::ParseFloat(text, scale))
            return incomplete();
        if (!XmlUtils::ParseFloat(info->Attribute("maxDist"), maxDist))
            maxDist = 0.0f;
        // Must come before the cells are allocated: the bound limits what a file can ask for, by
        // default to 4000 × 4000 = 16 million cells. The negated test also rejects a NaN scale.
        if (sizeX < 1 || sizeY < 1 || sizeX > m_MaxSize || sizeY > m_MaxSize || !(scale > 0.0f) ||
            !std::isfinite(scale))
            return incomplete();
    }
    const std::size_t count = static_cast<std::size_t>(sizeX) * static_cast<std::size_t>(sizeY);
    std::vector<signed char> states(count, 0);
    int k = 0;
    for (const tinyxml2::XMLElement* row = root->FirstChildElement("GridRow"); row != nullptr;
         row = row->NextSiblingElement("GridRow"), ++k) {
        const char* cells = row->Attribute("Cells");
        if (k >= sizeX || cells == nullptr)
            return incomplete();
        int l = 0;
        for (; cells[l] != '\0'; ++l) {
            // Tested before the write below, so a row that is too long never stores past its
            // column's last cell.
            if (l >= sizeY || cells[l] < '0' || cells[l] > '2')
                return incomplete();
            // '0', '1' and '2' become −1, 0 and 1. With 10 columns, character 3 of row element 2
            // goes to index 2 + 10 × 3 = 32.
            states[static_cast<std::size_t>(k) + static_cast<std::size_t>(sizeX) * l] =
                static_cast<signed char>(cells[l] - '1');
        }
        if (l != sizeY)
            return incomplete();
    }
    // Too many rows were refused inside the loop; this catches too few. Together with the length
    // test, it means every cell was given by the file.
    if (k != sizeX)
        return incomplete();

    std::lock_guard<std::mutex> lock(m_Mutex);
    // The file holds no origin, so it becomes 0 / 0. This also clears the cells and restarts the
    // standstill.
    if (info != nullptr)
        InitializeLocked(sizeX, sizeY, scale, 0.0, 0.0, maxDist);
    // Also bounded by the present cell count, because the lock was released while the file was
    // parsed and another thread may have changed the grid size since.
    for (std::size_t i = 0; i < count && i < m_Cells.size(); ++i)
        m_Cells[i] = states[i];
    // The bytes just written are plain states, so old entries for them must go. This matters only
    // without Info, as InitializeLocked has already cleared the map otherwise.
    std::erase_if(m_OtherStates, [count](const auto& entry) { return entry.first < count; });
    m_Changed = true;
    return 0;
}

// Each getter locks on its own, so two calls in a row may see the grid before and after a load;
// sizes and scale read that way need not belong together.
int OccupancyGrid::GetSizeX() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_SizeX;
}

int OccupancyGrid::GetSizeY() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_SizeY;
}

double OccupancyGrid::GetScale() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Scale;
}

double OccupancyGrid::GetOriginX() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_OriginX;
}

double OccupancyGrid::GetOriginY() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_OriginY;
}

double OccupancyGrid::GetMaxDist() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_MaxDist;
}

} // namespace Zorvan::Navigation
