/*
 * Reads a DXF or CSV file into one flat list of points for either a path or a point sequence,
 * which differ in messages, columns and later ordering. Load confines the file to the programs
 * folder, checks that it exists and is not too large, chooses ReadDxf or ReadCsv by extension and
 * computes the centre last. Both readers clear earlier results first, and on failure they set
 * m_PointCount to the points held so far and rethrow. The default limits are shared by all users
 * under one mutex.
 */
#include "programs/commands/PathFile.h"

#include "programs/commands/PathFileDxf.h"
#include "programs/commands/PathFileSupport.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

namespace Zorvan::Programs {

using Logging::LogLevel;

// --- Shared support ---

namespace PathFileSupport {

// Classifies a whole field, so "12abc" is NotANumber and not 12, and blanks alone are Empty.
// from_chars ignores the locale and accepts only a decimal point, so callers have to replace a
// comma beforehand.
NumberText ReadNumberText(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {NumberText::Empty, 0.0};
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    // from_chars accepts no leading plus, so one is removed. "+-5" and "++5" keep theirs and are
    // therefore still refused as not a number.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    double value = 0.0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // An out-of-range result passes this check, since the text was a well-formed number, and is
    // reported by the next one.
    if (stop != end || (error != std::errc() && error != std::errc::result_out_of_range) || std::isnan(value))
        return {NumberText::NotANumber, 0.0};
    // Catches 1e400, which no double holds, "inf", and 1e39, which a double holds but a float does
    // not; the CSV reader casts its values to float.
    if (error == std::errc::result_out_of_range || !std::isfinite(value) || std::fabs(value) > FLT_MAX)
        return {NumberText::OutOfRange, 0.0};
    return {NumberText::Number, value};
}

std::string NumberErrorText(const char* command, const std::string& file, std::uint64_t line, std::string_view what,
                            std::string_view text, NumberText::Kind kind)
{
    std::string message = std::string(command) + ": Path file '" + file + "' line " + std::to_string(line) + ": ";
    if (!what.empty())
        message.append(what).append(" ");
    message.append("'").append(text).append(kind == NumberText::OutOfRange ? "' is out of range" : "' is not a number");
    return message;
}

namespace {
// The strings are matched to the members of Texts by position, so both tables must keep the same
// order. The entry with %d is passed to the log as a format with one int and must keep exactly
// that placeholder.
const Texts kPathTexts{
    "CommandPath",
    "CommandPath - Program not found: ",
    "Path file '",
    "' not found!",
    "Could not read path file '",
    "CommandPath: Error in DXF File - NO ENTITIES Found",
    "CommandPath: Wrong POINT Format",
    "CommandPath: Wrong ACDbPoint Format",
    "CommandPath: Wrong ACDbCircle Format",
    "CommandPath: DXF File could not be read correctly",
    "CommandPath: CSV File could not be read correctly",
    "CommandPath: Path read succsessful with %d points",
    "CommandPath: Error in DXF File - unexpected end of file",
};
const Texts kSequenceTexts{
    "CommandPointSequence",
    "CommandPointSequence - Program not found: ",
    "Command Point Sequence: Path file '",
    "' not found!",
    "Could not read point sequence file '",
    "CommandPointSequence: Error in DXF File - NO ENTITIES Found",
    "CommandPointSequence: Wrong POINT Format",
    "CommandPointSequence: Wrong ACDbPoint Format",
    "CommandPoint Sequence: Wrong ACDbCircle Format",
    "CommandPointSequence: DXF File could not be read correctly",
    "CommandPointSequence: CSV File could not be read correctly",
    "CommandPointSequence: Path read succsessful with %d points",
    "CommandPointSequence: Error in DXF File - unexpected end of file",
};
} // namespace

// Every user other than Path gets the sequence texts. The reference is to a constant table and
// stays valid while the program runs.
const Texts& TextsFor(PathFileUser user) { return user == PathFileUser::Path ? kPathTexts : kSequenceTexts; }

} // namespace PathFileSupport

using PathFileSupport::TextsFor;

// --- Settings ---

namespace {
std::mutex& LimitsMutex()
{
    // A local static is built on first use, and C++ makes that thread-safe, so it also works when
    // called during static initialisation elsewhere.
    static std::mutex mutex;
    return mutex;
}
// Callers must hold LimitsMutex for as long as they use the reference.
PathFileLimits& LimitsSetting()
{
    static PathFileLimits limits;
    return limits;
}
} // namespace

PathFileLimits PathFileLimits::Current()
{
    // The returned copy is complete before the lock is released, so a concurrent SetCurrent cannot
    // give a mix of old and new limits. Copies handed out earlier do not follow later changes.
    std::lock_guard<std::mutex> lock(LimitsMutex());
    return LimitsSetting();
}

void PathFileLimits::SetCurrent(const PathFileLimits& limits)
{
    std::lock_guard<std::mutex> lock(LimitsMutex());
    LimitsSetting() = limits;
}

bool PathFileOptions::SetAngleResolution(double degrees)
{
    // The negated comparison also refuses NaN. A refused value leaves the former resolution in
    // force, which is the one the message names.
    if (!(degrees > 0.0) || !std::isfinite(degrees)) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "%s: AngleResolution %g refused, it must be above 0; %.1f is used",
                                     TextsFor(user).command, degrees, m_AngleResolution);
        return false;
    }
    m_AngleResolution = degrees;
    return true;
}

// --- PathFile ---

PathFile::PathFile(PathFileOptions options) : m_Options(std::move(options)) {}

const char* PathFile::Prefix() const { return TextsFor(m_Options.user).command; }

// Points refer to m_DXFElements by index and those elements to m_Layers, so the lists must be
// emptied together; otherwise an index could reach data of another file. m_Options and m_File are
// kept.
void PathFile::Clear()
{
    m_FilePoints.clear();
    m_PointCount = 0;
    m_PointElements.clear();
    m_LineElements.clear();
    m_CircleElements.clear();
    m_PolylineElements.clear();
    m_DXFElements.clear();
    m_Layers.clear();
    m_LayerIndex.clear();
    m_UnorderedObjects.clear();
    m_CombinedObjects.clear();
    m_OrderedObjects.clear();
    m_CenterPoint = {};
}

PathFileKind PathFile::KindOf(const std::string& file)
{
    // The length test comes first because size() - 4 would wrap for a shorter name. Only a
    // three-letter extension can match, in all upper or all lower case: "a.csv" and "a.CSV" do,
    // "a.Csv" gives None.
    if (file.size() <= 3 || file[file.size() - 4] != '.')
        return PathFileKind::None;
    const std::string extension = file.substr(file.size() - 3);
    if (extension == "CSV" || extension == "csv")
        return PathFileKind::Csv;
    if (extension == "DXF" || extension == "dxf")
        return PathFileKind::Dxf;
    return PathFileKind::None;
}

// A relative program directory is resolved below root/Data/Programs, while an absolute one must
// already lie there; the file is then resolved against that folder. A name that fails these checks
// ends in a logged runtime_error.
std::filesystem::path PathFile::Locate(const std::filesystem::path& root, const std::filesystem::path& programDirectory,
                                       const std::string& file) const
{
    const std::filesystem::path programs = root / "Data" / "Programs";
    try {
        std::filesystem::path folder = programs;
        const std::string directory = programDirectory.generic_string();
        if (programDirectory.is_absolute()) {
            // The loader may hand over the folder it found the program in.
            if (!Filesystem::IsParentPath(programs, programDirectory))
                throw std::invalid_argument("program folder outside the programs folder");
            folder = programDirectory.lexically_normal();
        } else if (!directory.empty() && directory != "." && directory != "./") {
            // An empty directory, "." and "./" do not get here and stand for the programs folder
            // itself.
            folder = Filesystem::JoinInside(programs, directory);
        }
        // An empty file name gives the folder, which Load then turns down because it is not a
        // regular file.
        if (file.empty())
            return folder;
        return Filesystem::JoinInside(folder, file);
    } catch (const std::invalid_argument&) {
        const std::string text =
            std::string(Prefix()) + ": Path file '" + file + "' must name a file inside the program folder";
        Log::addError(text);
        // Turned into the exception type that Load also throws for a missing file, so a caller can
        // handle both alike.
        throw std::runtime_error(text);
    }
}

void PathFile::Load(const std::filesystem::path& programDirectory, const std::string& file)
{
    Load(StateSingleton::Instance().m_RootPath, programDirectory, file);
}

void PathFile::Load(const std::filesystem::path& root, const std::filesystem::path& programDirectory,
                    const std::string& file)
{
    const PathFileSupport::Texts& texts = TextsFor(m_Options.user);
    // Done before any check can throw, so a failed load leaves no points or centre of the previous
    // file behind.
    Clear();
    m_File = file;
    const PathFileKind kind = KindOf(file);
    // The location is settled before the disk is touched, so a name outside the folder is refused
    // whether or not such a file exists.
    const std::filesystem::path path = Locate(root, programDirectory, file);
    if (m_Options.user == PathFileUser::Path) {
        Log::instance()->addInternal(LogLevel::INFO, " CommandPath: Starting to read path from %s", path.c_str());
    } else {
        Log::addInfo(" ");
        Log::instance()->addInternal(LogLevel::INFO, "CommandPointSequence: Starting to read path from %s",
                                     path.c_str());
    }

    std::error_code error;
    // With an error code the call returns false and does not throw, so a path that cannot be
    // queried is also reported as not found.
    if (!std::filesystem::is_regular_file(path, error)) {
        const std::string text = texts.programNotFound + path.string();
        Log::addError(text);
        StateSingleton::DisplayAndServerSetMessage(text);
        throw std::runtime_error(texts.fileNotFound + file + texts.fileNotFoundEnd);
    }
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // Tested before opening, so an oversized file is refused without being read. If the size
    // cannot be found out, reading goes on and the point limit still applies.
    if (!error && size > m_Options.limits.maxFileBytes) {
        const std::string text = std::string(Prefix()) + ": Path file '" + file + "' is larger than " +
            std::to_string(m_Options.limits.maxFileBytes) + " bytes";
        Log::addError(text);
        throw PathFileLimitError(text);
    }
    // Binary mode leaves line ends untouched. The '\r' that getline then keeps in a CSV line is
    // treated as a blank when the fields are split.
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        throw std::runtime_error(texts.cannotOpen + file + "'!");

    if (kind == PathFileKind::Dxf) {
        ReadDxf(in, file);
    } else if (kind == PathFileKind::Csv) {
        ReadCsv(in, file);
    } else {
        // A path without points would end at once and report success.
        const std::string text = std::string(Prefix()) + ": Path file '" + file + "' is neither a DXF nor a CSV file";
        Log::addError(text);
        throw std::runtime_error(text);
    }

    Log::instance()->addInternal(LogLevel::INFO, texts.readDone, m_PointCount);
    // Comes last because it needs the finished point list; after a failure the centre stays at the
    // zero set by Clear.
    m_CenterPoint = CenterOf(m_FilePoints, static_cast<std::size_t>(m_PointCount));
}

void PathFile::ReadDxf(std::istream& in, const std::string& fileName)
{
    Clear();
    m_File = fileName;
    try {
        // The reader works on this object and fills its lists directly. Only a path is then
        // ordered or combined; a point sequence keeps the list as the reader left it.
        PathFileDxfReader reader(*this, in);
        reader.Read();
        if (m_Options.user == PathFileUser::Path) {
            if (m_Options.automElementOrder)
                Order();
            else
                combineNeighbours();
        }
        // Checked after the ordering step, so it judges the final list.
        RequirePoints();
    } catch (...) {
        Log::addError(TextsFor(m_Options.user).dxfFailed);
        // The count is matched to the partly filled list before the same exception goes on to the
        // caller.
        m_PointCount = static_cast<int>(m_FilePoints.size());
        throw;
    }
    m_PointCount = static_cast<int>(m_FilePoints.size());
}

// Takes one point per line, with ';' between columns and a comma or point as decimal sign:
// "1,5;2;3" gives 1.5, 2, 3. Each line is split and classified in full before any value reaches
// the record, so a refused line adds no point.
void PathFile::ReadCsv(std::istream& in, const std::string& fileName)
{
    using PathFileSupport::NumberText;
    static constexpr const char* kColumns[] = {"x", "y", "z", "a", "b", "c"};
    Clear();
    m_File = fileName;
    const bool path = m_Options.user == PathFileUser::Path;
    // The columns a point takes its values from; further ones are not read.
    const std::size_t usedColumns = path ? 6 : 3;
    try {
        // Values a line leaves out are those of the line before.
        MatPoint record;
        // A path starts with TypeFirst, turns to TypeIntermediate after the first point, and its
        // last point is retyped at the end. A path of a single point therefore ends up as
        // TypeLast.
        record.type = path ? TypeFirst : TypeIsolated;
        std::string line;
        std::vector<std::string> fields;
        std::vector<std::string> texts;
        std::vector<NumberText> values;
        std::uint64_t lineNumber = 0;
        bool headerPossible = true;
        while (std::getline(in, line)) {
            ++lineNumber;
            // rfind with position 0 looks only at the start of the line, so the mark is not
            // searched for further on.
            if (lineNumber == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
                line.erase(0, 3); // byte-order mark of spreadsheet exports
            Split(line, ';', &fields);
            texts.clear();
            values.clear();
            bool blank = true;
            bool anyNumber = false;
            for (const std::string& field : fields) {
                // A field of several words is read by its last one.
                const std::vector<std::string> words = SplitString(field, " \t\r\v\f");
                // "X 12.5" in one field reads as 12.5. texts keeps the spelling of the file for
                // error messages, while only the copy below has its commas replaced.
                texts.push_back(words.empty() ? std::string() : words.back());
                std::string number = texts.back();
                std::replace(number.begin(), number.end(), ',', '.'); // decimal comma
                values.push_back(PathFileSupport::ReadNumberText(number));
                blank = blank && values.back().kind == NumberText::Empty;
                // An out-of-range number still counts as a number, so a first row holding 1e99 is
                // refused below and not skipped as a header.
                anyNumber = anyNumber || values.back().kind == NumberText::Number ||
                    values.back().kind == NumberText::OutOfRange;
            }
            // A line such as ";;" is blank too. It does not use up the header chance, so column
            // names may follow empty lines.
            if (blank)
                continue;
            if (headerPossible && !anyNumber) {
                // Column names over the first row: no point.
                headerPossible = false;
                Log::instance()->addInternal(LogLevel::INFO,
                                             "%s: Path file '%s' line %llu holds no number, skipped as a header",
                                             Prefix(), m_File.c_str(), static_cast<unsigned long long>(lineNumber));
                continue;
            }
            // Only the first line that is not blank can be a header; a later row of words is
            // refused.
            headerPossible = false;
            // A value that cannot be read refuses the file: taken as 0 it
            // would send the tool to a place nobody gave.
            for (std::size_t i = 0; i < values.size() && i < usedColumns; ++i) {
                // Columns past the used ones are not checked, so a remark in the fourth column of
                // a point sequence does no harm.
                if (values[i].kind != NumberText::NotANumber && values[i].kind != NumberText::OutOfRange)
                    continue;
                const std::string text = PathFileSupport::NumberErrorText(Prefix(), m_File, lineNumber, kColumns[i],
                                                                          texts[i], values[i].kind);
                Log::addError(text);
                throw std::runtime_error(text);
            }
            // record lives across lines, so columns missing at the end of a line keep their
            // values: after "1;2;3" the line "4" gives 4, 2, 3.
            float* const position[3] = {&record.x, &record.y, &record.z};
            for (std::size_t i = 0; i < 3 && i < values.size(); ++i)
                *position[i] = static_cast<float>(values[i].value);
            if (path) {
                if (values.size() > 3) {
                    // Never reset, so once a line has given an angle, later lines with three
                    // columns keep that orientation.
                    record.hasOrientation = true;
                    record.a = static_cast<float>(values[3].value);
                }
                if (values.size() > 4)
                    record.b = static_cast<float>(values[4].value);
                if (values.size() > 5)
                    record.c = static_cast<float>(values[5].value);
            }
            AppendPoint(record);
            if (path)
                record.type = TypeIntermediate;
        }
        // Must come before back(), which is undefined on an empty list.
        RequirePoints();
        if (path)
            m_FilePoints.back().type = TypeLast;
    } catch (const PathFileLimitError&) {
        // ThrowPointLimit has already logged this error, so it passes on without the general CSV
        // message. This handler has to stand before the catch-all to be reached.
        m_PointCount = static_cast<int>(m_FilePoints.size());
        throw;
    } catch (...) {
        Log::addError(TextsFor(m_Options.user).csvFailed);
        m_PointCount = static_cast<int>(m_FilePoints.size());
        throw;
    }
    m_PointCount = static_cast<int>(m_FilePoints.size());
}

void PathFile::RequirePoints() const
{
    if (!m_FilePoints.empty())
        return;
    const std::string text = std::string(Prefix()) + ": Path file '" + m_File + "' holds no point";
    Log::addError(text);
    throw std::runtime_error(text);
}

void PathFile::AppendPoint(const MatPoint& point)
{
    // Checked before adding, so the list never grows past the limit here: with maxPoints 3, the
    // fourth call throws and three points remain.
    if (m_FilePoints.size() >= m_Options.limits.maxPoints)
        ThrowPointLimit();
    // CSV coordinates arrive finite because ReadNumberText has refused the others, which is why
    // the message speaks of DXF.
    if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) {
        const std::string text = std::string(Prefix()) + ": Error in DXF File - point out of range";
        Log::addError(text);
        throw std::runtime_error(text);
    }
    m_FilePoints.push_back(point);
}

// Tests whether that many more points would fit, without allocating. With 100 allowed and 98
// present, 2 passes and 3 throws. A double lets a caller pass a computed count that no integer
// could hold.
void PathFile::ReservePoints(double count)
{
    // The negation sends NaN to the limit error as well, and the inner min keeps the unsigned
    // subtraction from wrapping.
    if (!(count <=
          static_cast<double>(m_Options.limits.maxPoints - std::min(m_Options.limits.maxPoints, m_FilePoints.size()))))
        ThrowPointLimit();
}

void PathFile::ThrowPointLimit() const
{
    const std::string text = std::string(Prefix()) + ": Path file '" + m_File + "' gives more than " +
        std::to_string(m_Options.limits.maxPoints) + " points";
    Log::addError(text);
    throw PathFileLimitError(text);
}

int PathFile::LayerIndex(const std::string& name)
{
    // try_emplace inserts only a new name, numbered by the current size of m_Layers, and the name
    // is then appended at that position. Layers "a", "b", "a" give 0, 1, 0. Appending to m_Layers
    // elsewhere without the map would break this match.
    const auto [at, added] = m_LayerIndex.try_emplace(name, static_cast<int>(m_Layers.size()));
    if (added)
        m_Layers.push_back(name);
    return at->second;
}

const std::string& PathFile::LayerOf(const MatPoint& point) const
{
    // Static, so the reference returned for a point without a layer stays valid after the call.
    static const std::string none;
    // After a CSV file m_DXFElements is empty, so each point gets the empty name.
    if (point.element < 0 || static_cast<std::size_t>(point.element) >= m_DXFElements.size())
        return none;
    const int layer = m_DXFElements[static_cast<std::size_t>(point.element)].layer;
    if (layer < 0 || static_cast<std::size_t>(layer) >= m_Layers.size())
        return none;
    return m_Layers[static_cast<std::size_t>(layer)];
}

// Gives index pairs with the end excluded. The types First, Intermediate, Last, Isolated, First,
// Intermediate yield 0-3, 3-4 and 4-6: an isolated point is a range of its own, and a range
// without a Last ends at the next First, at an isolated point or at the end of the list.
std::vector<std::pair<std::size_t, std::size_t>> PathFile::SubPaths() const
{
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::size_t begin = 0;
    bool open = false;
    for (std::size_t i = 0; i < m_FilePoints.size(); ++i) {
        const int type = m_FilePoints[i].type;
        if (type == TypeIsolated) {
            if (open)
                ranges.emplace_back(begin, i);
            ranges.emplace_back(i, i + 1);
            open = false;
        } else if (type == TypeFirst || !open) {
            if (open)
                ranges.emplace_back(begin, i);
            // Also reached by a point that is not TypeFirst when no range is open, so points after
            // a Last still get a range.
            begin = i;
            open = true;
        }
        // Tested after a range may just have been opened, so a lone TypeLast forms a range of one
        // point.
        if (open && type == TypeLast) {
            ranges.emplace_back(begin, i + 1);
            open = false;
        }
    }
    if (open)
        ranges.emplace_back(begin, m_FilePoints.size());
    return ranges;
}

// --- Helpers ---

bool PathFile::pointIsEqual(const DataTypes::Vector3& a, const DataTypes::Vector3& b)
{
    // Each axis is compared on its own, so points 0.001 apart on all three count as equal though
    // their distance is about 0.0017. The relation does not chain: a near b and b near c does not
    // make a equal to c.
    return std::fabs(static_cast<double>(a.x) - b.x) <= 0.001 && std::fabs(static_cast<double>(a.y) - b.y) <= 0.001 &&
        std::fabs(static_cast<double>(a.z) - b.z) <= 0.001;
}

float PathFile::Distance(const DataTypes::Vector3& a, const DataTypes::Vector3& b) { return (a - b).Length(); }

// Keeps empty fields so that columns hold their places: "1;;3" gives three fields, "1;" gives two,
// and an empty text gives one empty field.
void PathFile::Split(const std::string& text, char separator, std::vector<std::string>* out)
{
    out->clear();
    std::size_t begin = 0;
    for (std::size_t at; (at = text.find(separator, begin)) != std::string::npos; begin = at + 1)
        out->push_back(text.substr(begin, at - begin));
    out->push_back(text.substr(begin));
}

// Unlike Split, a run of delimiters counts as one and no token is empty: " a  b " gives "a" and
// "b", and blanks alone give nothing.
std::vector<std::string> PathFile::SplitString(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> tokens;
    std::size_t begin = text.find_first_not_of(delimiters);
    while (begin != std::string::npos) {
        const std::size_t end = text.find_first_of(delimiters, begin);
        tokens.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        begin = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
    return tokens;
}

// The middle of the bounding box, not the average: x values 0, 0 and 10 give 5. A count beyond the
// list is cut to its size, and no points give the zero vector.
DataTypes::Vector3 PathFile::CenterOf(const std::vector<MatPoint>& points, std::size_t count)
{
    count = std::min(count, points.size());
    if (count == 0)
        return {};
    float low[3] = {points[0].x, points[0].y, points[0].z};
    float high[3] = {low[0], low[1], low[2]};
    for (std::size_t i = 1; i < count; ++i) {
        const float p[3] = {points[i].x, points[i].y, points[i].z};
        for (int k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], p[k]);
            high[k] = std::max(high[k], p[k]);
        }
    }
    return {(low[0] + high[0]) / 2.0f, (low[1] + high[1]) / 2.0f, (low[2] + high[2]) / 2.0f};
}

// Rotates about the centre, then scales, then shifts by the first three offsets. The centre is
// added back before scaling, so scaling works from the coordinate origin: x 12 with centre 10, no
// rotation, scaling 2 and offset 5 gives 2 * (2 + 10) + 5 = 29. Type and angles are copied
// unchanged.
PathFile::MatPoint PathFile::Transform(const MatPoint& point, const DataTypes::Vector3& centre,
                                       const std::array<double, 6>& offsets, float scaling)
{
    constexpr double kPi = 3.14159265359;
    // Dividing by -180 converts degrees to radians and reverses the sense of rotation: 90 about z
    // takes (1, 0) to (0, -1).
    const double ax = offsets[3] * kPi / -180.0, ay = offsets[4] * kPi / -180.0, az = offsets[5] * kPi / -180.0;
    const double c[3] = {centre.x, centre.y, centre.z};
    double p[3] = {point.x - c[0], point.y - c[1], point.z - c[2]};
    // About x, then y, then z, each about the centre.
    double q[3] = {p[0], std::cos(ax) * p[1] - std::sin(ax) * p[2], std::sin(ax) * p[1] + std::cos(ax) * p[2]};
    // p and q take turns as input and output, because each rotation needs both old coordinates
    // after the first new one is written.
    p[0] = std::cos(ay) * q[0] + std::sin(ay) * q[2];
    p[1] = q[1];
    p[2] = -std::sin(ay) * q[0] + std::cos(ay) * q[2];
    q[0] = std::cos(az) * p[0] - std::sin(az) * p[1];
    q[1] = std::sin(az) * p[0] + std::cos(az) * p[1];
    q[2] = p[2];
    MatPoint result = point;
    result.x = static_cast<float>(scaling * (q[0] + c[0]) + offsets[0]);
    result.y = static_cast<float>(scaling * (q[1] + c[1]) + offsets[1]);
    result.z = static_cast<float>(scaling * (q[2] + c[2]) + offsets[2]);
    return result;
}

} // namespace Zorvan::Programs
