#pragma once
// The DXF reader behind PathFile: scans the ENTITIES section line by line
// and hands each entity to the reader of its kind.
//
// A DXF file is a sequence of group-code lines and value lines. The reader
// keeps track of which is which from the ENTITIES line on, so codes are
// only matched on code lines: a layer called "0" or a handle "10" is not
// taken for a code. Entities are recognised by their name after group code
// 0 (SPLINE and ELLIPSE refused first, HATCH and INSERT logged and skipped);
// other value lines still start a reader when they contain its key word
// ("ARC", "CIRCLE", "LINE", ... in a layer name), as the format always did.
//
// Threads: [setup], one reader per read.

#include "programs/commands/PathFile.h"

#include <cstdint>
#include <istream>
#include <string>

namespace Zorvan::Programs {

class PathFileDxfReader {
public:
    PathFileDxfReader(PathFile& file, std::istream& in);
    // Reads the entities into the file's lists and points.
    void Read();

    // Line read the DXF way: up to '\n', every '\r' at its end and every
    // leading blank removed. False at end of file.
    static bool GetNextLine(std::istream& in, std::string& line);

private:
    // Next line into m_Line; false at end of file.
    bool Next();
    // Next line, or the "unexpected end of file" error.
    void NextOrFail();
    [[noreturn]] void Truncated();
    bool Code(const char* code) const { return m_IsCode && m_Line == code; }
    bool IsName() const { return !m_IsCode && m_AfterCodeZero; }
    bool IsName(const char* name) const { return IsName() && m_Line == name; }
    bool Contains(const char* word) const { return m_Line.find(word) != std::string::npos; }
    bool IsPath() const;
    void Error(const char* text) const;
    void Error(const std::string& text) const;

    // Entity loop steps; true when the entity was taken and m_Line is the
    // line to look at next.
    bool DispatchName();
    bool DispatchKeyWord();
    bool SkipEntity();
    void checkForInvalidCommmands();
    [[noreturn]] void RefuseSpline(const char* firstText);
    [[noreturn]] void RefuseEllipse();

    // The readers; false for a format error or the kind's limit (logged).
    bool checkForAcDbPoint();
    bool checkForAcDbCircle();
    bool checkForAcDbLine();
    bool checkForAcDbPolylinie();
    // Reads "value line, next line" for the current code; returns the value.
    double ReadValue();
    // The number of a value line (1-based line); a value that is no number
    // or out of range refuses the file, naming the line.
    double Number(const std::string& text, std::uint64_t line);
    // Element record for a new element of this kind.
    int AddDXFElement(PathFile::ElementKind kind, int number, const std::string& layer);
    std::size_t KindLimit() const;

    PathFile& m_File;
    std::istream& m_In;
    std::string m_Line;
    bool m_IsCode = false; // m_Line is a group-code line
    bool m_AfterCodeZero = false; // the line before m_Line was the code "0"
    bool m_BulgeLine = false; // m_Line is the value of a bulge (code 42)
    std::string m_Layer = "0";
    std::uint64_t m_LineCount = 0;
};

} // namespace Zorvan::Programs
