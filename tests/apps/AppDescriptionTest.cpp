// Apps built from their descriptions: one fixture per row, the program
// command's conversion into a call, the interface-version rule.

#include "AppsFolderSupport.h"

#include "apps/App.h"

namespace ZorvanTest {
namespace {

using Zorvan::Apps::App;

// Writes small app descriptions into the apps folder, loads them through the manager and checks
// what comes out: an App with its fields, or no app and an error line in the log. Load drains the
// relay before each load, so the lines read afterwards belong to that load. A derived fixture
// loads one app before each test and turns command configurations, whose parameters are texts,
// into typed calls of that app. The version test at the end works on bare App objects and needs
// neither folder nor manager.
class AppDescriptionTest : public AppsFolderTest {
protected:
    // Gives null when the description is refused, which NameRows expects; the other tests assert
    // the pointer before they use it.
    std::shared_ptr<App> Load(const std::string& folder)
    {
        DrainRelay();
        return manager->LoadApp(AppsFolder() / folder, false);
    }
};

TEST_F(AppDescriptionTest, DescriptionWithoutExecutablesAndFunctionsLoads)
{
    WriteAppFile("plain", Description("name=\"Plain\""));
    const auto app = Load("plain");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->GetName(), "Plain");
    EXPECT_TRUE(app->GetProcesses().empty());
    EXPECT_TRUE(app->GetFunctionNames().empty());
    EXPECT_EQ(app->GetVendor(), "");
    EXPECT_EQ(app->GetVersion(), "");
    EXPECT_EQ(app->GetFolder(), AppsFolder() / "plain");
    EXPECT_EQ(manager->GetApp("Plain"), app);
}

TEST_F(AppDescriptionTest, FunctionsAndParameters)
{
    // Mixes one usable function with three faults: a parameter type in the wrong case ("Int64"), a
    // second function of the same name and a function without a name. The app has to load in spite
    // of them.
    WriteApp("f", "MyApp",
             "<function name=\"pick\" label=\"first\" ui_hint=\"h\"><parameter name=\"count\" type=\"int\"/>"
             "<parameter name=\"big\" type=\"Int64\"/><parameter name=\"nr\" type=\"bool\"/></function>\n"
             "<function name=\"pick\" label=\"second\"/>\n"
             "<function label=\"nameless\"/>\n");
    const auto app = Load("f");
    ASSERT_TRUE(app);
    // Of two functions with the same name the first one stays, as the label "first" below
    // confirms.
    EXPECT_EQ(app->GetFunctionNames(), std::vector<std::string>{"pick"});
    const zorvanapp::AppFunction* pick = app->GetFunction("pick");
    EXPECT_EQ(pick->label(), "first");
    EXPECT_EQ(pick->ui_hint(), "h");
    // Three parameters are described, but the one with the unknown type is dropped, so "nr" moves
    // up from index 2 to index 1.
    ASSERT_EQ(pick->parameters_size(), 2);
    EXPECT_EQ(pick->parameters(0).name(), "count");
    // The type "int" is held as a 64-bit value.
    EXPECT_EQ(pick->parameters(0).value_case(), zorvanapp::AppFunction_Parameter::kInt64Value);
    EXPECT_EQ(pick->parameters(1).name(), "nr");
    const auto errors = Lines(LogLevel::ERROR);
    EXPECT_TRUE(Contains(errors,
                         "Error while loading app function from config: unknown type \"Int64\" of parameter "
                         "\"big\" of function \"pick\""));
    EXPECT_TRUE(Contains(errors,
                         "Error while loading function from app \"MyApp\" (\"" + (AppsFolder() / "f").string() +
                             "\"): Configuration \"function\" does not contain parameter \"name\"!"));
}

TEST_F(AppDescriptionTest, ReservedParameterNameFailsOnlyItsApp)
{
    // The two names differ in case alone: "Nr" is reserved, "nr" is an ordinary name. Unlike an
    // unknown type, which costs one parameter, the reserved name costs the whole app.
    WriteApp("a-reserved", "Reserved", "<function name=\"f\"><parameter name=\"Nr\" type=\"int\"/></function>");
    WriteApp("b-fine", "Fine", "<function name=\"f\"><parameter name=\"nr\" type=\"int\"/></function>");
    DrainRelay();
    // Both folders go through one pass. The refusal has to end as a log line, since an exception
    // leaving LoadApps would fail the test.
    manager->LoadApps();
    EXPECT_FALSE(manager->GetApp("Reserved"));
    EXPECT_TRUE(manager->GetApp("Fine"));
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR),
                         "Can't load app in folder \"" + (AppsFolder() / "a-reserved").string() +
                             "\": Parameters can not have name 'Nr'."));
}

TEST_F(AppDescriptionTest, NameRows)
{
    struct Row {
        std::string attributes;
        std::string error;
    };
    // "a/b" holds a path separator and ".." means the parent folder, so neither is accepted as an
    // app name. The mark <dir> stands for the row's own folder, which is known once the file is
    // written.
    const std::vector<Row> rows = {
        {"vendor=\"v\"",
         "Could not load app from directory \"<dir>\": Configuration \"App\" does not contain "
         "parameter \"name\"!"},
        {"name=\"\"", "App name must not be empty"},
        {"name=\"a/b\"", "Could not load app from directory \"<dir>\"."},
        {"name=\"..\"", "Could not load app from directory \"<dir>\"."},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attributes);
        const std::string folder = "n" + std::to_string(n++);
        const std::filesystem::path dir = WriteAppFile(folder, Description(row.attributes));
        EXPECT_FALSE(Load(folder));
        std::string expected = row.error;
        // The row with the empty name has no <dir> in its text; without this check replace would
        // get npos as its position and throw. The 5 is the length of the mark.
        if (const auto at = expected.find("<dir>"); at != std::string::npos)
            expected.replace(at, 5, dir.string());
        EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), expected)) << expected;
    }
    // A refused app must not stay behind in the manager under some other name, so the whole
    // registry is counted instead of asking for single names.
    int registered = 0;
    manager->ForEachApp([&](const std::shared_ptr<App>&) { ++registered; });
    EXPECT_EQ(registered, 0);
}

TEST_F(AppDescriptionTest, ExecutablesInsideTheFolderOnly)
{
    std::filesystem::create_directories(AppsFolder() / "x" / "bin");
    // This link makes "out/python3" look like a path inside the app folder although it leads to
    // /usr/bin. A check that compares path texts without following links would let it through.
    std::filesystem::create_symlink("/usr/bin", AppsFolder() / "x" / "out");
    const std::filesystem::path dir =
        WriteApp("x", "Exec",
                 "<executable path=\"bin/run.sh\"/><executable/><executable path=\"/opt/x\"/>"
                 "<executable path=\"../other/run\"/><executable path=\"out/python3\"/>"
                 "<executable path=\"bin/run.sh\"/>");
    const auto app = Load("x");
    ASSERT_TRUE(app);
    // Processes are keyed by their full path, so the two entries for bin/run.sh become one. The
    // file itself is not created here: the path decides, not whether the program exists.
    ASSERT_EQ(app->GetProcesses().size(), 1u);
    EXPECT_EQ(app->GetProcesses().begin()->first, dir / "bin" / "run.sh");
    const auto errors = Lines(LogLevel::ERROR);
    // Six entries are described. Two name the same accepted path and the second is merged without
    // a message, which leaves four skipped: no path, an absolute path, one through "..", and one
    // through the link.
    EXPECT_EQ(Count(errors, "Skipping this executable"), 4);
    const std::string prefix = "Error while loading executable for app \"Exec\" (\"" + dir.string() + "\"): ";
    EXPECT_TRUE(Contains(errors, prefix + "Configuration \"executable\" does not contain parameter \"path\"!"));
    EXPECT_TRUE(Contains(errors, prefix + "executable \"/opt/x\" lies outside the app folder"));
}

class AppCallFromCommandTest : public AppDescriptionTest {
protected:
    void SetUp() override
    {
        // WriteApp and Load work on what the base fixture prepares, so its SetUp has to run first.
        AppDescriptionTest::SetUp();
        WriteApp("my", "MyApp",
                 "<function name=\"f\"><parameter name=\"count\" type=\"int64\"/><parameter name=\"scale\" "
                 "type=\"double\"/><parameter name=\"on\" type=\"bool\"/><parameter name=\"text\" "
                 "type=\"string\"/></function>\n"
                 "<function name=\"v\"><parameter name=\"p\" type=\"vector3\"/></function>\n");
        app = Load("my");
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use app without checking it.
        ASSERT_TRUE(app);
    }
    // Builds the configuration a program command would carry: the function under "Name" and each
    // argument under its name with the prefix "Param_", so {"count", "5"} becomes Param_count =
    // "5".
    static std::shared_ptr<Zorvan::Configuration::Configuration>
    Command(const std::string& function, const std::map<std::string, std::string>& params)
    {
        auto config = std::make_shared<Zorvan::Configuration::Configuration>("App", 1);
        config->parameters["Name"] = function;
        for (const auto& [key, value] : params)
            config->parameters["Param_" + key] = value;
        return config;
    }
    std::shared_ptr<App> app;
};

TEST_F(AppCallFromCommandTest, ParameterTextsConvert)
{
    struct Row {
        std::string count, scale, on;
        long long countValue;
        double scaleValue;
        bool onValue;
        int warnings;
    };
    // A number is read from the start of the text, so "12mm" gives 12 without a warning, while
    // "fast" gives 0 with one. 2147483648 is one more than a 32-bit int holds and also falls back
    // to 0. In the last row 1e999 is too large for a double and "yes" is no accepted bool, which
    // makes two warnings.
    const std::vector<Row> rows = {
        {"fast", "1.5", "TRUE", 0, 1.5, true, 1},  {"12mm", "2", "0", 12, 2.0, false, 0},
        {" -7", "-0.25", "1", -7, -0.25, true, 0}, {"2147483648", "1", "false", 0, 1.0, false, 1},
        {"5", "1e999", "yes", 5, 0.0, false, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.count + " " + row.scale + " " + row.on);
        DrainRelay();
        const auto call = app->AppFunctionInstanceFromConfig(
            Command("f", {{"count", row.count}, {"scale", row.scale}, {"on", row.on}, {"text", "a\"b"}}));
        ASSERT_EQ(call->parameters_size(), 4);
        EXPECT_EQ(call->parameters(0).int64_value(), row.countValue);
        EXPECT_EQ(call->parameters(1).double_value(), row.scaleValue);
        EXPECT_EQ(call->parameters(2).bool_value(), row.onValue);
        EXPECT_EQ(call->parameters(3).string_value(), "a\"b");
        EXPECT_EQ(call->call_id(), 0);
        const auto warnings = Lines(LogLevel::WARN);
        EXPECT_EQ(static_cast<int>(warnings.size()), row.warnings);
        // In the last row count converts to 5 and the warnings concern scale and on, so the text
        // about count is looked for just where count fell back to 0.
        if (row.countValue == 0 && row.warnings > 0) {
            EXPECT_TRUE(Contains(warnings,
                                 "Could not parse parameter 'count' for function 'f' of app 'MyApp': "
                                 "Using default value"));
        }
    }
    // The template is not changed by a call.
    EXPECT_EQ(app->GetFunction("f")->parameters(0).int64_value(), 0);
}

TEST_F(AppCallFromCommandTest, RefusedCommands)
{
    // Catches std::invalid_argument and nothing else: a refusal of another type escapes and fails
    // the test, and an accepted command shows up as "no exception".
    const auto what = [&](const std::string& function, const std::map<std::string, std::string>& params) {
        try {
            app->AppFunctionInstanceFromConfig(Command(function, params));
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    // An empty text counts as given; the missing count is what gets reported.
    EXPECT_EQ(what("f", {{"scale", "1"}, {"on", "1"}, {"text", ""}}),
              "Parameter 'count' is missing (expected type : 'int64').");
    EXPECT_EQ(what("v", {{"p", "1 2 3"}}), "Parameter 'p' has wrong type (expected type : 'Vector3').");
    EXPECT_EQ(what("x", {}), "'MyApp' has no function 'x' defined.");
    auto nameless = std::make_shared<Zorvan::Configuration::Configuration>("App", 1);
    // Without "Name" the lookup in the configuration itself throws, so this is not the
    // std::invalid_argument that the helper above catches.
    EXPECT_THROW(app->AppFunctionInstanceFromConfig(nameless),
                 Zorvan::Configuration::Configuration::ParameterNotFoundException);
}

TEST(AppVersionTest, LowestReportedVersionIsKept)
{
    App app("Versioned");
    EXPECT_TRUE(app.IsAPIVersionCompatible()); // never reported
    struct Row {
        int major, minor, patch;
        std::string recorded;
        bool compatible;
    };
    // All rows run on the same App, so their order matters: the record falls from 15.1.0 to 15.0.9
    // to 14.9.9, and the later 16.0.0 leaves it there.
    const std::vector<Row> rows = {{15, 1, 0, "15.1.0", false},
                                   {15, 0, 9, "15.0.9", false},
                                   {14, 9, 9, "14.9.9", true},
                                   {16, 0, 0, "14.9.9", true}};
    for (const Row& row : rows) {
        app.UpdateAPIVersion(row.major, row.minor, row.patch);
        int major = 0, minor = 0, patch = 0;
        ASSERT_TRUE(app.GetAPIVersion(major, minor, patch));
        EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch), row.recorded);
        EXPECT_EQ(app.IsAPIVersionCompatible(), row.compatible) << row.recorded;
    }
    // Needs a fresh App, because the one above would keep its lower 14.9.9. The patch number
    // counts too: 15.0.2 is compatible, 15.0.9 is not.
    App exact("Exact");
    exact.UpdateAPIVersion(15, 0, 2);
    EXPECT_TRUE(exact.IsAPIVersionCompatible());
}

} // namespace
} // namespace ZorvanTest
