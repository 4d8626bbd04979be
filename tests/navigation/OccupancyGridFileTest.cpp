// The grid's map file (names, layout, round trips, broken and inconsistent
// files) and its image, read back with xmllint, python3, base64 and djpeg.

#include "imaging/Image.h"
#include "navigation/OccupancyGrid.h"

#include "support/LogCapture.h"
#include "support/PlatformFiles.h"
#include "support/SeriousFailTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::OccupancyGrid;
using ZorvanTest::DrainRelay;
using ZorvanTest::TextsOf;

// Sets cell (col, row) of a grid about (0, 0) to state.
void SetCell(OccupancyGrid& grid, int col, int row, int state)
{
    // Integer halving puts cell (size / 2) at the world origin, so a 3-wide grid counts columns
    // from -1 to 1. The added half cell aims at the middle of the interval that ChangeCellState
    // gives to one cell. Without it the point would sit on a border, where rounding decides which
    // cell changes.
    const double s = grid.GetScale();
    grid.ChangeCellState((col - grid.GetSizeX() / 2) * s + s * 0.5, (row - grid.GetSizeY() / 2) * s + s * 0.5, state);
}

// Adds no half cell, unlike SetCell, because GetCellState rounds to the nearest cell and a whole
// multiple of the scale is already the middle of its interval. The two helpers must keep this
// difference to address the same cell.
int CellOf(const OccupancyGrid& grid, int col, int row)
{
    const double s = grid.GetScale();
    return grid.GetCellState((col - grid.GetSizeX() / 2) * s, (row - grid.GetSizeY() / 2) * s);
}

// Every cell state, column by column.
std::vector<int> States(const OccupancyGrid& grid)
{
    std::vector<int> states;
    // Cell (col, row) lands at index col + row * SizeX, so (1, 2) of a grid 2 wide is element 5.
    // Equal lists do not prove equal shapes, as 2 x 5 and 5 x 2 both give ten elements.
    for (int row = 0; row < grid.GetSizeY(); ++row)
        for (int col = 0; col < grid.GetSizeX(); ++col)
            states.push_back(CellOf(grid, col, row));
    return states;
}

// A grid of the given size with seeded random states.
void Fill(OccupancyGrid& grid, int sizeX, int sizeY, std::uint32_t seed)
{
    grid.Initialize(sizeX, sizeY, 0.05, 0.0, 0.0, 2.5);
    // The standard fixes the output sequence of mt19937 for a seed. Taking the raw number modulo
    // 3, not a library distribution, gives the same cells with any standard library; the
    // remainders 0, 1 and 2 become the states -1, 0 and 1.
    std::mt19937 random(seed);
    for (int row = 0; row < sizeY; ++row)
        for (int col = 0; col < sizeX; ++col)
            SetCell(grid, col, row, static_cast<int>(random() % 3) - 1);
}

// Matches substrings, so a caller can give the fixed start of a message and leave out the path
// that follows it. An empty list gives false.
bool Contains(const std::vector<std::string>& texts, const std::string& part)
{
    for (const std::string& text : texts)
        if (text.find(part) != std::string::npos)
            return true;
    return false;
}

class GridFile : public ZorvanTest::SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        // Creates Data and Maps together and accepts folders that already exist. SaveGrid fails
        // without this folder, which NamesOutsideTheMapsFolderAreRefused uses at its end.
        std::filesystem::create_directories(Maps());
    }
    std::filesystem::path Maps() const { return root.Path() / "Data" / "Maps"; }
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before a test loads it. An existing file of that name is replaced.
    void Write(const std::string& name, const std::string& text) const { std::ofstream(Maps() / name) << text; }
    std::string Read(const std::string& name) const { return ZorvanTest::ReadWholeFile(Maps() / name); }

    // As a member it is built before SetUp runs, so Maps() already has its root there. gtest makes
    // a new fixture object for each test.
    ZorvanTest::PlatformRoot root;
};

TEST_F(GridFile, SaveTakesTheNameLoadAddsXml)
{
    OccupancyGrid grid;
    Fill(grid, 4, 4, 1);
    grid.SaveGrid("Lab");
    EXPECT_TRUE(std::filesystem::exists(Maps() / "Lab"));
    EXPECT_FALSE(std::filesystem::exists(Maps() / "Lab.xml"));

    OccupancyGrid loaded;
    // SaveGrid wrote exactly "Lab" while LoadGrid looks for "Lab.xml", so the grid just saved is
    // not found under its own name.
    EXPECT_EQ(loaded.LoadGrid("Lab"), 2);
    EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::FATAL),
                         "NavigationMaster: could not find map config file: " + (Maps() / "Lab.xml").string()));
    EXPECT_EQ(Reason(), "101 Map Ini file not found");
    EXPECT_TRUE(SeriousFail());
    // Clears the recorded failure; otherwise the EXPECT_FALSE after the second load would still
    // see the first one.
    ResetState();

    // Copying instead of saving again means the load reads the very bytes that SaveGrid("Lab")
    // wrote.
    std::filesystem::copy_file(Maps() / "Lab", Maps() / "Lab.xml");
    EXPECT_EQ(loaded.LoadGrid("Lab"), 0);
    EXPECT_FALSE(SeriousFail());
    EXPECT_EQ(States(loaded), States(grid));
    EXPECT_EQ(loaded.GetOriginX(), 0.0);
    EXPECT_DOUBLE_EQ(loaded.GetMaxDist(), 2.5);
    EXPECT_TRUE(loaded.m_Changed);
}

TEST_F(GridFile, SquareGridRowsFollowTheLayoutByteForByte)
{
    // 3 × 3: row k holds the cells k, k + 3, k + 6 (state + 1 each).
    OccupancyGrid grid;
    grid.Initialize(3, 3, 0.5, 0.0, 0.0, 1.0);
    // Traced for row 0: indices 0, 3 and 6 hold -1, 1 and 0, which are written as 0, 2 and 1,
    // hence "021". One GridRow therefore runs along the grid's row direction at a fixed column.
    // The pattern is not symmetric, so a transposed file would give other strings.
    const int states[9] = {-1, 0, 1, 1, 1, 0, 0, -1, -1}; // by index col + 3 row
    for (int i = 0; i < 9; ++i)
        SetCell(grid, i % 3, i / 3, states[i]);
    grid.SaveGrid("square.xml");
    const std::string text = Read("square.xml");
    std::vector<std::string> rows;
    // A named object because the iterator keeps a pointer to the regex. A row with any character
    // but digits would not match and would be absent from the list, so the comparison below would
    // fail.
    const std::regex cells("<GridRow Cells=\"([0-9]*)\"/>");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), cells); it != std::sregex_iterator(); ++it)
        rows.push_back((*it)[1]);
    EXPECT_EQ(rows, (std::vector<std::string>{"021", "120", "210"}));
    EXPECT_NE(text.find("<Info Scale=\"0.5\" SizeX=\"3\" SizeY=\"3\" maxDist=\"1\"/>"), std::string::npos) << text;
    EXPECT_EQ(grid.RowToString(1), "120");

    // Well-formed, and read the same way by another reader.
    const std::string path = (Maps() / "square.xml").string();
    // Zero needs the tool to start and to accept the file, so a machine without xmllint fails here
    // too.
    EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0);
    const std::string out = (root.Path() / "out.txt").string();
    // findall keeps document order, so the printed rows also prove the order in the file. ASSERT
    // stops the test here, since out.txt would hold nothing useful after a failed command.
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1])"
                           ".getroot(); i = r.find('Info'); print(i.get('SizeX'), i.get('SizeY'), "
                           "' '.join(g.get('Cells') for g in r.findall('GridRow')))\" " +
                           path + " > " + out)
                              .c_str()),
              0);
    EXPECT_EQ(ZorvanTest::ReadWholeFile(out), "3 3 021 120 210\n");

    OccupancyGrid loaded;
    ASSERT_EQ(loaded.LoadGrid("square"), 0);
    EXPECT_EQ(loaded.ToString(), grid.ToString());
}

TEST_F(GridFile, NonSquareGridsRoundTripLosslessly)
{
    struct Case {
        int sizeX, sizeY;
    };
    for (const Case c : {Case{3, 2}, Case{2, 5}, Case{1, 7}, Case{40, 25}}) {
        OccupancyGrid grid;
        // The seed depends on the size, for example 40 * 100 + 25 = 4025, so the four cases get
        // different cells although they overwrite the same file.
        Fill(grid, c.sizeX, c.sizeY, static_cast<std::uint32_t>(c.sizeX * 100 + c.sizeY));
        grid.SaveGrid("g.xml");
        OccupancyGrid loaded;
        ASSERT_EQ(loaded.LoadGrid("g"), 0) << c.sizeX << " x " << c.sizeY;
        // The sizes are compared on their own because States alone cannot tell swapped dimensions
        // apart.
        EXPECT_EQ(loaded.GetSizeX(), c.sizeX);
        EXPECT_EQ(loaded.GetSizeY(), c.sizeY);
        EXPECT_EQ(States(loaded), States(grid)) << c.sizeX << " x " << c.sizeY;
    }
}

TEST_F(GridFile, UnreadableFilesFailSeriously)
{
    struct Case {
        const char* what;
        const char* text; // nullptr: no file
        int status;
        const char* fatal;
        const char* reason;
    };
    const Case cases[] = {
        {"missing", nullptr, 2, "NavigationMaster: could not find map config file: ", "101 Map Ini file not found"},
        {"broken XML", "<OccGrid><Info", 3,
         "NavigationMaster: could not read map ini file XML code correctly: ", "102 Map Ini file not valid"},
        {"no OccGrid", "<Grid><Info Scale=\"1\" SizeX=\"1\" SizeY=\"1\"/></Grid>", 4,
         "NavigationMaster: line OccGrid not found in Map ini file!", "103 Map Ini file not complete"},
    };
    for (const Case& c : cases) {
        ResetState();
        // The "missing" case needs the file to be absent; remove does not throw when there is
        // nothing to delete.
        std::filesystem::remove(Maps() / "m.xml");
        if (c.text != nullptr)
            Write("m.xml", c.text);
        OccupancyGrid grid;
        // Discards earlier messages, so the FATAL text found below must come from this load.
        DrainRelay();
        EXPECT_EQ(grid.LoadGrid("m"), c.status) << c.what;
        EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::FATAL), c.fatal)) << c.what;
        EXPECT_EQ(Reason(), c.reason) << c.what;
        EXPECT_TRUE(SeriousFail()) << c.what;
    }
}

TEST_F(GridFile, InconsistentFilesLeaveTheGridAlone)
{
    const auto file = [](const std::string& info, const std::string& rows) {
        return "<OccGrid>" + info + rows + "</OccGrid>";
    };
    // Two columns by three rows: the file then needs SizeX = 2 GridRow elements with SizeY = 3
    // digits each, as in the good rows below.
    const std::string info23 = "<Info Scale=\"0.1\" SizeX=\"2\" SizeY=\"3\" maxDist=\"1\"/>";
    const std::string good = "<GridRow Cells=\"012\"/><GridRow Cells=\"210\"/>";
    struct Case {
        const char* what;
        std::string text;
    };
    // The cases built on info23 share the Info line of the file that loads at the end, so their
    // refusal can come from the rows alone. "SizeX 0" has no rows, which agrees with zero columns
    // and leaves the size itself as the fault.
    const Case cases[] = {
        {"SizeX 0", file("<Info Scale=\"0.1\" SizeX=\"0\" SizeY=\"3\"/>", "")},
        {"SizeY negative", file("<Info Scale=\"0.1\" SizeX=\"2\" SizeY=\"-3\"/>", good)},
        {"SizeX above the limit", file("<Info Scale=\"0.1\" SizeX=\"4001\" SizeY=\"3\"/>", good)},
        {"SizeY huge", file("<Info Scale=\"0.1\" SizeX=\"2\" SizeY=\"99999999999\"/>", good)},
        {"SizeX not a number", file("<Info Scale=\"0.1\" SizeX=\"two\" SizeY=\"3\"/>", good)},
        {"no sizes", file("<Info Scale=\"0.1\"/>", good)},
        {"Scale 0", file("<Info Scale=\"0\" SizeX=\"2\" SizeY=\"3\"/>", good)},
        {"Scale negative", file("<Info Scale=\"-0.1\" SizeX=\"2\" SizeY=\"3\"/>", good)},
        {"Scale not finite", file("<Info Scale=\"nan\" SizeX=\"2\" SizeY=\"3\"/>", good)},
        {"digit 3", file(info23, "<GridRow Cells=\"013\"/><GridRow Cells=\"210\"/>")},
        {"a letter", file(info23, "<GridRow Cells=\"01a\"/><GridRow Cells=\"210\"/>")},
        {"a blank", file(info23, "<GridRow Cells=\"0 2\"/><GridRow Cells=\"210\"/>")},
        {"Cells short", file(info23, "<GridRow Cells=\"01\"/><GridRow Cells=\"210\"/>")},
        {"Cells long", file(info23, "<GridRow Cells=\"0122\"/><GridRow Cells=\"210\"/>")},
        {"Cells empty", file(info23, "<GridRow Cells=\"\"/><GridRow Cells=\"210\"/>")},
        {"a row missing", file(info23, "<GridRow Cells=\"012\"/>")},
        {"a row too many", file(info23, good + "<GridRow Cells=\"111\"/>")},
        {"a row without Cells", file(info23, "<GridRow Cells=\"012\"/><GridRow/>")},
        {"rows without Info on a 4 x 4 grid", file("", good)},
    };
    for (const Case& c : cases) {
        ResetState();
        OccupancyGrid grid;
        Fill(grid, 4, 4, 7);
        // Taken from a 4 x 4 grid, unlike the 2 x 3 of the files, so a load that resized or filled
        // the grid before finding the fault would change this text.
        const std::string before = grid.ToString();
        Write("bad.xml", c.text);
        DrainRelay();
        EXPECT_EQ(grid.LoadGrid("bad"), 4) << c.what;
        EXPECT_EQ(Reason(), "103 Map Ini file not complete") << c.what;
        EXPECT_TRUE(SeriousFail()) << c.what;
        EXPECT_FALSE(TextsOf(DrainRelay(), LogLevel::FATAL).empty()) << c.what;
        EXPECT_EQ(grid.ToString(), before) << c.what;
    }

    // The same file with its rows right loads.
    ResetState();
    Write("good.xml", file(info23, good));
    OccupancyGrid grid;
    ASSERT_EQ(grid.LoadGrid("good"), 0);
    EXPECT_EQ(grid.RowToString(0), "012");
    EXPECT_EQ(grid.RowToString(1), "210");
    EXPECT_FALSE(SeriousFail());

    // The bound is a setting.
    grid.SetMaxSize(1);
    // Both 2 and 3 exceed the new bound of 1, so the file that loaded a moment ago is now refused
    // with the status of an inconsistent file.
    EXPECT_EQ(grid.LoadGrid("good"), 4);
}

TEST_F(GridFile, NamesOutsideTheMapsFolderAreRefused)
{
    OccupancyGrid grid;
    Fill(grid, 2, 2, 3);
    std::filesystem::create_directories(root.Path() / "Data" / "Robots");
    // Puts a real file where "../Robots/x" plus ".xml" leads, so status 2 below shows that the
    // name was refused and not that nothing was there.
    std::ofstream(root.Path() / "Data" / "Robots" / "x.xml") << "<OccGrid/>";
    for (const std::string name : {"../Robots/x", "", "/tmp/x", "sub/x", "..\\x", ".."}) {
        ResetState();
        DrainRelay();
        EXPECT_EQ(grid.LoadGrid(name), 2) << name;
        EXPECT_TRUE(
            Contains(TextsOf(DrainRelay(), LogLevel::FATAL), "NavigationMaster: could not find map config file"))
            << name;
        // A refused name logs the same message and returns the same status as a missing file, but
        // does not raise the serious failure.
        EXPECT_FALSE(SeriousFail()) << name;
        grid.SaveGrid(name);
        EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::ERROR), "OccGrid: Could not save grid to file")) << name;
    }
    EXPECT_EQ(ZorvanTest::ReadWholeFile(root.Path() / "Data" / "Robots" / "x.xml"), "<OccGrid/>");
    EXPECT_EQ(grid.GetSizeX(), 2);

    // A failed write (no Maps folder) is logged with the path.
    std::filesystem::remove_all(Maps());
    // "Lab" is an acceptable name, so the missing folder is what makes this save fail. The logged
    // path has no ".xml", as SaveGrid takes the name unchanged.
    grid.SaveGrid("Lab");
    EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::ERROR),
                         "OccGrid: Could not save grid to file '" + (Maps() / "Lab").string() + "'"));
}

// Decodes a CRI image text (Base64 and a NUL) with base64 and djpeg;
// returns the grey value of every pixel, row by row.
std::vector<int> Decode(const std::filesystem::path& folder, const std::vector<char>& cri, int& width, int& height)
{
    // EXPECT is used here because ASSERT contains a plain return, which does not compile in a
    // function that returns a value.
    EXPECT_FALSE(cri.empty());
    EXPECT_EQ(cri.back(), '\0');
    const std::filesystem::path b64 = folder / "image.b64";
    // The size less one leaves out the closing NUL, which is not Base64. The stream closes at the
    // end of the statement, before base64 reads the file.
    std::ofstream(b64, std::ios::binary).write(cri.data(), static_cast<std::streamsize>(cri.size() - 1));
    const std::filesystem::path pnm = folder / "image.pnm";
    const std::string command = "base64 -d " + b64.string() + " > " + (folder / "image.jpg").string() +
        " && djpeg -pnm " + (folder / "image.jpg").string() + " > " + pnm.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(pnm, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    in >> magic >> width >> height >> maxValue;
    // Takes the single whitespace byte that ends the PNM header. Left in place, it would be read
    // as the first sample and shift the pixels by one byte.
    in.get();
    // P6 stores three bytes per pixel; otherwise one is assumed. Just the first byte of a pixel is
    // kept, which is enough for a grey picture.
    const int channels = magic == "P6" ? 3 : 1;
    std::vector<int> grey;
    std::vector<unsigned char> pixel(static_cast<std::size_t>(channels));
    // Stops early when the data runs out, so a truncated image shows up as a short list in the
    // callers' size checks.
    for (int i = 0; i < width * height && in.read(reinterpret_cast<char*>(pixel.data()), channels); ++i)
        grey.push_back(pixel[0]);
    return grey;
}

TEST_F(GridFile, ImageShowsFreeUnknownAndOccupied)
{
    OccupancyGrid grid;
    grid.Initialize(2, 1, 0.05, 0.0, 0.0, 1.0);
    SetCell(grid, 0, 0, -1);
    SetCell(grid, 1, 0, 1);
    EXPECT_EQ(grid.ToString(), "2 1 0.05 -1 0 1 0 ");
    std::vector<char> cri;
    grid.EncodeGrid(cri);
    int width = 0, height = 0;
    std::vector<int> grey = Decode(root.Path(), cri, width, height);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 1);
    ASSERT_EQ(grey.size(), 2u);
    // JPEG is lossy, so the grey values are compared with a tolerance of 8 and not exactly.
    EXPECT_NEAR(grey[0], 255, 8);
    EXPECT_NEAR(grey[1], 0, 8);
    ASSERT_TRUE(grid.GetImage());
    EXPECT_EQ(grid.GetImage()->GetWidth(), 2u);

    // 200 × 120: the left half free, a band occupied, the rest unknown.
    grid.Initialize(200, 120, 0.05, 0.0, 0.0, 1.0);
    // Columns 0 to 59 become free and 60 to 79 occupied; 80 to 199 keep the unknown state left by
    // Initialize.
    for (int row = 0; row < 120; ++row)
        for (int col = 0; col < 80; ++col)
            SetCell(grid, col, row, col < 60 ? -1 : 1);
    grid.EncodeGrid(cri);
    grey = Decode(root.Path(), cri, width, height);
    EXPECT_EQ(width, 200);
    EXPECT_EQ(height, 120);
    ASSERT_EQ(grey.size(), 200u * 120u);
    // The index is row * width + column, here row 60 and columns 20, 70 and 150. JPEG works in
    // blocks of 8 x 8 pixels, and column 70 lies in the block from 64 to 71, which is wholly
    // occupied, so the edge at 60 does not blur the sample.
    EXPECT_NEAR(grey[60 * 200 + 20], 255, 8);
    EXPECT_NEAR(grey[60 * 200 + 70], 0, 8);
    EXPECT_NEAR(grey[60 * 200 + 150], 127, 8);

    // No cells, no image.
    OccupancyGrid unsized;
    // The buffer still holds the previous image, so the check below proves that EncodeGrid empties
    // it.
    unsized.EncodeGrid(cri);
    EXPECT_TRUE(cri.empty());
}

} // namespace
