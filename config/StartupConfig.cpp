/*
 * Collects the start-up settings from an XML file and from the command line in one set of fields,
 * and writes them back as XML. Whichever source is read later overrides the fields it names.
 * ReadFromFile also keeps the document's text in m_FileText, from which KeepTheRest restores what
 * the fields do not cover; the file must therefore be read before the command line, whose write
 * option calls WriteToFile, if its other content is to survive. The result of the command-line
 * call says whether to go on starting, with exitCode for the case that it does not.
 */
#include "config/StartupConfig.h"

#include "config/ConfigFile.h"
#include "core/FileReplace.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/Version.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

namespace Zorvan::Configuration {

namespace {

using Logging::LogLevel;

const char* BoolText(bool value) { return value ? "true" : "false"; }

// A whole decimal number (an optional sign, then digits only) within
// [minimum, maximum]; anything else is refused.
bool ParseNumberInRange(const std::string& text, long minimum, long maximum, int32_t& value)
{
    // Each refusal returns before value is written, so the caller's field keeps its earlier
    // setting.
    if (text.empty())
        return false;
    // Skips one sign. A text that is just "+" or "-" then has no digits left and is refused.
    std::size_t digits = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (digits == text.size())
        return false;
    // Checked by hand because strtol is more lenient: it skips leading blanks and stops quietly at
    // the "a" of "12abc".
    for (std::size_t i = digits; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    errno = 0;
    const long result = std::strtol(text.c_str(), nullptr, 10);
    // On overflow strtol returns the limit of long. Where long has 32 bits that limit equals
    // INT32_MAX and would pass the range test, so errno has to be asked as well.
    if (errno == ERANGE || result < minimum || result > maximum)
        return false;
    // The cast loses nothing as long as the caller's bounds fit into 32 bits, as 0 to INT32_MAX
    // and 1 to 65535 do.
    value = static_cast<int32_t>(result);
    return true;
}

bool HasSuffix(const std::string& text, const std::string& suffix)
{
    // The length is compared first; for a shorter text the subtraction would wrap.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// The default stands in for an absent attribute alone. Any present text other than "true" (in any
// case) or "1" is false, also "yes" and the empty text.
bool CStringToBoolean(const char* text, bool defaultValue)
{
    if (text == nullptr)
        return defaultValue;
    const std::string lower = StringUtils::ToLower(text);
    return lower == "true" || lower == "1";
}

bool StartupConfig::ReadFromFile(const std::string& path)
{
    tinyxml2::XMLDocument document;
    // Neither this failure nor a missing root has touched a field yet, so the settings stay as
    // they were before the call.
    if (std::string reason; !ConfigFile::LoadDocument(document, path, reason)) {
        Log::instance()->addInternal(LogLevel::WARN, "Could not read startup configuration file '%s': %s", path.c_str(),
                                     reason.c_str());
        return false;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("StartUp");
    if (root == nullptr) {
        Log::addError("Could not read startup configuration: StartUp node does not exist");
        return false;
    }
    // An absent element leaves its fields alone. A present Project without File, however, empties
    // projectFile.
    if (const tinyxml2::XMLElement* project = root->FirstChildElement("Project")) {
        const char* file = project->Attribute("File");
        projectFile = file != nullptr ? file : "";
        int velocity = 0;
        // Parsed into a local first, so a value that cannot be read leaves velocitySetting
        // unchanged.
        if (XmlUtils::ParseInt(project->Attribute("VelocitySetting"), velocity))
            velocitySetting = velocity;
    }
    // Once the element is there, an absent attribute means false, even if the field was true
    // before. The same holds for Debug below.
    if (const tinyxml2::XMLElement* element = root->FirstChildElement("Simulation")) {
        simulation = CStringToBoolean(element->Attribute("Enabled"), false);
        stopWhenUnused = CStringToBoolean(element->Attribute("StopWhenUnused"), false);
    }
    if (const tinyxml2::XMLElement* element = root->FirstChildElement("Debug")) {
        debug = CStringToBoolean(element->Attribute("Enabled"), false);
        ignoreReferencing = CStringToBoolean(element->Attribute("IgnoreReferencing"), false);
        ignoreCRITimeout = CStringToBoolean(element->Attribute("IgnoreCRITimeout"), false);
    }
    // Unlike the flags, an absent or empty text keeps the value the field has; Sound and Cloud
    // follow the same rule.
    if (const tinyxml2::XMLElement* element = root->FirstChildElement("AppServer"))
        if (const char* address = element->Attribute("Address"); address != nullptr && *address != '\0')
            appServerAddress = address;
    if (const tinyxml2::XMLElement* element = root->FirstChildElement("Sound"))
        if (const char* device = element->Attribute("Device"); device != nullptr && *device != '\0')
            soundDevice = device;
    if (const tinyxml2::XMLElement* element = root->FirstChildElement("Cloud"))
        if (const char* broker = element->Attribute("Broker"); broker != nullptr && *broker != '\0')
            cloudBroker = broker;
    // The parsed document is kept as printed text, which KeepTheRest parses again when the file is
    // written. CStrSize counts the terminating null, hence the - 1.
    tinyxml2::XMLPrinter printer(nullptr, false);
    document.Print(&printer);
    m_FileText.assign(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));
    return true;
}

// Returns true when the start-up should go on and false when the process should end with exitCode.
// An option that takes a value sets pending, and the next turn of the loop consumes the argument:
// "--port 4000" needs two turns. Help, version, refused values and unknown options set end, yet
// the loop runs on, so later arguments still take effect.
bool StartupConfig::ReadFromCommandlineArgs(int argc, const char* const* argv)
{
    exitCode = ExitSuccess;
    // argv[0] is the program's name, so fewer than two entries mean there is nothing to read.
    if (argc < 2 || argv == nullptr)
        return true;

    enum class Pending { None, Project, Velocity, Port, TimerPrecision };
    Pending pending = Pending::None;
    bool end = false;
    bool write = false;
    bool invalid = false;

    // Marks the run as both ended and invalid, but does not leave the loop; the field in question
    // keeps its value.
    auto refuse = [&](const char* parameter, const std::string& value) {
        Log::instance()->addInternal(LogLevel::ERROR, "Invalid value '%s' for parameter %s", value.c_str(), parameter);
        PrintCommandlineHelp();
        end = true;
        invalid = true;
    };

    for (int i = 1; i < argc; ++i) {
        // A null entry is treated as an empty argument, since a string cannot be built from null.
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        if (pending != Pending::None) {
            // A pending value takes the argument whatever it looks like.
            const Pending kind = pending;
            // Cleared before the value is looked at, so the argument after it is read as an option
            // again, also when this one is refused.
            pending = Pending::None;
            switch (kind) {
            case Pending::Project:
                // Backslashes become slashes, and a name longer than four characters gets its
                // suffix when it lacks it: "cells\robot" becomes "cells/robot.prj", while
                // "robot.prj" stays.
                projectFile = StringUtils::Replace(arg, "\\", "/");
                if (projectFile.size() > 4 && !HasSuffix(projectFile, ".prj"))
                    projectFile += ".prj";
                break;
            case Pending::Velocity:
                // "-1" is a whole number but below the minimum, so it is refused like "fast".
                if (!ParseNumberInRange(arg, 0, INT32_MAX, velocitySetting))
                    refuse("velocity", arg);
                break;
            case Pending::Port:
                // Port 0 and 65536 are both refused; 1 and 65535 are the outermost values taken.
                if (!ParseNumberInRange(arg, 1, 65535, criPort))
                    refuse("port", arg);
                break;
            case Pending::TimerPrecision:
                // An unknown mode is logged and nothing more: neither end nor invalid is set, so
                // the start-up goes on with the precision set before.
                if (arg == "simulation")
                    timerPrecision = Timer::TimerPrecision::Simulation;
                else if (arg == "normal")
                    timerPrecision = Timer::TimerPrecision::Normal;
                else if (arg == "busywait")
                    timerPrecision = Timer::TimerPrecision::BusyWait;
                else if (arg == "timeslot")
                    timerPrecision = Timer::TimerPrecision::BusyWaitTimeSlot;
                else
                    Log::instance()->addInternal(LogLevel::ERROR, "Invalid value '%s' for parameter timerprecision",
                                                 arg.c_str());
                break;
            case Pending::None: break;
            }
            continue;
        }

        if (arg == "--stop-when-unused") {
            stopWhenUnused = true;
        } else if (arg == "-p" || arg == "--project") {
            pending = Pending::Project;
        } else if (arg == "-d" || arg == "--debug") {
            debug = true;
        } else if (arg == "-ir" || arg == "--ignore-referencing") {
            ignoreReferencing = true;
        } else if (arg == "-h" || arg == "--help") {
            // A refused value or an unknown option before this one has printed the help already
            // and set end, which keeps the text from appearing twice.
            if (!end)
                PrintCommandlineHelp();
            // Ends the start-up without marking it invalid, so help on its own exits with success;
            // the version option does the same.
            end = true;
        } else if (arg == "-s" || arg == "--simulate") {
            simulation = true;
        } else if (arg == "--velocity") {
            pending = Pending::Velocity;
        } else if (arg == "--port") {
            pending = Pending::Port;
        } else if (arg == "--autodetectport") {
            autodetectPort = true;
        } else if (arg == "--ignorecritimeout") {
            ignoreCRITimeout = true;
        } else if (arg == "-tp" || arg == "--timerprecision") {
            pending = Pending::TimerPrecision;
        } else if (arg == "-v") {
            PrintVersion();
            end = true;
        } else if (arg == "-w" || arg == "--write") {
            write = true;
        } else {
            // One unknown option is enough for a failing exit code, whatever valid ones surround
            // it.
            Log::instance()->addInternal(LogLevel::ERROR, "Invalid parameter '%s'", arg.c_str());
            PrintCommandlineHelp();
            end = true;
            invalid = true;
        }
    }

    // Writing waits until the whole command line is read, so options after it count too: "-w -s"
    // stores simulation as enabled. The process then ends instead of starting.
    if (write) {
        const bool written = WriteToFile(STARTUP_FILE_DEFAULT);
        // The file is written even after an invalid argument, but the exit code still reports
        // failure.
        exitCode = written && !invalid ? ExitSuccess : ExitFailure;
        return false;
    }
    exitCode = invalid ? ExitFailure : ExitSuccess;
    return !end;
}

// Completes the document WriteToFile has begun: first the three settings with their own elements,
// then whatever else the file read earlier contained. The copies are made inside the new document,
// as tinyxml2 nodes belong to the document that created them.
void StartupConfig::KeepTheRest(tinyxml2::XMLDocument& document, tinyxml2::XMLElement& root) const
{
    tinyxml2::XMLDocument read;
    const tinyxml2::XMLElement* readRoot = nullptr;
    // readRoot stays null when no file was read; then just the settings that differ from their
    // defaults are added.
    if (!m_FileText.empty() && read.Parse(m_FileText.c_str(), m_FileText.size()) == tinyxml2::XML_SUCCESS)
        readRoot = read.FirstChildElement("StartUp");
    // The settings of the file beyond the first three: the element read
    // (with any attribute a later version added), its value from the field.
    const struct {
        const char* element;
        const char* attribute;
        const std::string& value;
        const char* defaultValue;
    } settings[] = {{"AppServer", "Address", appServerAddress, "127.0.0.1"},
                    {"Sound", "Device", soundDevice, "default"},
                    {"Cloud", "Broker", cloudBroker, ""}};
    for (const auto& setting : settings) {
        const tinyxml2::XMLElement* was = readRoot != nullptr ? readRoot->FirstChildElement(setting.element) : nullptr;
        // A setting at its default gets no new element: soundDevice "default" adds no Sound. If
        // the file had one, it is kept even at the default.
        if (was == nullptr && setting.value == setting.defaultValue)
            continue;
        tinyxml2::XMLElement* element =
            was != nullptr ? was->DeepClone(&document)->ToElement() : document.NewElement(setting.element);
        // An empty value leaves a copied attribute as it was read, and a new element without the
        // attribute.
        if (!setting.value.empty())
            element->SetAttribute(setting.attribute, setting.value.c_str());
        root.InsertEndChild(element);
    }
    if (readRoot == nullptr)
        return;
    // Whatever else it held, in its order: the elements this version does
    // not read (or only the first of) and the comments.
    const auto known = [readRoot](const tinyxml2::XMLElement* element) {
        // Compares addresses, not names. FirstChildElement finds the first of a name, so a second
        // Sound element does not count as known and is copied below.
        for (const char* name : {"Project", "Simulation", "Debug", "AppServer", "Sound", "Cloud"})
            if (readRoot->FirstChildElement(name) == element)
                return true;
        return false;
    };
    // Elements are copied unless known. Among the other nodes comments are copied, while loose
    // text is not.
    for (const tinyxml2::XMLNode* node = readRoot->FirstChild(); node != nullptr; node = node->NextSibling())
        if (node->ToElement() == nullptr ? node->ToComment() != nullptr : !known(node->ToElement()))
            root.InsertEndChild(node->DeepClone(&document));
}

// Project, Simulation and Debug are built anew from the fields. The CRI port, its autodetection
// and the timer precision have no place in the file and apply to the current run alone.
bool StartupConfig::WriteToFile(const std::string& path) const
{
    Log::addInfo("Writing startup configuration");
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("StartUp");
    document.InsertEndChild(root);
    tinyxml2::XMLElement* project = root->InsertNewChildElement("Project");
    project->SetAttribute("File", projectFile.c_str());
    project->SetAttribute("VelocitySetting", std::to_string(velocitySetting).c_str());
    tinyxml2::XMLElement* simulationElement = root->InsertNewChildElement("Simulation");
    simulationElement->SetAttribute("Enabled", BoolText(simulation));
    simulationElement->SetAttribute("StopWhenUnused", BoolText(stopWhenUnused));
    tinyxml2::XMLElement* debugElement = root->InsertNewChildElement("Debug");
    debugElement->SetAttribute("Enabled", BoolText(debug));
    debugElement->SetAttribute("IgnoreReferencing", BoolText(ignoreReferencing));
    debugElement->SetAttribute("IgnoreCRITimeout", BoolText(ignoreCRITimeout));
    // Called after the three elements above are inserted, since it appends at the end of the root.
    KeepTheRest(document, *root);

    tinyxml2::XMLPrinter printer(nullptr, false);
    document.Print(&printer);
    std::string error;
    // The view leaves out the terminating null that CStrSize counts, and it points into the
    // printer, which must outlive the call.
    if (!Filesystem::ReplaceFileContents(path, std::string_view(printer.CStr(), printer.CStrSize() - 1), error)) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not open startup file \"%s\" for writing", path.c_str());
        Log::instance()->addInternal(LogLevel::ERROR, "Startup configuration not written: %s", error.c_str());
        return false;
    }
    Log::instance()->addInternal(LogLevel::INFO, "Startup configuration written to \"%s\"", path.c_str());
    return true;
}

void StartupConfig::PrintCommandlineHelp() const
{
    // Goes to standard output, not to the log, so the text appears plainly on the console.
    std::cout
        << "Commandline parameters:\n"
           "  --stop-when-unused\t\tStops the robot control when no CRI client is connected after a couple of seconds\n"
           "  -d --debug\t\t\tEnable debug mode, ignores hardware errors (dangerous, for debug only!)\n"
           "  -h --help\t\t\tShow this help\n"
           "  -ir --ignore-referencing\tIgnore referencing state (dangerous, for debug only!)\n"
           "  -p --project <file>\t\tProject configuration file to load (relative to Data/Projects/)\n"
           "  -s --simulate\t\t\tEnable simulation mode, no hardware communication\n"
           "  --velocity <int>\t\tVelocity setting: 0 for 24V, 2 for 48V\n"
           "  --port <int>\t\tListening port setting for CRI-Server (default: 3920)\n"
           "  --autodetectport\tUse the next available port, start at the port given by --port\n"
           "  --ignorecritimeout\tIf set CRI connections will not time out if no communication is received "
           "(for development purposes)\n"
           "  -tp --timerprecision <mode>\tSets the main loop timer precision mode\n"
           "      simulation\t\tLower CPU load but worse timings. Motion speeds may not be accurate, very bad CAN "
           "timing\n"
           "      normal\t\t\tHigher CPU load, motion speed should be more accurate, better but not perfect CAN "
           "timing. This mode may be equal to busywait.\n"
           "      busywait\t\t\t100% load on one CPU core, motion speed should be accurate, very good CAN timing "
           "but jitter may occur.\n"
           "      timeslot\t\t\t100% load on one CPU cure, motion speed should be accurate, best CAN timing.\n"
           "  -v\t\t\t\tVersion\n"
           "  -w --write\t\t\tCreate a new StartUp.xml configuration from the given commandline parameters\n";
    // Flushed at once, because the process usually ends soon after this text.
    std::cout.flush();
}

void StartupConfig::PrintVersion() const
{
    std::cout << "Version " << Version::GetVersionSemVer() << "\n";
    std::cout.flush();
}

// Builds one line and logs it whole. Velocity setting 2, port 3920 and debug give: velocity
// setting 2 (48V), CRI-port 3920, debug mode.
void StartupConfig::PrintConfiguration() const
{
    std::string line = "Startup configuration: project file \"" + projectFile + "\", velocity setting " +
        std::to_string(velocitySetting);
    // Just 0 and 2 have a voltage to show; another number is printed without one.
    if (velocitySetting == 0)
        line += " (24V)";
    else if (velocitySetting == 2)
        line += " (48V)";
    line += ", CRI-port " + std::to_string(criPort);
    // Flags appear when they are set, so a flag missing from the line was false.
    if (simulation)
        line += ", simulation mode";
    if (stopWhenUnused)
        line += ", stop when CRI unused";
    if (debug)
        line += ", debug mode";
    if (ignoreReferencing)
        line += ", ignore referencing";
    if (autodetectPort)
        line += ", autodetect CRI port";
    if (ignoreCRITimeout)
        line += ", ignore CRI timeout";
    Log::addInfo(line);
}

} // namespace Zorvan::Configuration
