// The reply parsers of the network sensor clients and the collection of a
// reply across reads.

#include "platform/sensors/SensorReplies.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using DataTypes::Vector3;
using namespace Zorvan::Sensors;

// One row of the contour table: a reply and the state expected after parsing it over data left
// from an earlier reply. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct ContourCase {
    const char* name;
    const char* reply;
    std::vector<Vector3> points; // after a previous contour {(9, 9, 0)}
    int closest;
    // The value "old" means that the parser left the previous text alone.
    const char* debugDepth;
};

class ContourReply : public testing::TestWithParam<ContourCase> {};

TEST_P(ContourReply, Table)
{
    const ContourCase& c = GetParam();
    // Stale values go in first, so a row can tell a contour that was kept from one that was
    // cleared or replaced.
    std::vector<Vector3> points{{9, 9, 0}};
    std::string debugDepth = "old";
    PointReplyResult result;
    // No row expects 42: the contour parser has to reset the distance to INT_MAX even when the
    // reply brings no point. ParsePointcloudReply differs and leaves the distance as it was.
    result.closestDistance = 42;
    ParseContourReply(c.reply, points, debugDepth, result);
    EXPECT_EQ(points, c.points);
    EXPECT_EQ(result.closestDistance, c.closest);
    EXPECT_EQ(debugDepth, c.debugDepth);
}

// Distances are in thousandths of the coordinate unit: "3 4" has length 5 and gives 5000, while "1
// 2 3" uses only 1 and 2 and gives 2236. 1e40 doesn't fit a float and is dropped like nan and inf.
// 3e37 does fit, so its point is kept, but its scaled distance is beyond int and the result stays
// INT_MAX.
INSTANTIATE_TEST_SUITE_P(
    Table, ContourReply,
    testing::Values(
        ContourCase{"Empty", "2DSTART*2DEND*", {}, INT_MAX, "old"},
        ContourCase{"PointsOutsideIgnored", "1 2*2DSTART*3 4*2DEND*5 6", {{3, 4, 0}}, 5000, "old"},
        ContourCase{"DebugDepthEndsTheReply", "DEBUGDEPTH*abc*2DSTART*1 1*2DEND", {{9, 9, 0}}, INT_MAX, "abc"},
        ContourCase{"OneNumberIgnoredThreeTakeTwo", "2DSTART*7*1 2 3*2DEND*", {{1, 2, 0}}, 2236, "old"},
        ContourCase{"NoStartKeepsPoints", "1 1*2 2*", {{9, 9, 0}}, INT_MAX, "old"},
        ContourCase{"NotFiniteIgnored", "2DSTART*nan nan*inf 1*1e40 0*0.5 0*2DEND*", {{0.5f, 0, 0}}, 500, "old"},
        ContourCase{"HugePointNoOverflow", "2DSTART*3e37 0*2DEND*", {{3e37f, 0, 0}}, INT_MAX, "old"},
        ContourCase{
            "FirstOfEqualWins", "2DSTART*0 -1*1 0*0.5 0.5*2DEND", {{0, -1, 0}, {1, 0, 0}, {0.5f, 0.5f, 0}}, 707, "old"},
        ContourCase{"NoSeparator", "2DSTART 1111111111111111111111111111111111111111", {{9, 9, 0}}, INT_MAX, "old"}),
    [](const testing::TestParamInfo<ContourCase>& info) { return info.param.name; });

TEST(ContourReply, ClosestPointOfTheReply)
{
    std::vector<Vector3> points;
    std::string debugDepth;
    PointReplyResult result;
    // The lengths are 5, 2 and 2, so the tie at 2000 is decided by order in the reply.
    ParseContourReply("2DSTART*3 4*0 -2*-2 0*2DEND*", points, debugDepth, result);
    EXPECT_EQ(result.closestDistance, 2000);
    EXPECT_EQ(result.closestPoint, (Vector3{0, -2, 0})); // the first of two equal
}

TEST(PointcloudReply, Table)
{
    struct Case {
        const char* reply;
        std::vector<Vector3> points; // after a previous cloud {(9, 9, 9)}
    };
    // "3DSTART" drops the points held so far, including "1 2 3" read just before it in the first
    // row. Tokens with fewer than three numbers are ignored, a fourth number is unused, and
    // nothing after "3DEND" counts.
    for (const Case& c : {
             Case{"1 2 3*3DSTART*4 5 6*3DEND", {{4, 5, 6}}},
             Case{"1 2 3*", {{9, 9, 9}, {1, 2, 3}}}, // appended without "3DSTART"
             Case{"3DSTART*1 2*1 2 3 4*3DEND*", {{1, 2, 3}}},
             Case{"3DSTART*nan 1 1*1 inf 1*3DEND*7 7 7", {}},
         }) {
        std::vector<Vector3> points{{9, 9, 9}};
        PointReplyResult result;
        ParsePointcloudReply(c.reply, points, result);
        EXPECT_EQ(points, c.points) << c.reply;
    }
    std::vector<Vector3> points;
    // 77 stands for a distance found earlier, which a cloud without points must not overwrite.
    PointReplyResult result{{}, 77};
    ParsePointcloudReply("3DSTART*3DEND", points, result);
    EXPECT_EQ(result.closestDistance, 77); // no point: unchanged
    ParsePointcloudReply("3DSTART*0 0 3*0 2 0*0 0 -2*3DEND", points, result);
    EXPECT_EQ(result.closestDistance, 2000);
    EXPECT_EQ(result.closestPoint, (Vector3{0, 2, 0}));
}

// The reply writes through to the vectors beside it, which is why the tests read the results from
// those. They must be declared before it, and a copied Generic would still have its reply tied to
// the source's vectors. The two elements set how many distance slots exist.
struct Generic {
    std::vector<int> distances = std::vector<int>(2, 0);
    std::vector<Vector3> positions = std::vector<Vector3>(2);
    std::vector<Vector3> contour{{9, 9, 0}};
    GenericReply reply{distances, positions, contour};
};

TEST(GenericReply, DistancesVoltageAndCurrent)
{
    Generic g;
    // '#' separates the tokens. The digit after DISTANCE picks the slot, followed by the distance
    // and then x and y; z stays 0.
    ParseGenericReply("CRISTART#DISTANCE0 1200 0.3 0.1#DISTANCE1 800 -0.3 0.1#V 24100#CRIEND", g.reply);
    EXPECT_EQ(g.distances, (std::vector<int>{1200, 800}));
    EXPECT_EQ(g.positions[1], (Vector3{-0.3f, 0.1f, 0}));
    EXPECT_EQ(g.reply.voltage, 24100);
    EXPECT_EQ(g.reply.current, 0);
    EXPECT_EQ(g.contour, (std::vector<Vector3>{{9, 9, 0}}));

    // A fresh object is needed here, as the 24100 from the first reply would hide whether voltage
    // stays 0 when only current is sent.
    Generic none;
    ParseGenericReply("CRISTART#C 12#CRIEND", none.reply);
    EXPECT_EQ(none.reply.voltage, 0);
    EXPECT_EQ(none.reply.current, 12);
}

TEST(GenericReply, ContourAndBrokenTokens)
{
    Generic g;
    // Within a '#' token the contour's points are split by '*', and they replace the old contour
    // instead of extending it.
    ParseGenericReply("CRISTART#CONTOUR*1 2*3 4*5 6#CRIEND", g.reply);
    EXPECT_EQ(g.contour, (std::vector<Vector3>{{1, 2, 0}, {3, 4, 0}, {5, 6, 0}}));

    Generic empty;
    ParseGenericReply("##", empty.reply);
    EXPECT_EQ(empty.distances, (std::vector<int>{0, 0}));
    EXPECT_EQ(empty.contour, (std::vector<Vector3>{{9, 9, 0}}));

    // A token with a number that does not parse is ignored whole; extra
    // tokens have no slot.
    Generic broken;
    ParseGenericReply("DISTANCE0 500 x 0.1#DISTANCE0 600 1 1#DISTANCE1 700 2 2#DISTANCE2 800 3 3#DISTANCE3 1 1 1",
                      broken.reply);
    // Slot 0 holds 600 because the malformed 500 token left it free for the next DISTANCE0.
    EXPECT_EQ(broken.distances, (std::vector<int>{600, 700}));
    // DISTANCE2 and DISTANCE3 are the two counted, since only slots 0 and 1 exist.
    EXPECT_EQ(broken.reply.extraDistances, 2);
}

TEST(DisplayReply, Table)
{
    struct Case {
        const char* reply;
        int voltage, second;
    };
    // A missing second number still keeps the voltage, but a first number that is no int voids
    // both: 99999999999 exceeds the int range, so the valid 1 after it is dropped too.
    for (const Case& c : {Case{"DisplaySTART 24150 3 DisplayEND", 24150, 3}, Case{"hello", 0, 0},
                          Case{"DisplaySTART 12000 DisplayEND", 12000, 0}, Case{"DisplaySTART x 3 DisplayEND", 0, 0},
                          Case{"DisplaySTART 99999999999 1 DisplayEND", 0, 0}}) {
        const DisplayReply r = ParseDisplayReply(c.reply);
        EXPECT_EQ(r.voltage, c.voltage) << c.reply;
        EXPECT_EQ(r.second, c.second) << c.reply;
    }
}

TEST(ReplyCollector, GathersUpToTheEndKeyword)
{
    ReplyCollector collector(ReplyCollector::Kind::Contour, 64);
    // The cuts fall inside a point and twice inside the end keyword, so completeness has to be
    // judged on the gathered text and not on the latest part.
    for (const char* part : {"2DSTART*1 ", "2*3 4*2D", "EN"}) {
        const std::string text(part);
        // Bytes are written straight into the collector's buffer, and Commit then tells it how
        // many arrived. Space has to be asked for again before each part, because the write
        // position moves on.
        std::copy(text.begin(), text.end(), collector.Space());
        EXPECT_FALSE(collector.Commit(text.size())) << part;
    }
    std::copy_n("D*", 2, collector.Space());
    EXPECT_TRUE(collector.Commit(2));
    EXPECT_EQ(collector.Reply(), "2DSTART*1 2*3 4*2DEND*");
    collector.Clear();
    EXPECT_TRUE(collector.Empty());

    // The filler is exactly the capacity of 64, so it fits only because Clear gave back the 22
    // bytes of the first reply. A full buffer without an end keyword already counts as overflowed.
    const std::string filler(64, '1');
    std::copy(filler.begin(), filler.end(), collector.Space());
    EXPECT_FALSE(collector.Commit(filler.size()));
    EXPECT_TRUE(collector.Overflowed());
    EXPECT_EQ(collector.SpaceLeft(), 0u);
}

TEST(ReplyCollector, EndKeywords)
{
    using K = ReplyCollector::Kind;
    struct Case {
        K kind;
        const char* text;
        bool complete;
    };
    // An end keyword must begin its token, so "X2DEND" doesn't finish a reply, and each kind
    // accepts only its own. It needs no separator after it, whereas the DEBUGDEPTH text has no end
    // keyword and is complete only once its closing '*' arrives.
    for (const Case& c :
         {Case{K::Contour, "2DSTART*2DEND", true}, Case{K::Contour, "2DSTART*X2DEND*", false},
          Case{K::Contour, "DEBUGDEPTH*abc", false}, Case{K::Contour, "DEBUGDEPTH*abc*", true},
          Case{K::Pointcloud, "3DSTART*3DEND*", true}, Case{K::Pointcloud, "2DEND*", false},
          Case{K::Generic, "CRISTART#V 1#CRIEND", true}, Case{K::Generic, "CRISTART#CRIEN", false},
          Case{K::Display, "DisplaySTART 1 2 DisplayEND", true}, Case{K::Display, "DisplaySTART 1", false}})
        EXPECT_EQ(ReplyCollector::IsComplete(c.kind, c.text), c.complete) << c.text;
}

} // namespace
