/*
 * Turns the ENTITIES section of a DXF stream into the points and element lists of a PathFile.
 * Lines alternate between group codes and values; Next tracks which of the two the current line
 * is, and the layer, and every reader works on that one shared line. Read finds the section and
 * passes names after code 0 to DispatchName, other lines to DispatchKeyWord, which pick an entity
 * reader. A reader collects coordinates locally, records element and points once the entity proves
 * complete, and leaves the line it stopped at for Read. Dropped entities return false; errors that
 * end the load throw.
 */
#include "programs/commands/PathFileDxf.h"

#include "programs/commands/PathFileSupport.h"

#include "core/Log.h"

#include <cmath>
#include <stdexcept>

namespace Zorvan::Programs {

using PathFileSupport::TextsFor;

namespace {
constexpr double kDegToRad = 0.017453292519943295;
// Point sequences keep their own, larger count limit; PathFileLimits bounds them first.
constexpr std::size_t kSequenceKindLimit = 10000000;
} // namespace

// Nothing is read here; results go straight into the caller's file object, so it and the stream
// must outlive the reader.
PathFileDxfReader::PathFileDxfReader(PathFile& file, std::istream& in) : m_File(file), m_In(in) {}

// Group codes are often padded on the left, as in "  0", and files may end their lines with CR LF.
// Both are removed so that codes and names can be compared exactly. Spaces at the end stay, and a
// line of spaces alone becomes empty but still counts as a line, which keeps codes and values in
// step.
bool PathFileDxfReader::GetNextLine(std::istream& in, std::string& line)
{
    if (!std::getline(in, line))
        return false;
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    const std::size_t lead = line.find_first_not_of(' ');
    if (lead == std::string::npos)
        line.clear();
    else if (lead > 0)
        line.erase(0, lead);
    return true;
}

bool PathFileDxfReader::IsPath() const { return m_File.m_Options.user == PathFileUser::Path; }

void PathFileDxfReader::Error(const char* text) const { Log::addError(text); }
void PathFileDxfReader::Error(const std::string& text) const { Log::addError(text); }

// Steps one line and flips between code and value. The meaning of the new line depends on the old
// one, so the old code is judged before m_Line is overwritten: "8" then "CUT" sets the layer to
// CUT, "0" then "LINE" marks LINE as an entity name. Returns false at the end of the stream
// without touching the flags.
bool PathFileDxfReader::Next()
{
    const bool wasCode = m_IsCode;
    const bool codeZero = wasCode && m_Line == "0";
    const bool codeEight = wasCode && m_Line == "8";
    if (!GetNextLine(m_In, m_Line))
        return false;
    ++m_LineCount;
    m_IsCode = !wasCode;
    m_AfterCodeZero = codeZero;
    m_BulgeLine = false;
    if (codeZero)
        m_Layer = "0"; // a new entity starts on the default layer
    if (codeEight)
        m_Layer = m_Line;
    return true;
}

// For places where a well-formed file must have another line; returns only when one was read.
void PathFileDxfReader::NextOrFail()
{
    if (!Next())
        Truncated();
}

void PathFileDxfReader::Truncated()
{
    const char* text = TextsFor(m_File.m_Options.user).unexpectedEnd;
    Error(text);
    throw std::runtime_error(text);
}

// Loops until ENDSEC follows a code 0, so a file that stops before it is refused as truncated. A
// stream without any ENTITIES line is only logged here and leaves the results empty.
void PathFileDxfReader::Read()
{
    // The section scan knows no codes yet: any line naming ENTITIES.
    for (;;) {
        if (!GetNextLine(m_In, m_Line)) {
            Error(TextsFor(m_File.m_Options.user).noEntities);
            return;
        }
        ++m_LineCount;
        if (Contains("ENTITIES"))
            break;
    }
    m_IsCode = false; // the section name is the value of code 2
    m_AfterCodeZero = false;
    NextOrFail();
    while (!IsName("ENDSEC")) {
        // The line count tells a reader that refused at once from one that failed halfway. After a
        // halfway failure the current line may already be the code 0 of the next entity, and
        // stepping on here would lose it.
        const std::uint64_t before = m_LineCount;
        const bool taken = IsName() ? DispatchName() : DispatchKeyWord();
        // A reader that read on, taken or not, leaves the line it stopped at.
        if (taken || m_LineCount != before)
            continue;
        NextOrFail();
    }
    Log::addInfo("read alle Objects done");
}

bool PathFileDxfReader::DispatchName()
{
    // A reference to the shared line, not a copy: once a reader or SkipEntity has run, it no
    // longer holds the entity's name.
    const std::string& name = m_Line;
    if (IsPath()) {
        if (name == "SPLINE")
            RefuseSpline("CommandPath: SPLINES can not be read, please convert your DXF File with a spline to "
                         "polyline converter");
        if (name == "ELLIPSE")
            RefuseEllipse();
        if (name == "HATCH") {
            Error("CommandPath: AcDbHatch can not be read invalid DXF File");
            return SkipEntity();
        }
        if (name == "INSERT") {
            Error("CommandPath: AcDbBlockReference can not be read invalid dxf file");
            return SkipEntity();
        }
    }
    // Stays null for names this command does not read, including POINT when usePointElements is
    // off for a path. Read then steps through that entity line by line.
    bool (PathFileDxfReader::*reader)() = nullptr;
    if (name == "POINT") {
        if (!IsPath() || m_File.m_Options.usePointElements)
            reader = &PathFileDxfReader::checkForAcDbPoint;
    } else if (name == "CIRCLE" || name == "ARC") {
        reader = &PathFileDxfReader::checkForAcDbCircle;
    } else if (IsPath() && (name == "LWPOLYLINE" || name == "POLYLINE")) {
        reader = &PathFileDxfReader::checkForAcDbPolylinie;
    } else if (IsPath() && name == "LINE") {
        reader = &PathFileDxfReader::checkForAcDbLine;
    }
    if (reader == nullptr)
        return false;
    const std::uint64_t before = m_LineCount;
    if ((this->*reader)())
        return true;
    // Refused before reading (limit of its kind): pass over the whole entity,
    // so that its subclass markers do not start the reader once more.
    if (m_LineCount == before)
        return SkipEntity();
    return false;
}

// Handles lines that are not entity names, chiefly subclass markers such as AcDbCircle. The order
// of the tests matters: "LWPOLYLINE" and "POLYLINE" both contain "LINE", so the polyline test must
// come before the line test.
bool PathFileDxfReader::DispatchKeyWord()
{
    if ((!IsPath() || m_File.m_Options.usePointElements) && Contains("AcDbPoint"))
        return checkForAcDbPoint();
    if (Contains("AcDbCircle") || Contains("CIRCLE") || Contains("ARC"))
        return checkForAcDbCircle();
    if (!IsPath())
        return false;
    if (Contains("AcDbPolyline") || Contains("LWPOLYLINE") || Contains("POLYLINE"))
        return checkForAcDbPolylinie();
    if (Contains("AcDbLine") || Contains("LINE"))
        return checkForAcDbLine();
    checkForInvalidCommmands();
    return false;
}

// Moves at least one line, then on to the next code 0, and leaves that code as the current line so
// that Read finds the following entity's name after it. Always returns true, which stops Read from
// stepping once more.
bool PathFileDxfReader::SkipEntity()
{
    do
        NextOrFail();
    while (!Code("0"));
    return true;
}

// Splines and ellipses end the load by throwing; block references and hatches only leave a log
// line, and reading goes on.
void PathFileDxfReader::checkForInvalidCommmands()
{
    // Entity names were judged by DispatchName; here only the subclass
    // markers count, so a layer called "ELLIPSE" refuses nothing.
    if (Contains("AcDbSpline"))
        RefuseSpline("CommandPath: AcDbSplines can not be read, please convert your DXF File with a spline to "
                     "polyline converter");
    if (Contains("AcDbBlockReference")) {
        Error("CommandPath: AcDbBlockReference can not be read invalid dxf file");
        return;
    }
    if (Contains("AcDbHatch")) {
        Error("CommandPath: AcDbHatch can not be read invalid DXF File");
        return;
    }
    if (Contains("AcDbEllipse"))
        RefuseEllipse();
}

// Never returns. The first text differs between entity name and subclass marker; the second is
// both logged and thrown.
void PathFileDxfReader::RefuseSpline(const char* firstText)
{
    static const char* const text = "CommandPath: Error in DXF File: Splines can not be read!";
    Error(firstText);
    Error(text);
    throw std::invalid_argument(text);
}

void PathFileDxfReader::RefuseEllipse()
{
    static const char* const text = "CommandPath: Error in DXF File: Ellipse can not be read!";
    Error("CommandPath: AcDbEllipse can not be read, please convert your DXF File");
    Error(text);
    throw std::invalid_argument(text);
}

// For a path the limit also keeps identifiers apart: numbers run from 1 to 10000, so the last line
// gets 10000 + 10000 = 20000 and the first point 20001.
std::size_t PathFileDxfReader::KindLimit() const
{
    return IsPath() ? static_cast<std::size_t>(PathFile::m_MaxObjects) : kSequenceKindLimit;
}

// Returns the index that the element and its points store to find their layer. Callers pass the
// size of the kind's list plus 1 as number, so this must run before the element is pushed to that
// list.
int PathFileDxfReader::AddDXFElement(PathFile::ElementKind kind, int number, const std::string& layer)
{
    m_File.m_DXFElements.push_back({kind, number, m_File.LayerIndex(layer)});
    return static_cast<int>(m_File.m_DXFElements.size() - 1);
}

// Expects to stand on a group code. Reads the value below it and moves on to the next code, so
// callers can test Code again straight away.
double PathFileDxfReader::ReadValue()
{
    NextOrFail();
    const double value = Number(m_Line, m_LineCount);
    NextOrFail();
    return value;
}

double PathFileDxfReader::Number(const std::string& text, std::uint64_t line)
{
    const PathFileSupport::NumberText number = PathFileSupport::ReadNumberText(text);
    if (number.kind == PathFileSupport::NumberText::Number)
        return number.value;
    // A value cut off by the end of the file is a truncated file.
    if (m_In.eof())
        Truncated();
    const std::string message = PathFileSupport::NumberErrorText(TextsFor(m_File.m_Options.user).command, m_File.m_File,
                                                                 line, {}, text, number.kind);
    Error(message);
    throw std::runtime_error(message);
}

bool PathFileDxfReader::checkForAcDbPoint()
{
    if (m_File.m_PointElements.size() >= KindLimit()) {
        Error("DXF File has to many Point Objects");
        return false;
    }
    const PathFileSupport::Texts& texts = TextsFor(m_File.m_Options.user);
    for (;;) {
        NextOrFail();
        if (Code("10"))
            break;
        // The entity ended before any coordinate. The code 0 stays the current line, and Read
        // continues with the next entity.
        if (Code("0")) {
            Error(texts.wrongPoint);
            return false;
        }
    }
    // Copied now because reading on can pass the next code 0, after which Next resets m_Layer to
    // the default.
    const std::string layer = m_Layer;
    static const char* const codes[3] = {"10", "20", "30"};
    double value[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < 3; ++k) {
        if (Code(codes[k])) {
            value[k] = ReadValue();
        } else if (Code("0")) {
            // The entity ended early: the coordinate is 0.
            NextOrFail();
        } else {
            Error(texts.wrongAcDbPoint);
            return false;
        }
    }
    PathFile::PointElement element{static_cast<float>(value[0]), static_cast<float>(value[1]),
                                   static_cast<float>(value[2]), -1};
    element.dxfIndex =
        AddDXFElement(PathFile::ElementKind::Point, static_cast<int>(m_File.m_PointElements.size()) + 1, layer);
    m_File.m_PointElements.push_back(element);
    PathFile::MatPoint point;
    point.x = element.x;
    point.y = element.y;
    point.z = element.z;
    point.type = PathFile::TypeIsolated;
    point.element = element.dxfIndex;
    m_File.AppendPoint(point);
    return true;
}

bool PathFileDxfReader::checkForAcDbCircle()
{
    if (m_File.m_CircleElements.size() >= KindLimit()) {
        Error("DXF File has to many Circle Objects");
        return false;
    }
    const char* const wrong = TextsFor(m_File.m_Options.user).wrongCircle;
    for (;;) {
        NextOrFail();
        if (Code("10"))
            break;
        if (Code("0")) {
            Error(wrong);
            return false;
        }
    }
    const std::string layer = m_Layer;
    static const char* const codes[4] = {"10", "20", "30", "40"};
    double value[4] = {0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < 4;) {
        if (Code(codes[k])) {
            value[k] = ReadValue();
            // The usual case is a circle without code 30: at k = 2 code 40 matches instead, so z
            // stays 0 and the radius is still read. The check on k keeps the lookup inside the
            // four codes.
            ++k;
        } else if (k + 1 < 4 && Code(codes[k + 1])) {
            // The expected code is missing: its value is 0, the next one is
            // read and the angles follow.
            value[k + 1] = ReadValue();
            break;
        } else {
            Error(wrong);
            return false;
        }
    }
    // The defaults describe a full circle, which has no angle codes. The loop runs to the end of
    // the entity because an arc's angles come after its radius.
    double start = 0.0, end = 360.0;
    while (!Code("0")) {
        if (Code("50")) {
            NextOrFail();
            start = Number(m_Line, m_LineCount);
        } else if (Code("51")) {
            NextOrFail();
            end = Number(m_Line, m_LineCount);
        }
        NextOrFail();
    }
    // Arcs run counter-clockwise, so one that crosses 0 degrees has a smaller end angle: 350 to 10
    // becomes 350 to 370. The stepping below needs an end that is not below the start.
    if (start > end)
        end += 360.0;

    PathFile::CircleElement circle;
    circle.centre = {static_cast<float>(value[0]), static_cast<float>(value[1]), static_cast<float>(value[2])};
    circle.radius = value[3];
    circle.startAngle = start;
    circle.endAngle = end;
    circle.dxfIndex =
        AddDXFElement(PathFile::ElementKind::Circle, static_cast<int>(m_File.m_CircleElements.size()) + 1, layer);
    m_File.m_CircleElements.push_back(circle);

    PathFile::MatPoint point;
    point.element = circle.dxfIndex;
    point.z = circle.centre[2];
    // The element is recorded with its radius and angles in both modes, but a point sequence gets
    // just this one isolated point.
    if (!IsPath()) {
        // A point sequence visits the centre.
        point.x = circle.centre[0];
        point.y = circle.centre[1];
        point.type = PathFile::TypeIsolated;
        m_File.AppendPoint(point);
        return true;
    }
    const double resolution = m_File.m_Options.AngleResolution();
    // Checked before the first point is made, so a tiny resolution is refused at once. From 0 to
    // 90 degrees in steps of 30 the estimate is 6 and 5 points follow: 0, 30, 60, 90 and the end
    // at 90 again.
    m_File.ReservePoints((end - start) / resolution + 3.0);
    auto at = [&](double degrees, int type) {
        point.x = static_cast<float>(circle.centre[0] + circle.radius * std::cos(degrees * kDegToRad));
        point.y = static_cast<float>(circle.centre[1] + circle.radius * std::sin(degrees * kDegToRad));
        point.type = type;
        m_File.AppendPoint(point);
    };
    at(start, PathFile::TypeFirst);
    float angle = static_cast<float>(start);
    for (;;) {
        const float next = static_cast<float>(angle + resolution);
        // Far from 0 a small step may vanish in float: stop rather than loop.
        if (!(next <= end) || !(next > angle))
            break;
        angle = next;
        at(angle, PathFile::TypeIntermediate);
    }
    // The end is computed from the exact angle, not the accumulated float, so that the arc closes
    // where the file says. It is added even when the last step already landed there.
    at(end, PathFile::TypeLast);
    return true;
}

bool PathFileDxfReader::checkForAcDbLine()
{
    if (m_File.m_LineElements.size() >= KindLimit()) {
        Error("DXF File has to many line Objects");
        return false;
    }
    for (;;) {
        NextOrFail();
        if (Code("10"))
            break;
        // A circle name met before any start coordinate means the entity is not a line after all;
        // the circle reader takes over from this line.
        if (!m_IsCode && (m_Line == "CIRCLE" || m_Line == "AcDbCircle"))
            return checkForAcDbCircle();
        if (Code("0")) {
            Error("CommandPath: Wrong ACDbLine Format ");
            return false;
        }
    }
    // Nothing is kept of a line with a format error.
    const std::string layer = m_Layer;
    double start[3] = {0.0, 0.0, 0.0}, end[3] = {0.0, 0.0, 0.0};
    // The codes must come in the order 10, 20, 30, 11, 21, 31, since each ReadValue leaves the
    // next code as the current line. Only the two z codes may be absent.
    start[0] = ReadValue();
    if (!Code("20")) {
        Error("CommandPath: Wrong ACDbLine Format ");
        return false;
    }
    start[1] = ReadValue();
    if (Code("30"))
        start[2] = ReadValue();
    else if (!Code("11")) { // a line without z lies at z 0
        Error("CommandPath: Wrong ACDbLine Format ");
        return false;
    }
    if (!Code("11")) {
        Error("CommandPath: Wrong ACDbLine Format");
        return false;
    }
    end[0] = ReadValue();
    if (!Code("21")) {
        Error("CommandPath: Wrong ACDbLine Format");
        return false;
    }
    end[1] = ReadValue();
    if (Code("31"))
        end[2] = ReadValue();

    PathFile::LineElement line{static_cast<float>(start[0]),
                               static_cast<float>(start[1]),
                               static_cast<float>(start[2]),
                               static_cast<float>(end[0]),
                               static_cast<float>(end[1]),
                               static_cast<float>(end[2]),
                               -1};
    line.dxfIndex =
        AddDXFElement(PathFile::ElementKind::Line, static_cast<int>(m_File.m_LineElements.size()) + 1, layer);
    m_File.m_LineElements.push_back(line);
    // Each line is a sub-path of its own, a first point followed directly by a last one.
    PathFile::MatPoint point;
    point.element = line.dxfIndex;
    point.x = line.x1;
    point.y = line.y1;
    point.z = line.z1;
    point.type = PathFile::TypeFirst;
    m_File.AppendPoint(point);
    point.x = line.x2;
    point.y = line.y2;
    point.z = line.z2;
    point.type = PathFile::TypeLast;
    m_File.AppendPoint(point);
    return true;
}

bool PathFileDxfReader::checkForAcDbPolylinie()
{
    if (m_File.m_PolylineElements.size() >= KindLimit()) {
        Error("DXF File has to many Polyline Objects");
        return false;
    }
    bool closed = false;
    // Must be decided before reading on, while the current line is still the name or marker that
    // started this reader.
    const bool lightweight = Contains("AcDbPolyline") || Contains("LWPOLYLINE");
    std::string layer;
    if (!lightweight) {
        // Old style: a header entity, then one VERTEX entity per vertex and SEQEND.
        for (;;) {
            NextOrFail();
            if (IsName("VERTEX"))
                break;
            layer = m_Layer; // the VERTEX line starts the default layer again
            if (IsName()) {
                Error("Polylinie could not be read correct ");
                return false;
            }
            if (Code("70")) {
                NextOrFail();
                if (m_Line == "1")
                    closed = true;
            }
        }
    }
    // Finds the first x coordinate. The vertex loop below therefore starts on a code 10 and stores
    // at least one vertex or throws, which the later uses of front and back rely on.
    for (;;) {
        NextOrFail();
        if (Code("10"))
            break;
        if (Code("0")) {
            Error("Polylinie could not be read correct ");
            return false;
        }
        if (Code("70")) {
            NextOrFail();
            if (m_Line == "1")
                closed = true;
        }
    }

    // Old-style vertices carry layers of their own; the header's counts.
    if (lightweight)
        layer = m_Layer;
    const std::size_t maxPoints = m_File.m_Options.limits.maxPoints;
    PathFile::PolylineElement polyline;
    std::vector<PathFile::PolylineVertex>& vertices = polyline.vertices;
    for (;;) {
        // A bulge value that reads "0" ends the list as well, as it always did.
        if (Code("0") || IsName("SEQEND") || IsName("LINE") || (m_BulgeLine && m_Line == "0")) {
            if (!Next()) {
                Error("Empty Line read");
                Truncated();
            }
            // A further VERTEX continues the list, and the steps at the end of the loop carry on
            // to its code 10. Any other name, such as SEQEND or the next entity, ends it and stays
            // the current line for Read.
            if (!m_IsCode && m_Line == "VERTEX")
                continue;
            break;
        }
        if (Code("10")) {
            PathFile::PolylineVertex vertex;
            vertex.x = static_cast<float>(ReadValue());
            if (Code("20"))
                vertex.y = static_cast<float>(ReadValue());
            if (Code("30"))
                vertex.z = static_cast<float>(ReadValue());
            // Widths and the vertex id may stand before the bulge.
            while (Code("40") || Code("41") || Code("91")) {
                NextOrFail();
                NextOrFail();
            }
            if (Code("42")) {
                NextOrFail();
                vertex.bulge = static_cast<float>(Number(m_Line, m_LineCount));
                // Unlike ReadValue, this stays on the value itself. The flag marks just this line,
                // as Next clears it on the following step.
                m_BulgeLine = true;
            }
            // Vertices are buffered here before any of them reaches AppendPoint, so its limit
            // would come too late to keep this vector from growing.
            if (vertices.size() + m_File.m_FilePoints.size() >= maxPoints)
                m_File.ThrowPointLimit();
            vertices.push_back(vertex);
            continue;
        }
        if (!Next()) {
            Error("Empty Line read");
            Truncated();
        }
    }
    // The added vertex repeats the first one, so the bulge of the last real vertex shapes the
    // closing segment. Its own bulge is 0 because no segment starts there.
    if (closed)
        vertices.push_back({vertices.front().x, vertices.front().y, vertices.front().z, 0.0f});

    polyline.dxfIndex =
        AddDXFElement(PathFile::ElementKind::Polyline, static_cast<int>(m_File.m_PolylineElements.size()) + 1, layer);
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        PathFile::MatPoint point;
        point.x = vertices[i].x;
        point.y = vertices[i].y;
        point.z = vertices[i].z;
        point.type = i == 0 ? PathFile::TypeFirst : PathFile::TypeIntermediate;
        point.element = polyline.dxfIndex;
        m_File.AppendPoint(point);
        // Bulge points belong between this vertex and the next, so they are added before the next
        // vertex is. A bulge on the last vertex has no segment and is ignored.
        if (vertices[i].bulge != 0.0f && i + 1 < vertices.size())
            m_File.createPolylineBulgePoints(vertices[i].x, vertices[i].y, vertices[i + 1].x, vertices[i + 1].y,
                                             vertices[i].bulge, polyline.dxfIndex);
    }
    // No bulge points follow the last vertex, so the newest point is that vertex.
    m_File.m_FilePoints.back().type = PathFile::TypeLast;
    // Moved only now: the vertices reference above points into polyline and must not be used after
    // this.
    m_File.m_PolylineElements.push_back(std::move(polyline));
    return true;
}

} // namespace Zorvan::Programs
