// The project file's robot sections: Robot, Program, VirtualBox,
// MobilePlatform, ExternalAxis, DIOModule and Referencing.

#include "project/ProjectReadSections.h"

#include "core/ExternalAxis.h"
#include "core/XmlUtils.h"
#include "project/ProjectPaths.h"

#include <array>
#include <cctype>
#include <filesystem>
#include <utility>

namespace Zorvan::ProjectRead {

namespace {

// The nine home-position values: as many numbers as lead the text, the
// rest 0.
int ParseHomePosition(const char* text, std::array<double, 9>& values)
{
    // Clearing first means that a short text leaves zeros in the remaining places, and that the
    // caller's earlier contents can't show through.
    values.fill(0.0);
    int count = 0;
    const char* p = text;
    // Stops after nine numbers; further text is ignored. This bound also keeps the index below
    // inside the array.
    while (count < 9) {
        // The cast matters because std::isspace is undefined for negative values, which a plain
        // char can have for non-ASCII bytes.
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0')
            break;
        // At this point p stands on a character that is neither blank nor the end, so the token
        // has at least one character and the outer loop moves forward on each pass.
        const char* end = p;
        while (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end)))
            ++end;
        double value = 0.0;
        // The first token that isn't a number ends the reading; it isn't skipped. For "10 20 x 40"
        // the result is 10 and 20 followed by seven zeros, with a count of 2, and the 40 is lost.
        if (!XmlUtils::ParseDouble(std::string(p, end).c_str(), value))
            break;
        // The value goes to the old count and the count then moves on, so it equals the number of
        // values stored.
        values[static_cast<std::size_t>(count++)] = value;
        p = end;
    }
    return count;
}

} // namespace

// Robot: name, type, home position and offsets; 0, or the failure's code.
int ReadRobot(const XMLElement& root, const Configuration::ConfigFile& reasons, ProjectRobotLink& master,
              ProjectManager::Settings& s, StateSingleton& state, RobotElement& robot)
{
    // The element pointer is kept because ApplyRobot reads the Tool attribute from it later. The
    // XML document must therefore stay alive, and unchanged here, until that has run.
    robot.element = root.FirstChildElement("Robot");
    if (robot.element == nullptr) {
        reasons.Fail("Line \"Robot\" not found in project file!", "7 .prj file not complete");
        return 4;
    }
    // Kept as a pointer and not as a copy, so like the element it relies on the document still
    // existing when ApplyRobot uses it.
    robot.name = Text(*robot.element, "Name");
    if (robot.name == nullptr) {
        reasons.Fail("Attribute \"Name\" not found in line Robot of project file!", "8 .prj file not complete");
        return 5;
    }
    const char* robotTypeText = Text(*robot.element, "Type");
    if (robotTypeText == nullptr) {
        reasons.Fail("Attribute \"Type\" not found in line Robot of project file!", "9 .prj file not complete");
        return 6;
    }
    // Backslashes and slashes are brought to one form first, so that the check and the path built
    // in ApplyRobot work on the same separators.
    const std::string typeText = ProjectPaths::WithSlashes(robotTypeText);
    robot.typeAccepted = ProjectPaths::DataName(typeText, "Robots", "robot type", robot.type);
    // A refused type keeps its text for the log and the state, while typeAccepted remains false.
    // ApplyRobot relies on that flag, not on an empty type, to decide whether a robot file may be
    // named.
    if (!robot.typeAccepted || robot.type.empty())
        robot.type = typeText;

    // Without the attribute the robot's home position isn't touched. With it the nine values are
    // replaced together: "0 -20 90" sets three axes and puts the other six at 0.
    if (const char* homepos = Text(*robot.element, "Homepos")) {
        std::array<double, 9> home{};
        const int count = ParseHomePosition(homepos, home);
        master.SetHomePos(home);
        Logger().addInternal(LogLevel::INFO,
                             "Project: Read %d home position values: %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f",
                             count, home[0], home[1], home[2], home[3], home[4], home[5], home[6], home[7], home[8]);
    }
    // The rotations are stored in reverse order, RZ at 3, RY at 4 and RX at 5, after X, Y and Z at
    // 0 to 2. Sorting this table by name and renumbering it would swap the rotations about X and
    // Z.
    const std::pair<const char*, std::size_t> offsets[] = {{"OffsetX", 0},  {"OffsetY", 1},  {"OffsetZ", 2},
                                                           {"OffsetRX", 5}, {"OffsetRY", 4}, {"OffsetRZ", 3}};
    for (const auto& [name, index] : offsets)
        s.m_RobotOffset[index] = XmlUtils::QueryDouble(*robot.element, name, s.m_RobotOffset[index]);

    // Published only after the name and type checks, so a return with code 4, 5 or 6 leaves the
    // state's earlier robot name and type standing.
    state.m_RobotName = robot.name;
    state.m_RobotType = robot.type;
    Log::addSeparatorInfo("ROBOT TYPE");
    Logger().addInternal(LogLevel::INFO, "Project: Robot name: %s, robot type: %s", robot.name, robot.type.c_str());
    return 0;
}

// Program: the motion and logic programs, override, repeat, default state.
void ReadProgram(const XMLElement& root, ProjectRobotLink& robot, ProjectManager::Settings& s)
{
    if (const XMLElement* program = root.FirstChildElement("Program")) {
        // The result of the name check isn't used here: a refused program file doesn't end the
        // loading of the project.
        if (const char* text = Text(*program, "File"))
            ProjectPaths::DataName(ProjectPaths::WithSlashes(text), "Programs", "program file", s.m_ProgramFile);
        else
            Logger().addInternal(LogLevel::WARN,
                                 "Project: Attribute \"File\" not found in line Program of project file!");
        // Serves as the mark for "not given", which is why the test below is for values above -1
        // and not for 0, a valid override.
        float override = -1.0f;
        if (const char* text = Text(*program, "Override"))
            XmlUtils::ParseFloat(text, override);
        // Values that pass are limited to 0 to 100: 250 becomes 100 and -0.5 becomes 0. A value of
        // -1 or less counts as not given and leaves the stored override as it was.
        if (override > -1.0f)
            s.m_Override = std::clamp(override, 0.0f, 100.0f);
        else
            Logger().addInternal(LogLevel::WARN,
                                 "Project: Attribute \"Override\" not found in line Program of project file!");
        // Falls back to false, not to the stored setting, so a file without the attribute means a
        // single run.
        s.m_Repeat = XmlUtils::QueryBool(*program, "Repeat", false);
        // Reduces the number to two states: 0 stays 0, and another number such as 5 or -1 becomes
        // 1.
        robot.SetProgramDefaultState(XmlUtils::QueryInt(*program, "DefaultState", 0) != 0 ? 1 : 0);
        // The two format strings differ only in the mode text and must take the same arguments in
        // the same order. The doubled percent sign prints one.
        Logger().addInternal(LogLevel::INFO,
                             s.m_Repeat ? "Project: Program: '%s', override %.1lf%%, mode: repeat"
                                        : "Project: Program: '%s', override %.1lf%%, mode: run once",
                             s.m_ProgramFile.c_str(), static_cast<double>(s.m_Override));
        if (const char* text = Text(*program, "FileLogic"))
            ProjectPaths::DataName(ProjectPaths::WithSlashes(text), "Programs", "logic program file", s.m_FileLogic);
        else
            Logger().addInternal(LogLevel::WARN,
                                 "Project: Attribute \"FileLogic\" not found in line Program of project file!");
        Logger().addInternal(LogLevel::INFO, "Project: Logic program: '%s'", s.m_FileLogic.c_str());
        Log::addInfo("");
    } else {
        Logger().addInternal(LogLevel::WARN, "Project: Line \"Program\" not found in project file!");
    }
}

// VirtualBox, applied after the robot's Init.
void ReadVirtualBox(const XMLElement& root, VirtualBox& box)
{
    // Fills the box but doesn't touch the robot; ApplyRobot hands it over. Without the element the
    // box keeps what the caller put into it.
    if (const XMLElement* e = root.FirstChildElement("VirtualBox")) {
        // A limit that is left out becomes 0, independently of the others, so a line with only
        // xMin and xMax gives a box without height or depth.
        box.min = {XmlUtils::QueryFloat(*e, "xMin", 0.0f), XmlUtils::QueryFloat(*e, "yMin", 0.0f),
                   XmlUtils::QueryFloat(*e, "zMin", 0.0f)};
        box.max = {XmlUtils::QueryFloat(*e, "xMax", 0.0f), XmlUtils::QueryFloat(*e, "yMax", 0.0f),
                   XmlUtils::QueryFloat(*e, "zMax", 0.0f)};
        // The attribute name is lower case here, unlike Active in other sections. XML names are
        // case-sensitive, so "Active" would not be found on this line.
        box.active = ComparedTrue(Text(*e, "active"));
    }
}

// The robot file (a refused type names no file, like a missing one), then
// the Robot element's tool and the virtual box.
void ApplyRobot(const RobotElement& element, const VirtualBox& box, const Configuration::ConfigFile& reasons,
                ProjectRobotLink& robot)
{
    // The file is expected in a folder of its own name: the type "Arms/Model6" gives
    // "Arms/Model6/Model6.xml". For a refused type the name stays empty, so its text doesn't get
    // into a path.
    const std::string robotFile = element.typeAccepted
        ? element.type + "/" + StringUtils::SplitGetLast(element.type, "/") + ".xml"
        : std::string();
    // Init is called even with an empty file name, and before the tool and the virtual box, which
    // are set on the robot it has prepared.
    robot.Init(element.name, element.type, robotFile);

    // The tool.
    if (const char* tool = Text(*element.element, "Tool")) {
        std::string toolName;
        // A refused tool name is recorded as a failure, but the function has no result to return
        // and goes on, so the virtual box is still applied.
        if (ProjectPaths::DataName(ProjectPaths::WithSlashes(tool), "Tools", "tool file", toolName))
            robot.SetTool(toolName);
        else
            reasons.FailLogged("file does not exist");
    } else {
        Logger().addInternal(LogLevel::WARN, "Project: No Tool found in project file");
    }

    // The virtual box.
    robot.SetVirtualBox(box.active, box.min, box.max);
}

// MobilePlatform; 0, or the failure's code.
int ReadMobilePlatform(const XMLElement& root, const Configuration::ConfigFile& reasons, ProjectRobotLink& robot,
                       ProjectManager::Settings& s)
{
    if (const XMLElement* platform = root.FirstChildElement("MobilePlatform")) {
        const char* type = Text(*platform, "Type");
        // Type and File are both required once the element exists, and they are checked before the
        // settings or the robot are changed. A project without the element is valid and returns 0.
        if (type == nullptr) {
            reasons.Fail("Attribute \"Type\" not found in line \"MobilePlatform\" of project file!",
                         "10 .prj file not complete");
            return 6;
        }
        const char* fileText = Text(*platform, "File");
        if (fileText == nullptr) {
            reasons.Fail("Attribute \"File\" not found in line \"MobilePlatform\" of project file!",
                         "10 .prj file not complete");
            return 6;
        }
        std::string platformFile;
        // The outcome is kept and not acted on yet: map and mission are still read, and the
        // mission settings updated, even if the platform file is refused.
        const bool fileAccepted = ProjectPaths::DataName(ProjectPaths::WithSlashes(fileText), "MobilePlatforms",
                                                         "platform file", platformFile);
        // Stays empty if there is no Map attribute. The platform is then still set up, just
        // without a map.
        std::string map;
        if (const char* text = Text(*platform, "Map"))
            ProjectPaths::DataName(ProjectPaths::WithSlashes(text), "Maps", "map", map);
        else
            Logger().addInternal(LogLevel::ERROR,
                                 "Project: Attribute \"Map\" not found in line \"MobilePlatform\" of "
                                 "project file. Starting without map.");
        // The name is checked straight into the settings, and the same member is passed to the
        // robot below, so both work with the same mission.
        if (const char* text = Text(*platform, "Mission"))
            ProjectPaths::DataName(ProjectPaths::WithSlashes(text), "Missions", "mission", s.m_MissionFile);
        else
            Logger().addInternal(LogLevel::ERROR,
                                 "Project: Attribute \"Mission\" not found in line \"MobilePlatform\" "
                                 "of project file. Starting without mission.");
        // A missing attribute keeps the stored setting, unlike the program's Repeat, which falls
        // back to false.
        s.m_MissionRepeat = XmlUtils::QueryBool(*platform, "Repeat", s.m_MissionRepeat);
        // A refused platform file is like a missing one: no platform.
        if (fileAccepted)
            robot.SetMobilePlatform(ProjectPaths::WithSlashes(type), platformFile, map, s.m_MissionFile,
                                    s.m_MissionRepeat);
        Log::addInfo("");
    } else {
        Logger().addInternal(LogLevel::INFO, "Project: No MobilePlatform found in project file!");
    }
    return 0;
}

// ExternalAxis elements; 0, or the failure's code.
int ReadExternalAxes(const XMLElement& root, const Configuration::ConfigFile& reasons, ProjectRobotLink& robot)
{
    const XMLElement* axisElement = root.FirstChildElement("ExternalAxis");
    if (axisElement == nullptr)
        Logger().addInternal(LogLevel::INFO, "Project: No external axis found in project file!");
    // Axes are handed over one by one. If the third element lacks its Type, the first two have
    // already reached the robot when code 6 is returned.
    for (; axisElement != nullptr; axisElement = axisElement->NextSiblingElement("ExternalAxis")) {
        const char* type = Text(*axisElement, "Type");
        if (type == nullptr) {
            reasons.Fail("Attribute \"Type\" not found in line \"ExternalAxis\" of project file!",
                         "10 .prj file not complete");
            return 6;
        }
        using Hardware::ExternalAxis;
        // A fresh object for each element, so a value given for one axis can't carry over to the
        // next.
        ExternalAxis axis;
        const XMLElement& e = *axisElement;
        axis.m_Type = ProjectPaths::WithSlashes(type);
        // The flag records that the attribute was there, which lets later code tell an axis
        // without a name from one whose name is empty.
        if (const char* name = Text(e, "Name")) {
            axis.m_HasName = true;
            axis.m_Name = name;
        }
        axis.m_Kinematic = ExternalAxis::KinematicFromString(XmlUtils::QueryString(e, "Kinematic", ""));
        axis.m_Number = XmlUtils::QueryInt(e, "Number", 0);
        axis.m_CanId = XmlUtils::QueryInt(e, "ID", 0);
        axis.m_MotionMode = ExternalAxis::MotionModeFromString(XmlUtils::QueryString(e, "MotionMode", ""));
        // Numbers that are left out take these fallbacks without a warning. The travel range
        // becomes -1000 to 1000 and the direction 1, but gear scale, speed and acceleration become
        // 0, so a usable axis line should give them.
        axis.m_GearScale = XmlUtils::QueryDouble(e, "GearScale", 0.0);
        axis.m_Min = XmlUtils::QueryDouble(e, "Min", -1000.0);
        axis.m_Max = XmlUtils::QueryDouble(e, "Max", 1000.0);
        axis.m_VelMax = XmlUtils::QueryDouble(e, "VelMax", 0.0);
        axis.m_Acc = XmlUtils::QueryDouble(e, "Acc", 0.0);
        axis.m_AccInc = XmlUtils::QueryDouble(e, "AccInc", 0.0);
        axis.m_DirectionAngleToY = XmlUtils::QueryInt(e, "DirectionAngleToY", 0);
        axis.m_Lz0 = XmlUtils::QueryDouble(e, "lz0", 0.0);
        axis.m_Dir = XmlUtils::QueryDouble(e, "Dir", 1.0);
        axis.m_Offset = XmlUtils::QueryDouble(e, "Offset", 0.0);
        axis.m_TempScale = XmlUtils::QueryFloat(e, "TempScale", 0.3125f);
        axis.m_TempZero = XmlUtils::QueryFloat(e, "TempZero", -25.6f);
        axis.m_CurrentScale = XmlUtils::QueryFloat(e, "CurrentScale", 1.0f);
        axis.m_CurrentZero = XmlUtils::QueryFloat(e, "CurrentZero", 0.0f);
        // A controller named in the file takes precedence. Detection is the fallback and runs
        // last, when the fields read above are already filled in.
        if (const char* controller = Text(e, "ControllerType"))
            axis.m_ControllerType = ExternalAxis::ControllerTypeFromString(controller);
        else
            axis.DetectControllerType();
        robot.SetExternalAxis(axis);
    }
    Log::addInfo("");
    Log::addInfo("");
    return 0;
}

// DIOModule elements.
void ReadDIOModules(const XMLElement& root, ProjectRobotLink& robot)
{
    // The modules are collected here and given to the robot in one call at the end. That call is
    // made with an empty list too, if no valid element was found.
    std::vector<DIOModuleConfiguration> modules;
    const XMLElement* moduleElement = root.FirstChildElement("DIOModule");
    if (moduleElement == nullptr)
        Logger().addInternal(LogLevel::WARN, "Project: Line \"DIOModule\" not found in project file!");
    for (; moduleElement != nullptr; moduleElement = moduleElement->NextSiblingElement("DIOModule")) {
        const int id = QueryIntAttribOrDefault(moduleElement, "ID", -1);
        // The fallback -1 and negative numbers in the file end up here alike. The check also
        // protects the unsigned conversion below; the faulty module is left out while the others
        // are still read.
        if (id < 0) {
            Logger().addInternal(LogLevel::ERROR, "Project: CAN ID not found in DIOModule tag!");
            continue;
        }
        DIOModuleConfiguration module;
        module.id = Hardware::CanId(static_cast<std::uint32_t>(id));
        // A count of -1 tells the receiver that the file didn't state it, which is different from
        // a module with 0 inputs or outputs.
        module.inputs = QueryIntAttribOrDefault(moduleElement, "Inputs", -1);
        module.outputs = QueryIntAttribOrDefault(moduleElement, "Outputs", -1);
        modules.push_back(module);
    }
    robot.SetDIOModules(modules);
}

// Referencing.
void ReadReferencing(const XMLElement& root, ProjectRobotLink& robot)
{
    // Without this line the robot's referencing settings aren't touched. With it both are set, so
    // attributes that are left out take their defaults: reset beforehand, and no program
    // afterwards.
    if (const XMLElement* referencing = root.FirstChildElement("Referencing")) {
        const bool resetBefore = XmlUtils::QueryBool(*referencing, "ResetBeforeRefAll", true);
        // Remains empty if no Program attribute is given, and is passed on in that form together
        // with the flag.
        std::string program;
        if (const char* text = Text(*referencing, "Program"))
            ProjectPaths::DataName(ProjectPaths::WithSlashes(text), "Programs", "referencing program", program);
        const bool afterRefAll = XmlUtils::QueryBool(*referencing, "ProgramAfterRefAll", false);
        robot.SetResetBeforeRefAll(resetBefore);
        robot.SetReferencingProgram(program, afterRefAll);
        Logger()
            .addInternal(LogLevel::INFO,
                         "Project: Referencing: reset before ref all: %d, program after ref all: %d, program: \"%s\"",
                         resetBefore ? 1 : 0, afterRefAll ? 1 : 0, program.c_str());
    }
}

} // namespace Zorvan::ProjectRead
