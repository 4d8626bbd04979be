// The checked request scanner: what sscanf accepts it accepts with the same
// count and values; numbers that are not finite or do not fit are refused.

#include "cri/CRIScan.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using Zorvan::CRIScan;

// sscanf and CRIScan on "CRISTART %d CMD Override %f %d CRIEND".
TEST(CRIScan, CountsAndReadsLikeSscanfForNumbersThatFit)
{
    const char* format = "CRISTART %d CMD Override %f %d CRIEND";
    const char* texts[] = {
        "CRISTART 7 CMD Override 50.5 3 CRIEND",
        "CRISTART -7 CMD Override -1e3 +4 CRIEND",
        "CRISTART 7   CMD   Override   .5    -0 CRIEND",
        "CRISTART 7 CMD Override 0x1p3 12 CRIEND",
        "CRISTART 7 CMD Override 1e-50 1 CRIEND",
        "CRISTART 7 CMD Override 3 CRIEND",
        "CRISTART 7 CMD Override CRIEND",
        "CRISTART 7 CMD Overrid 3 4 CRIEND",
        "CRISTART x CMD Override 3 4 CRIEND",
        "CRISTART 7 CMD Override 12abc 4 CRIEND",
        "CRISTART 7 CMD Override 5 6",
        "CRISTART 7",
        "CRISTART",
        "CRISTART 7\tCMD\nOverride 1.25 2 CRIEND",
    };
    for (const char* text : texts) {
        // Both sides start from the same odd value, so a field that the scan never reaches must be
        // left unwritten, just as sscanf leaves it. With "Override 12abc 4" the float becomes 12
        // and the last integer stays -11.
        int id1 = -11, n1 = -11, id2 = -11, n2 = -11;
        float f1 = -11, f2 = -11;
        const int expected = std::sscanf(text, format, &id1, &f1, &n1);
        const Zorvan::CRIScanResult got = CRIScan(text, format, &id2, &f2, &n2);
        // sscanf returns EOF, a negative value, when the input ends before the first conversion,
        // as with "CRISTART" alone. CRIScan reports 0 there, so the expected value is raised to 0.
        EXPECT_EQ(got.count, std::max(expected, 0)) << text;
        EXPECT_FALSE(got.refused) << text;
        EXPECT_EQ(id2, id1) << text;
        EXPECT_EQ(f2, f1) << text;
        EXPECT_EQ(n2, n1) << text;
    }
}

TEST(CRIScan, ReadsRandomNumbersLikeSscanf)
{
    // The fixed seed gives the generator the same sequence in each run, so a failure can be
    // repeated.
    std::mt19937 random(31);
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    std::uniform_int_distribution<int> integer(-2000000000, 2000000000);
    for (int i = 0; i < 2000; ++i) {
        char text[256];
        // 17 significant digits identify a double exactly, and 9 do so for a float. The order in
        // which the arguments draw their random numbers is unspecified, which does no harm because
        // both scanners get the same finished text.
        std::snprintf(text, sizeof text, "CRISTART %d VAR Set %.9g %.17g %d CRIEND", integer(random), real(random),
                      real(random), integer(random));
        int a1, b1, a2, b2;
        float f1, f2;
        double d1, d2;
        const char* format = "CRISTART %d VAR Set %f %lf %d CRIEND";
        // The outputs are uninitialised, so both scans must be known to have stored four values
        // before the comparisons read them. ASSERT leaves the test otherwise.
        ASSERT_EQ(std::sscanf(text, format, &a1, &f1, &d1, &b1), 4) << text;
        const Zorvan::CRIScanResult got = CRIScan(text, format, &a2, &f2, &d2, &b2);
        ASSERT_TRUE(got.Complete(4)) << text;
        EXPECT_EQ(a2, a1) << text;
        EXPECT_EQ(f2, f1) << text;
        EXPECT_EQ(d2, d1) << text;
        EXPECT_EQ(b2, b1) << text;
    }
}

// Decimals on both sides of the digit count that is read without
// from_chars, and the forms around it; float and double alike, sign of zero
// included.
TEST(CRIScan, ReadsDecimalsOfEveryLengthLikeSscanf)
{
    // Some entries end a field early: "1.2.3" gives 1.2 to the float and .3 to the double, while
    // "5.x" gives 5 to the float and leaves the double at -1. 16777217 is 2^24 + 1, which a float
    // cannot hold, so rounding is compared too.
    const char* numbers[] = {
        "0",
        "-0",
        "-0.0",
        "5.",
        ".5",
        "-.5",
        "0.1",
        "0.3",
        "2.675",
        "-3",
        "12.5",
        "0007",
        "1.5e3",
        "1e-3",
        "123456789012345",
        "1234567890123456",
        "99999999999999.9",
        "999999999999999.9",
        "0.000000000000001",
        "0.0000000000000001",
        "3.402823466e38",
        "0.333333333333333",
        "0.3333333333333333",
        "16777217",
        "4503599627370497.5",
        "9007199254740993",
        "1.2.3",
        "5.x",
        "-.",
        "0x10",
        "1.5E+2x",
    };
    for (const char* number : numbers) {
        const std::string text = std::string("CRISTART 4 VAR Set ") + number + " " + number + " CRIEND";
        const char* format = "CRISTART %d VAR Set %f %lf CRIEND";
        int id1 = -1, id2 = -1;
        float f1 = -1, f2 = -1;
        double d1 = -1, d2 = -1;
        const int expected = std::sscanf(text.c_str(), format, &id1, &f1, &d1);
        const Zorvan::CRIScanResult got = CRIScan(text.c_str(), format, &id2, &f2, &d2);
        EXPECT_EQ(got.count, std::max(expected, 0)) << text;
        EXPECT_EQ(f2, f1) << text;
        EXPECT_EQ(d2, d1) << text;
        // -0 and 0 compare equal, so the checks above would not notice a lost sign.
        EXPECT_EQ(std::signbit(f2), std::signbit(f1)) << text;
        EXPECT_EQ(std::signbit(d2), std::signbit(d1)) << text;
    }
}

// The quick id reader takes the common start and leaves the rest to the
// scanner, which reads it as sscanf does.
TEST(CRIScan, QuickIdReadsOnlyThePlainStart)
{
    struct Case {
        const char* text;
        bool quick;
        int id;
    };
    // The digits must be followed by a blank, so "7x" and a text that ends after the 7 are left to
    // the scanner. The smallest int is written as -2147483647 - 1 because the literal 2147483648
    // does not fit an int.
    const Case cases[] = {
        {"CRISTART 7 CMD X CRIEND", true, 7},
        {"CRISTART -12 CMD X CRIEND", true, -12},
        {"CRISTART 0007 CMD X CRIEND", true, 7},
        {"CRISTART 2147483647 CMD X CRIEND", true, 2147483647},
        {"CRISTART -2147483648 CMD X CRIEND", true, -2147483647 - 1},
        {"CRISTART 2147483648 CMD X CRIEND", false, 0},
        {"CRISTART +7 CMD X CRIEND", false, 0},
        {"CRISTART  7 CMD X CRIEND", false, 0},
        {"CRISTART 7x CMD X CRIEND", false, 0},
        {"CRISTART 7", false, 0},
        {"CRISTART7 CMD X CRIEND", false, 0},
        {"CRISTART - CMD X CRIEND", false, 0},
    };
    for (const Case& c : cases) {
        // The odd start value shows that a reader which declines leaves id untouched.
        int id = -99;
        EXPECT_EQ(Zorvan::CRIScanPlainId(c.text, id), c.quick) << c.text;
        EXPECT_EQ(id, c.quick ? c.id : -99) << c.text;
    }
}

struct RefusedCase {
    const char* text;
    // The values converted, refused ones included.
    int count;
};

// The quick ALIVEJOG reader takes only what the scanner reads the same way,
// and reads it the same way.
constexpr const char* kAliveJogFormat = "CRISTART %d ALIVEJOG %f %f %f %f %f %f %f %f %f CRIEND";

// An ASSERT in here returns only from this helper and not from the test that calls it. A caller
// that needs the values has to read them again.
void ExpectQuickLikeScan(const std::string& text, bool quick)
{
    int id = 0, scannedId = 0;
    std::array<float, 9> values{}, scanned{};
    ASSERT_EQ(Zorvan::CRIScanPlainAliveJog(text.c_str(), id, values), quick) << text;
    // For a declined text nothing more is compared; what the scanner makes of it is not tested
    // here.
    if (!quick)
        return;
    const Zorvan::CRIScanResult read =
        CRIScan(text.c_str(), kAliveJogFormat, &scannedId, &scanned[0], &scanned[1], &scanned[2], &scanned[3],
                &scanned[4], &scanned[5], &scanned[6], &scanned[7], &scanned[8]);
    // Ten values: the id and nine floats.
    ASSERT_TRUE(read.Complete(10)) << text;
    EXPECT_EQ(id, scannedId) << text;
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(std::signbit(values[i]), std::signbit(scanned[i])) << text;
    EXPECT_EQ(values, scanned) << text;
}

TEST(CRIScan, QuickAliveJogReadsPlainFramesLikeTheScanner)
{
    std::mt19937 random(47);
    std::uniform_real_distribution<double> real(-1e4, 1e4);
    std::uniform_int_distribution<int> integer(-2000000000, 2000000000);
    const char* forms[] = {"%.9g", "%.3f", "%.2e", "%.0f"};
    for (int i = 0; i < 2000; ++i) {
        std::string text = "CRISTART " + std::to_string(integer(random)) + " ALIVEJOG";
        for (int v = 0; v < 9; ++v) {
            char number[64];
            // The index (i + v) % 4 shifts the four notations by one place per text, so four texts
            // in a row put each notation in each of the nine places.
            std::snprintf(number, sizeof number, forms[(i + v) % 4], real(random));
            text += std::string(" ") + number;
        }
        ExpectQuickLikeScan(text + " CRIEND", true);
    }
    // Edge forms in one frame: the sign of zero, a missing digit on either side of the point,
    // leading zeros, 1e-50, which becomes 0 as a float, and -3.4e38, which still fits.
    ExpectQuickLikeScan("CRISTART 7 ALIVEJOG -0 .5 5. 1e-3 1E+3 -.25 0007 1e-50 -3.4e38 CRIEND", true);
}

// Each number of a table in all nine places: the quick reader takes the
// plain ones (the digit counts either side of its short way included) with
// the value the C library gives, and leaves the others to the scanner.
TEST(CRIScan, QuickAliveJogReadsEachNumberAsTheCLibrary)
{
    struct Case {
        const char* number;
        bool quick;
    };
    // A false entry need not be a bad number: "+1" and "0x10" are numbers to the scanner, but not
    // in the plain form the quick reader takes. The range matters as well, since 3.4028234e38 fits
    // a float and 3.5e38 does not.
    const Case cases[] = {
        {"0", true},
        {"-0", true},
        {"-0.0", true},
        {"5.", true},
        {".5", true},
        {"-.5", true},
        {"0.1", true},
        {"2.675", true},
        {"-12.5", true},
        {"0007", true},
        {"123456789012345", true},
        {"-999999999999999", true},
        {"1234567890123456", true},
        {"-9999999999999999", true},
        {"99999999999999.9", true},
        {"0.000000000000001", true},
        {"0.0000000000000001", true},
        {"0.333333333333333", true},
        {"0.3333333333333333", true},
        {"000000000000000000001", true},
        {"123456789012345678901234567890", true},
        {"0.123456789012345678901234567890", true},
        {"16777217", true},
        {"1.5e3", true},
        {"1E-3", true},
        {"-2.5e+2", true},
        {"1e-45", true},
        {"1e-50", true},
        {"3.4028234e38", true},
        {"-3.4028234e38", true},
        {"3.5e38", false},
        {"1e400", false},
        {"+1", false},
        {"--1", false},
        {"-", false},
        {".", false},
        {"1.2.3", false},
        {"1..2", false},
        {"1-", false},
        {"1e", false},
        {"1e+", false},
        {"e5", false},
        {"0x10", false},
        {"inf", false},
        {"nan", false},
        {"12abc", false},
    };
    for (const Case& c : cases) {
        std::string text = "CRISTART 3 ALIVEJOG";
        for (int i = 0; i < 9; ++i)
            text += std::string(" ") + c.number;
        text += " CRIEND";
        ExpectQuickLikeScan(text, c.quick);
        if (!c.quick)
            continue;
        int id = 0;
        std::array<float, 9> values{};
        // Read again, because the helper keeps its values to itself and its failure would not stop
        // this loop.
        ASSERT_TRUE(Zorvan::CRIScanPlainAliveJog(text.c_str(), id, values));
        // strtod serves as a reference independent of CRIScan. The cast rounds to float: 1e-45
        // becomes the smallest subnormal float, about 1.4e-45, and 1e-50 becomes 0.
        const float expected = static_cast<float>(std::strtod(c.number, nullptr));
        for (float value : values) {
            EXPECT_EQ(value, expected) << c.number;
            EXPECT_EQ(std::signbit(value), std::signbit(expected)) << c.number;
        }
    }
}

TEST(CRIScan, QuickAliveJogLeavesEverythingElseToTheScanner)
{
    // These texts depart from the plain form in the id, the keyword, the separators, the number of
    // values or a single number. Too small is declined only below a double: 1e-400 is left to the
    // scanner, while 1e-50 in the tests above is taken.
    const char* const others[] = {
        "CRISTART 7 ALIVEJOG +1 0 0 0 0 0 0 0 0 CRIEND", // sign '+'
        "CRISTART 7 ALIVEJOG 0x1p3 0 0 0 0 0 0 0 0 CRIEND", // hexadecimal
        "CRISTART 7 ALIVEJOG nan 0 0 0 0 0 0 0 0 CRIEND",
        "CRISTART 7 ALIVEJOG inf 0 0 0 0 0 0 0 0 CRIEND",
        "CRISTART 7 ALIVEJOG 1e40 0 0 0 0 0 0 0 0 CRIEND", // beyond a float
        "CRISTART 7 ALIVEJOG 1e400 0 0 0 0 0 0 0 0 CRIEND",
        "CRISTART 7 ALIVEJOG 1e-400 0 0 0 0 0 0 0 0 CRIEND", // below a double
        "CRISTART 7 ALIVEJOG 1  0 0 0 0 0 0 0 0 CRIEND", // two blanks
        "CRISTART 7 ALIVEJOG 1\t0 0 0 0 0 0 0 0 CRIEND", // a tab
        "CRISTART 7 ALIVEJOG 1 2 3 CRIEND", // fewer values
        "CRISTART 7 ALIVEJOG 1 2 3 4 5 6 7 8 9CRIEND",
        "CRISTART 7 ALIVEJOG 1x 0 0 0 0 0 0 0 0 CRIEND",
        "CRISTART 7 ALIVEJOGX 0 0 0 0 0 0 0 0 0 CRIEND",
        "CRISTART 9999999999 ALIVEJOG 0 0 0 0 0 0 0 0 0 CRIEND", // id beyond an int
        "CRISTART +7 ALIVEJOG 0 0 0 0 0 0 0 0 0 CRIEND",
        "CRISTART 7 ALIVEJOG . 0 0 0 0 0 0 0 0 CRIEND",
        "CRISTART 7 ALIVEJOG - 0 0 0 0 0 0 0 0 CRIEND",
    };
    for (const char* text : others)
        ExpectQuickLikeScan(text, false);
}

TEST(CRIScan, RefusesNumbersThatAreNotFiniteOrDoNotFit)
{
    const char* format = "CRISTART %d CMD X %f %lf %d %u CRIEND";
    // A refused number still counts and the scan goes on behind it, so a bad first float or even a
    // bad id gives 5. In the last case the text ends after "inf", so only the id and that field
    // count. For %u a minus sign is refused, where sscanf would wrap -1 round to a large value.
    const RefusedCase cases[] = {
        {"CRISTART 1 CMD X nan 1 2 3 CRIEND", 5},
        {"CRISTART 1 CMD X NAN(123) 1 2 3 CRIEND", 5},
        {"CRISTART 1 CMD X inf 1 2 3 CRIEND", 5},
        {"CRISTART 1 CMD X -infinity 1 2 3 CRIEND", 5},
        {"CRISTART 1 CMD X 1e40 1 2 3 CRIEND", 5},
        {"CRISTART 1 CMD X -3.5e38 1 2 3 CRIEND", 5},
        {"CRISTART 1 CMD X 1 1e400 2 3 CRIEND", 5},
        {"CRISTART 1 CMD X 1 nan 2 3 CRIEND", 5},
        {"CRISTART 1 CMD X 1 1 2147483648 3 CRIEND", 5},
        {"CRISTART 1 CMD X 1 1 -2147483649 3 CRIEND", 5},
        {"CRISTART 1 CMD X 1 1 99999999999999999999999 3 CRIEND", 5},
        {"CRISTART 1 CMD X 1 1 2 -1 CRIEND", 5},
        {"CRISTART 1 CMD X 1 1 2 4294967296 CRIEND", 5},
        {"CRISTART 99999999999 CMD X 1 1 2 3 CRIEND", 5},
        {"CRISTART 1 CMD X inf", 2},
    };
    for (const RefusedCase& c : cases) {
        int id = 7, n = 7;
        unsigned u = 7;
        float f = 7;
        double d = 7;
        const Zorvan::CRIScanResult got = CRIScan(c.text, format, &id, &f, &d, &n, &u);
        EXPECT_TRUE(got.refused) << c.text;
        EXPECT_EQ(got.count, c.count) << c.text;
        // The count is at least 1 in all these cases, so it is the refusal alone that makes
        // Complete fail.
        EXPECT_FALSE(got.Complete(1)) << c.text;
        // A refused field is stored as 0, never as the value.
        EXPECT_TRUE(std::isfinite(f) && std::isfinite(d)) << c.text;
    }
    int id = 0;
    float f = 0;
    EXPECT_FALSE(CRIScan("CRISTART 1 CMD X 3.4e38 CRIEND", "CRISTART %d CMD X %f CRIEND", &id, &f).refused);
    EXPECT_FLOAT_EQ(f, 3.4e38f);
    // f still holds 3.4e38 from the call before, so the 0 checked next must have been stored by
    // this refused scan.
    EXPECT_TRUE(CRIScan("CRISTART 1 CMD X 1e40 CRIEND", "CRISTART %d CMD X %f CRIEND", &id, &f).refused);
    EXPECT_EQ(f, 0.0f);
}

TEST(CRIScan, ReadsIntegersInTheBasesOfTheirConversion)
{
    struct Case {
        const char* text;
        const char* format;
        int value;
    };
    // %i takes the base from the prefix: 0x1f is 31 and 017 is 1 * 8 + 7 = 15. %d reads decimal
    // only, so 017 is 17, and 0x1f gives 0 and stops at the 'x', with the value still counted.
    const Case cases[] = {
        {"CRISTART 1 CMD DOUT 0x1f CRIEND", "CRISTART %d CMD DOUT %i CRIEND", 31},
        {"CRISTART 1 CMD DOUT 017 CRIEND", "CRISTART %d CMD DOUT %i CRIEND", 15},
        {"CRISTART 1 CMD DOUT -12 CRIEND", "CRISTART %d CMD DOUT %i CRIEND", -12},
        {"CRISTART 1 CMD DOUT 017 CRIEND", "CRISTART %d CMD DOUT %d CRIEND", 17},
        {"CRISTART 1 CMD DOUT 0x1f CRIEND", "CRISTART %d CMD DOUT %d CRIEND", 0},
    };
    for (const Case& c : cases) {
        int id = 0, value = -1, reference = -1;
        const int expected = std::sscanf(c.text, c.format, &id, &reference);
        const Zorvan::CRIScanResult got = CRIScan(c.text, c.format, &id, &value);
        EXPECT_EQ(got.count, expected) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(value, reference) << c.text;
    }
    int id = 0;
    unsigned long long low = 0, high = 0;
    // The second number has 17 digits. The width of 16 takes the zeros and "ff" and leaves the
    // final 1, so the CRIEND of the format no longer matches. Complete(3) holds all the same, as
    // it does not tell whether the text after the last value matched.
    const auto got = CRIScan("CRISTART 1 CONFIG SetDIOVisibility ffffffffffffffff 00000000000000ff1 CRIEND",
                             "CRISTART %d CONFIG SetDIOVisibility %16llx %16llx CRIEND", &id, &low, &high);
    EXPECT_TRUE(got.Complete(3));
    EXPECT_EQ(low, 0xffffffffffffffffULL);
    EXPECT_EQ(high, 0xffULL); // the width ends the field
}

TEST(CRIScan, ReadsWordsUpToTheirWidthAndSingleCharacters)
{
    int id = 0, number = 0;
    std::string word, other;
    char letter = 0;
    // %5s stops after five letters and %s goes on at the sixth, with no blank needed between the
    // two fields.
    auto got = CRIScan("CRISTART 1 CMD LoadProgram abcdefgh CRIEND", "CRISTART %d CMD LoadProgram %5s%s CRIEND", &id,
                       &word, &other);
    EXPECT_EQ(got.count, 3);
    EXPECT_EQ(word, "abcde");
    EXPECT_EQ(other, "fgh");
    // In scanf formats %c does not skip blanks by itself; the blank before it in the format does
    // that, so the letter is 'E' and not a space.
    got = CRIScan("CRISTART 1 CMD ReferenceSingleJoint E2 CRIEND", "CRISTART %d CMD ReferenceSingleJoint %c%d CRIEND",
                  &id, &letter, &number);
    EXPECT_TRUE(got.Complete(3));
    EXPECT_EQ(letter, 'E');
    EXPECT_EQ(number, 2);
    // %% matches a percent sign in the text and stores nothing, so only the id and the number
    // count.
    got = CRIScan("CRISTART 1 100% CRIEND", "CRISTART %d %d%% CRIEND", &id, &number);
    EXPECT_EQ(got.count, 2);
    EXPECT_EQ(number, 100);
}

TEST(CRIScan, AFormatThatDoesNotFitItsOutputsIsAFaultOfTheCaller)
{
    int id = 0;
    float f = 0;
    double d = 0;
    std::string s;
    // The input text suits the formats, so the fault lies in the call alone: a double for %f, a
    // float for %lf, an output too few, an output too many and an unknown conversion. Bad input is
    // reported in the result, a bad call by an exception.
    EXPECT_THROW(CRIScan("CRISTART 1 X 2 CRIEND", "CRISTART %d X %f CRIEND", &id, &d), std::logic_error);
    EXPECT_THROW(CRIScan("CRISTART 1 X 2 CRIEND", "CRISTART %d X %lf CRIEND", &id, &f), std::logic_error);
    EXPECT_THROW(CRIScan("CRISTART 1 X 2 CRIEND", "CRISTART %d X %d CRIEND", &id), std::logic_error);
    EXPECT_THROW(CRIScan("CRISTART 1 X 2 CRIEND", "CRISTART %d CRIEND", &id, &s), std::logic_error);
    EXPECT_THROW(CRIScan("CRISTART 1 X 2 CRIEND", "CRISTART %d %q", &id, &s), std::logic_error);
    // Also when the input stops before the conversion.
    EXPECT_THROW(CRIScan("", "CRISTART %d X %d CRIEND", &id, &f), std::logic_error);
}

TEST(CRIScan, AllocatesNothingForNumbers)
{
    const char* text = "CRISTART 12 ALIVEJOG 1 -2.5 3e1 4 5 6 7 8 9 CRIEND";
    int id = 0;
    float v[9];
    // Starts after the locals are set up, so it sees only what the scans allocate.
    ZorvanTest::AllocationCounter counter;
    for (int i = 0; i < 100; ++i)
        CRIScan(text, "CRISTART %d ALIVEJOG %f %f %f %f %f %f %f %f %f CRIEND", &id, &v[0], &v[1], &v[2], &v[3], &v[4],
                &v[5], &v[6], &v[7], &v[8]);
    EXPECT_EQ(counter.Count(), 0u);
    // Shows that the scans did read the numbers: "3e1" is 30. A scan that gave up early would also
    // allocate nothing.
    EXPECT_EQ(v[2], 30.0f);
}

} // namespace
