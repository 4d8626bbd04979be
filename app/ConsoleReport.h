#pragma once
// The console's diagnostic reports: platform, features and command line at
// start-up, the joint error-code table before the main loop, and every 20 s
// the cycle timer, the module states, the extended axis states of QTX
// modules and the QTX base board. Each Print... logs its lines at INFO (so
// they reach the console, the log files and the CRI log relay); the
// Format... functions build the same lines for those who need the text.
//
// The reports only read: the robot master, its hardware protocol and module
// records, its cycle timer, and the main loop's copy of the published robot
// state. They take no lock of their own and accept that a value may be one
// cycle old or new. Module temperatures come from the state copy (the tick
// copies them there), so no plain number that the tick writes is read on
// another thread.
//
// Threads: [setup] the start-up reports; [main loop] the periodic ones.
// They allocate (string streams) and never run on the tick.

#include "core/RobotState.h"

#include <string>
#include <vector>

namespace Zorvan {

class ConsoleRobotLink;

// ---- Start-up [setup] ------------------------------------------------------
// "Platform: Linux", "Host system type: <type>".
void PrintPlatformInfo();
// "Available features: APPS AUDIO ... SLAMTEC_LIDAR " (fixed list, each
// word followed by a blank).
void PrintAvailableFeatures();
// "Executed as: " and, for every argument including the program name, a
// blank and the argument in double quotes.
std::string FormatCommandLineArguments(int argc, char** argv);
void PrintCommandLineArguments(int argc, char** argv);
// An empty line, the heading, the ten error bits, an empty line.
std::vector<std::string> FormatErrorCodes();
void PrintErrorCodes();

// ---- Every 20 s [main loop] --------------------------------------------------
// "RobotThread Frequency: ... Workload ...%" from the cycle timer's last
// statistics window and the robot master's workload.
std::string FormatRobotStateFrequencyStatus(const ConsoleRobotLink& robot);
void PrintRobotStateFrequencyStatus(const ConsoleRobotLink& robot);
// The error line ("Error Codes ..."), the temperature line ("Temps Board
// ...") and the referencing line ("Ref State: ..."); with the CANopen
// protocol also its control/status word line and its profile line.
std::vector<std::string> FormatHardwareStatus(const ConsoleRobotLink& robot, const DataTypes::RobotState& state);
void PrintHardwareStatus(const ConsoleRobotLink& robot, const DataTypes::RobotState& state);
// "Extended Axis State: ..." of the QTX axes with a protocol version other
// than 2; empty (nothing printed) in simulation, with another protocol or
// without such an axis.
std::string FormatExtendedStatus(const ConsoleRobotLink& robot);
void PrintExtendedStatus(const ConsoleRobotLink& robot);
// "Base stats: ..." of the QTX base board; empty (nothing printed) without
// the QTX protocol or without a base board. Takes the board's filtered
// readings, which start afresh.
std::string FormatBaseStatus(const ConsoleRobotLink& robot);
void PrintBaseStatus(const ConsoleRobotLink& robot);

} // namespace Zorvan
