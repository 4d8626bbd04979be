// The DXF reader: every entity kind against ezdxf's geometry (R12 and
// R2000), bulges, closing flags, group codes and layers, refused and skipped
// entities, broken and truncated files, angle resolution and point bounds.

#include "PathFileTestSupport.h"

#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::PathFileLimitError;
using Kind = PathFile::ElementKind;

// Radians per degree, for std::cos and std::sin.
constexpr double kDeg = std::numbers::pi / 180.0;

// Index of the first point that came from the element with this DXF index.
std::size_t FirstPointOf(const PathFile& file, int element)
{
    // Points of one element follow each other, so the first match is its start. If the element
    // gave no point, the size of the list is returned, which is not a valid index.
    for (std::size_t i = 0; i < file.m_FilePoints.size(); ++i)
        if (file.m_FilePoints[i].element == element)
            return i;
    return file.m_FilePoints.size();
}

TEST(PathFileDxf, EveryKindMatchesEzdxfGeometryInFileOrder)
{
    for (const char* version : {"R12", "R2000"}) {
        SCOPED_TRACE(version);
        DrainRelay();
        PathFile file(PathOptions(false));
        ReadFixture(file, std::string("entities_") + version + ".dxf");
        const std::vector<ExpectedPoint> expected = ReadExpected(std::string("entities_") + version + ".expected");
        ASSERT_FALSE(expected.empty());
        // Points are compared position by position, so the count has to match first and the
        // entities must stay in file order.
        ASSERT_EQ(file.m_FilePoints.size(), expected.size());
        EXPECT_EQ(file.m_PointCount, static_cast<int>(expected.size()));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const ExpectedPoint& e = expected[i];
            EXPECT_TRUE(Near(file.m_FilePoints[i], e.x, e.y, e.z)) << "point " << i;
            EXPECT_EQ(file.m_FilePoints[i].type, e.type) << "point " << i;
        }
        // R12 has no lightweight polylines, so that drawing holds just the old-style ones.
        const bool r12 = std::string(version) == "R12";
        EXPECT_EQ(file.m_PointElements.size(), 1u);
        EXPECT_EQ(file.m_LineElements.size(), 1u);
        // Circles and arcs share this list; a circle is an arc over a full turn.
        EXPECT_EQ(file.m_CircleElements.size(), 3u);
        EXPECT_EQ(file.m_PolylineElements.size(), r12 ? 2u : 5u);
        EXPECT_TRUE(LoggedAt(LogLevel::ERROR).empty());
    }
}

TEST(PathFileDxf, ElementsKeepFileOrderLayersAndRecords)
{
    PathFile file(PathOptions(false));
    ReadFixture(file, "entities_R2000.dxf");
    const std::vector<Kind> kinds = {Kind::Point,    Kind::Line,     Kind::Circle,   Kind::Circle,   Kind::Circle,
                                     Kind::Polyline, Kind::Polyline, Kind::Polyline, Kind::Polyline, Kind::Polyline};
    ASSERT_EQ(file.m_DXFElements.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(file.m_DXFElements[i].kind, kinds[i]) << i;
    // The number counts within its own kind and starts at 1, while the position in m_DXFElements
    // counts all kinds together.
    EXPECT_EQ(file.m_DXFElements[4].number, 3); // the third circle or arc

    // Layer names holding "ARC" and "LINE" do not change what an entity is.
    EXPECT_EQ(file.LayerOf(file.m_FilePoints[FirstPointOf(file, 1)]), "ARC_MARKS");
    EXPECT_EQ(file.LayerOf(file.m_FilePoints[FirstPointOf(file, 2)]), "LINES");
    EXPECT_EQ(file.LayerOf(file.m_FilePoints[FirstPointOf(file, 5)]), "CONTOUR"); // old style
    EXPECT_EQ(file.LayerOf(file.m_FilePoints[FirstPointOf(file, 6)]), "0");
    EXPECT_EQ(file.LayerOf(file.m_FilePoints[FirstPointOf(file, 7)]), "CONTOUR"); // lightweight
    EXPECT_EQ(file.LayerOf(file.m_FilePoints[0]), "0");

    // A full circle without angles runs from 0 to 360 degrees, the point at
    // 360 twice: once as the last step, once as the end.
    const PathFile::CircleElement& circle = file.m_CircleElements[0];
    EXPECT_EQ(circle.startAngle, 0.0);
    EXPECT_EQ(circle.endAngle, 360.0);
    EXPECT_FALSE(circle.reversed);
    const std::size_t first = FirstPointOf(file, 2);
    // At one degree per step the circle takes 362 points: 361 for 0 to 360 and the end once more.
    // The highest index used below is therefore first + 361.
    ASSERT_LT(first + 361, file.m_FilePoints.size());
    EXPECT_TRUE(Near(file.m_FilePoints[first], 112, 50, 1.5));
    EXPECT_EQ(file.m_FilePoints[first].type, PathFile::TypeFirst);
    EXPECT_TRUE(Near(file.m_FilePoints[first + 360], 112, 50, 1.5));
    EXPECT_EQ(file.m_FilePoints[first + 360].type, PathFile::TypeIntermediate);
    EXPECT_TRUE(Near(file.m_FilePoints[first + 361], 112, 50, 1.5));
    EXPECT_EQ(file.m_FilePoints[first + 361].type, PathFile::TypeLast);

    // An arc across 0 degrees: the end gains a turn.
    EXPECT_EQ(file.m_CircleElements[2].startAngle, 300.5);
    // The arc ends at 20.75 degrees. Adding 360 keeps the end above the start, so stepping upwards
    // from 300.5 covers the 80.25 degrees through 0.
    EXPECT_EQ(file.m_CircleElements[2].endAngle, 380.75);

    // Closing flag 1 repeats the first vertex; 129 does not.
    EXPECT_EQ(file.m_PolylineElements[3].vertices.size(), 5u);
    EXPECT_EQ(file.m_PolylineElements[4].vertices.size(), 4u);
    // The repeated vertex takes the position of the first but a bulge of 0, so that no arc starts
    // at the closing point.
    const PathFile::PolylineVertex& last = file.m_PolylineElements[3].vertices.back();
    EXPECT_EQ(last.x, 300.0f);
    EXPECT_EQ(last.y, 100.0f);
    EXPECT_EQ(last.bulge, 0.0f);
    EXPECT_FLOAT_EQ(file.m_PolylineElements[2].vertices[1].bulge, -0.7f);
}

TEST(PathFileDxf, BulgeOfOneIsTheUpperHalfCircle)
{
    for (const char* version : {"R12", "R2000"}) {
        SCOPED_TRACE(version);
        PathFile file(PathOptions(false));
        ReadFixture(file, std::string("half_circle_") + version + ".dxf");
        // A bulge is the tangent of a quarter of the arc's angle, so 1 means 180 degrees. In
        // one-degree steps that is the start vertex, 179 points in between and the end vertex.
        ASSERT_EQ(file.m_FilePoints.size(), 181u);
        EXPECT_TRUE(Near(file.m_FilePoints[0], 1, 0, 0));
        EXPECT_EQ(file.m_FilePoints[0].type, PathFile::TypeFirst);
        // A positive bulge runs counterclockwise, from (1, 0) over (0, 1) at 90 degrees to (-1,
        // 0).
        for (int k = 1; k <= 179; ++k) {
            const PathFile::MatPoint& p = file.m_FilePoints[static_cast<std::size_t>(k)];
            EXPECT_TRUE(Near(p, std::cos(k * kDeg), std::sin(k * kDeg), 0, 1e-5)) << k << " degrees";
            EXPECT_EQ(p.type, PathFile::TypeIntermediate);
        }
        EXPECT_TRUE(Near(file.m_FilePoints[180], -1, 0, 0));
        EXPECT_EQ(file.m_FilePoints[180].type, PathFile::TypeLast);
    }
}

TEST(PathFileDxf, NegativeBulgeRunsClockwiseBelow)
{
    PathFile file(PathOptions(false));
    ReadDxfText(file,
                Dxf({{"0", "LWPOLYLINE"},
                     {"90", "2"},
                     {"70", "0"},
                     {"10", "1.0"},
                     {"20", "0.0"},
                     {"42", "-1.0"},
                     {"10", "-1.0"},
                     {"20", "0.0"}}));
    // The same count as for a bulge of 1; the sign changes the side and not the number of points.
    // At i = 90 the point is at 270 degrees, which is (0, -1).
    ASSERT_EQ(file.m_FilePoints.size(), 181u);
    // From 0 degrees down through 270 to 180: points at 359 ... 181.
    for (int i = 1; i <= 179; ++i)
        EXPECT_TRUE(Near(file.m_FilePoints[static_cast<std::size_t>(i)], std::cos((360 - i) * kDeg),
                         std::sin((360 - i) * kDeg), 0, 1e-5))
            << i;
}

TEST(PathFileDxf, BulgeValueZeroEndsTheVertexList)
{
    PathFile file(PathOptions(false));
    ReadDxfText(file,
                Dxf({{"0", "LWPOLYLINE"}, {"8", "0"},    {"90", "4"}, {"70", "0"},    {"10", "0.0"},  {"20", "0.0"},
                     {"10", "10.0"},      {"20", "0.0"}, {"42", "0"}, {"10", "10.0"}, {"20", "10.0"}, {"10", "0.0"},
                     {"20", "10.0"},      {"0", "LINE"}, {"8", "0"},  {"10", "50"},   {"20", "0"},    {"30", "0"},
                     {"11", "60"},        {"21", "0"},   {"31", "0"}}));
    ASSERT_EQ(file.m_PolylineElements.size(), 1u);
    // The header announces four vertices. The first has no bulge and the list goes on; the second
    // has a bulge of 0, which ends it there. A missing bulge and a bulge of 0 are thus not the
    // same to the reader.
    EXPECT_EQ(file.m_PolylineElements[0].vertices.size(), 2u);
    // The rest of the polyline is passed over; the next entity is read.
    ASSERT_EQ(file.m_LineElements.size(), 1u);
    EXPECT_EQ(file.m_LineElements[0].x1, 50.0f);
    // Two elements of two points each: first and last of the polyline, then first and last of the
    // line.
    EXPECT_EQ(Types(file), (std::vector<int>{1, 2, 1, 2}));
}

TEST(PathFileDxf, BulgeBetweenCoincidentVerticesAddsNoArc)
{
    PathFile file(PathOptions(false));
    ReadDxfText(file,
                Dxf({{"0", "LWPOLYLINE"},
                     {"90", "3"},
                     {"70", "0"},
                     {"10", "5.0"},
                     {"20", "5.0"},
                     {"42", "1.0"},
                     {"10", "5.0"},
                     {"20", "5.0"},
                     {"42", "0.5"},
                     {"10", "5.0004"},
                     {"20", "5.0"}}));
    // An arc needs a distance between its vertices to place the centre. The first two vertices
    // coincide and the next two are 0.0004 apart; both count as no distance, so the vertices alone
    // become points.
    ASSERT_EQ(file.m_FilePoints.size(), 3u);
    for (const PathFile::MatPoint& p : file.m_FilePoints)
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
}

TEST(PathFileDxf, AbsurdGeometryNeverGivesNonNumbers)
{
    // A bulge too small to place its centre is a straight segment.
    PathFile flat(PathOptions(false));
    ReadDxfText(flat,
                Dxf({{"0", "LWPOLYLINE"},
                     {"90", "2"},
                     {"70", "0"},
                     {"10", "0"},
                     {"20", "0"},
                     {"42", "1e-30"},
                     {"10", "10"},
                     {"20", "0"}}));
    // For a chord of 10 and this bulge the radius would be about 2.5e30, far beyond the precision
    // with which a point near the origin could be computed from it. The two vertices remain.
    EXPECT_EQ(flat.m_FilePoints.size(), 2u);
    // A circle reaching beyond float fails the file.
    PathFile huge(PathOptions(false));
    // Each value fits a float by itself, but centre plus radius is 6e38, above the largest float
    // of about 3.4e38. The check therefore has to be on the computed point and not just on the
    // values read.
    ExpectThrowText<std::runtime_error>(
        [&] {
            ReadDxfText(huge, Dxf({{"0", "CIRCLE"}, {"10", "3e38"}, {"20", "0"}, {"30", "0"}, {"40", "3e38"}}));
        },
        "CommandPath: Error in DXF File - point out of range");
    DrainRelay();
}

TEST(PathFileDxf, WidthsBeforeTheBulgeDoNotHideIt)
{
    PathFile file(PathOptions(false));
    ReadDxfText(file,
                Dxf({{"0", "LWPOLYLINE"},
                     {"90", "2"},
                     {"70", "0"},
                     {"10", "1.0"},
                     {"20", "0.0"},
                     {"40", "0.5"},
                     {"41", "0.5"},
                     {"42", "1.0"},
                     {"10", "-1.0"},
                     {"20", "0.0"},
                     {"40", "0.5"},
                     {"41", "0.5"}}));
    // Codes 40 and 41 are the start and end width and stand between the coordinates and the bulge.
    // They have to be passed over; a reader that expects 42 right behind 20 would give two points.
    // The second vertex has widths but no bulge.
    EXPECT_EQ(file.m_FilePoints.size(), 181u);
}

TEST(PathFileDxf, CodesAreMatchedOnCodeLinesOnly)
{
    // A handle "10" and a layer "0" before the coordinates, a value "0"
    // inside the entity, CRLF line ends and blank-padded codes.
    std::string text = Dxf({{"0", "POINT"},  {"5", "10"}, {"8", "0"},    {"10", "1.5"}, {"20", "2.5"}, {"30", "3.5"},
                            {"0", "CIRCLE"}, {"5", "30"}, {"8", "0"},    {"62", "0"},   {"10", "7"},   {"20", "8"},
                            {"30", "9"},     {"40", "2"}, {"0", "LINE"}, {"5", "20"},   {"8", "0"},    {"10", "1"},
                            {"20", "2"},     {"30", "3"}, {"11", "4"},   {"21", "5"},   {"31", "6"}});
    // Turns each line end into CRLF, so that the reader has to strip the carriage return from
    // codes as well as from values.
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    PathFile file(PathOptions(false));
    ReadDxfText(file, crlf);
    ASSERT_EQ(file.m_PointElements.size(), 1u);
    // If the handle "10" were taken for the code of x, the line behind it, the code 8 of the
    // layer, would be read as the coordinate.
    EXPECT_EQ(file.m_PointElements[0].x, 1.5f);
    EXPECT_EQ(file.m_PointElements[0].z, 3.5f);
    ASSERT_EQ(file.m_CircleElements.size(), 1u);
    // The colour value "0" stands in front of the centre. Taken for code 0 it would end the circle
    // before its coordinates.
    EXPECT_EQ(file.m_CircleElements[0].centre, (std::array<float, 3>{7, 8, 9}));
    EXPECT_EQ(file.m_CircleElements[0].radius, 2.0);
    ASSERT_EQ(file.m_LineElements.size(), 1u);
    EXPECT_EQ(file.m_LineElements[0].z2, 6.0f);
    EXPECT_TRUE(LoggedAt(LogLevel::ERROR).empty());
}

TEST(PathFileDxf, SplineAndEllipseRefuseTheFile)
{
    struct Case {
        const char* fixture;
        const char* first;
        const char* thrown;
    };
    const Case cases[] = {
        {"spline_R2000.dxf",
         "CommandPath: SPLINES can not be read, please convert your DXF File with a spline to polyline converter",
         "CommandPath: Error in DXF File: Splines can not be read!"},
        {"ellipse_R2000.dxf", "CommandPath: AcDbEllipse can not be read, please convert your DXF File",
         "CommandPath: Error in DXF File: Ellipse can not be read!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        DrainRelay();
        PathFile file;
        // This is invalid_argument, which is not a runtime_error, so code that catches just the
        // runtime errors of broken files does not catch a refused entity.
        ExpectThrowText<std::invalid_argument>([&] { ReadFixture(file, c.fixture); }, c.thrown);
        // The order is fixed: the advice to convert the file, the thrown text, then the general
        // line of the DXF reader.
        EXPECT_EQ(LoggedAt(LogLevel::ERROR),
                  (std::vector<std::string>{c.first, c.thrown, "CommandPath: DXF File could not be read correctly"}));
    }
}

TEST(PathFileDxf, SplineMarkerOutsideAnEntityNameRefusesToo)
{
    DrainRelay();
    PathFile file;
    ExpectThrowText<std::invalid_argument>(
        [&] {
            // The entity name is unknown to the reader; the subclass marker behind code 100 is
            // what gives the spline away.
            ReadDxfText(file, Dxf({{"0", "CUSTOM"}, {"100", "AcDbSpline"}, {"10", "1"}}));
        },
        "CommandPath: Error in DXF File: Splines can not be read!");
    const std::vector<std::string> errors = LoggedAt(LogLevel::ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0],
              "CommandPath: AcDbSplines can not be read, please convert your DXF File with a spline to "
              "polyline converter");
}

TEST(PathFileDxf, LayerNamedLikeARefusedEntityRefusesNothing)
{
    PathFile file(PathOptions(false));
    ReadDxfText(file,
                Dxf({{"0", "LINE"},
                     {"8", "SPLINE"},
                     {"10", "0"},
                     {"20", "0"},
                     {"30", "0"},
                     {"11", "1"},
                     {"21", "0"},
                     {"31", "0"},
                     {"0", "TEXT"},
                     {"8", "ELLIPSE"},
                     {"1", "x"}}));
    // A refusal must come from what an entity is and not from its layer. Both the line on layer
    // SPLINE and the text on layer ELLIPSE leave the file readable, and the line is kept.
    EXPECT_EQ(file.m_LineElements.size(), 1u);
}

TEST(PathFileDxf, HatchAndInsertAreLoggedAndSkipped)
{
    for (const char* version : {"R12", "R2000"}) {
        SCOPED_TRACE(version);
        DrainRelay();
        PathFile file(PathOptions(false));
        ReadFixture(file, std::string("skipped_") + version + ".dxf");
        // The two lines around them; the block's own line is not drawn.
        ASSERT_EQ(file.m_LineElements.size(), 2u);
        // The second line starts at x 20. This shows that reading went on behind the skipped
        // entities and that no line of the block slipped in between.
        EXPECT_EQ(file.m_LineElements[1].x1, 20.0f);
        EXPECT_EQ(file.m_FilePoints.size(), 4u);
        const std::vector<std::string> errors = LoggedAt(LogLevel::ERROR);
        EXPECT_EQ(Count(errors, "CommandPath: AcDbBlockReference can not be read invalid dxf file"), 1);
        // R12 has no hatch entity, so for that version just the block reference is reported.
        EXPECT_EQ(Count(errors, "CommandPath: AcDbHatch can not be read invalid DXF File"),
                  std::string(version) == "R12" ? 0 : 1);
        EXPECT_EQ(errors.size(), std::string(version) == "R12" ? 1u : 2u);
    }
}

TEST(PathFileDxf, ValuesThatAreNoNumbersRefuseTheFileNamingTheLine)
{
    // Lines 1 to 4 open the section, 5 and 6 start the entity; read as 0
    // such a value would move the tool to a place nobody drew.
    struct Case {
        std::vector<std::pair<std::string, std::string>> entity;
        const char* error;
    };
    const Case cases[] = {
        {{{"0", "POINT"}, {"10", "1e39"}, {"20", "0"}, {"30", "0"}},
         "CommandPath: Path file 'inline.dxf' line 8: '1e39' is out of range"},
        {{{"0", "POINT"}, {"10", "1"}, {"20", "nan"}, {"30", "0"}},
         "CommandPath: Path file 'inline.dxf' line 10: 'nan' is not a number"},
        {{{"0", "LINE"}, {"10", "0"}, {"20", "0"}, {"30", "-inf"}, {"11", "1"}, {"21", "1"}, {"31", "1"}},
         "CommandPath: Path file 'inline.dxf' line 12: '-inf' is out of range"},
        {{{"0", "LINE"}, {"10", "0"}, {"20", "0"}, {"30", "0"}, {"11", "1,5"}, {"21", "1"}, {"31", "1"}},
         "CommandPath: Path file 'inline.dxf' line 14: '1,5' is not a number"},
        {{{"0", "CIRCLE"}, {"10", "0"}, {"20", "0"}, {"30", "0"}, {"40", "r5"}},
         "CommandPath: Path file 'inline.dxf' line 14: 'r5' is not a number"},
        {{{"0", "ARC"}, {"10", "0"}, {"20", "0"}, {"30", "0"}, {"40", "5"}, {"50", ""}, {"51", "90"}},
         "CommandPath: Path file 'inline.dxf' line 16: '' is not a number"},
        {{{"0", "LWPOLYLINE"},
          {"90", "2"},
          {"70", "0"},
          {"10", "0"},
          {"20", "0"},
          {"42", "x"},
          {"10", "1"},
          {"20", "0"}},
         "CommandPath: Path file 'inline.dxf' line 16: 'x' is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        DrainRelay();
        PathFile file(PathOptions(false));
        // The first bad value ends the load; nothing is replaced by 0 and no later entity is read.
        ExpectThrowText<std::runtime_error>([&] { ReadDxfText(file, Dxf(c.entity)); }, c.error);
        EXPECT_EQ(LoggedAt(LogLevel::ERROR),
                  (std::vector<std::string>{c.error, "CommandPath: DXF File could not be read correctly"}));
    }
    // Blanks around a value and an exponent are numbers.
    PathFile file(PathOptions(false));
    ReadDxfText(file, Dxf({{"0", "POINT"}, {"10", " 1.5E+1 "}, {"20", "+2"}, {"30", "-3e0"}}));
    ASSERT_EQ(file.m_FilePoints.size(), 1u);
    EXPECT_TRUE(Near(file.m_FilePoints[0], 15, 2, -3));
}

TEST(PathFileDxf, AFileWithoutEntitiesIsRefused)
{
    struct Case {
        PathFileUser user;
        std::string text;
        std::vector<std::string> errors;
    };
    // A file without an ENTITIES section logs that first and then that it holds no point. An
    // ENTITIES section that is there but empty logs the second message alone.
    const Case cases[] = {
        {PathFileUser::Path,
         "  0\nSECTION\n  2\nHEADER\n  0\nENDSEC\n  0\nEOF\n",
         {"CommandPath: Error in DXF File - NO ENTITIES Found", "CommandPath: Path file 'inline.dxf' holds no point"}},
        {PathFileUser::Path, Dxf({}), {"CommandPath: Path file 'inline.dxf' holds no point"}},
        {PathFileUser::PointSequence,
         "",
         {"CommandPointSequence: Error in DXF File - NO ENTITIES Found",
          "CommandPointSequence: Path file 'inline.dxf' holds no point"}},
        // A point sequence reads no lines: a drawing of lines has no point for it.
        {PathFileUser::PointSequence,
         Dxf({{"0", "LINE"}, {"10", "0"}, {"20", "0"}, {"30", "0"}, {"11", "1"}, {"21", "1"}, {"31", "1"}}),
         {"CommandPointSequence: Path file 'inline.dxf' holds no point"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DrainRelay();
        PathFile file(OptionsFor(c.user));
        // The last of the listed errors is the one thrown; those in front of it are just logged.
        ExpectThrowText<std::runtime_error>([&] { ReadDxfText(file, c.text); }, c.errors.back().c_str());
        std::vector<std::string> errors = c.errors;
        // The general line comes last, with the wording for the command that reads the file.
        errors.push_back(ReadFailedText(c.user, "DXF"));
        EXPECT_EQ(LoggedAt(LogLevel::ERROR), errors);
    }
}

TEST(PathFileDxf, BrokenEntitiesAreDroppedWhole)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> broken;
        const char* error;
    };
    // Each entity lacks a code or has another one in its place. The texts are compared to the last
    // character: for a line, the message for a missing start coordinate ends in a blank, the one
    // for a missing end coordinate does not.
    const Case cases[] = {
        {"line without end y",
         {{"0", "LINE"}, {"10", "1"}, {"20", "2"}, {"30", "3"}, {"11", "4"}, {"31", "6"}},
         "CommandPath: Wrong ACDbLine Format"},
        {"line without start y", {{"0", "LINE"}, {"10", "1"}, {"30", "3"}}, "CommandPath: Wrong ACDbLine Format "},
        {"line without coordinates", {{"0", "LINE"}, {"8", "0"}}, "CommandPath: Wrong ACDbLine Format "},
        {"point ending after x", {{"0", "POINT"}, {"10", "1"}}, "CommandPath: Wrong ACDbPoint Format"},
        {"point with thickness after y",
         {{"0", "POINT"}, {"10", "1"}, {"20", "2"}, {"39", "1"}},
         "CommandPath: Wrong ACDbPoint Format"},
        {"point without coordinates", {{"0", "POINT"}, {"8", "0"}}, "CommandPath: Wrong POINT Format"},
        {"circle without radius",
         {{"0", "CIRCLE"}, {"10", "1"}, {"20", "2"}, {"30", "3"}, {"50", "4"}},
         "CommandPath: Wrong ACDbCircle Format"},
        {"polyline without vertices", {{"0", "LWPOLYLINE"}, {"90", "0"}}, "Polylinie could not be read correct "},
        {"old polyline without vertices",
         {{"0", "POLYLINE"}, {"66", "1"}, {"0", "SEQEND"}},
         "Polylinie could not be read correct "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrainRelay();
        // A good line follows directly, so in several cases the broken entity is noticed at the
        // code 0 of that line. The reader must not use this pair up, or the good line would be
        // lost with the broken one.
        std::vector<std::pair<std::string, std::string>> pairs = c.broken;
        for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
                 {"0", "LINE"}, {"10", "10"}, {"20", "0"}, {"30", "0"}, {"11", "20"}, {"21", "0"}, {"31", "0"}})
            pairs.push_back(pair);
        PathFile file(PathOptions(false));
        ReadDxfText(file, Dxf(pairs));
        // Only the good line that follows; no stray point of the broken entity.
        ASSERT_EQ(file.m_FilePoints.size(), 2u);
        EXPECT_TRUE(Near(file.m_FilePoints[0], 10, 0, 0));
        EXPECT_TRUE(Near(file.m_FilePoints[1], 20, 0, 0));
        // The broken entity must not be in the element list either, not just be without points.
        EXPECT_EQ(file.m_DXFElements.size(), 1u);
        EXPECT_EQ(LoggedAt(LogLevel::ERROR), (std::vector<std::string>{c.error}));
    }
}

TEST(PathFileDxf, MissingZCodesMeanZeroElevation)
{
    // The z code is missing in different surroundings: the point is ended by the next entity, the
    // first line goes on with code 11, the circle with code 40, and the second line has a start z
    // but code 39 in place of its end z.
    PathFile file(PathOptions(false));
    ReadDxfText(file,
                Dxf({{"0", "POINT"},
                     {"10", "1"},
                     {"20", "2"},
                     {"0", "LINE"},
                     {"10", "3"},
                     {"20", "4"},
                     {"11", "5"},
                     {"21", "6"},
                     {"0", "CIRCLE"},
                     {"10", "7"},
                     {"20", "8"},
                     {"40", "2"},
                     {"0", "LINE"},
                     {"10", "9"},
                     {"20", "9"},
                     {"30", "1"},
                     {"11", "9"},
                     {"21", "9"},
                     {"39", "0"}}));
    ASSERT_EQ(file.m_PointElements.size(), 1u);
    EXPECT_EQ(file.m_PointElements[0].z, 0.0f);
    ASSERT_EQ(file.m_LineElements.size(), 2u);
    EXPECT_EQ(file.m_LineElements[0].x2, 5.0f);
    EXPECT_EQ(file.m_LineElements[0].z1, 0.0f);
    // The start z of 1 is kept and not carried over to the end, which gets 0.
    EXPECT_EQ(file.m_LineElements[1].z1, 1.0f);
    EXPECT_EQ(file.m_LineElements[1].z2, 0.0f);
    ASSERT_EQ(file.m_CircleElements.size(), 1u);
    EXPECT_EQ(file.m_CircleElements[0].centre, (std::array<float, 3>{7, 8, 0}));
    EXPECT_EQ(file.m_CircleElements[0].radius, 2.0);
    EXPECT_TRUE(LoggedAt(LogLevel::ERROR).empty());
}

TEST(PathFileDxf, KeyWordInALayerNameStartsItsReader)
{
    // Kept: a value line holding "ARC" starts the circle reader, here on an
    // entity of a kind that is not read (the text's height becomes the radius).
    PathFile file(PathOptions(false));
    ReadDxfText(
        file,
        Dxf({{"0", "TEXT"}, {"8", "ARCS"}, {"10", "1"}, {"20", "2"}, {"30", "0"}, {"40", "2.5"}, {"1", "label"}}));
    // The text has the codes 10, 20, 30 and 40 in the order the circle reader expects, so the
    // reader finishes without an error. Refusals do not work this way: a layer named SPLINE
    // refuses nothing.
    ASSERT_EQ(file.m_CircleElements.size(), 1u);
    EXPECT_EQ(file.m_CircleElements[0].radius, 2.5);
}

TEST(PathFileDxf, PointsCanBeLeftOut)
{
    PathFileOptions options = PathOptions(false);
    options.usePointElements = false;
    PathFile file(options);
    ReadFixture(file, "entities_R2000.dxf");
    EXPECT_TRUE(file.m_PointElements.empty());
    EXPECT_EQ(file.m_LineElements.size(), 1u);
    // The POINT entity is the first one in the drawing. Left out, it gives no isolated point at
    // the front, and the path begins with the start of the line.
    EXPECT_EQ(file.m_FilePoints.front().type, PathFile::TypeFirst);
}

TEST(PathFileDxf, TruncatedFilesEndWithAnError)
{
    // Every cut inside the ENTITIES section, at a line end and inside a line.
    const std::string whole = ReadWholeFile(PathFixture("entities_R2000.dxf"));
    const std::size_t section = whole.find("ENTITIES");
    const std::size_t end = whole.find("ENDSEC", section);
    ASSERT_NE(section, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    int cuts = 0;
    // 9 skips "ENTITIES" and its line end. The step of 7 does not follow the line lengths, so cuts
    // fall at many places within a line.
    for (std::size_t cut = section + 9; cut < end; cut += 7) {
        PathFile file(PathOptions(false));
        const std::string part = whole.substr(0, cut);
        try {
            // A cut can leave a number that still reads as one, or end exactly behind a complete
            // entity. What shows the loss then is that the section does not end, so the reader has
            // to insist on its end.
            ReadDxfText(file, part);
            ADD_FAILURE() << "no error at " << cut;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "CommandPath: Error in DXF File - unexpected end of file") << cut;
        }
        ++cuts;
    }
    // Guards against a fixture so short that the loop would test next to nothing.
    EXPECT_GT(cuts, 100);
    DrainRelay();
}

TEST(PathFileDxf, AngleResolutionMustBePositive)
{
    PathFileOptions options;
    // NaN belongs here because it compares false with everything: a test for values of 0 or less
    // would let it through.
    for (double bad : {0.0, -1.0, std::nan("")}) {
        DrainRelay();
        EXPECT_FALSE(options.SetAngleResolution(bad));
        // A refused value leaves the resolution as it was, here at its default of 1.
        EXPECT_EQ(options.AngleResolution(), 1.0);
        EXPECT_EQ(LoggedAt(LogLevel::ERROR).size(), 1u);
    }
    EXPECT_TRUE(options.SetAngleResolution(0.5));
    EXPECT_EQ(options.AngleResolution(), 0.5);
    options.automElementOrder = false;
    PathFile file(options);
    ReadDxfText(file,
                Dxf({{"0", "ARC"}, {"10", "0"}, {"20", "0"}, {"30", "0"}, {"40", "1"}, {"50", "0"}, {"51", "90"}}));
    // 0, 0.5 ... 90, then 90 again as the end.
    EXPECT_EQ(file.m_FilePoints.size(), 1u + 180u + 1u);
}

TEST(PathFileDxf, PointsPerElementAndFileAreBounded)
{
    PathFileOptions options = PathOptions(false);
    options.limits.maxPoints = 1000;
    // 360 degrees in steps of 1e-9 are more points than memory could hold. The limit therefore has
    // to act while or before the arc is made, not on the finished list.
    ASSERT_TRUE(options.SetAngleResolution(1e-9));
    {
        // An arc that would need 10^11 points fails at once.
        PathFile file(options);
        ExpectThrowText<PathFileLimitError>(
            [&] {
                ReadDxfText(file, Dxf({{"0", "CIRCLE"}, {"10", "0"}, {"20", "0"}, {"30", "0"}, {"40", "1"}}));
            },
            "CommandPath: Path file 'inline.dxf' gives more than 1000 points");
    }
    {
        // Far from 0 a step that float cannot hold ends the arc.
        ASSERT_TRUE(options.SetAngleResolution(0.4));
        // At 10,000,000 neighbouring floats are 1 apart, so adding 0.4 gives the same angle again.
        // Without a stop for a step that makes no progress, the loop would not reach the end
        // angle.
        PathFile file(options);
        ReadDxfText(file,
                    Dxf({{"0", "ARC"},
                         {"10", "0"},
                         {"20", "0"},
                         {"30", "0"},
                         {"40", "1"},
                         {"50", "10000000"},
                         {"51", "10000100"}}));
        EXPECT_LE(file.m_FilePoints.size(), 1000u);
    }
    {
        ASSERT_TRUE(options.SetAngleResolution(1.0));
        std::vector<std::pair<std::string, std::string>> lines;
        // 501 lines of two points are 1002 points. No single element comes near the limit, so the
        // sum over the file is what has to be checked.
        for (int i = 0; i < 501; ++i)
            for (const auto& pair : std::vector<std::pair<std::string, std::string>>{{"0", "LINE"},
                                                                                     {"10", "0"},
                                                                                     {"20", std::to_string(i)},
                                                                                     {"11", "1"},
                                                                                     {"21", std::to_string(i)}})
                lines.push_back(pair);
        PathFile file(options);
        ExpectThrowText<PathFileLimitError>([&] { ReadDxfText(file, Dxf(lines)); },
                                            "CommandPath: Path file 'inline.dxf' gives more than 1000 points");
    }
    DrainRelay();
}

TEST(PathFileDxf, ElementsOfOneKindStopAtTheLimit)
{
    std::string text = "0\nSECTION\n2\nENTITIES\n";
    // Two more points than one kind may have. They are dropped and reported one by one, hence two
    // messages, and the load does not fail.
    for (int i = 0; i < PathFile::m_MaxObjects + 2; ++i)
        text += "0\nPOINT\n8\n0\n10\n" + std::to_string(i) + "\n20\n0\n30\n0\n";
    // The limit holds for each kind separately, so this line is still read although the points are
    // full.
    text += "0\nLINE\n10\n0\n20\n0\n30\n0\n11\n1\n21\n1\n31\n1\n0\nENDSEC\n";
    DrainRelay();
    PathFile file(PathOptions(false));
    ReadDxfText(file, text);
    EXPECT_EQ(file.m_PointElements.size(), static_cast<std::size_t>(PathFile::m_MaxObjects));
    EXPECT_EQ(file.m_LineElements.size(), 1u);
    EXPECT_EQ(Count(LoggedAt(LogLevel::ERROR), "DXF File has to many Point Objects"), 2);
}

TEST(PathFileDxf, PointSequenceTakesPointsAndCircleCentres)
{
    for (const char* version : {"R12", "R2000"}) {
        SCOPED_TRACE(version);
        DrainRelay();
        PathFile file(SequenceOptions());
        ReadFixture(file, std::string("points_") + version + ".dxf");
        // A circle adds its centre alone; as part of a path the same circle would give a point for
        // every step of its outline.
        ASSERT_EQ(file.m_FilePoints.size(), 3u);
        EXPECT_TRUE(Near(file.m_FilePoints[0], 10, 20, 5));
        EXPECT_TRUE(Near(file.m_FilePoints[1], -15.5, 7.25, 2));
        EXPECT_TRUE(Near(file.m_FilePoints[2], 30, -40, 0));
        for (const PathFile::MatPoint& p : file.m_FilePoints)
            EXPECT_EQ(p.type, PathFile::TypeIsolated);
        // Lines and polylines are not even stored, so they count neither as elements nor as
        // points.
        EXPECT_TRUE(file.m_LineElements.empty());
        EXPECT_TRUE(file.m_PolylineElements.empty());
        EXPECT_TRUE(LoggedAt(LogLevel::ERROR).empty());
    }
}

TEST(PathFileDxf, PointSequenceZRulesAndTexts)
{
    DrainRelay();
    PathFile file(SequenceOptions());
    ReadDxfText(file,
                Dxf({{"0", "POINT"},
                     {"10", "1"},
                     {"20", "2"},
                     {"0", "POINT"},
                     {"10", "3"},
                     {"20", "4"},
                     {"39", "1"},
                     {"0", "CIRCLE"},
                     {"10", "5"},
                     {"20", "6"},
                     {"0", "SPLINE"},
                     {"10", "0"},
                     {"0", "CIRCLE"},
                     {"10", "7"},
                     {"20", "8"},
                     {"40", "1"}}));
    // The point ending after y lies at z 0; the one with another code is
    // broken; the spline is not looked at.
    ASSERT_EQ(file.m_FilePoints.size(), 2u);
    EXPECT_TRUE(Near(file.m_FilePoints[0], 1, 2, 0));
    EXPECT_TRUE(Near(file.m_FilePoints[1], 7, 8, 0));
    // Two messages and no third: for a path the spline would have refused the whole file.
    EXPECT_EQ(LoggedAt(LogLevel::ERROR),
              (std::vector<std::string>{"CommandPointSequence: Wrong ACDbPoint Format",
                                        "CommandPoint Sequence: Wrong ACDbCircle Format"}));
}

} // namespace
