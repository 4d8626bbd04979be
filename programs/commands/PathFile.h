#pragma once
// Path files named by program elements: DXF drawings and CSV point lists,
// read once when the program is loaded and turned into one list of points.
//
// Two commands read them. The path command follows the points as sub-paths
// (a run from a point of type 1 to the next point of type 2), switching its
// output and lifting the tool between them; DXF elements are then taken in
// file order with touching ends joined, or ordered automatically. The
// point-sequence command visits isolated points: from a DXF file only POINT
// entities and the centres of circles and arcs, from a CSV file every line
// of numbers, all of type 3. PathFileOptions::user picks the reading and
// the command name that prefixes the log lines.
//
// Reading is bounded: names stay inside the program's folder below
// Data/Programs, and the file size and the number of points per file are
// limited (PathFileLimits). A file that breaks them, a file without points,
// a number that cannot be read, a truncated DXF file and a DXF file with a
// spline or an ellipse fail the load with an exception; a DXF entity whose
// structure is broken is logged and dropped.
//
// Threads. [setup] everything here: the program loader reads the file
// before the command is reachable from the interpreter. The interpreter's
// tick only walks the finished vectors. PathFileLimits::Current and
// SetCurrent lock.

#include "core/Vector3.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Zorvan::Programs {

// Which command reads the file.
enum class PathFileUser {
    Path, // sub-paths with DXF lines, polylines, arcs; log lines "CommandPath: ..."
    PointSequence, // isolated points only; log lines "CommandPointSequence: ..."
};

enum class PathFileKind { None, Csv, Dxf };

// Bounds of one file. A file of millions of entities would otherwise fill
// the board's memory while the program loads.
struct PathFileLimits {
    std::size_t maxPoints = 1000000;
    std::uintmax_t maxFileBytes = 256ull * 1024 * 1024;

    // The process-wide setting the commands read when they load a file.
    static PathFileLimits Current();
    static void SetCurrent(const PathFileLimits& limits);
};

// A file beyond PathFileLimits. Always ends the load, also from the CSV
// reader, which otherwise keeps what it read before an error.
class PathFileLimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PathFileOptions {
    PathFileUser user = PathFileUser::Path;
    bool automElementOrder = true; // attribute AutomElementOrder (path only)
    bool usePointElements = true; // attribute UsePointElements (path only)
    PathFileLimits limits = PathFileLimits::Current();

    double AngleResolution() const { return m_AngleResolution; }
    // Degrees between arc points (attribute AngleResolution). A value not
    // above 0 (or not a number) is refused with an ERROR line and the
    // previous value stays: the arcs would never end.
    bool SetAngleResolution(double degrees);

private:
    double m_AngleResolution = 1.0;
};

class PathFile {
public:
    // Point types.
    static constexpr int TypeIntermediate = 0;
    static constexpr int TypeFirst = 1; // first point of a sub-path
    static constexpr int TypeLast = 2; // last point of a sub-path
    static constexpr int TypeIsolated = 3; // a DXF POINT, every point of a point sequence

    // Elements of one kind that a DXF file may hold (point sequences: see
    // PathFileLimits only); also the base of the element identifiers.
    static constexpr int m_MaxObjects = 10000;
    static constexpr int IdLine = 10000; // + number
    static constexpr int IdPoint = 20000; // + number
    static constexpr int IdCircle = 30000; // + number
    static constexpr int IdPolyline = 40000; // + number
    static constexpr int IdCombined = 90000; // + number

    struct MatPoint {
        float x = 0.0f, y = 0.0f, z = 0.0f;
        int type = TypeIntermediate;
        float a = 0.0f, b = 0.0f, c = 0.0f; // tool orientation in degrees (CSV only)
        bool hasOrientation = false;
        int element = -1; // index in m_DXFElements of the element it came from; -1 for CSV
    };

    struct PointElement {
        float x = 0.0f, y = 0.0f, z = 0.0f;
        int dxfIndex = -1;
    };
    struct LineElement {
        float x1 = 0.0f, y1 = 0.0f, z1 = 0.0f;
        float x2 = 0.0f, y2 = 0.0f, z2 = 0.0f;
        int dxfIndex = -1;
    };
    struct CircleElement {
        std::array<float, 3> centre{};
        double radius = 0.0;
        double startAngle = 0.0; // degrees, counter-clockwise from +x
        double endAngle = 360.0;
        bool reversed = false;
        int dxfIndex = -1;
    };
    struct PolylineVertex {
        float x = 0.0f, y = 0.0f, z = 0.0f;
        float bulge = 0.0f; // of the segment that starts here
    };
    struct PolylineElement {
        std::vector<PolylineVertex> vertices;
        int dxfIndex = -1;
    };
    enum class ElementKind : std::uint8_t { Point, Line, Circle, Polyline };
    // One per element read, in file order.
    struct DXFElement {
        ElementKind kind = ElementKind::Point;
        int number = 0; // 1-based position in the list of its kind
        int layer = 0; // index in m_Layers
    };
    // First and last point of an element or combined object in its current direction.
    struct StartEndPoint {
        int id = 0;
        DataTypes::Vector3 start{};
        DataTypes::Vector3 end{};
    };
    // A combined object: part first, then part second.
    struct newObjectsStruct {
        int id = 0;
        int first = 0;
        int second = 0;
    };

    explicit PathFile(PathFileOptions options = {});

    const PathFileOptions& Options() const { return m_Options; }

    // "CSV"/"csv" or "DXF"/"dxf" after a '.' as fourth-last character of a
    // name of more than three characters; anything else reads nothing.
    static PathFileKind KindOf(const std::string& file);

    // root/Data/Programs/programDirectory/file. programDirectory is relative
    // to the programs folder (or an absolute folder inside it); neither it
    // nor file may be absolute or hold "..". Throws std::runtime_error with
    // "<command>: Path file '<file>' must name a file inside the program
    // folder" otherwise. An empty file gives the folder itself.
    std::filesystem::path Locate(const std::filesystem::path& root, const std::filesystem::path& programDirectory,
                                 const std::string& file) const;

    // Clears everything and reads the file (savePoints without the
    // command's own flags): locates it, logs where it reads from, refuses a
    // missing file ("<command> - Program not found: <path>" to the log, the
    // display and the clients, then std::runtime_error), a file above the
    // size limit (PathFileLimitError), one that cannot be opened and one
    // that is neither DXF nor CSV, reads it by its kind, logs the point
    // count and computes m_CenterPoint. What the readers throw passes on.
    void Load(const std::filesystem::path& root, const std::filesystem::path& programDirectory,
              const std::string& file);
    // The same below the state object's root folder.
    void Load(const std::filesystem::path& programDirectory, const std::string& file);

    // The readers alone, from any stream (tests, fuzzing); the file name
    // appears in error texts. Both clear the results first and throw what
    // Load lets pass: a file that gives no point ("... holds no point", a
    // DXF file without entities among them) and a coordinate that cannot be
    // read ("<command>: Path file '<file>' line <n>: ... is not a number",
    // or "is out of range" beyond float) refuse the whole file.
    //
    // CSV: one point per line, fields separated by ';', a field of several
    // words read by its last, ',' a decimal point, an empty field 0, values
    // a line lacks those of the line before; blank lines are skipped, and
    // so is a first line without any number (a header, INFO line). A path
    // reads x y z a b c, a point sequence x y z; further columns are not
    // read.
    void ReadDxf(std::istream& in, const std::string& fileName = {});
    void ReadCsv(std::istream& in, const std::string& fileName = {});

    // --- Results ---
    std::vector<MatPoint> m_FilePoints; // the path in order
    int m_PointCount = 0; // m_FilePoints.size()
    std::vector<PointElement> m_PointElements;
    std::vector<LineElement> m_LineElements;
    std::vector<CircleElement> m_CircleElements;
    std::vector<PolylineElement> m_PolylineElements;
    std::vector<DXFElement> m_DXFElements;
    std::vector<std::string> m_Layers; // distinct layer names, in order of appearance
    std::vector<StartEndPoint> m_UnorderedObjects;
    std::vector<newObjectsStruct> m_CombinedObjects; // object number n is entry n - 1
    std::vector<StartEndPoint> m_OrderedObjects;
    DataTypes::Vector3 m_CenterPoint{};

    // Layer name of the element a point came from; "" for CSV points.
    const std::string& LayerOf(const MatPoint& point) const;
    // [begin, end) index ranges of the sub-paths (type 1 to the next type 2)
    // and of isolated points (type 3), in path order.
    std::vector<std::pair<std::size_t, std::size_t>> SubPaths() const;

    // --- Helpers shared with the commands ---
    // x, y and z each differ by at most 0.001 (in double).
    static bool pointIsEqual(const DataTypes::Vector3& a, const DataTypes::Vector3& b);
    static float Distance(const DataTypes::Vector3& a, const DataTypes::Vector3& b);
    // n separators give n + 1 fields, empty ones included.
    static void Split(const std::string& text, char separator, std::vector<std::string>* out);
    // Tokens between any of the delimiter characters, empty ones dropped.
    static std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);
    // Midpoint of the smallest and largest x, y, z of the first count points; 0 without points.
    static DataTypes::Vector3 CenterOf(const std::vector<MatPoint>& points, std::size_t count);
    // The point turned about centre by alpha, beta, gamma (offsets[3..5],
    // degrees; first about x, then y, then z, each by angle × pi / -180),
    // then scaled about the origin and shifted by offsets[0..2]; computed in
    // double. Type, orientation and element stay.
    static MatPoint Transform(const MatPoint& point, const DataTypes::Vector3& centre,
                              const std::array<double, 6>& offsets, float scaling);

    // Cost of putting u into the gap after entry j of order (forward, or with
    // u reversed), as the automatic ordering compares it.
    static float InsertionCost(const std::vector<StartEndPoint>& order, std::size_t j, const StartEndPoint& u,
                               bool reversed);

    // --- Ordering steps (automatic order), public for the tests ---
    void addDXFObjectsToCombinedObjects();
    // One pass joining touching objects; true when it joined any.
    bool recapDXFObjects();
    void NearestInsertionHeuristik();
    void addPointsSortedToList();
    void deleteCombinedObjectElement(int index);
    void swapElementDirection(int id);
    void addElement(int id, bool nested);
    void refillPointsMat();
    void combineNeighbours();

    // Interior points of a bulge arc from (x1, y1) to (x2, y2), whole
    // degrees, z 0; none between coincident vertices.
    void createPolylineBulgePoints(float x1, float y1, float x2, float y2, float bulge, int element);

private:
    friend class PathFileDxfReader;

    void Clear();
    // Refuses a file that gave no point: "<command>: Path file '<file>'
    // holds no point" (ERROR line, std::runtime_error).
    void RequirePoints() const;
    // Appends one point; PathFileLimitError beyond the point limit, and a
    // DXF error for a point that float cannot hold (arcs of absurd size).
    void AppendPoint(const MatPoint& point);
    // Refuses in advance an element that would pass the point limit.
    void ReservePoints(double count);
    [[noreturn]] void ThrowPointLimit() const;
    // Points of an arc element in its direction (automatic order).
    void AddCircleElementPoints(CircleElement& circle, int first, bool nested);
    void AddPolylineElementPoints(const PolylineElement& polyline, int first, bool nested);
    void Order();
    int LayerIndex(const std::string& name);
    const char* Prefix() const;

    PathFileOptions m_Options;
    std::string m_File;
    std::unordered_map<std::string, int> m_LayerIndex; // name -> index in m_Layers
};

} // namespace Zorvan::Programs
