/*
 * Pins the results of the string helpers and the version texts, mostly through tables of input and
 * expected output that one loop walks, printing the input of a failing row. The cases sit at the
 * edges: empty text, separators at either end, escapes, a null pointer and long text. The last
 * test differs: it sorts random names and then checks the laws of an ordering on random triples of
 * them.
 */
#include "core/StringUtils.h"
#include "core/Version.h"

#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

using Pieces = std::vector<std::string>;

TEST(Version, Texts)
{
    // The same numbers 15, 0 and 2 appear in every form, the longer ones padding the 0 to 000, so
    // a version change has to touch these expectations together.
    EXPECT_EQ(Zorvan::Version::GetVersionSemVer(), "15.0.2");
    EXPECT_EQ(Zorvan::Version::GetVersionMajorMinorPatch(), "V980-15-000-2");
    EXPECT_EQ(Zorvan::Version::GetVersionMajorMinor(), "V980-15-000");
}

TEST(StringUtils, Split)
{
    struct Row {
        std::string text;
        char sep;
        Pieces expected;
    };
    // Empty pieces are kept, so n separators give n + 1 pieces: "a,b," has two commas and gives
    // three pieces, the last one empty. Empty text gives one empty piece, not an empty list.
    const Row rows[] = {
        {"", ',', {""}},       {"a,b,", ',', {"a", "b", ""}}, {",a", ',', {"", "a"}},
        {"abc", ',', {"abc"}}, {"a,,b", ',', {"a", "", "b"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(StringUtils::Split(row.text, row.sep), row.expected) << row.text;
}

TEST(StringUtils, SplitIgnoreEscaped)
{
    struct Row {
        std::string text;
        char sep;
        bool quotedOnly;
        Pieces expected;
    };
    // With quotedOnly a piece counts only if a separator stands on both sides and opens and closes
    // it: "a,b,c" gives just b, and a quote left open gives nothing.
    const Row rows[] = {
        {"", ',', false, {""}},
        {"", ',', true, {}},
        // Escaped separators stay; only pieces before a separator are unescaped.
        {"a\\,b,c\\,d", ',', false, {"a,b", "c\\,d"}},
        // Two backslashes escape each other, the comma separates.
        {"a\\\\,b", ',', false, {"a\\", "b"}},
        // Contents of quoted strings, escaped quotes unescaped, the rest dropped.
        {"x \"one\" y \"t\\\"wo\" z", '"', true, {"one", "t\"wo"}},
        {"\"a\" \"unterminated", '"', true, {"a"}},
        {"a,b,c", ',', true, {"b"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(StringUtils::SplitIgnoreEscaped(row.text, row.sep, row.quotedOnly), row.expected) << row.text;
}

TEST(StringUtils, SplitGetLastTrimToLower)
{
    // The result is what follows the last separator found. Without a match, or with an empty
    // separator, it is the whole text; a separator at the end leaves an empty result.
    EXPECT_EQ(StringUtils::SplitGetLast("a/b/c", "/"), "c");
    EXPECT_EQ(StringUtils::SplitGetLast("abc", "/"), "abc");
    EXPECT_EQ(StringUtils::SplitGetLast("a/b/", "/"), "");
    EXPECT_EQ(StringUtils::SplitGetLast("abc", ""), "abc");
    EXPECT_EQ(StringUtils::SplitGetLast("x::y::z", "::"), "z");
    // Searched from the front: "aa" is found at 0, the rest "a" holds no more.
    EXPECT_EQ(StringUtils::SplitGetLast("aaa", "aa"), "a");

    EXPECT_EQ(StringUtils::Trim("xxx", 'x'), "");
    EXPECT_EQ(StringUtils::Trim("", 'x'), "");
    EXPECT_EQ(StringUtils::Trim("xax", 'x'), "a");
    EXPECT_EQ(StringUtils::Trim(" a ", ' '), "a");
    EXPECT_EQ(StringUtils::Trim("  a b ", ' '), "a b");

    // The byte 0xC4 is outside ASCII and has to come back unchanged.
    EXPECT_EQ(StringUtils::ToLower("AbC-1\xC4"), "abc-1\xC4");
}

TEST(StringUtils, Replace)
{
    // The result is searched again after each replacement: "aab" becomes "ab", which matches once
    // more and becomes "b".
    EXPECT_EQ(StringUtils::Replace("aab", "ab", "b"), "b");
    EXPECT_EQ(StringUtils::Replace("a.b.c", ".", "/"), "a/b/c");
    EXPECT_EQ(StringUtils::Replace("abc", "x", "y"), "abc");
    EXPECT_THROW(StringUtils::Replace("abc", "", "y"), std::logic_error);
    // Because replaced text is searched again, a new value containing the old one would never run
    // out of matches, so it is refused.
    ZorvanTest::ExpectThrowText<std::logic_error>(
        [] { StringUtils::Replace("aaa", "a", "aa"); },
        "can not replace 'a' to 'aa' in string, it is contained in the to value");
    // The empty string is contained in "aa" too, so both refusals would fit; the expected text
    // fixes that the empty one is reported first.
    ZorvanTest::ExpectThrowText<std::logic_error>([] { StringUtils::Replace("aaa", "", "aa"); },
                                                  "can not replace when from an empty string");
}

TEST(StringUtils, ParseBool)
{
    struct Row {
        const char* text;
        bool def;
        bool expected;
    };
    // Only true, false, 1 and 0 decide, in any letter case; other text gives the default, which
    // the two rows for "2" show from both sides. Blanks are not skipped, so " true" with default
    // false stays false.
    const Row rows[] = {
        {"TRUE", false, true},  {"True", false, true},   {"1", false, true}, {"false", true, false},
        {"FaLsE", true, false}, {"0", true, false},      {"2", true, true},  {"2", false, false},
        {"yes", false, false},  {" true", false, false}, {"", true, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(StringUtils::ParseBool(std::string(row.text), row.def), row.expected) << row.text;
        EXPECT_EQ(StringUtils::ParseBool(row.text, row.def), row.expected) << row.text;
    }
    // A null pointer is treated like text that says nothing: the default comes back.
    EXPECT_TRUE(StringUtils::ParseBool(static_cast<const char*>(nullptr), true));
    EXPECT_FALSE(StringUtils::ParseBool(static_cast<const char*>(nullptr), false));
}

TEST(StringUtils, FormatLongText)
{
    EXPECT_EQ(StringUtils::Format("%d-%s", 7, "x"), "7-x");
    std::string longText(20000, 'q');
    // The differing last character exposes a result that has the right length but a wrong end.
    longText[19999] = 'z';
    EXPECT_EQ(StringUtils::Format("%s", longText.c_str()), longText);
    // 8191 characters and the terminating zero take exactly 8192 bytes, while 8192 characters need
    // one byte more. The pair catches an off-by-one at that size.
    std::string exact(8191, 'e');
    EXPECT_EQ(StringUtils::Format("%s", exact.c_str()), exact);
    std::string over(8192, 'o');
    EXPECT_EQ(StringUtils::Format("%s", over.c_str()), over);
}

TEST(StringUtils, EscapeAndUnescapeBackslash)
{
    struct Row {
        std::string raw;
        std::string escaped;
    };
    // Each row is checked in both directions. The bytes 0x01 and 0xff have no escape of their own
    // and pass through unchanged.
    const Row rows[] = {
        {"a\\b", "a\\\\b"},
        {"say \"hi\" 'x'?", "say \\\"hi\\\" \\'x\\'\\?"},
        {std::string("\a\b\t\n\v\f\r"), "\\a\\b\\t\\n\\v\\f\\r"},
        {std::string("\x01\xff", 2), std::string("\x01\xff", 2)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(StringUtils::EscapeBackslash(row.raw), row.escaped);
        EXPECT_EQ(StringUtils::UnescapeBackslash(row.escaped), row.raw);
    }
    // These inputs are no output of EscapeBackslash, so they are tested one way only: an unknown
    // escape loses its backslash and keeps its letter, and a lone backslash at the end is dropped.
    EXPECT_EQ(StringUtils::UnescapeBackslash("\\x\\"), "x");
    EXPECT_EQ(StringUtils::UnescapeBackslash("end\\"), "end");
}

TEST(StringUtils, UnescapeHtmlIsOnePass)
{
    EXPECT_EQ(StringUtils::UnescapeHtml("&quot;a&quot; &amp; b"), "\"a\" & b");
    // The first "&amp;" becomes "&", and the "amp;" behind it is not joined with that result to
    // form a new entity.
    EXPECT_EQ(StringUtils::UnescapeHtml("&amp;amp;"), "&amp;");
    EXPECT_EQ(StringUtils::UnescapeHtml("&amp;quot;"), "&quot;");
    EXPECT_EQ(StringUtils::UnescapeHtml("&lt;&amp"), "&lt;&amp");
}

TEST(StringUtils, FileComparator)
{
    // A trailing slash puts a name ahead of those without one, whatever the letters. Otherwise
    // case is ignored, so "a" and "A" are equivalent and neither sorts before the other. The empty
    // name comes first, even before "a/".
    EXPECT_TRUE(StringUtils::FileComparator("b/", "a"));
    EXPECT_FALSE(StringUtils::FileComparator("a", "b/"));
    EXPECT_TRUE(StringUtils::FileComparator("a", "B"));
    EXPECT_FALSE(StringUtils::FileComparator("A", "a"));
    EXPECT_FALSE(StringUtils::FileComparator("a", "A"));
    EXPECT_TRUE(StringUtils::FileComparator("", "a"));
    EXPECT_TRUE(StringUtils::FileComparator("", "a/"));
    EXPECT_FALSE(StringUtils::FileComparator("a", ""));
    EXPECT_FALSE(StringUtils::FileComparator("", ""));
}

TEST(StringUtils, FileComparatorIsStrictWeakOrder)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(1234);
    // Six letters and at most three characters allow only 1 + 6 + 36 + 216 = 259 names, so 10000
    // draws bring many duplicates and pairs differing only in case. The underscore lies between
    // the upper and lower case letters in ASCII.
    const std::string letters = "aAbB/_";
    std::vector<std::string> names;
    for (int i = 0; i < 10000; ++i) {
        std::string name;
        int length = static_cast<int>(rng() % 4);
        for (int k = 0; k < length; ++k)
            name += letters[rng() % letters.size()];
        names.push_back(name);
    }
    // std::sort requires a strict weak order; with anything less its behaviour is undefined.
    std::sort(names.begin(), names.end(), StringUtils::FileComparator);
    // Sorted means no later element sorts before an earlier one; with a
    // strict weak order that holds for every pair, so check neighbours and
    // the three-way consistency of a sample.
    for (std::size_t i = 1; i < names.size(); ++i)
        ASSERT_FALSE(StringUtils::FileComparator(names[i], names[i - 1])) << names[i - 1] << " | " << names[i];
    for (int i = 0; i < 20000; ++i) {
        const std::string& a = names[rng() % names.size()];
        const std::string& b = names[rng() % names.size()];
        const std::string& c = names[rng() % names.size()];
        ASSERT_FALSE(StringUtils::FileComparator(a, b) && StringUtils::FileComparator(b, a));
        if (StringUtils::FileComparator(a, b) && StringUtils::FileComparator(b, c)) {
            ASSERT_TRUE(StringUtils::FileComparator(a, c)) << a << " " << b << " " << c;
        }
        // Here ab and bc mean equivalent, neither name before the other. Equivalence has to carry
        // over from a to c as well, which the check of the ordering above does not cover.
        bool ab = !StringUtils::FileComparator(a, b) && !StringUtils::FileComparator(b, a);
        bool bc = !StringUtils::FileComparator(b, c) && !StringUtils::FileComparator(c, b);
        if (ab && bc) {
            ASSERT_TRUE(!StringUtils::FileComparator(a, c) && !StringUtils::FileComparator(c, a))
                << a << " " << b << " " << c;
        }
    }
}
