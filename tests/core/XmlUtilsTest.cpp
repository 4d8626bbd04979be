/*
 * Checks how XmlUtils turns attribute text into numbers, booleans and strings, and how it copies
 * nodes between tinyxml2 documents. The conversion tests put one text at a time into a small Attr
 * document and call the two families of readers on it: the Read functions throw on a missing or
 * malformed value, while the Query functions return the caller's fallback. The log relay is state
 * shared between rows, so the test that counts warnings drains it before and after each
 * conversion. The copy tests compare printed XML, which covers names, attributes and child order
 * at once.
 */
#include "core/XmlUtils.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// One element <e v="..."/>, or <e/> when value is null.
struct Attr {
    // The document owns the element, so the pointer is good only while this Attr lives.
    explicit Attr(const char* value)
    {
        element = document.NewElement("e");
        document.InsertFirstChild(element);
        // Null leaves the attribute out, which differs from an empty string: the first case counts
        // as not found, the second as malformed for a number or boolean.
        if (value != nullptr)
            element->SetAttribute("v", value);
    }
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element;
};

// Accept walks the node with its whole subtree, so equal strings mean equal content and order.
// CStr points into the local printer, so the text is copied into the returned string before the
// printer goes.
std::string Print(const tinyxml2::XMLNode& node)
{
    tinyxml2::XMLPrinter printer;
    node.Accept(&printer);
    return printer.CStr();
}

} // namespace

TEST(XmlUtils, IntegerConversion)
{
    struct Row {
        const char* text;
        bool ok;
        int value;
    };
    // Spaces around the number and a leading plus are accepted. 2147483647 is the largest 32-bit
    // int and must pass, while 99999999999 does not fit and is refused rather than cut down.
    const Row rows[] = {
        {"7", true, 7},
        {" 7", true, 7},
        {"-12", true, -12},
        {"+4", true, 4},
        {"7 ", true, 7},
        {"010", true, 10}, // no octal form
        {"2147483647", true, 2147483647},
        {"x7", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"-", false, 0},
        {"99999999999", false, 0},
    };
    for (const Row& row : rows) {
        Attr a(row.text);
        if (row.ok) {
            EXPECT_EQ(XmlUtils::ReadInt(*a.element, "v"), row.value) << row.text;
            // No row has the value -99, so a fallback returned by mistake for a good text fails
            // here.
            EXPECT_EQ(XmlUtils::QueryInt(*a.element, "v", -99), row.value) << row.text;
        } else {
            EXPECT_THROW(XmlUtils::ReadInt(*a.element, "v"), XmlUtils::XMLAttribParseException) << row.text;
            EXPECT_EQ(XmlUtils::QueryInt(*a.element, "v", -99), -99) << row.text;
        }
    }
}

TEST(XmlUtils, FloatConversion)
{
    struct Row {
        const char* text;
        bool ok;
        double value;
    };
    // Exponents, a missing leading zero and surrounding spaces are accepted: " -2.25e1" reads as
    // -22.5 and ".5" as 0.5.
    const Row rows[] = {
        {"1.5", true, 1.5},      {" -2.25e1", true, -22.5}, {".5", true, 0.5},
        {" 1e3 ", true, 1000.0}, {"abc", false, 0},         {"", false, 0},
    };
    for (const Row& row : rows) {
        Attr a(row.text);
        if (row.ok) {
            EXPECT_FLOAT_EQ(XmlUtils::ReadFloat(*a.element, "v"), static_cast<float>(row.value)) << row.text;
            EXPECT_DOUBLE_EQ(XmlUtils::ReadDouble(*a.element, "v"), row.value) << row.text;
            EXPECT_FLOAT_EQ(XmlUtils::QueryFloat(*a.element, "v", 9.f), static_cast<float>(row.value)) << row.text;
        } else {
            EXPECT_THROW(XmlUtils::ReadFloat(*a.element, "v"), XmlUtils::XMLAttribParseException) << row.text;
            EXPECT_THROW(XmlUtils::ReadDouble(*a.element, "v"), XmlUtils::XMLAttribParseException) << row.text;
            EXPECT_FLOAT_EQ(XmlUtils::QueryFloat(*a.element, "v", 9.f), 9.f) << row.text;
            EXPECT_DOUBLE_EQ(XmlUtils::QueryDouble(*a.element, "v", 9.0), 9.0) << row.text;
        }
    }
}

TEST(XmlUtils, BooleanConversion)
{
    struct Row {
        const char* text;
        bool ok;
        bool value;
    };
    // A boolean is true or false in any letter case, or a whole decimal number where zero is false
    // and the rest is true. Thus "00" is false and "-1" true, and 99999999999 is true although
    // ReadInt refuses it. "0x0" and "1abc" are neither word nor number.
    const Row rows[] = {
        {"true", true, true},        {"TRUE", true, true},   {"True", true, true}, {"fAlSe", true, false},
        {"false", true, false},      {"1", true, true},      {"0", true, false},   {"2", true, true},
        {"-1", true, true},          {" 0", true, false},    {"00", true, false},  {" true ", true, true},
        {"99999999999", true, true}, {"yes", false, false},  {"", false, false},   {"truex", false, false},
        {"0x0", false, false},       {"1abc", false, false},
    };
    for (const Row& row : rows) {
        Attr a(row.text);
        if (row.ok) {
            EXPECT_EQ(XmlUtils::ReadBool(*a.element, "v"), row.value) << row.text;
            // The fallback is the opposite of the expected value, so returning it instead of the
            // parsed one would fail.
            EXPECT_EQ(XmlUtils::QueryBool(*a.element, "v", !row.value), row.value) << row.text;
        } else {
            EXPECT_THROW(XmlUtils::ReadBool(*a.element, "v"), XmlUtils::XMLAttribParseException) << row.text;
            // Both fallbacks are tried, because a function that returned a fixed value would pass
            // with one of them.
            EXPECT_TRUE(XmlUtils::QueryBool(*a.element, "v", true)) << row.text;
            EXPECT_FALSE(XmlUtils::QueryBool(*a.element, "v", false)) << row.text;
        }
    }
}

// A number is the whole text and finite in its type: what a typing error,
// an overflow or a word leaves is malformed, so the reader keeps its
// previous value (with a warning naming the attribute) or, for a required
// value, fails; it never gets a different number, a NaN or an infinity.
TEST(XmlUtils, OnlyWholeFiniteNumbersAreNumbers)
{
    enum Kind { Int, Float, Double };
    struct Row {
        const char* text;
        Kind kind;
        bool ok;
        // Holds the expected value for all three kinds; a double represents each 32-bit int
        // exactly, so the cast back to int loses nothing.
        double value;
    };
    // The limits depend on the kind: 1e40 is refused as a float but accepted as a double, and
    // 1e400 is too large for both. Underflow is not an error, so 1e-50 reads as float 0. "15O"
    // ends in the letter O, not a zero.
    const Row rows[] = {
        {"15", Int, true, 15},           {"-15 ", Int, true, -15},       {"15O", Int, false, 0},
        {"12abc", Int, false, 0},        {"7.5", Int, false, 0},         {"0x10", Int, false, 0},
        {"1e3", Int, false, 0},          {"nan", Int, false, 0},         {"1 2", Int, false, 0},
        {"2.5", Float, true, 2.5},       {"-0", Float, true, 0},         {"1e-50", Float, true, 0},
        {"3.4e38", Float, true, 3.4e38}, {"nan", Float, false, 0},       {"NaN", Float, false, 0},
        {"inf", Float, false, 0},        {"-Infinity", Float, false, 0}, {"1e40", Float, false, 0},
        {"1e39", Float, false, 0},       {"-1e39", Float, false, 0},     {"12abc", Float, false, 0},
        {"15O", Float, false, 0},        {"0x1p4", Float, false, 0},     {"1.5.2", Float, false, 0},
        {"1e", Float, false, 0},         {"e5", Float, false, 0},        {"--1", Float, false, 0},
        {"1e40", Double, true, 1e40},    {"1e400", Double, false, 0},    {"nan", Double, false, 0},
        {"inf", Double, false, 0},       {"2,5", Double, false, 0},
    };
    for (const Row& row : rows) {
        Attr a(row.text);
        // Empties the relay first, so that the entries counted after the switch come from this row
        // alone.
        ZorvanTest::DrainRelay();
        switch (row.kind) {
        case Int:
            if (row.ok) {
                EXPECT_EQ(XmlUtils::ReadInt(*a.element, "v"), static_cast<int>(row.value)) << row.text;
            } else {
                EXPECT_THROW(XmlUtils::ReadInt(*a.element, "v"), XmlUtils::XMLAttribParseException) << row.text;
                EXPECT_EQ(XmlUtils::QueryInt(*a.element, "v", 42), 42) << row.text;
            }
            break;
        case Float:
            if (row.ok) {
                // "-0" is expected as 0 here, which holds because the comparison treats both zeros
                // as equal.
                EXPECT_FLOAT_EQ(XmlUtils::ReadFloat(*a.element, "v"), static_cast<float>(row.value)) << row.text;
            } else {
                EXPECT_THROW(XmlUtils::ReadFloat(*a.element, "v"), XmlUtils::XMLAttribParseException) << row.text;
                EXPECT_EQ(XmlUtils::QueryFloat(*a.element, "v", 42.0f), 42.0f) << row.text;
            }
            break;
        case Double:
            if (row.ok) {
                EXPECT_DOUBLE_EQ(XmlUtils::ReadDouble(*a.element, "v"), row.value) << row.text;
            } else {
                EXPECT_THROW(XmlUtils::ReadDouble(*a.element, "v"), XmlUtils::XMLAttribParseException) << row.text;
                EXPECT_EQ(XmlUtils::QueryDouble(*a.element, "v", 42.0), 42.0) << row.text;
            }
            break;
        }
        // The fallback of a malformed value comes with one warning naming
        // the attribute, its element, line and text; a good value with none.
        const std::vector<ZorvanTest::RelayedEntry> log = ZorvanTest::DrainRelay();
        if (row.ok) {
            EXPECT_TRUE(log.empty()) << row.text;
        } else {
            // A malformed row has run both a Read and a Query function, yet one entry is expected
            // for the pair: the throwing call must not log as well. The assertion also stops the
            // test before log[0] is read from an empty list.
            ASSERT_EQ(log.size(), 1u) << row.text;
            // The line is 0 because the element was built in code and not parsed from text. Float
            // and Double share the wording "a finite number".
            EXPECT_EQ(log[0].text,
                      std::string("XML: attribute 'v' of element e (line 0) is not ") +
                          (row.kind == Int ? "a whole number" : "a finite number") + ": \"" + row.text +
                          "\"; the previous value stays")
                << row.text;
        }
    }
}

TEST(XmlUtils, MissingAttributesGiveFallbacksOrNotFound)
{
    Attr a(nullptr);
    EXPECT_EQ(XmlUtils::QueryInt(*a.element, "v", 5), 5);
    EXPECT_FLOAT_EQ(XmlUtils::QueryFloat(*a.element, "v", 2.5f), 2.5f);
    EXPECT_TRUE(XmlUtils::QueryBool(*a.element, "v", true));
    EXPECT_EQ(XmlUtils::QueryString(*a.element, "v", "dflt"), "dflt");

    EXPECT_THROW(XmlUtils::ReadInt(*a.element, "v"), XmlUtils::XMLAttribNotFoundException);
    EXPECT_THROW(XmlUtils::ReadFloat(*a.element, "v"), XmlUtils::XMLAttribNotFoundException);
    EXPECT_THROW(XmlUtils::ReadDouble(*a.element, "v"), XmlUtils::XMLAttribNotFoundException);
    EXPECT_THROW(XmlUtils::ReadBool(*a.element, "v"), XmlUtils::XMLAttribNotFoundException);
    // Caught by hand instead of with EXPECT_THROW so that the message can be checked too. Catching
    // the base class and casting shows that XMLAttribNotFoundException derives from XMLException.
    try {
        XmlUtils::ReadString(*a.element, "Nr");
        // Reached only if nothing was thrown; FAIL records the failure and returns from the test.
        FAIL();
    } catch (const XmlUtils::XMLException& e) {
        EXPECT_NE(dynamic_cast<const XmlUtils::XMLAttribNotFoundException*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "Could not find attribute 'Nr'");
    }
    // Here the attribute exists but its text is no boolean, which gives a different message. The
    // handler below also shows that callers can catch these errors as std::runtime_error.
    Attr bad("yes");
    try {
        XmlUtils::ReadBool(*bad.element, "v");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not parse attribute 'v'");
    }
}

TEST(XmlUtils, StringsAreTakenAsStoredWithEntitiesResolved)
{
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse("<e empty=\"\" text=\"a &amp; &quot;b&quot;\"/>"), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement& e = *document.RootElement();
    EXPECT_EQ(XmlUtils::ReadString(e, "empty"), "");
    // An attribute that is present but empty counts as found, so the fallback "x" is not used.
    EXPECT_EQ(XmlUtils::QueryString(e, "empty", "x"), "");
    EXPECT_EQ(XmlUtils::ReadString(e, "text"), "a & \"b\"");
}

TEST(XmlUtils, DeepCopyOfNodeKeepsOrderAndStaysUnlinked)
{
    tinyxml2::XMLDocument source;
    ASSERT_EQ(source.LoadFile(ZorvanTest::TestDataPath("core/deepcopy.xml").c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* joypad = source.RootElement()->FirstChildElement("JoypadCore");
    // The node is dereferenced below, so a test file without this element must stop the test here.
    ASSERT_NE(joypad, nullptr);

    tinyxml2::XMLDocument target;
    target.InsertFirstChild(target.NewElement("Saved"));
    // A tinyxml2 node belongs to the document that created it and can be inserted only there, so
    // the copy has to be made by the target. It comes back without a parent, and the caller
    // chooses where to link it.
    tinyxml2::XMLNode* copy = XmlUtils::DeepCopy(*joypad, target);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetDocument(), &target);
    EXPECT_EQ(copy->Parent(), nullptr);
    EXPECT_EQ(target.RootElement()->FirstChild(), nullptr);

    // Linking is a separate step: until this call the Saved element has no children, as checked
    // above.
    target.RootElement()->InsertEndChild(copy);
    EXPECT_EQ(Print(*copy), Print(*joypad));
    // Source untouched.
    EXPECT_NE(source.RootElement()->FirstChildElement("JoypadCore"), nullptr);

    // The whole root with its comments, in order.
    tinyxml2::XMLNode* root = XmlUtils::DeepCopy(*source.RootElement(), target);
    target.InsertEndChild(root);
    EXPECT_EQ(Print(*root), Print(*source.RootElement()));
}

TEST(XmlUtils, DeepCopyOfDocumentTakesRootOnly)
{
    tinyxml2::XMLDocument source;
    ASSERT_EQ(source.LoadFile(ZorvanTest::TestDataPath("core/deepcopy.xml").c_str()), tinyxml2::XML_SUCCESS);
    // Makes sure the source has a declaration ahead of its root; otherwise the test could not show
    // that only the root is copied.
    ASSERT_NE(source.FirstChild()->ToDeclaration(), nullptr);

    tinyxml2::XMLDocument target;
    // Gives the target a declaration and a root of its own, so that the checks below show the old
    // content being replaced and not added to.
    target.Parse("<?xml version=\"1.0\"?><Old><Child/></Old>");
    // The argument's static type picks the overload: a document passed as such has its root
    // copied, while the same object cast to a node further down yields null.
    tinyxml2::XMLNode* copy = XmlUtils::DeepCopy(source, target);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(target.FirstChild(), copy);
    // First and last child being the same node means that the copy is the target's only top-level
    // node.
    EXPECT_EQ(target.LastChild(), copy);
    EXPECT_EQ(Print(target), Print(*source.RootElement()));

    // A document passed as a node is not copied.
    EXPECT_EQ(XmlUtils::DeepCopy(static_cast<const tinyxml2::XMLNode&>(source), target), nullptr);

    // No root element: the target ends empty.
    tinyxml2::XMLDocument empty;
    // A null result does not mean that the target was left alone: the root copied into it earlier
    // is gone afterwards.
    EXPECT_EQ(XmlUtils::DeepCopy(empty, target), nullptr);
    EXPECT_EQ(target.FirstChild(), nullptr);
}
