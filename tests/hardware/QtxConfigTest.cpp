// The QTX protocol's robot-file configuration and module records.

#include "QtxTestRig.h"

#include "config/StateSingleton.h"
#include "hardware/qtx/BaseModuleCanV2.h"
#include "hardware/qtx/QtxConversions.h"

#include "support/AllocationCounter.h"
#include "support/TempDir.h"

#include <tinyxml2.h>

#include <functional>
#include <limits>

using Zorvan::operationMode;
using Zorvan::StateSingleton;
using Zorvan::Hardware::BaseModuleCanV2;
using ZorvanTest::TestDataPath;

namespace {

using Edit = std::function<void(tinyxml2::XMLDocument&)>;

// Both elements must still carry their names, as a missing one gives a null pointer. An edit that
// renames one of them therefore does so as its last step.
tinyxml2::XMLElement* Bus(tinyxml2::XMLDocument& doc)
{
    return doc.FirstChildElement("Robot")->FirstChildElement("BusConfiguration");
}

// The number is part of the element name and counts from 0: Joint(doc, 1) is element Joint1, which
// fills axis 1, the second axis.
tinyxml2::XMLElement* Joint(tinyxml2::XMLDocument& doc, int j)
{
    return Bus(doc)->FirstChildElement(("Joint" + std::to_string(j)).c_str());
}

// Sets the attribute, or removes it for a null value.
void SetOrDelete(tinyxml2::XMLElement& element, const char* name, const char* value)
{
    if (value != nullptr)
        element.SetAttribute(name, value);
    else
        element.DeleteAttribute(name);
}

// Failure state and log checks come from the base class. This class adds variants of the complete
// fixture, so a test names just the one thing it changes and the remaining content stays valid.
class QtxConfigTest : public ZorvanTest::SeriousFailTest {
protected:
    // Complete.xml changed by `edit`, written to a file of its own.
    std::string EditedFixture(const Edit& edit)
    {
        tinyxml2::XMLDocument doc;
        // EXPECT and not ASSERT, because an ASSERT returns without a value and so compiles only in
        // functions returning void.
        EXPECT_EQ(doc.LoadFile(TestDataPath("hardware/qtx/Complete.xml").string().c_str()), tinyxml2::XML_SUCCESS);
        edit(doc);
        tinyxml2::XMLPrinter printer;
        doc.Print(&printer);
        // The counter gives each variant its own name (robot1.xml, robot2.xml and so on), so a
        // test that loops over cases does not overwrite an earlier file.
        return dir.WriteFile("robot" + std::to_string(++files) + ".xml", printer.CStr()).string();
    }

    ZorvanTest::TempDir dir;
    int files = 0;
};

// The cast to a reference throws std::bad_cast if the axis is of another class, so a wrong axis
// type fails the test instead of giving an empty text.
std::string IdOf(const std::shared_ptr<AxisModule>& axis)
{
    return dynamic_cast<const AxisModuleCanV2&>(*axis).m_CanId.ToString();
}

} // namespace

// --- Reading the bus section: one table over the fixture and its variants ---

struct BusSectionCase {
    const char* name;
    // A fixture below hardware/qtx, or empty for Complete.xml changed by edit.
    const char* fixture;
    // Decides the source of the file: if set, Complete.xml is edited and fixture is ignored; if
    // null, fixture is used as it is.
    Edit edit;
    const char* reason; // empty: read without failure
    // The line is searched among the entries of this level alone, so a message moved from ERROR to
    // FATAL fails its row even with the same text.
    LogLevel level; // of the expected line
    const char* line; // "{path}" stands for the file's path
    // Further checks on the protocol after Init; null where reason and log line are enough.
    std::function<void(ZorvanTest::TestQtx&)> check;
};

// Runs Init once per row on a fresh rig and compares the failure reason, one log line and, where
// given, the protocol's state. Rows with an empty reason but an ERROR line are values that are
// refused while reading goes on with a fallback, such as a GapMS that is too large. A new row
// needs its reason, level and line to match exactly.
TEST_F(QtxConfigTest, BusSectionCases)
{
    // The inner lambdas copy what they use, because they run later from the table, after the outer
    // call has returned. The copied pointers stay valid since the rows pass string literals.
    auto setBus = [](const char* name, const char* value) {
        return [=](tinyxml2::XMLDocument& doc) { Bus(doc)->SetAttribute(name, value); };
    };
    auto setJoint1 = [](const char* name, const char* value) {
        return [=](tinyxml2::XMLDocument& doc) { Joint(doc, 1)->SetAttribute(name, value); };
    };
    auto dropJoint1 = [](const char* name) {
        return [=](tinyxml2::XMLDocument& doc) { Joint(doc, 1)->DeleteAttribute(name); };
    };
    // Checks number and identifiers of the axes, also after a failed read. The axes exist before
    // their joint elements are read, and reading stops at the first bad joint. With the ID of
    // Joint1 gone, axis 0 has 0x10 from the file, while axes 1 and 2 keep the 0x10 and 0x20 they
    // were created with, so 0x30 does not appear.
    auto axisIds = [](std::vector<std::string> ids) {
        return [=](ZorvanTest::TestQtx& qtx) {
            // Leaves just this lambda on a mismatch, which is enough to keep the loop from asking
            // for axes that do not exist.
            ASSERT_EQ(qtx.GetRobotAxisCount(), ids.size());
            for (unsigned j = 0; j < ids.size(); ++j)
                EXPECT_EQ(IdOf(qtx.GetRobotAxis(j)), ids[j]) << "axis " << j;
        };
    };

    const std::vector<BusSectionCase> cases = {
        {"complete", "Complete.xml", nullptr, "", LogLevel::INFO, "QTXCANv2: GapMS: 2.5",
         axisIds({"0x10", "0x20", "0x30"})},
        {"missing file", "DoesNotExist.xml", nullptr, "61 Robot ini file not found", LogLevel::ERROR,
         "QTXCANv2: File {path} not available!", axisIds({})},
        {"directory", ".", nullptr, "61 Robot ini file not found", LogLevel::ERROR,
         "QTXCANv2: File {path} not available!", nullptr},
        {"malformed", "Malformed.xml", nullptr, "62 Robot ini file not valid", LogLevel::ERROR,
         "QTXCANv2: could not read ini correctly: {path}", nullptr},
        {"no Robot", "", [](tinyxml2::XMLDocument& doc) { doc.FirstChildElement("Robot")->SetName("Robots"); },
         "63 Robot ini file not complete", LogLevel::FATAL, "QTXCANv2: line Robot not found in robot ini file!",
         nullptr},
        {"no BusConfiguration", "", [](tinyxml2::XMLDocument& doc) { Bus(doc)->SetName("Bus"); },
         "64 Robot ini file not complete", LogLevel::FATAL,
         "QTXCANv2: line BusConfiguration not found in robot ini file!", nullptr},
        {"GapMS absent", "", [](tinyxml2::XMLDocument& doc) { Bus(doc)->DeleteAttribute("GapMS"); },
         "65 Robot ini file not complete", LogLevel::FATAL,
         "QTXCANv2: attribute GapMS not found in line BusConfiguration of robot ini file!", nullptr},
        {"GapMS negative", "", setBus("GapMS", "-0.5"), "65 Robot ini file not complete", LogLevel::FATAL,
         "QTXCANv2: attribute GapMS not found in line BusConfiguration of robot ini file!", nullptr},
        {"GapMS not a number", "", setBus("GapMS", "fast"), "65 Robot ini file not complete", LogLevel::FATAL,
         "QTXCANv2: attribute GapMS not found in line BusConfiguration of robot ini file!", nullptr},
        {"GapMS 0", "", setBus("GapMS", "0"), "", LogLevel::INFO, "QTXCANv2: GapMS: 0.0",
         [](ZorvanTest::TestQtx& qtx) { EXPECT_EQ(qtx.GetGapMS(), 0.0f); }},
        // The gaps of a cycle (three axes and the base: four frames) must fit
        // in the cycle time: 1e16 overflowed the wait, 1e6 waited 1000 s a frame.
        {"GapMS 1e16", "", setBus("GapMS", "1e16"), "", LogLevel::ERROR,
         "QTXCANv2: GapMS 1e+16 too large: 4 frames per cycle do not fit in 10 ms, GapMS 3.0 kept",
         [](ZorvanTest::TestQtx& qtx) { EXPECT_EQ(qtx.GetGapMS(), 3.0f); }},
        {"GapMS 1e6", "", setBus("GapMS", "1e6"), "", LogLevel::ERROR,
         "QTXCANv2: GapMS 1e+06 too large: 4 frames per cycle do not fit in 10 ms, GapMS 3.0 kept", nullptr},
        {"GapMS just over the cycle time", "", setBus("GapMS", "2.6"), "", LogLevel::ERROR,
         "QTXCANv2: GapMS 2.6 too large: 4 frames per cycle do not fit in 10 ms, GapMS 3.0 kept", nullptr},
        {"GapMS without a cycle time: a second for the gaps", "",
         [](tinyxml2::XMLDocument& doc) {
             // Without a cycle time the limit becomes 1000 ms: 4 frames at 250.5 ms take 1002 ms
             // and are refused. With the 10 ms of the fixture, 2.5 ms just fits (4 times 2.5 is
             // 10) and 2.6 ms does not (10.4).
             Bus(doc)->DeleteAttribute("CycleTimeMS");
             Bus(doc)->SetAttribute("GapMS", "250.5");
         },
         "", LogLevel::ERROR,
         "QTXCANv2: GapMS 250.5 too large: 4 frames per cycle do not fit in 1000 ms, GapMS 3.0 kept", nullptr},
        // The dump ring is allocated at once: 2e9 frames threw bad_alloc out of Init.
        {"CanDumpSize beyond 100000", "", setBus("CanDumpSize", "2000000000"), "", LogLevel::ERROR,
         "QTXCANv2: CanDumpSize 2000000000 out of range (1 to 100000), message dump off",
         [](ZorvanTest::TestQtx& qtx) { EXPECT_EQ(qtx.GetInterface()->GetMessageDumpSize(), 0u); }},
        {"CanDumpSize negative", "", setBus("CanDumpSize", "-1"), "", LogLevel::ERROR,
         "QTXCANv2: CanDumpSize -1 out of range (1 to 100000), message dump off", nullptr},
        {"CanDumpSize not a number", "", setBus("CanDumpSize", "many"), "", LogLevel::ERROR,
         "QTXCANv2: CanDumpSize many out of range (1 to 100000), message dump off", nullptr},
        {"CanDumpSize 100000", "", setBus("CanDumpSize", "100000"), "", LogLevel::INFO,
         "Setting message dump size to 100000 messages",
         [](ZorvanTest::TestQtx& qtx) { EXPECT_EQ(qtx.GetInterface()->GetMessageDumpSize(), 100000u); }},
        {"no Joints", "",
         [](tinyxml2::XMLDocument& doc) { Bus(doc)->DeleteChild(Bus(doc)->FirstChildElement("Joints")); },
         "66 Robot ini file not complete", LogLevel::FATAL, "QTXCANv2: line Joints not found in robot ini file!",
         axisIds({})},
        {"NrOfJoints absent", "",
         [](tinyxml2::XMLDocument& doc) { Bus(doc)->FirstChildElement("Joints")->DeleteAttribute("NrOfJoints"); },
         "67 Robot ini file not complete", LogLevel::FATAL,
         "QTXCANv2: attribute NrOfJoints not found in line Joints of robot ini file!", nullptr},
        {"NrOfJoints beyond the six joint slots", "",
         [](tinyxml2::XMLDocument& doc) { Bus(doc)->FirstChildElement("Joints")->SetAttribute("NrOfJoints", 7); },
         "67 Robot ini file not complete", LogLevel::FATAL,
         "QTXCANv2: attribute NrOfJoints 7 in line Joints of robot ini file is out of range (0 to 6)!", axisIds({})},
        {"a joint element missing", "", [](tinyxml2::XMLDocument& doc) { Bus(doc)->DeleteChild(Joint(doc, 2)); },
         "68 Robot ini file not complete", LogLevel::FATAL, "QTXCANv2: joint definition not found!",
         axisIds({"0x10", "0x20", "0x20"})},
        {"joint ID absent", "", dropJoint1("ID"), "69 Robot ini file not complete", LogLevel::FATAL,
         "QTXCANv2: joint ID not found!", axisIds({"0x10", "0x10", "0x20"})},
        {"joint ID beyond the standard identifiers", "", setJoint1("ID", "2045"), "69 Robot ini file not complete",
         LogLevel::FATAL, "QTXCANv2: joint ID 2045 out of range (0 to 2044)!", nullptr},
        {"joint GearScale absent", "", dropJoint1("GearScale"), "70 Robot ini file not complete", LogLevel::FATAL,
         "QTXCANv2: joint GearScale not found!", nullptr},
        {"joint GearScale 0", "", setJoint1("GearScale", "0"), "70 Robot ini file not complete", LogLevel::FATAL,
         "QTXCANv2: joint GearScale must be a finite number other than 0!", nullptr},
        {"joint GearZero not a number", "", setJoint1("GearZero", "zero"), "71 Robot ini file not complete",
         LogLevel::FATAL, "QTXCANv2: joint GearZero not found!", nullptr},
        {"no Referencing", "",
         [](tinyxml2::XMLDocument& doc) {
             // Referencing is a child of Robot, beside the bus section, so Bus() does not lead to
             // it.
             auto* robot = doc.FirstChildElement("Robot");
             robot->DeleteChild(robot->FirstChildElement("Referencing"));
         },
         "72 Robot ini file not complete", LogLevel::FATAL, "QTXCANv2: line Referencing not found in robot ini file!",
         [](ZorvanTest::TestQtx& qtx) {
             // The failure comes after joints and base have been read, so these are complete
             // although the file as a whole is rejected.
             ASSERT_EQ(qtx.GetRobotAxisCount(), 3u);
             EXPECT_EQ(IdOf(qtx.GetRobotAxis(2)), "0x30");
             EXPECT_EQ(qtx.GetRobotAxis(2)->m_GearScale, 10);
             EXPECT_TRUE(qtx.GetBaseModule());
         }},
        {"no joints at all", "",
         [](tinyxml2::XMLDocument& doc) { Bus(doc)->FirstChildElement("Joints")->SetAttribute("NrOfJoints", 0); }, "",
         LogLevel::INFO, "Protocol QTXCANV2: 0 joints:",
         [](ZorvanTest::TestQtx& qtx) {
             EXPECT_EQ(qtx.GetRobotAxisCount(), 0u);
             EXPECT_TRUE(qtx.GetBaseModule()); // reading went on
             // The protocol is constructed with true here, so false proves that the Referencing
             // element was reached with no joints in the file.
             EXPECT_FALSE(qtx.m_ReferencingMandatory);
         }},
    };

    for (const BusSectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows that expect no failure follow rows that fail, so state and log have to be cleared
        // first. Otherwise a row would be judged by what its predecessor left behind.
        ResetState();
        DrainRelay();
        std::string path;
        // An empty std::function tests as false, which is how the rows with a nullptr edit end up
        // in the fixture branch. There "." stands for the fixture folder itself, to hand Init a
        // path that exists but is no file.
        if (c.edit)
            path = EditedFixture(c.edit);
        else
            path = c.fixture == std::string(".") ? TestDataPath("hardware/qtx").string()
                                                 : TestDataPath("hardware/qtx/" + std::string(c.fixture)).string();

        QtxRig rig;
        rig.qtx->Init("Robot", "QTX", path);

        EXPECT_EQ(Reason(), c.reason);
        // Flag and reason must agree: a reason without the flag, or the flag without a reason,
        // fails the row.
        EXPECT_EQ(SeriousFail(), std::string(c.reason) != "");
        std::string line = c.line;
        // Six is the length of the placeholder. The path is known only now, because edited files
        // get their names during the run.
        if (const auto at = line.find("{path}"); at != std::string::npos)
            line.replace(at, 6, path);
        const std::vector<RelayedEntry> log = DrainRelay();
        // Looks for one line among others, so a row does not break when Init logs something more.
        // The complete output is pinned in CompleteFileSetsEveryValue.
        EXPECT_THAT(TextsOf(log, c.level), Contains(line));
        if (c.check)
            c.check(*rig.qtx);

        // The receive hook is installed whatever the outcome.
        rig.bus->Connect();
        // The identifier 0x7F0 is none of those the rows configure, so the startup line can be
        // expected even where reading failed before any axis was made.
        rig.bus->Inject(CanId(0x7F0u), {0x01, 0x02, 0x03, 0x04, 0x00, 'P', 1, 2});
        EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                    Contains(testing::StartsWith("QTXCANv2: Received startup message")));
    }
}

// The rig is built as V2 and the fixture sets values that differ from the construction state, such
// as GapMS 2.5 against 3.0 and ignored errors 3 against 5. An attribute that is no longer read
// therefore shows up as its old value.
TEST_F(QtxConfigTest, CompleteFileSetsEveryValue)
{
    QtxRig rig(QTXCANVersion::V2);
    rig.InitFixture("Complete.xml");
    ZorvanTest::TestQtx& qtx = *rig.qtx;
    EXPECT_FALSE(SeriousFail());
    EXPECT_EQ(qtx.m_RobotName, "Robot");
    EXPECT_EQ(qtx.m_RobotType, "QTX");
    EXPECT_EQ(qtx.GetVersion(), QTXCANVersion::V3); // ParameterInterfaceVersion 2
    EXPECT_EQ(qtx.GetGapMS(), 2.5f);
    EXPECT_EQ(qtx.GetIgnoreErrors(), 3);
    EXPECT_EQ(qtx.GetDOutBehavior(), 1);
    EXPECT_TRUE(qtx.IsLogAbsEnc());
    EXPECT_TRUE(qtx.IsSequencedEnableByReadyFlag());
    // True after construction, so this value comes from the file.
    EXPECT_FALSE(qtx.m_ReferencingMandatory);
    EXPECT_EQ(rig.bus->GetMessageDumpSize(), 20u);

    ASSERT_EQ(qtx.GetRobotAxisCount(), 3u);
    const auto a1 = rig.Axis(0);
    const auto a2 = rig.Axis(1);
    EXPECT_EQ(a1->m_ProtocolVersion, QTXCANVersion::V3);
    // A version given at the joint wins over the fallback of the bus section: axis 1 stays V2
    // although the protocol has changed to V3.
    EXPECT_EQ(a2->m_ProtocolVersion, QTXCANVersion::V2);
    EXPECT_EQ(rig.Axis(2)->m_ProtocolVersion, QTXCANVersion::V3);
    EXPECT_EQ(a1->m_GearZero, 1000);
    EXPECT_EQ(a2->m_GearScale, -50.5);
    EXPECT_EQ(a2->m_GearPlay, 0.5f);
    EXPECT_EQ(a2->m_GearPlayInc, 0.1f);
    // Axis 1 has its own temperature scaling; 0.3125 and -25.6 would be the fallback values.
    EXPECT_EQ(a2->m_TempScale, 0.01f);
    EXPECT_EQ(a2->m_TempZero, 0.0f);
    EXPECT_EQ(a2->m_CurrentScale, 2);
    EXPECT_EQ(a2->m_CurrentZero, -1);
    EXPECT_TRUE(a2->m_CheckReady);
    EXPECT_FALSE(a1->m_CheckReady);
    // No frame has been received yet, so reading the configuration must leave the axes marked
    // dead, in position mode and with the placeholder error text.
    for (unsigned j = 0; j < 3; ++j) {
        EXPECT_EQ(rig.Axis(j)->m_ErrorCode.load(), JointErrorCode::ModuleDead);
        EXPECT_TRUE(rig.Axis(j)->m_ErrorText == "na");
        EXPECT_EQ(rig.Axis(j)->m_ControlMode.load(), AxisModule::Position);
    }
    ASSERT_TRUE(qtx.GetBaseModule());
    EXPECT_EQ(qtx.GetBaseModule()->m_CanId, CanId(1u));
    EXPECT_EQ(qtx.GetBaseModule()->m_ErrorCode.load(), JointErrorCode::ModuleDead);

    // ElementsAre demands these INFO lines in this order and no others, so a line added to Init
    // has to be added here too. Numbers are printed with three decimals, which turns the
    // temperature scale 0.3125 into 0.312.
    EXPECT_THAT(
        TextsOf(DrainRelay(), LogLevel::INFO),
        ElementsAre("Reading robot config file for HardwareProtocol QTXCAN...", "QTXCANv2: GapMS: 2.5",
                    "QTXCANv2: Fallback ParameterInterfaceVersion: CANV3", "Setting message dump size to 20 messages",
                    "QTXCANv2: DOut behavior \"nodisable\": Keep DIO modules on disable, keep disabled on error",
                    "Protocol QTXCANV2: 3 joints:",
                    "   Joint 0: CAN ID 0x10 - GearScale 100.000 - GearZero 1000.000 - GearPlay 0.000 - "
                    "GearPlayInc 0.000 - TempScale 0.312 - TempZero -25.600 - CurrentScale 1.000 - CurrentZero "
                    "0.000 - Protocol CANV3",
                    "   Joint 1: CAN ID 0x20 - GearScale -50.500 - GearZero 0.000 - GearPlay 0.500 - "
                    "GearPlayInc 0.100 - TempScale 0.010 - TempZero 0.000 - CurrentScale 2.000 - CurrentZero "
                    "-1.000 - Protocol CANV2",
                    "   Joint 2: CAN ID 0x30 - GearScale 10.000 - GearZero -20.000 - GearPlay 0.000 - "
                    "GearPlayInc 0.000 - TempScale 0.312 - TempZero -25.600 - CurrentScale 1.000 - CurrentZero "
                    "0.000 - Protocol CANV3",
                    "   Base: CAN ID 0x01", "QTXCANv2: Referencing mandatory: false",
                    "QTXCANv2: Sequenced motor enable by ready flag is enabled"));
}

// Covers both the values that choose a version and those that leave the one the protocol was built
// with: "0" turns V3 into V2, "2" turns V2 into V3, while an absent or unreadable value changes
// nothing.
TEST_F(QtxConfigTest, VersionFallbackKeepsTheKeywordsVersionForOtherValues)
{
    struct Case {
        // The version handed to the constructor, in place of the one a protocol keyword would
        // choose.
        QTXCANVersion built;
        const char* attribute; // null: absent
        QTXCANVersion expected;
        const char* line;
    };
    const Case cases[] = {
        {QTXCANVersion::V3, "1", QTXCANVersion::V3, "QTXCANv2: Fallback ParameterInterfaceVersion: CANV3"},
        {QTXCANVersion::V3, "0", QTXCANVersion::V2, "QTXCANv2: Fallback ParameterInterfaceVersion: CANV2"},
        {QTXCANVersion::V2, "2", QTXCANVersion::V3, "QTXCANv2: Fallback ParameterInterfaceVersion: CANV3"},
        {QTXCANVersion::V2, nullptr, QTXCANVersion::V2, "QTXCANv2: Fallback ParameterInterfaceVersion: CANV2"},
        {QTXCANVersion::V3, "two", QTXCANVersion::V3, "QTXCANv2: Fallback ParameterInterfaceVersion: CANV3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute ? c.attribute : "absent");
        // Capturing by reference is fine here, as EditedFixture runs the edit before it returns.
        const std::string path = EditedFixture([&](tinyxml2::XMLDocument& doc) {
            SetOrDelete(*Bus(doc), "ParameterInterfaceVersion", c.attribute);
            Joint(doc, 1)->SetAttribute("ProtocolVersion", "4"); // not a version: the protocol's
        });
        DrainRelay();
        QtxRig rig(c.built);
        rig.qtx->Init("Robot", "QTX", path);
        EXPECT_EQ(rig.qtx->GetVersion(), c.expected);
        // The joint takes the version in force after the bus attribute was read, not the one at
        // construction: built as V2 with attribute "2", axis 1 becomes V3.
        EXPECT_EQ(rig.Axis(1)->m_ProtocolVersion, c.expected);
        EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), Contains(c.line));
    }
}

// The keyword is matched without regard to case and logged in lower case. An unknown or absent one
// gives 2, the same value the protocol has after construction, and is logged like reenable_com.
TEST_F(QtxConfigTest, DOutBehaviorKeywordsInAnyCase)
{
    struct Case {
        const char* keyword; // null: absent
        int expected;
        const char* line;
    };
    const Case cases[] = {
        {"REENABLE", 3,
         "QTXCANv2: DOut behavior \"reenable\": Keep DIO modules enabled on disable, re-enable on error"},
        {"Always", 0,
         "QTXCANv2: DOut behavior \"always\": DIO modules are disabled on motor disable, keep disabled on error "
         "(legacy "
         "behavior)"},
        {"NoDisable", 1, "QTXCANv2: DOut behavior \"nodisable\": Keep DIO modules on disable, keep disabled on error"},
        {"reenable_COM", 2,
         "QTXCANv2: DOut behavior \"reenable_com\": Keep DIO modules enabled on disable, re-enable on COM error"},
        {"sometimes", 2,
         "QTXCANv2: DOut behavior \"reenable_com\": Keep DIO modules enabled on disable, re-enable on COM error"},
        {nullptr, 2,
         "QTXCANv2: DOut behavior \"reenable_com\": Keep DIO modules enabled on disable, re-enable on COM error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword ? c.keyword : "absent");
        const std::string path =
            EditedFixture([&](tinyxml2::XMLDocument& doc) { SetOrDelete(*Bus(doc), "DOutBehavior", c.keyword); });
        // Drops what was logged before this case, since several cases expect the same line and an
        // earlier one would satisfy the search.
        DrainRelay();
        QtxRig rig;
        rig.qtx->Init("Robot", "QTX", path);
        EXPECT_EQ(rig.qtx->GetDOutBehavior(), c.expected);
        EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), Contains(c.line));
    }
}

// Six attributes may be absent without failing the file, but they are not reported alike: GearPlay
// and the two current values give a warning, GearPlayInc an error, and the two temperature values
// fall back silently.
TEST_F(QtxConfigTest, OptionalJointAttributesFallBackWithTheirLines)
{
    const std::string path = EditedFixture([](tinyxml2::XMLDocument& doc) {
        for (const char* name : {"GearPlay", "GearPlayInc", "TempScale", "TempZero", "CurrentScale", "CurrentZero"})
            Joint(doc, 1)->DeleteAttribute(name);
    });
    DrainRelay();
    QtxRig rig;
    rig.qtx->Init("Robot", "QTX", path);
    const auto axis = rig.Axis(1);
    EXPECT_EQ(axis->m_CurrentScale, 0); // not the creation value 1
    EXPECT_EQ(axis->m_CurrentZero, 0);
    EXPECT_EQ(axis->m_GearPlay, 0.0f);
    // Literals of type float are compared exactly, which holds because the same constants are
    // stored and no arithmetic comes between.
    EXPECT_EQ(axis->m_TempScale, 0.3125f);
    EXPECT_EQ(axis->m_TempZero, -25.6f);
    const auto log = DrainRelay();
    // The exact list also proves that no warning is given for TempScale and TempZero. Its order is
    // the order in which the attributes are read.
    EXPECT_THAT(TextsOf(log, LogLevel::WARN),
                ElementsAre("QTXCANv2: joint GearPlay not found!", "QTXCANv2: joint CurrentScale not found!",
                            "QTXCANv2: joint CurrentZero not found!"));
    EXPECT_THAT(TextsOf(log, LogLevel::ERROR), ElementsAre("QTXCANv2: joint GearPlayInc not found!"));
    EXPECT_FALSE(SeriousFail());
}

// A bad base identifier is milder than a bad joint identifier: 3000 is reported and replaced by 1
// without a serious failure, whereas a joint beyond 2044 stops reading with reason 69.
TEST_F(QtxConfigTest, BaseIdentifierParsing)
{
    struct Case {
        const char* id; // null: no ID attribute
        unsigned expected;
        const char* error; // empty: none
    };
    const Case cases[] = {
        {"5", 5, ""},
        {nullptr, 1, ""},
        {"base", 1, "Base module defined but could not parse CAN ID, using default ID"},
        {"3000", 1, "QTXCANv2: Base module CAN ID 3000 out of range (0 to 2044), using default ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id ? c.id : "absent");
        const std::string path = EditedFixture(
            [&](tinyxml2::XMLDocument& doc) { SetOrDelete(*Bus(doc)->FirstChildElement("Base"), "ID", c.id); });
        DrainRelay();
        QtxRig rig;
        rig.qtx->Init("Robot", "QTX", path);
        ASSERT_TRUE(rig.qtx->GetBaseModule());
        EXPECT_EQ(rig.qtx->GetBaseModule()->m_CanId, CanId(c.expected));
        const auto errors = TextsOf(DrainRelay(), LogLevel::ERROR);
        // Both error texts of the table contain "Base", so the search for that word rules out
        // either of them when no error is expected.
        if (c.error[0] == '\0')
            EXPECT_THAT(errors, Not(Contains(testing::HasSubstr("Base"))));
        else
            EXPECT_THAT(errors, Contains(c.error));
        EXPECT_FALSE(SeriousFail());
    }

    QtxRig rig;
    rig.qtx->Init("Robot", "QTX", EditedFixture([](tinyxml2::XMLDocument& doc) {
                      Bus(doc)->DeleteChild(Bus(doc)->FirstChildElement("Base"));
                  }));
    // Without the Base element there is no base module at all, in contrast to an element without
    // ID, which gives a module with identifier 1.
    EXPECT_FALSE(rig.qtx->GetBaseModule());
}

// Pins the values before Init. Other tests lean on them: a setting can be shown to come from the
// file only if it differs from what stands here.
TEST_F(QtxConfigTest, ConstructionState)
{
    QtxRig rig;
    const ZorvanTest::TestQtx& qtx = *rig.qtx;
    EXPECT_EQ(qtx.m_EStopState, 3);
    EXPECT_TRUE(qtx.m_AllReferenced);
    EXPECT_TRUE(qtx.m_AllReady);
    EXPECT_TRUE(qtx.m_ReferencingMandatory);
    EXPECT_FALSE(qtx.m_AllAligned);
    // The value reported as kept when BusSectionCases refuses a GapMS that is too large.
    EXPECT_EQ(qtx.GetGapMS(), 3.0f);
    EXPECT_EQ(qtx.GetIgnoreErrors(), 5);
    EXPECT_EQ(qtx.GetDOutBehavior(), 2);
    EXPECT_EQ(qtx.SequencedEnableStep(), -1);
    EXPECT_EQ(qtx.GetDigitalInputCntDefault(), 7);
    EXPECT_EQ(qtx.GetDigitalOutputCntDefault(), 7);
    EXPECT_EQ(qtx.GetAllAxisCount() + qtx.GetDigitalIOModuleCount(), 0u);
    EXPECT_FALSE(qtx.GetBaseModule());
    EXPECT_TRUE(rig.TakeSent().empty()); // construction sends nothing
    // A null bus is refused in the constructor, so a protocol object can rely on having one.
    EXPECT_THROW(ZorvanTest::TestQtx(nullptr, QTXCANVersion::V2), std::invalid_argument);
}

TEST_F(QtxConfigTest, DestructionRemovesTheReceiveHook)
{
    QtxRig rig;
    rig.InitFixture("Robot6.xml");
    rig.bus->Connect();
    // The protocol goes while the rig still holds the bus, so the bus outlives it. A hook left
    // behind would call into a destroyed object at the next frame.
    rig.qtx.reset();
    // Comes after the reset, so that lines logged by Init or by the destruction do not count
    // below.
    DrainRelay();
    // The same data bytes produce the startup line in BusSectionCases, so its absence here means
    // that the hook is gone.
    rig.bus->Inject(CanId(0x10u), {0x01, 0x02, 0x03, 0x04, 0x00, 'P', 1, 2}); // no protocol to call
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), Not(Contains(testing::HasSubstr("startup"))));
}

// --- Records ---

TEST(QtxRecordsTest, VersionNames)
{
    EXPECT_EQ(Zorvan::Hardware::QTXCANVersionToString(QTXCANVersion::V2), "CANV2");
    EXPECT_EQ(Zorvan::Hardware::QTXCANVersionToString(QTXCANVersion::V3), "CANV3");
    // A value without an enumerator gets a text as well, so logging an unexpected version is
    // possible.
    EXPECT_EQ(Zorvan::Hardware::QTXCANVersionToString(static_cast<QTXCANVersion>(4)), "unknown");
}

// Hardware type C needs firmware 7.13 or later for zero torque; type B has it already at 1.0.
// Without valid hardware information the answer is yes, and the axis does not count as a stepper
// XC even if the type says C.
TEST(QtxRecordsTest, ZeroTorqueSupportByHardwareAndFirmware)
{
    struct Case {
        bool valid;
        char type;
        std::uint8_t major, minor;
        bool zeroTorque, stepperXC;
    };
    // The minor number counts only within major 7: 6.99 is refused although 99 is above 13, and
    // 8.0 is accepted although 0 is below it.
    const Case cases[] = {
        {true, 'C', 7, 12, false, true}, {true, 'C', 7, 13, true, true}, {true, 'C', 8, 0, true, true},
        {true, 'C', 6, 99, false, true}, {true, 'B', 1, 0, true, false}, {false, 'C', 1, 0, true, false},
    };
    for (const Case& c : cases) {
        // The conversions to int print the 8-bit version numbers as numbers; streamed directly
        // they would appear as characters.
        SCOPED_TRACE(testing::Message() << c.type << " " << int(c.major) << "." << int(c.minor) << " valid "
                                        << c.valid);
        AxisModuleCanV2 axis(CanId(0x10u), JointErrorCode::ModuleDead, QTXCANVersion::V2);
        axis.m_HardwareInfo = {c.valid, c.type, c.major, c.minor};
        EXPECT_EQ(axis.IsZeroTorqueSupported(), c.zeroTorque);
        EXPECT_EQ(axis.IsStepperXC(), c.stepperXC);
    }
}

// A filtered query returns the average or maximum of the samples collected so far and empties the
// collection, so asking twice in a row gives two different answers. The plain getter returns the
// last value and leaves the samples alone.
TEST(QtxRecordsTest, BaseFilteredQueriesTakeTheSamplesSinceTheLastQuery)
{
    BaseModuleCanV2 base(CanId(1u));
    base.SetBaseInputVoltage(24.0);
    base.SetBaseInputVoltage(23.0);
    base.SetBaseMotorCurrentMax(5);
    base.SetBaseMotorCurrentMax(-2);
    EXPECT_EQ(base.GetBaseInputVoltage(), 23.0);
    // (24.0 + 23.0) / 2 is 23.5. The second query finds no samples and returns 0.0.
    EXPECT_EQ(base.GetBaseInputVoltageFilteredAvg(), 23.5);
    EXPECT_EQ(base.GetBaseInputVoltageFilteredAvg(), 0.0);
    EXPECT_EQ(base.GetBaseMotorCurrentMaxFiltered(), 5.0);
    // The result for a maximum without samples, where an average gives 0.0. A caller has to expect
    // both forms of an empty interval.
    EXPECT_EQ(base.GetBaseMotorCurrentMaxFiltered(), std::numeric_limits<double>::min());
    base.SetBaseMotorCurrentMax(3);
    EXPECT_EQ(base.GetBaseMotorCurrentMaxFiltered(), 3.0); // a later interval starts afresh
    EXPECT_EQ(base.GetBaseTemperatureFilteredAvg(), 0.0);
    EXPECT_EQ(base.GetBaseDIOCurrentMaxFiltered(), std::numeric_limits<double>::min());

    // Steady state: a reading queried regularly pushes without allocating.
    for (int j = 0; j < 50; ++j)
        base.SetBaseInputCurrent(j);
    // Two rounds of pushing and querying run before the counter starts, so one-time allocations
    // are over and just the steady state is measured.
    base.GetBaseInputCurrentFilteredAvg();
    for (int j = 0; j < 50; ++j)
        base.SetBaseInputCurrent(j);
    base.GetBaseInputCurrentFilteredAvg();
    ZorvanTest::AllocationCounter allocations;
    for (int j = 0; j < 50; ++j)
        base.SetBaseInputCurrent(j);
    // The samples 0 to 49 add up to 1225, and 1225 / 50 is 24.5. The query lies within the counted
    // span too, so it must not allocate either.
    EXPECT_EQ(base.GetBaseInputCurrentFilteredAvg(), 24.5);
    EXPECT_EQ(allocations.Count(), 0u);
}

TEST(QtxRecordsTest, UnqueriedBaseReadingsKeepTheirFirstSamplesWithoutGrowing)
{
    // A reading nobody asks for collects up to 100000 samples, the later
    // ones are dropped, and collecting never allocates.
    BaseModuleCanV2 base(CanId(1u));
    {
        // Created after the base module, so memory taken by the constructor is not counted. What
        // is measured is filling the collection to its limit and pushing beyond it.
        ZorvanTest::AllocationCounter allocations;
        for (int j = 0; j < BaseModuleCanV2::FilterCapacity; ++j)
            base.SetBaseMotorCurrentMax(j % 2 == 0 ? 10 : -4);
        for (int j = 0; j < 1000; ++j)
            base.SetBaseMotorCurrentMax(99); // beyond the capacity
        EXPECT_EQ(allocations.Count(), 0u);
    }
    EXPECT_EQ(base.GetBaseMotorCurrentMax(), 99.0); // the last value still counts as such
    // The 1000 samples of 99 came after the collection was full. A maximum of 10 shows that they
    // were dropped and that they did not push out older samples.
    EXPECT_EQ(base.GetBaseMotorCurrentMaxFiltered(), 10.0);
    // The five samples of 1000 lie beyond the capacity. Had they been kept, the average would be
    // about 30.05 instead of 30.
    for (int j = 0; j < BaseModuleCanV2::FilterCapacity + 5; ++j)
        base.SetBaseTemperature(j < BaseModuleCanV2::FilterCapacity ? 30.0 : 1000.0);
    EXPECT_DOUBLE_EQ(base.GetBaseTemperatureFilteredAvg(), 30.0);
    base.SetBaseTemperature(20.0);
    EXPECT_DOUBLE_EQ(base.GetBaseTemperatureFilteredAvg(), 20.0); // room again after the query
}

TEST(QtxRecordsTest, BaseErrorBitNames)
{
    BaseModuleCanV2 base(CanId(1u));
    EXPECT_EQ(base.GetBaseLowVoltageErrorStr(), "NoError");
    EXPECT_EQ(base.GetBaseOverCurrentErrorStr(), "NoError");
    // The setter returns whether the bits changed, which is why the same value gives false the
    // second time. 0x0B consists of 0x01, 0x02 and 0x08, hence three names joined by commas.
    EXPECT_TRUE(base.SetBaseLowVoltageErrorBits(0x0B));
    EXPECT_FALSE(base.SetBaseLowVoltageErrorBits(0x0B));
    EXPECT_EQ(base.GetBaseLowVoltageErrorStr(), "VIN,Motor,Logic");
    EXPECT_TRUE(base.SetBaseOverCurrentErrorBits(0x0C));
    EXPECT_EQ(base.GetBaseOverCurrentErrorStr(), "DIO,PiPower");
    EXPECT_TRUE(base.SetBaseOverCurrentErrorBits(0x10));
    // NoError is reserved for the value 0, so a set bit without a name gives an empty text rather
    // than a false all-clear.
    EXPECT_EQ(base.GetBaseOverCurrentErrorStr(), ""); // no name above 0x08
    EXPECT_TRUE(base.SetBaseLowVoltageErrorBits(0));
    EXPECT_EQ(base.GetBaseLowVoltageErrorStr(), "NoError");
}

// --- Tick conversions ---

TEST(QtxConversionsTest, TicksSaturateInsteadOfWrapping)
{
    using namespace Zorvan::Hardware::Qtx;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // The expected result is position times scale plus zero, cut towards zero: 2.5 * 100 +
        // 1000 is 1250, while 0.019 * 100 is 1.9 and gives 1, and the negative counterpart gives
        // -1.
        double position, scale, zero;
        std::int32_t ticks;
    };
    // Results outside 32 bits stop at the nearest limit: 1e9 * 100 is far above 2147483647 and
    // gives INT32_MAX, as infinity does. NaN has no nearest limit and gives 0.
    const Case cases[] = {
        {2.5, 100, 1000, 1250},   {-1, 100, 0, -100},
        {0.019, 100, 0, 1},       {-0.019, 100, 0, -1},
        {1e9, 100, 0, INT32_MAX}, {-1e9, 100, 0, INT32_MIN},
        {inf, 1, 0, INT32_MAX},   {-inf, 1, 0, INT32_MIN},
        {nan, 100, 0, 0},         {21474836.47, 100, 0, INT32_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PositionToTicks(c.position, c.scale, c.zero), c.ticks) << c.position;

    EXPECT_EQ(TicksToPosition(4096, 10, 0), 409.6);
    // The inverse takes the zero off before dividing: (1250 - 1000) / 100 is 2.5, which leads back
    // to the first row of the table above.
    EXPECT_EQ(TicksToPosition(1250, 100, 1000), 2.5);
    // Read back and sent again (as a float set-point), ticks stay ticks.
    for (const std::int32_t ticks : {0, 1, 29, -1, -29, 11180, -4001, 2000000})
        for (const double scale : {100.0, -100.0, 10000.0})
            EXPECT_EQ(PositionToTicks(static_cast<float>(
                                          StandingPosition(TicksToPosition(ticks, scale, 7.5), scale, 7.5)),
                                      scale, 7.5),
                      ticks)
                << ticks << " " << scale;

    // The velocity byte keeps the firmware's wrap; only the conversion is defined.
    EXPECT_EQ(PositionFrameVelocityByte(40), 138);
    // Standstill is 128, and the expected values fit 128 plus a quarter of the velocity: 40 gives
    // 138.
    EXPECT_EQ(PositionFrameVelocityByte(0), 128);
    // Downwards the byte stops at 0, although 128 - 150 is below it.
    EXPECT_EQ(PositionFrameVelocityByte(-600), 0);
    // Upwards it wraps: 128 + 150 is 278, and its low byte is 22.
    EXPECT_EQ(PositionFrameVelocityByte(600), 22);
    EXPECT_EQ(PositionFrameVelocityByte(1e300), 0xFF);
    EXPECT_EQ(PositionFrameVelocityByte(nan), 0);

    // Velocity times scale, cut towards zero, so -1.99 becomes -1 and not -2. Unlike the velocity
    // byte above, this 16-bit value stops at its limits in both directions: -4000 * 10 is -40000
    // and gives -32768.
    EXPECT_EQ(VelocityFrameValue(15, 10), 150);
    EXPECT_EQ(VelocityFrameValue(-1.99, 1), -1);
    EXPECT_EQ(VelocityFrameValue(4000, 10), 32767); // would wrap to -25536
    EXPECT_EQ(VelocityFrameValue(-4000, 10), -32768);
    EXPECT_EQ(VelocityFrameValue(nan, 10), 0);
}
