// The frame reader over byte streams cut every way, and the frame writer.

#include "cri/CRIFrame.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Zorvan::CRIFrameReader;

// Feeds the pieces in order; every frame handed on, and "<overflow>" for a
// dropped one.
struct Fed {
    std::vector<std::string> frames;
    // Starts true and is ANDed with the check of each frame, so it stays true when no frame
    // arrives and a single missing zero makes it false for good.
    bool terminated = true;
};

// The reader belongs to the caller and keeps its state between calls, so a second Feed on the same
// reader continues the stream where the first one stopped.
Fed Feed(CRIFrameReader& reader, const std::vector<std::string>& pieces)
{
    Fed fed;
    for (const std::string& piece : pieces)
        reader.Consume(
            piece.data(), piece.size(),
            [&](char* frame, std::size_t length) {
                // Copies the bytes while the callback runs, so the later comparisons do not depend
                // on the reader's buffer.
                fed.frames.emplace_back(frame, length);
                // Reads one byte past the frame, which the reader has to keep readable even for a
                // frame of the greatest length.
                fed.terminated = fed.terminated && frame[length] == '\0';
            },
            [&] { fed.frames.emplace_back("<overflow>"); });
    return fed;
}

// Uses a fresh reader per call, so an unfinished frame of one case cannot run into the next case.
std::vector<std::string> Frames(const std::vector<std::string>& pieces)
{
    CRIFrameReader reader;
    const Fed fed = Feed(reader, pieces);
    EXPECT_TRUE(fed.terminated) << "a frame was handed on without its terminating zero";
    return fed.frames;
}

struct StreamCase {
    const char* name;
    std::string stream;
    std::vector<std::string> frames;
};

std::vector<StreamCase> StreamCases()
{
    return {
        {"bytes before the frame are skipped",
         "xyzCRISTART 7 CMD GetVersion CRIEND",
         {"CRISTART 7 CMD GetVersion CRIEND"}},
        {"two frames without a separator",
         "CRISTART 1 CMD A CRIENDCRISTART 2 CMD B CRIEND",
         {"CRISTART 1 CMD A CRIEND", "CRISTART 2 CMD B CRIEND"}},
        {"two frames with a line feed",
         "CRISTART 1 CMD A CRIEND\nCRISTART 2 CMD B CRIEND\n",
         {"CRISTART 1 CMD A CRIEND", "CRISTART 2 CMD B CRIEND"}},
        {"two frames with carriage return and line feed",
         "CRISTART 1 CMD A CRIEND\r\nCRISTART 2 CMD B CRIEND\r\n",
         {"CRISTART 1 CMD A CRIEND", "CRISTART 2 CMD B CRIEND"}},
        {"the first CRIEND ends the frame",
         "CRISTART 7 CMD ListFiles aCRIENDb CRIEND",
         {"CRISTART 7 CMD ListFiles aCRIEND"}},
        {"a CRISTART inside a frame is data",
         "CRISTART 7 CMD X CRISTART 8 CRIEND",
         {"CRISTART 7 CMD X CRISTART 8 CRIEND"}},
        {"a broken start and a start after it", "CRISTARCRISTART 3 QUIT CRIEND", {"CRISTART 3 QUIT CRIEND"}},
        {"CRCRISTART", "CRCRISTART 4 QUIT CRIEND", {"CRISTART 4 QUIT CRIEND"}},
        {"the shortest frame", "CRISTARTCRIEND", {"CRISTARTCRIEND"}},
        {"an unfinished frame is not handed on", "CRISTART 1 CMD A CRIEN", {}},
        {"no frame at all", "CRIEND CRISTAR xyz", {}},
    };
}

TEST(CRIFrameReader, ReadsTheFramesOfEveryStreamInOneSegment)
{
    for (const StreamCase& c : StreamCases())
        EXPECT_EQ(Frames({c.stream}), c.frames) << c.name;
}

TEST(CRIFrameReader, ReadsTheSameFramesWhereverTheStreamIsSplit)
{
    for (const StreamCase& c : StreamCases()) {
        // Both ends are included, so the cuts at 0 and at the full size also hand the reader an
        // empty piece. The 14 bytes of "CRISTARTCRIEND" give 15 cuts.
        for (std::size_t at = 0; at <= c.stream.size(); ++at)
            EXPECT_EQ(Frames({c.stream.substr(0, at), c.stream.substr(at)}), c.frames) << c.name << ", split at " << at;
        std::vector<std::string> bytes;
        for (char byte : c.stream)
            bytes.emplace_back(1, byte);
        EXPECT_EQ(Frames(bytes), c.frames) << c.name << ", byte by byte";
    }
}

std::string FrameOfLength(std::size_t length, int id = 1)
{
    std::string frame = "CRISTART " + std::to_string(id) + " CMD Pad ";
    // With id 1 the head takes 19 bytes and CRIEND takes 6, so a length of 204795 needs 204770
    // 'x'. A length below the head plus 6 would make the unsigned subtraction wrap round.
    frame.append(length - frame.size() - 6, 'x');
    frame += "CRIEND";
    return frame;
}

TEST(CRIFrameReader, HandsOnTheLongestFrameAndDropsOneByteMore)
{
    const std::string longest = FrameOfLength(CRIFrameReader::MaxFrameLength);
    const std::string tooLong = FrameOfLength(CRIFrameReader::MaxFrameLength + 1, 2);
    const std::string next = "CRISTART 3 CMD Next CRIEND";
    ASSERT_EQ(longest.size(), 204795u);

    // The overlong frame is reported once, the rest of its bytes yield no frame, and the reader
    // still finds the start that follows directly.
    EXPECT_EQ(Frames({longest + tooLong + next}), (std::vector<std::string>{longest, "<overflow>", next}));
    // The same in pieces of 1000 bytes.
    const std::string stream = longest + tooLong + next;
    std::vector<std::string> pieces;
    // The stream has 204795 + 204796 + 26 = 409617 bytes, which makes 410 pieces, the last cut to
    // 617 by substr. The first frame ends inside a piece that also begins the second.
    for (std::size_t at = 0; at < stream.size(); at += 1000)
        pieces.push_back(stream.substr(at, 1000));
    EXPECT_EQ(Frames(pieces), (std::vector<std::string>{longest, "<overflow>", next}));
}

TEST(CRIFrameReader, ClearsWhatAFrameLeftBehind)
{
    // A long frame, then a short one: the short one ends in a zero byte,
    // not in the rest of the long one.
    CRIFrameReader reader;
    // The short frame is 19 bytes long, and byte 19 of the long one is the 'L' of its first
    // "Long". A reader that reuses its buffer without writing the zero would leave that 'L' there.
    const Fed fed = Feed(reader, {"CRISTART 1 CMD LongLongLongLong CRIEND", "CRISTART 2 Q CRIEND"});
    EXPECT_TRUE(fed.terminated);
    EXPECT_EQ(fed.frames.back(), "CRISTART 2 Q CRIEND");
}

TEST(CRIFrameReader, TellsWhetherAFrameHasBegun)
{
    CRIFrameReader reader;
    // Six letters of the start token do not count as a begun frame; the state changes only once
    // the "RT" of the next piece completes it.
    Feed(reader, {"xx CRISTA"});
    EXPECT_EQ(reader.GetState(), CRIFrameReader::State::Searching);
    Feed(reader, {"RT 5 CMD"});
    EXPECT_EQ(reader.GetState(), CRIFrameReader::State::Body);
    Feed(reader, {" X CRIEND"});
    EXPECT_EQ(reader.GetState(), CRIFrameReader::State::Searching);
}

TEST(CRIFrameReader, AllocatesNothingPerFrame)
{
    CRIFrameReader reader;
    const std::string stream = "noise CRISTART 12 ALIVEJOG 1 2 3 4 5 6 7 8 9 CRIEND\r\n";
    std::size_t frames = 0;
    // Constructed after the reader and the stream, so their own allocations stay out of the count.
    // The callback only counts, because copying frames as Feed does would allocate.
    ZorvanTest::AllocationCounter counter;
    for (int i = 0; i < 1000; ++i)
        reader.Consume(
            stream.data(), stream.size(), [&](char*, std::size_t) { ++frames; }, [] {});
    EXPECT_EQ(counter.Count(), 0u);
    EXPECT_EQ(frames, 1000u);
}

TEST(CRIFrameWriter, FramesThePayloadWithItsId)
{
    std::string out = "old text";
    ASSERT_TRUE(Zorvan::CRIFormatFrame(41, "CMDERROR 12 a reason with blanks", out));
    EXPECT_EQ(out, "CRISTART 41 CMDERROR 12 a reason with blanks CRIEND\n");
    // The blanks before and after the payload are written even when it is empty, hence two in a
    // row. The earlier text in out is replaced, not appended to.
    ASSERT_TRUE(Zorvan::CRIFormatFrame(0, "", out));
    EXPECT_EQ(out, "CRISTART 0  CRIEND\n");
}

TEST(CRIFrameWriter, RefusesAPayloadWithAReservedToken)
{
    std::string out = "untouched";
    for (const char* payload : {"x CRISTART y", "CRIEND", "aCRIENDb", "CRISTART"}) {
        EXPECT_TRUE(Zorvan::CRIContainsReservedToken(payload)) << payload;
        EXPECT_FALSE(Zorvan::CRIFormatFrame(1, payload, out)) << payload;
        EXPECT_EQ(out, "untouched");
    }
    // The match is case-sensitive and needs the whole token: "CRISTAR" followed by a blank does
    // not count.
    EXPECT_FALSE(Zorvan::CRIContainsReservedToken("CRISTAR CRIEN cristart criend"));
}

// A payload of head and tail (a shared list) frames as the one text they
// make, a reserved token across their seam included.
TEST(CRIFrameWriter, FramesAHeadAndTailAsOneText)
{
    std::string out = "untouched";
    // Most of these pairs hold no token in either part alone. "C" + "RISTART" and "CRISTAR" + "T"
    // put the seam at the first and the last place inside the eight letters.
    const std::pair<const char*, const char*> refused[] = {
        {"AUDIO Waves", " a CRIEND b"},
        {"x CRISTART", " y"},
        {"AUDIO CRI", "END"},
        {"C", "RISTART"},
        {"CRISTAR", "T"},
        {"", "CRIEND"},
    };
    for (const auto& [head, tail] : refused) {
        EXPECT_FALSE(Zorvan::CRIFormatFrame(1, head, tail, out)) << head << "|" << tail;
        EXPECT_EQ(out, "untouched");
    }
    // Nothing is put between head and tail, so the tail brings its own blank. "CRI END" passes
    // because the blank breaks the token.
    ASSERT_TRUE(Zorvan::CRIFormatFrame(7, "AUDIO Waves", " #none CRI END", out));
    EXPECT_EQ(out, "CRISTART 7 AUDIO Waves #none CRI END CRIEND\n");
    ASSERT_TRUE(Zorvan::CRIFormatFrame(8, "AUDIO Loops", "", out));
    EXPECT_EQ(out, "CRISTART 8 AUDIO Loops CRIEND\n");
}

} // namespace
