// The line-map file: Data/Maps/<name>.xml with the marker poses and, per
// landmark, its terminal points and fit statistics.
//
//   <LineSegmentMap>
//     <MarkerLocations>
//       <Marker X="%f" Y="%f" Heading="%f degrees"/>
//     </MarkerLocations>
//     <LineSegment Startpoint="%f %f" Endpoint="%f %f" sx sy sxx syy sxy N ("%.17g")/>
//   </LineSegmentMap>
//
// Terminal points survive a round trip to six decimals, the sums to single
// precision; θ and ρ are refitted from the sums on load.

#include "navigation/slam/Map.h"

#include "config/StateSingleton.h"
#include "core/FileReplace.h"
#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace Zorvan::Navigation::SLAM {

using DataTypes::Pose;
using DataTypes::Vector3;
using Logging::LogLevel;

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kRadiansPerDegree = 0.017453292519943295;

// printf's "%f" (Fixed), "%.8g" and "%.17g" (General 8 and 17) in the C
// locale, as std::to_chars promises, without snprintf's cost per number.
class NumberText {
public:
    static constexpr int kFixed = -1;

    NumberText(double value, int significant) { Append(value, significant); }
    NumberText(const Vector3& p)
    {
        Append(p.x, kFixed);
        m_Text[m_Size++] = ' ';
        Append(p.y, kFixed);
    }
    const char* c_str() const { return m_Text; }

private:
    void Append(double value, int significant)
    {
        char* end = m_Text + sizeof m_Text - 1;
        const auto result = significant == kFixed
            ? std::to_chars(m_Text + m_Size, end, value, std::chars_format::fixed, 6)
            : std::to_chars(m_Text + m_Size, end, value, std::chars_format::general, significant);
        if (result.ec == std::errc{}) {
            m_Size = static_cast<std::size_t>(result.ptr - m_Text);
        } else {
            // Longer than a float's "%f" can be: the text is cut, as before.
            const std::size_t room = static_cast<std::size_t>(end - (m_Text + m_Size)) + 1;
            const int written = significant == kFixed
                ? std::snprintf(m_Text + m_Size, room, "%f", value)
                : std::snprintf(m_Text + m_Size, room, "%.*g", significant, value);
            m_Size = std::min(sizeof m_Text - 1, m_Size + static_cast<std::size_t>(std::max(written, 0)));
        }
        m_Text[m_Size] = '\0';
    }

    char m_Text[192];
    std::size_t m_Size = 0;
};

// "%f %f": two finite numbers, else false.
bool ParsePoint(const char* text, Vector3& p)
{
    float x = 0, y = 0;
    if (text == nullptr || std::sscanf(text, "%f %f", &x, &y) != 2 || !std::isfinite(x) || !std::isfinite(y))
        return false;
    p = {x, y, 0.0f};
    return true;
}

// A float attribute that is present and a finite number.
bool ReadFloat(const tinyxml2::XMLElement& e, const char* name, float& value)
{
    return XmlUtils::ParseFloat(e.Attribute(name), value);
}

// The sums of a segment's own statistics, or false when any is missing, not
// a finite number, or N lies outside 1 … 2^31 − 1.
bool ReadStatistics(const tinyxml2::XMLElement& e, float (&sums)[5], int& n)
{
    const char* names[5] = {"sx", "sy", "sxx", "syy", "sxy"};
    for (int i = 0; i < 5; ++i)
        if (!ReadFloat(e, names[i], sums[i]))
            return false;
    float count = 0;
    if (!ReadFloat(e, "N", count))
        return false;
    const double truncated = std::trunc(static_cast<double>(count));
    if (!(truncated >= 1.0 && truncated <= 2147483647.0))
        return false;
    n = static_cast<int>(truncated);
    return true;
}

LineSegment FromEndPoints(const Vector3& s, const Vector3& e)
{
    const float sx = s.x + e.x;
    const float sy = s.y + e.y;
    const float sxy = e.x * e.y + s.x * s.y;
    const float sxx = static_cast<float>(static_cast<double>(s.x) * s.x + static_cast<double>(e.x) * e.x);
    const float syy = static_cast<float>(static_cast<double>(s.y) * s.y + static_cast<double>(e.y) * e.y);
    return LineSegment(sxx, syy, sxy, sx, sy, 2);
}

// A control character (a newline, a NUL, DEL, ...) would make a file name
// nobody can type, or cut the name where the C library reads it.
bool HasControlCharacter(const std::string& name)
{
    return std::any_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool IsRefused(const std::string& name)
{
    return name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos || HasControlCharacter(name) || std::filesystem::path(name).is_absolute();
}

// Every number as the reader takes it (a float) is finite.
template <std::size_t N>
bool FitFloats(const double (&values)[N])
{
    return std::all_of(std::begin(values), std::end(values),
                       [](double v) { return std::isfinite(static_cast<float>(v)); });
}

} // namespace

std::filesystem::path Map::MapPath(const std::string& name)
{
    // Names come from CRI clients and missions: nothing outside Data/Maps.
    if (IsRefused(name))
        return {};
    return StateSingleton::Instance().m_RootPath / "Data" / "Maps" / name;
}

void Map::SaveMap(const std::string& name, const std::vector<Pose>& markers, bool fullStatistics) const
{
    Log* log = Log::instance();
    std::filesystem::path path = MapPath(name);
    if (path.empty()) {
        log->addInternal(LogLevel::ERROR, "Map: Could not save LineSegmentMap to file '%s'", name.c_str());
        return;
    }
    if (path.extension() != ".xml")
        path.replace_extension(".xml");

    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("LineSegmentMap");
    document.InsertEndChild(root);
    tinyxml2::XMLElement* locations = document.NewElement("MarkerLocations");
    root->InsertEndChild(locations);
    // What is written is read back: an entry with a number that is not
    // finite, or does not fit the float it is read into, is left out.
    for (std::size_t i = 0; i < markers.size(); ++i) {
        const Pose& marker = markers[i];
        const float degrees = static_cast<float>(marker.heading * kDegreesPerRadian);
        if (!FitFloats({marker.position.x, marker.position.y, degrees})) {
            log->addInternal(LogLevel::WARN, "Map: Marker %zu not saved: its pose is not finite", i);
            continue;
        }
        tinyxml2::XMLElement* e = document.NewElement("Marker");
        e->SetAttribute("X", NumberText(marker.position.x, NumberText::kFixed).c_str());
        e->SetAttribute("Y", NumberText(marker.position.y, NumberText::kFixed).c_str());
        e->SetAttribute("Heading", NumberText(degrees, NumberText::kFixed).c_str());
        locations->InsertEndChild(e);
    }
    for (std::size_t i = 0; i < m_LineSegments.size(); ++i) {
        const LineSegment& landmark = m_LineSegments[i];
        const Vector3& s = landmark.m_StartPoint;
        const Vector3& t = landmark.m_EndPoint;
        // sx, sy, sxx, syy, sxy: the segment's own, or those of its end points.
        const double sums[5] = {fullStatistics ? landmark.m_Sx : static_cast<double>(s.x + t.x),
                                fullStatistics ? landmark.m_Sy : static_cast<double>(s.y + t.y),
                                fullStatistics ? landmark.m_Sxx
                                               : static_cast<double>(s.x) * s.x + static_cast<double>(t.x) * t.x,
                                fullStatistics ? landmark.m_Syy
                                               : static_cast<double>(s.y) * s.y + static_cast<double>(t.y) * t.y,
                                fullStatistics ? landmark.m_Sxy : static_cast<double>(t.x * t.y + s.x * s.y)};
        if (!FitFloats({s.x, s.y, t.x, t.y}) || !FitFloats(sums)) {
            log->addInternal(LogLevel::WARN, "Map: LineSegment %zu not saved: its points or sums are not finite", i);
            continue;
        }
        tinyxml2::XMLElement* e = document.NewElement("LineSegment");
        e->SetAttribute("Startpoint", NumberText(s).c_str());
        e->SetAttribute("Endpoint", NumberText(t).c_str());
        if (fullStatistics) {
            e->SetAttribute("sx", NumberText(sums[0], 17).c_str());
            e->SetAttribute("sy", NumberText(sums[1], 17).c_str());
            e->SetAttribute("sxx", NumberText(sums[2], 17).c_str());
            e->SetAttribute("syy", NumberText(sums[3], 17).c_str());
            e->SetAttribute("sxy", NumberText(sums[4], 17).c_str());
            e->SetAttribute("N", NumberText(static_cast<double>(landmark.m_N), 17).c_str());
        } else {
            e->SetAttribute("sx", NumberText(sums[0], 8).c_str());
            e->SetAttribute("sy", NumberText(sums[1], 8).c_str());
            e->SetAttribute("sxx", NumberText(sums[2], 17).c_str());
            e->SetAttribute("syy", NumberText(sums[3], 17).c_str());
            e->SetAttribute("sxy", NumberText(sums[4], 8).c_str());
            e->SetAttribute("N", "2");
        }
        root->InsertEndChild(e);
    }
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    std::string error;
    // A failed or interrupted save leaves the old map whole.
    if (!Filesystem::ReplaceFileContents(path, std::string_view(printer.CStr(), printer.CStrSize() - 1), error)) {
        log->addInternal(LogLevel::ERROR, "Map: Could not save LineSegmentMap to file '%s'", path.string().c_str());
        return;
    }
    log->addInternal(LogLevel::INFO, "Map: Saved active map to file '%s'", path.string().c_str());
}

int Map::LoadMap(const std::string& name)
{
    Log* log = Log::instance();
    m_LineSegments.clear();
    // After any failure the map has no landmarks and no reference line.
    auto fail = [this](int result) {
        SizeMatchedLists(false);
        return result;
    };
    const std::filesystem::path path = MapPath(name);
    const std::string file = path.empty() ? name : path.string();
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec) || !std::ifstream(path).good()) {
        log->addInternal(LogLevel::ERROR, "NavigationMaster: requested map file does not exist: %s", file.c_str());
        return fail(2);
    }
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) {
        log->addInternal(LogLevel::FATAL, "NavigationMaster: could not read Map ini file XML code correctly: %s",
                         file.c_str());
        return fail(3);
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("LineSegmentMap");
    if (root == nullptr) {
        log->addInternal(LogLevel::ERROR, "NavigationMaster: line LineSegmentMap not found in Map file!");
        return fail(4);
    }
    const tinyxml2::XMLElement* locations = root->FirstChildElement("MarkerLocations");
    const tinyxml2::XMLElement* firstMarker = locations ? locations->FirstChildElement("Marker") : nullptr;
    const tinyxml2::XMLElement* firstSegment = root->FirstChildElement("LineSegment");
    // A bounded file: the count is taken before anything changes.
    std::size_t markerCount = 0, segmentCount = 0;
    for (const tinyxml2::XMLElement* e = firstMarker; e != nullptr; e = e->NextSiblingElement())
        ++markerCount;
    for (const tinyxml2::XMLElement* e = firstSegment; e != nullptr; e = e->NextSiblingElement())
        ++segmentCount;
    if (markerCount > m_MaxFileEntries || segmentCount > m_MaxFileEntries) {
        log->addInternal(LogLevel::ERROR,
                         "NavigationMaster: map file holds more than %zu landmarks or markers, not loaded: %s",
                         m_MaxFileEntries, file.c_str());
        return fail(4);
    }

    m_MarkerPoses.clear();
    if (locations != nullptr) {
        for (const tinyxml2::XMLElement* e = firstMarker; e != nullptr; e = e->NextSiblingElement()) {
            float x = 0, y = 0, degrees = 0;
            if (!ReadFloat(*e, "X", x) || !ReadFloat(*e, "Y", y) || !ReadFloat(*e, "Heading", degrees))
                continue;
            m_MarkerPoses.emplace_back(x, y, static_cast<float>(degrees * kRadiansPerDegree));
        }
        log->addInternal(LogLevel::INFO, "FastSLAM::Map: found %d marker locations in map file!",
                         static_cast<int>(m_MarkerPoses.size()));
        for (std::size_t i = 0; i < m_MarkerPoses.size(); ++i) {
            const Pose& m = m_MarkerPoses[i];
            log->addInternal(LogLevel::INFO, "FastSLAM::Map: \t Marker%d : (%0.1f,%0.1f)@%0.1f° ", static_cast<int>(i),
                             static_cast<double>(m.position.x), static_cast<double>(m.position.y),
                             static_cast<double>(static_cast<float>(m.heading * kDegreesPerRadian)));
        }
    }

    for (const tinyxml2::XMLElement* e = firstSegment; e != nullptr; e = e->NextSiblingElement()) {
        Vector3 s, t;
        const bool hasStart = ParsePoint(e->Attribute("Startpoint"), s);
        const bool hasEnd = ParsePoint(e->Attribute("Endpoint"), t);
        // A point that is not two finite numbers counts as missing (it used
        // to take the previous element's points).
        if (!hasStart)
            log->addInternal(LogLevel::WARN, "FastSLAM::Map: Invalid LineSegment in Mapfile: Startpoint missing.");
        if (!hasEnd)
            log->addInternal(LogLevel::WARN, "FastSLAM::Map: Invalid LineSegment in Mapfile: Endpoint missing.");
        if (!hasStart || !hasEnd)
            continue;
        float sums[5] = {};
        int n = 0;
        LineSegment segment = ReadStatistics(*e, sums, n) ? LineSegment(sums[2], sums[3], sums[4], sums[0], sums[1], n)
                                                          : FromEndPoints(s, t);
        if (!std::isfinite(segment.m_Theta) || !std::isfinite(segment.m_Rho))
            segment = FromEndPoints(s, t);
        if (!std::isfinite(segment.m_Theta) || !std::isfinite(segment.m_Rho)) {
            log->addInternal(LogLevel::WARN, "FastSLAM::Map: Invalid LineSegment in Mapfile: line not finite.");
            continue;
        }
        // Finite points far out (±1e30) give sums beyond a float: such a
        // landmark would be saved with "inf" and never read back.
        if (!FitFloats({segment.m_Sx, segment.m_Sy, segment.m_Sxx, segment.m_Syy, segment.m_Sxy})) {
            log->addInternal(LogLevel::WARN, "FastSLAM::Map: Invalid LineSegment in Mapfile: sums not finite.");
            continue;
        }
        m_MaxX = std::max({m_MaxX, s.x, t.x});
        m_MaxY = std::max({m_MaxY, s.y, t.y});
        m_MinX = std::min({m_MinX, s.x, t.x});
        m_MinY = std::min({m_MinY, s.y, t.y});
        segment.SetStartPoint(s);
        segment.SetEndPoint(t);
        m_LineSegments.push_back(segment);
    }
    SizeMatchedLists(false);
    return 0;
}

} // namespace Zorvan::Navigation::SLAM
