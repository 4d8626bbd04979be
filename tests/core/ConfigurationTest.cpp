/*
 * Checks how XML text becomes a tree of named nodes with string parameters, how that tree is
 * searched and printed, and how parameters convert to typed values. Data goes from a file or a
 * parsed element into nodes, and from there through GetParameter, which picks the conversion by
 * its template argument. The failing paths are checked down to the exact message text, so
 * rewording a message breaks these tests. Expected trees come from the shared app.xml or from XML
 * written in the test, so a change to app.xml has to be matched here.
 */
#include "core/Configuration.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include <tinyxml2.h>

using Zorvan::Configuration::Configuration;
using Zorvan::Configuration::FromString;

namespace {

// Turns the outcome of a load into text, so that one comparison covers both the throw and its
// message. The fixed text for a load that succeeds matches none of the expected messages, and an
// exception of another type escapes and fails the calling test.
std::string LoadError(const std::string& path)
{
    try {
        Configuration::LoadFromXMLFile(path);
    } catch (const Configuration::ConfigurationException& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

TEST(Configuration, AppFileReadsInDocumentOrder)
{
    // Loading a file puts a nameless node at depth 0 above the document's own element, which
    // therefore sits at depth 1.
    auto root = Configuration::LoadFromXMLFile(ZorvanTest::TestDataPath("core/app.xml").string());
    EXPECT_EQ(root->name, "");
    EXPECT_EQ(root->depth, 0u);
    EXPECT_TRUE(root->parameters.empty());

    auto apps = root->GetSubConfig("app");
    // ASSERT rather than EXPECT, because the next line indexes the vector and a wrong size has to
    // end the test first.
    ASSERT_EQ(apps.size(), 1u);
    const Configuration& app = *apps[0];
    EXPECT_EQ(app.depth, 1u);
    EXPECT_EQ(app.GetParameter<std::string>("name"), "Demo");
    EXPECT_EQ(app.GetParameter<std::string>("version"), "1.2.0");

    auto functions = app.GetSubConfig("function");
    ASSERT_EQ(functions.size(), 2u);
    EXPECT_EQ(functions[0]->GetParameter<std::string>("name"), "first");
    EXPECT_EQ(functions[0]->GetParameter<int>("timeout"), 10);
    EXPECT_EQ(functions[0]->depth, 2u);
    EXPECT_EQ(functions[1]->GetParameter<std::string>("name"), "second");
    ASSERT_EQ(functions[0]->GetSubConfig("parameter").size(), 1u);
    EXPECT_EQ(functions[0]->GetSubConfig("parameter")[0]->depth, 3u);

    auto executables = app.GetSubConfig("executable");
    ASSERT_EQ(executables.size(), 2u);
    EXPECT_EQ(executables[0]->GetParameter<std::string>("file"), "run.sh");
    EXPECT_EQ(executables[1]->GetParameter<std::string>("file"), "helper.py");

    // An unknown name gives an empty list and no exception. The search goes one level down: the
    // functions belong to app, so the root finds none.
    EXPECT_TRUE(app.GetSubConfig("nothing").empty());
    EXPECT_TRUE(root->GetSubConfig("function").empty());
}

TEST(Configuration, PrintsIndentedTree)
{
    auto root = Configuration::LoadFromXMLFile(ZorvanTest::TestDataPath("core/app.xml").string());
    std::ostringstream out;
    out << *root;
    // Below the root, a node at depth d prints its name after 4*d-2 spaces and its parameters
    // after 4*d. At depth 2, "- function" follows 6 spaces and "- name=first" follows 8. The text
    // begins with a bare line feed because the root's name is empty.
    EXPECT_EQ(out.str(),
              "\n"
              "sub configs:\n"
              "  - app\n"
              "    - name=Demo\n"
              "    - version=1.2.0\n"
              "    sub configs:\n"
              "      - executable\n"
              "        - file=run.sh\n"
              "      - executable\n"
              "        - file=helper.py\n"
              "      - function\n"
              "        - name=first\n"
              "        - timeout=10\n"
              "        sub configs:\n"
              "          - parameter\n"
              "            - name=speed\n"
              "            - type=float\n"
              "      - function\n"
              "        - name=second\n");

    Configuration a("a", 1);
    a.parameters["k"] = "v";
    std::ostringstream single;
    single << a;
    EXPECT_EQ(single.str(), "  - a\n    - k=v\n");

    // Depth 0 is the special case: the name has no dash, and the parameters start at the margin.
    Configuration top("top", 0);
    top.parameters["x"] = "1";
    std::ostringstream atZero;
    atZero << top;
    EXPECT_EQ(atZero.str(), "top\n- x=1\n");
}

TEST(Configuration, InitFromXmlNode)
{
    tinyxml2::XMLDocument document;
    // The comment and the loose text between the tags must not turn into nodes, so App ends up
    // with just its two Sub children.
    ASSERT_EQ(document.Parse("<App Name=\"f\" Param_x=\"3\"><!-- c -->text<Sub/><Sub a=\"1\"/></App>"),
              tinyxml2::XML_SUCCESS);
    // Started from an element, the node takes that element's name and the depth passed in, with no
    // nameless node above it. The children count on from there, here to 1.
    auto app = Configuration::InitFromXML(document.RootElement(), 0);
    EXPECT_EQ(app->name, "App");
    EXPECT_EQ(app->depth, 0u);
    EXPECT_EQ(app->parameters.size(), 2u);
    EXPECT_EQ(app->GetParameter<long>("Param_x"), 3L);
    auto subs = app->GetSubConfig("Sub");
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_TRUE(subs[0]->parameters.empty());
    EXPECT_EQ(subs[1]->GetParameter<std::string>("a"), "1");
    EXPECT_EQ(subs[1]->depth, 1u);

    // A null element is allowed and gives an empty node that still carries the requested depth.
    auto none = Configuration::InitFromXML(nullptr, 4);
    EXPECT_EQ(none->name, "");
    EXPECT_EQ(none->depth, 4u);
    EXPECT_TRUE(none->subConfigs.empty());
}

TEST(Configuration, MissingParameter)
{
    Configuration app("app", 1);
    try {
        app.GetParameter<int>("missing");
        FAIL();
    } catch (const Configuration::ParameterNotFoundException& e) {
        EXPECT_STREQ(e.what(), "Configuration \"app\" does not contain parameter \"missing\"!");
        EXPECT_EQ(e.GetParameterName(), "missing");
    }
    // The message is built directly here, since looking up a missing sub configuration returns an
    // empty list and would not raise this exception.
    EXPECT_EQ(Configuration::ConfigurationNotFoundException::CreateErrorMessage("sub", app),
              "Configuration \"app\" does not contain sub configuration \"sub\"!");
}

TEST(Configuration, FromStringConversions)
{
    // Numbers skip leading blanks and stop at the first character that does not fit, so " 42x"
    // gives 42. Reading is decimal: "0x10" stops at the x and gives 0.
    EXPECT_EQ(FromString<int>(" 42x"), 42);
    EXPECT_EQ(FromString<int>("-7"), -7);
    EXPECT_EQ(FromString<int>("0x10"), 0);
    EXPECT_EQ(FromString<long>("123456"), 123456L);
    EXPECT_FLOAT_EQ(FromString<float>(" 1.5e1"), 15.f);
    EXPECT_DOUBLE_EQ(FromString<double>("2.25abc"), 2.25);
    // Strings come back untouched, blanks included.
    EXPECT_EQ(FromString<std::string>(" as is "), " as is ");

    struct Failure {
        std::function<void()> call;
        const char* message;
        // Tells which exception is due: out_of_range when true, invalid_argument when false.
        bool range;
    };
    // Text without a leading number is invalid, while 99999999999 is a number too large for a
    // 32-bit int. The messages are the names the standard library's own conversions put into their
    // exceptions.
    const Failure failures[] = {
        {[] { FromString<int>("x42"); }, "stoi", false},  {[] { FromString<int>("99999999999"); }, "stoi", true},
        {[] { FromString<long>(""); }, "stol", false},    {[] { FromString<float>("abc"); }, "stof", false},
        {[] { FromString<double>("-"); }, "stod", false},
    };
    for (const Failure& f : failures) {
        // Neither exception type derives from the other, so the order of the handlers does not
        // matter. Each handler also checks the flag, which catches a failure of the wrong kind.
        try {
            f.call();
            ADD_FAILURE() << f.message;
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(f.range) << f.message;
            EXPECT_STREQ(e.what(), f.message);
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(f.range) << f.message;
            EXPECT_STREQ(e.what(), f.message);
        }
    }
}

TEST(Configuration, BooleanParameters)
{
    Configuration c("c", 0);
    struct Row {
        const char* text;
        bool value;
    };
    const Row good[] = {{"TRUE", true}, {"true", true}, {"1", true}, {"0", false}, {"False", false}};
    for (const Row& row : good) {
        c.parameters["b"] = row.text;
        EXPECT_EQ(c.GetParameter<bool>("b"), row.value) << row.text;
    }
    // Booleans are stricter than numbers: nothing is trimmed, so " true" fails, and "2" is not
    // taken as true.
    const char* bad[] = {"yes", "Yes", "2", "", " true"};
    for (const char* text : bad) {
        c.parameters["b"] = text;
        try {
            c.GetParameter<bool>("b");
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "\"" + std::string(text) + "\" is not convertable to boolean");
        }
    }
}

TEST(Configuration, UnreadableFiles)
{
    ZorvanTest::TempDir dir;
    std::string missing = (dir / "absent.xml").string();
    EXPECT_EQ(LoadError(missing), "Could not read config file from path \"" + missing + "\". Error: file not found");

    std::string empty = dir.WriteFile("empty.xml", "").string();
    EXPECT_EQ(LoadError(empty), "Could not read config file from path \"" + empty + "\". Error: error empty document");

    std::string broken = dir.WriteFile("broken.xml", "<a><b></a>").string();
    EXPECT_EQ(LoadError(broken),
              "Could not read config file from path \"" + broken + "\". Error: error mismatched element");

    // A relative path is reported absolute; quotes and backslashes escaped.
    std::filesystem::create_directories("we\"ird\\dir");
    // The expected text spells the directory with a backslash before the quote and before the
    // backslash. The working directory is inserted as it is, so this holds only while its own path
    // contains neither character.
    std::string expected = (std::filesystem::current_path() / "we\\\"ird\\\\dir/x.xml").string();
    EXPECT_EQ(LoadError("we\"ird\\dir/x.xml"),
              "Could not read config file from path \"" + expected + "\". Error: file not found");
}

TEST(Configuration, XmlErrorTexts)
{
    using namespace tinyxml2;
    struct Row {
        // A plain int, so that the table can also hold values that are not named error codes.
        int code;
        const char* text;
    };
    // The last two rows, 20 and -1, check that an unknown code on either side of the range gets
    // the fallback text.
    const Row rows[] = {
        {XML_SUCCESS, "no error"},
        {XML_NO_ATTRIBUTE, "no attribute found"},
        {XML_WRONG_ATTRIBUTE_TYPE, "wrong attribute type"},
        {XML_ERROR_FILE_NOT_FOUND, "file not found"},
        {XML_ERROR_FILE_COULD_NOT_BE_OPENED, "file could not be opened"},
        {XML_ERROR_FILE_READ_ERROR, "file read error"},
        {XML_ERROR_PARSING_ELEMENT, "xml parsing error"},
        {XML_ERROR_PARSING_ATTRIBUTE, "error parsing attribute"},
        {XML_ERROR_PARSING_TEXT, "error parsing text"},
        {XML_ERROR_PARSING_CDATA, "error parsing cdata"},
        {XML_ERROR_PARSING_COMMENT, "error parsing comment"},
        {XML_ERROR_PARSING_DECLARATION, "error parsing declaration"},
        {XML_ERROR_PARSING_UNKNOWN, "error parsing"},
        {XML_ERROR_EMPTY_DOCUMENT, "error empty document"},
        {XML_ERROR_MISMATCHED_ELEMENT, "error mismatched element"},
        {XML_ERROR_PARSING, "error parsing xml"},
        {XML_CAN_NOT_CONVERT_TEXT, "can't convert to text"},
        {XML_NO_TEXT_NODE, "node is not text"},
        {20, "unknown xml error"},
        {-1, "unknown xml error"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Zorvan::Configuration::XMLErrorToString(row.code), row.text) << row.code;
}
