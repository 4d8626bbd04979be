#pragma once
// The replies of the network sensor processes, parsed whole: the contour
// ("2DSTART*x y*...*2DEND*"), the point cloud ("3DSTART*x y z*...*3DEND*"),
// the generic sensor ("CRISTART#DISTANCE0 d x y#V v#C c#CONTOUR*x y*...#
// CRIEND") and the display ("DisplaySTART v s DisplayEND"). Keywords match
// a whole token; only finite numbers are taken (a "nan" point would reach
// the scan that navigation and the missions use); nothing reads outside the
// text given.
//
// ReplyCollector gathers the bytes of one reply across reads up to its end
// keyword, in a buffer of fixed size: TCP may split a reply anywhere.
//
// Threads: pure functions; a collector belongs to its client's loop thread.

#include "core/Vector3.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Zorvan::Sensors {

// What one contour or cloud reply leaves. The closest distance is in whole
// millimetres, INT_MAX when the reply held no point (contour) or unchanged
// (cloud).
struct PointReplyResult {
    DataTypes::Vector3 closestPoint{};
    int closestDistance = 0;
};

// Applies a contour reply: "2DSTART" empties points and point tokens after
// it are appended; "2DEND" or a "DEBUGDEPTH" pair (its text into
// debugDepth) ends the reply. closestDistance starts at INT_MAX.
void ParseContourReply(std::string_view reply, std::vector<DataTypes::Vector3>& points, std::string& debugDepth,
                       PointReplyResult& result);

// Applies a point-cloud reply: "3DSTART" empties points, every token of
// three numbers is appended (before "3DSTART" too), "3DEND" ends it. The
// first point of the reply sets the closest values.
void ParsePointcloudReply(std::string_view reply, std::vector<DataTypes::Vector3>& points, PointReplyResult& result);

// The generic sensor's reply. distances and positions keep their sizes
// (one slot per "Sonar" port): extra "DISTANCE" tokens are counted in
// extraDistances and dropped; a token whose numbers do not all parse is
// ignored whole. contour is replaced by a "CONTOUR" token's points.
struct GenericReply {
    std::vector<int>& distances;
    std::vector<DataTypes::Vector3>& positions;
    std::vector<DataTypes::Vector3>& contour;
    int voltage = 0; // 0 when the reply carries no "V"
    int current = 0; // 0 when it carries no "C"
    int extraDistances = 0;
};
void ParseGenericReply(std::string_view reply, GenericReply& out);

// "DisplaySTART %d %d DisplayEND": the two integers, 0 for one not read.
struct DisplayReply {
    int voltage = 0;
    int second = 0;
};
DisplayReply ParseDisplayReply(std::string_view reply);

// The closest distance of a point in whole millimetres (its length times
// 1000 in single precision, truncated), INT_MAX when that does not fit.
int DistanceMm(const DataTypes::Vector3& point);

// Up to count finite numbers separated by white space at the start of
// text; true when all count were read (more may follow).
bool ReadNumbers(std::string_view text, double* out, int count);

// The bytes of one reply, gathered across reads into a buffer of fixed
// size up to the reply's end keyword.
class ReplyCollector {
public:
    enum class Kind { Contour, Pointcloud, Generic, Display };

    ReplyCollector(Kind kind, std::size_t capacity);

    // Where the next read goes and how much fits.
    char* Space() { return m_Buffer.data() + m_Size; }
    std::size_t SpaceLeft() const { return m_Buffer.size() - m_Size; }
    // Counts n bytes read into Space(); true when the reply is complete.
    bool Commit(std::size_t n);
    // Full without an end keyword: the reply is too long for the buffer.
    bool Overflowed() const { return m_Size == m_Buffer.size() && !m_Complete; }
    bool Complete() const { return m_Complete; }
    std::string_view Reply() const { return {m_Buffer.data(), m_Size}; }
    bool Empty() const { return m_Size == 0; }
    void Clear();

    // Whether text holds a whole reply of that kind.
    static bool IsComplete(Kind kind, std::string_view text);

private:
    Kind m_Kind;
    std::vector<char> m_Buffer;
    std::size_t m_Size = 0;
    bool m_Complete = false;
};

} // namespace Zorvan::Sensors
