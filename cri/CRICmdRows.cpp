// CMD keywords of robot control and motion: digital I/O and global
// signals, replay mode, reset and enable, referencing, override, motion
// types, zero torque, single motions of the move-to interpreter, the
// gripper, the role, the initial mapping run of a mobile platform, the
// position interface and the camera trigger; and the two CMD state
// messages of a connection (zero torque, position interface).
//
// Rows that change the robot are the active connection's only; a passive
// connection's request for them is dropped without reply or log line. The
// blocking robot calls (reset, enable, referencing) hold the reader until
// they return, so their CMDACK reports completion. A number that is not
// finite or does not fit its target is refused (CMDERROR "invalid number")
// before anything changes.

#include "cri/CRIRows.h"
#include "cri/CRIServer.h"

#include "core/Log.h"
#include "core/Pose.h"
#include "core/StringUtils.h"
#include "cri/CRIRobotLink.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "missions/IPOPltf.h"
#include "programs/IPO.h"
#include "robot/ReferencingWithProgram.h"
#include "vision/CameraManager.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zorvan {

namespace {

using Logging::LogLevel;
using Programs::IPO;

// Reply text shared by the override, gripper, move and mapping handlers, so a client can match one
// wording for every number they refuse.
constexpr const char* InvalidNumber = "invalid number";

// Takes its arguments by value and hands them on in order, so their types have to fit the
// conversions in the format. Callers pass literals as the format; text held in a variable goes
// through %s, so a percent sign in it is not read as a conversion.
template <typename... A>
void LogLine(LogLevel level, const char* format, A... arguments)
{
    Log::instance()->addInternal(level, format, arguments...);
}

// The token after the keyword, lower-cased; "criend" when there is none.
std::string LowerNextToken(CRIRequest& request)
{
    // A missing parameter and the closing CRIEND come out as the same word, so callers need no
    // separate empty test: SetActive reads it as not "true", UsePositionInterface refuses it.
    const std::string_view token = request.NextToken();
    return StringUtils::ToLower(token.empty() ? std::string("CRIEND") : std::string(token));
}

// ---- Digital I/O and global signals ------------------------------------------------------

void DigitalOut(CRIServer& connection, CRIRequest& request)
{
    // Preset from the request, so a scan that stops early still leaves an id to answer with.
    int id = request.Id();
    int n = 0;
    std::string word;
    // The id counts as a field here: Complete(3) stands for id, output number and word.
    const CRIScanResult read = request.Scan("CRISTART %d CMD DOUT %i %31s CRIEND", &id, &n, &word);
    if (!read.Complete(3)) {
        LogLine(LogLevel::ERROR, "CRI-Server: Could not parse CMD DOUT message: '%s'", request.Frame());
        connection.SendCmdError(id, "could not parse command");
        return;
    }
    // Numbers in the message start at 0 while log lines show n + 1, so 63 is accepted and logged
    // as DOut64. SetManualDOut gets the zero-based number.
    if (n < 0 || n > 63) {
        LogLine(LogLevel::ERROR, "CRI-Server: Invalid DOut number %d!", n + 1);
        connection.SendCmdError(id, "invalid DOut number");
        return;
    }
    CRIRobotLink& robot = CRIRobotOf(connection);
    // Tested ahead of SetManualDOut, so a request refused because of a running replay leaves the
    // output as it was.
    if (robot.GetIPO().IsReplayRunning()) {
        connection.SendCmdError(id, "can not set DOut while program is running");
        return;
    }
    // Only the lower-case word switches on, as the clients send it.
    const bool on = word == "true";
    // Both texts hold exactly one %d, so the single argument fits whichever is chosen.
    LogLine(LogLevel::INFO, on ? "CRI-Server: Setting DOut%d to TRUE" : "CRI-Server: Setting DOut%d to FALSE", n + 1);
    robot.SetManualDOut(n, on);
    connection.SendCmdAck(id);
}

void DigitalIn(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    int n = 0;
    std::string word;
    const CRIScanResult read = request.Scan("CRISTART %d CMD DIN %i %31s CRIEND", &id, &n, &word);
    if (!read.Complete(3)) {
        LogLine(LogLevel::ERROR, "CRI-Server: Could not parse CMD DIN message");
        connection.SendCmdError(id, "could not parse command");
        return;
    }
    CRIRobotLink& robot = CRIRobotOf(connection);
    // Comes before the range check: on a real robot even input 99 is answered with "only allowed
    // in simulation mode".
    if (!robot.IsSimulation()) {
        LogLine(LogLevel::ERROR, "CRI-Server: Tried to set digital input. This is only allowed in simulation mode!");
        connection.SendCmdError(id, "only allowed in simulation mode");
        return;
    }
    if (n < 0 || n > 63) {
        LogLine(LogLevel::ERROR, "CRI-Server: Invalid DIn number %d!", n + 1);
        connection.SendCmdError(id, "invalid DIn number");
        return;
    }
    // Any word other than the exact "true" means off; "TRUE" or "1" clears the input and is still
    // acknowledged.
    const bool on = word == "true";
    LogLine(LogLevel::INFO, on ? "CRI-Server: Setting DIn%d to TRUE" : "CRI-Server: Setting DIn%d to FALSE", n + 1);
    robot.SetSimulatedDIn(n, on);
    connection.SendCmdAck(id);
}

void GlobalSignal(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    int n = 0;
    std::string word;
    const CRIScanResult read = request.Scan("CRISTART %d CMD GSIG %i %31s CRIEND", &id, &n, &word);
    if (!read.Complete(3)) {
        LogLine(LogLevel::ERROR, "CRI-Server: Could not parse CMD GSIG message");
        connection.SendCmdError(id, "could not parse command");
        return;
    }
    // The range is 0 to 99, wider than the 64 inputs and outputs. There is no replay or simulation
    // test here, so signals can be set while a program runs.
    if (n < 0 || n > 99) {
        LogLine(LogLevel::ERROR, "CRI-Server: Invalid GSig number %d!", n + 1);
        connection.SendCmdError(id, "invalid GSig number");
        return;
    }
    const bool on = word == "true";
    LogLine(LogLevel::INFO, on ? "CRI-Server: Setting GSig%d to TRUE" : "CRI-Server: Setting GSig%d to FALSE", n + 1);
    CRIRobotOf(connection).SetGlobalSignal(n, on);
    connection.SendCmdAck(id);
}

// ---- Replay mode, reset, enable, referencing ----------------------------------------------

void ProgramReplayMode(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    int mode = -1;
    const CRIScanResult read = request.Scan("CRISTART %d CMD ProgramReplayMode %i CRIEND", &id, &mode);
    // Two fields are the id and the mode. A frame without a mode ends here with no reply; one
    // whose mode was read but is out of range gets the CMDERROR below.
    if (read.count < 2)
        return;
    // The order is that of the numbers in the message, and the range check below guards the index.
    // Mode 2 is logged as "Step" and becomes command 9.
    static constexpr const char* Names[] = {"Single", "Repeat", "Step"};
    if (read.refused || mode < 0 || mode > 2) {
        // A pending command (and its parameter) stays as it was.
        LogLine(LogLevel::ERROR, "CRI-Server: Replay Mode not recongnized!");
        connection.SendCmdError(id, "invalid replay mode");
        return;
    }
    LogLine(LogLevel::INFO, "CRI-Server: Replay Mode set to %s", Names[mode]);
    // Codes 7, 8 and 9 of the main loop, which applies the mode.
    connection.SetCommand(7 + mode, mode, 0.0f);
    // This confirms that the command was handed over; the main loop applies it afterwards.
    connection.SendCmdAck(id);
}

// call(robot, refusal) returns whether the robot carried the operation out;
// one it refused is answered with its reason, never as done.
template <typename Call>
void Blocking(CRIServer& connection, CRIRequest& request, const char* line, Call&& call)
{
    int id = request.Id();
    // Only the id is scanned, since the keywords that come through here carry no parameters.
    request.Scan("CRISTART %d", &id);
    LogLine(LogLevel::INFO, "%s", line);
    // Filled by the robot call through the pointer and sent only when that call returned false.
    std::string refusal;
    if (call(CRIRobotOf(connection), &refusal))
        connection.SendCmdAck(id);
    else
        connection.SendCmdError(id, refusal);
}

void ReferenceSingleJoint(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    char letter = 0;
    int n = 0;
    // Letter and number are read as one group without a space: "A0" gives letter A and n 0, which
    // the log shows as Joint A1.
    const CRIScanResult read = request.Scan("CRISTART %d CMD ReferenceSingleJoint %c%d CRIEND", &id, &letter, &n);
    if (!read.Complete(3)) {
        LogLine(LogLevel::ERROR, "CRI-Server: Could not parse ReferenceSingleJoint command: '%s'", request.Frame());
        return;
    }
    LogLine(LogLevel::INFO, "CRI-Server: Reference Joint %c%d", letter, n + 1);
    // Each case either sets the group or leaves the function, so it has a value when
    // ReferenceJoint gets it.
    Kinematic::AxisType group;
    switch (letter) {
    case 'A': group = Kinematic::AxisType::Robot; break;
    case 'E': group = Kinematic::AxisType::External; break;
    case 'T': group = Kinematic::AxisType::Tool; break;
    case 'P': group = Kinematic::AxisType::Platform; break;
    default:
        LogLine(LogLevel::ERROR, "CRI-Server: Invalid axis type for referencing");
        connection.SendCmdError(id, "invalid axis type");
        return;
    }
    // A negative number names no axis; the robot master refuses one beyond
    // the group, a running program or an applied brake.
    std::string refusal = "invalid joint";
    // The sign is tested first and the || stops there, so a negative number never reaches the
    // cast, where -1 would turn into a huge axis index. In that case the robot is not asked and
    // the preset "invalid joint" is the reply.
    if (n < 0 || !CRIRobotOf(connection).ReferenceJoint(group, static_cast<unsigned>(n), &refusal)) {
        connection.SendCmdError(id, refusal);
        return;
    }
    connection.SendCmdAck(id);
}

// Flag of one axis: 1 referenced, plus 2 while it references.
int AxisReferenceEntry(const std::shared_ptr<Hardware::AxisModule>& axis)
{
    // An empty pointer stands for an unused slot and reads the same as an axis that is neither
    // referenced nor referencing.
    if (!axis)
        return 0;
    // An axis that was referenced and is referencing again gives 1 + 2 = 3. The two flags are
    // loaded one after the other, so they are not a single snapshot.
    return (axis->m_Referenced.load() ? 1 : 0) + (axis->m_Referencing.load() ? 2 : 0);
}

// Builds one line: overall state, the joint entries, whether referencing is mandatory, then the
// two program flags. Without a hardware protocol the line keeps its shape, with state 0, twelve
// zero entries and Mandatory 0.
std::string ReferencingInfoText(CRIRobotLink& robot)
{
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = robot.GetHardwareProtocol();
    // Read once, so the overall state and the last field of the line cannot contradict each other.
    const bool programRunning = robot.GetReferencingWithProgram().IsRunning();
    std::ostringstream text;
    int state = 0;
    // Bit 1 is held back while the referencing program runs, even if the protocol already reports
    // all axes referenced. Bit 2 below does not depend on the program.
    if (protocol && protocol->IsReferenced() && !programRunning)
        state |= 1;
    if (protocol && protocol->IsReferencing())
        state |= 2;
    text << "INFO ReferencingInfo " << state << " Joints";
    unsigned entries = 0;
    // An axis list changed under the look-up counts as an axis not there.
    const auto entry = [&](auto lookUp) {
        // Stays 0 when the look-up throws.
        int value = 0;
        try {
            value = AxisReferenceEntry(lookUp());
        } catch (const std::exception&) {
        }
        // Written outside the try, so a failed look-up still takes up its slot and the axes after
        // it keep their positions.
        text << ' ' << value;
        ++entries;
    };
    const unsigned robotAxes = protocol ? protocol->GetRobotAxisCount() : 0;
    // The robot part is always six entries wide. A robot with four axes sends four flags and two
    // zeros, so external axes start at the seventh entry whatever the robot.
    for (unsigned i = 0; i < 6; ++i) {
        if (i < robotAxes)
            entry([&] { return protocol->GetRobotAxis(i); });
        else
            entry([] { return std::shared_ptr<Hardware::AxisModule>(); });
    }
    const unsigned externalAxes = protocol ? protocol->GetExternalAxisCount() : 0;
    // External axes are not capped: two of them bring the count to 8, while seven would bring it
    // to 13 and leave nothing to pad.
    for (unsigned i = 0; i < externalAxes; ++i)
        entry([&] { return protocol->GetExternalAxis(i); });
    // Pads short lists to twelve entries; after six robot slots and two external axes it adds four
    // zeros.
    for (; entries < 12; ++entries)
        text << " 0";
    text << " Mandatory " << (protocol && protocol->m_ReferencingMandatory ? 1 : 0);
    text << " RefWithProg " << (robot.IsReferencingProgramAfterRefAll() ? 1 : 0) << ' ' << (programRunning ? 1 : 0);
    return text.str();
}

// ---- Override, motion type, zero torque, gripper -----------------------------------------

void Override(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    float value = 0.0f;
    const CRIScanResult read = request.Scan("CRISTART %d CMD Override %f CRIEND", &id, &value);
    // Without a value there is nothing to set, and the request ends without a reply.
    if (read.count < 2)
        return;
    if (read.refused) {
        connection.SendCmdError(id, InvalidNumber);
        return;
    }
    // Values out of range are clamped and not refused: 150 becomes 100 and -5 becomes 0. The
    // refusal test has to come first, because a NaN compares false both times and would pass
    // through unchanged.
    value = value < 0.0f ? 0.0f : (value > 100.0f ? 100.0f : value);
    CRIRobotLink& robot = CRIRobotOf(connection);
    // Compared after clamping, so a request for 120 at an override of 100 neither sets nor saves
    // anything. The acknowledgement is sent either way, and the project file is written only on a
    // real change.
    if (value != robot.GetOverride()) {
        LogLine(LogLevel::INFO, "CRI-Server: Changing override to %.0f%%", static_cast<double>(value));
        robot.SetOverride(value);
        connection.SaveProjectConfig();
    }
    connection.SendCmdAck(id);
}

// The handler keeps the name as a bare pointer for as long as the row exists, so callers have to
// pass text that lives that long; string literals do.
CRIRow MotionTypeRow(const char* keyword, MotionType mode, const char* name)
{
    return CRIActiveRow(keyword, [mode, name](CRIServer& connection, CRIRequest& request) {
        int id = request.Id();
        request.Scan("CRISTART %d", &id);
        CRIRobotOf(connection).SetMotionMode(mode);
        LogLine(LogLevel::INFO, "CRI-Server: Set motion type to: %s", name);
        connection.SendCmdAck(id);
    });
}

// Serves as both query and switch. The row is open to every connection, so the handler itself has
// to check for the active one before it changes anything.
void ZeroTorque(CRIServer& connection, CRIRequest& request)
{
    const std::string_view token = request.NextToken();
    // Without a word this is a pure query, and a passive connection's word is ignored. Case does
    // not matter, and any word other than "true" switches the mode off.
    if (!token.empty() && token != "CRIEND" && connection.IsActive())
        CRIRobotOf(connection).SetZeroTorqueMode(StringUtils::ToLower(std::string(token)) == "true");
    // The reply is the state read after the switch, not a CMDACK, so the client sees whether its
    // request took effect.
    connection.SendZeroTorqueState();
}

void Gripper(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    float value = 0.0f;
    const CRIScanResult read = request.Scan("CRISTART %d CMD Gripper %f CRIEND", &id, &value);
    // Tested before the field count, so a number that does not fit is reported as invalid and not
    // as a missing parameter.
    if (read.refused) {
        connection.SendCmdError(id, InvalidNumber);
        return;
    }
    if (read.count < 2) {
        connection.SendCmdError(id, "incomplete command");
        return;
    }
    std::string refusal;
    // No range is checked here; the robot decides, and its reason goes back to the client.
    if (!CRIRobotOf(connection).SetGripperPosition(value, &refusal)) {
        connection.SendCmdError(id, refusal);
        return;
    }
    connection.SendCmdAck(id);
}

// ---- Move --------------------------------------------------------------------------------

// Defines the single motion with define and starts the move-to
// interpreter (a move-to still on ends first with its event). A refused
// start (a program runs or is paused) or a failure of either answers
// CMDERROR with its reason; the connection stays.
template <typename Define>
void StartMove(CRIServer& connection, int id, Define&& define)
{
    CRIRobotLink& robot = CRIRobotOf(connection);
    std::string failure;
    bool started = false;
    try {
        // The motion has to be defined before the start, because StartMoveTo takes no motion
        // itself and runs what the interpreter holds.
        define(robot.GetMoveToIPO());
        started = robot.StartMoveTo(&failure);
    } catch (const std::exception& e) {
        // An exception from either call leaves started false, so its text becomes the reply.
        failure = e.what();
    }
    // A start that fails without giving a reason still gets a text, so the client does not receive
    // an empty error.
    if (started)
        connection.SendCmdAck(id);
    else
        connection.SendCmdError(id, failure.empty() ? std::string("could not start move") : failure);
}

// False (with the reply) when the scan is short or refused a number.
bool MoveFieldsRead(CRIServer& connection, int id, const CRIScanResult& read, int needed, const char* incompleteLine)
{
    // Goes before the count test: a refused number may also leave the scan short, and the client
    // should learn the real cause.
    if (read.refused) {
        connection.SendCmdError(id, InvalidNumber);
        return false;
    }
    // The needed count includes the id. Optional fields at the end of a format are left out of it.
    if (read.count < needed) {
        LogLine(LogLevel::ERROR, "%s", incompleteLine);
        connection.SendCmdError(id, "incomplete move command");
        return false;
    }
    return true;
}

// Both variants share one field order: nine joint values, the velocity, then an optional
// acceleration. They differ only in the keyword of the format, the log text and the interpreter
// call.
void MoveJoints(CRIServer& connection, CRIRequest& request, bool relative)
{
    int id = request.Id();
    std::array<float, 9> j{};
    float velocity = 0.0f;
    // Keeps -1 when the frame ends after the velocity, and that value is what the interpreter then
    // receives.
    float acceleration = -1.0f;
    const char* format = relative ? "CRISTART %d CMD Move RelativeJoint %f %f %f %f %f %f %f %f %f %f %f CRIEND"
                                  : "CRISTART %d CMD Move Joint %f %f %f %f %f %f %f %f %f %f %f CRIEND";
    const CRIScanResult read = request.Scan(format, &id, &j[0], &j[1], &j[2], &j[3], &j[4], &j[5], &j[6], &j[7], &j[8],
                                            &velocity, &acceleration);
    // Eleven fields are the id, nine joints and the velocity; the twelfth, the acceleration, may
    // be missing.
    if (!MoveFieldsRead(connection, id, read, 11,
                        relative ? "CRI-Server: Incomplete Move RelativeJoint command"
                                 : "CRI-Server: Incomplete Move Joint command"))
        return;
    // The lambda refers to locals of this function. That works because StartMove calls it before
    // returning and does not keep it.
    StartMove(connection, id, [&](IPO& moveTo) {
        if (relative)
            moveTo.MoveRelativeJoint(j, velocity, acceleration);
        else
            moveTo.MoveJoint(j, velocity, acceleration);
    });
}

// Selects the scan format, the log text and the interpreter call; only the first two kinds carry a
// frame name in the message.
enum class CartMove { Cart, RelativeBase, RelativeTool };

// The three kinds share the first eleven fields, so one array and one completeness check serve all
// of them; what follows the velocity depends on the kind.
void MoveCartesian(CRIServer& connection, CRIRequest& request, CartMove kind)
{
    int id = request.Id();
    std::array<float, 10> v{}; // X Y Z A B C E1 E2 E3 velocity
    float acceleration = -1.0f;
    std::string frame;
    CRIScanResult read;
    const char* incomplete = "";
    switch (kind) {
    // The frame name stands between velocity and acceleration, so a client can give an
    // acceleration only together with a frame.
    case CartMove::Cart:
        read = request.Scan("CRISTART %d CMD Move Cart %f %f %f %f %f %f %f %f %f %f %1023s %f CRIEND", &id, &v[0],
                            &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &frame, &acceleration);
        incomplete = "CRI-Server: Incomplete Move Cart command";
        break;
    case CartMove::RelativeBase:
        read =
            request.Scan("CRISTART %d CMD Move RelativeBase %f %f %f %f %f %f %f %f %f %f %1023s %f CRIEND", &id, &v[0],
                         &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &frame, &acceleration);
        incomplete = "CRI-Server: Incomplete Move RelativeBase command";
        break;
    // Has no frame field: the acceleration follows the velocity directly, and a frame name in that
    // place would not be read as one.
    case CartMove::RelativeTool:
        read = request.Scan("CRISTART %d CMD Move RelativeTool %f %f %f %f %f %f %f %f %f %f %f CRIEND", &id, &v[0],
                            &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &acceleration);
        incomplete = "CRI-Server: Incomplete Move RelativeTool command";
        break;
    }
    // Eleven fields are the id, six pose values, three external axes and the velocity.
    if (!MoveFieldsRead(connection, id, read, 11, incomplete))
        return;
    // A client that leaves the frame out ends its message right after the velocity, and the %1023s
    // then picks up the closing CRIEND as the name. For RelativeTool the name stays empty and gets
    // the same default, which its call does not use.
    if (frame.empty() || frame == "CRIEND")
        frame = "#base";
    // The split follows the order in the message: v[0] to v[2] position, v[3] to v[5] orientation,
    // v[6] to v[8] external axes, v[9] velocity.
    const DataTypes::Vector3 position{v[0], v[1], v[2]};
    const DataTypes::Vector3 orientation{v[3], v[4], v[5]};
    const std::array<float, 3> external{v[6], v[7], v[8]};
    const float velocity = v[9];
    StartMove(connection, id, [&](IPO& moveTo) {
        switch (kind) {
        case CartMove::Cart: moveTo.MoveLinear(position, orientation, external, velocity, frame, acceleration); break;
        case CartMove::RelativeBase:
            moveTo.MoveRelativeBase(position, orientation, external, velocity, frame, acceleration);
            break;
        case CartMove::RelativeTool:
            moveTo.MoveRelativeTool(position, orientation, external, velocity, acceleration);
            break;
        }
    });
}

// Picks the handler by the word after Move, with case taken into account. The handlers' formats
// begin at CRISTART, so they read the whole frame again and do not depend on the token taken here.
void Move(CRIServer& connection, CRIRequest& request)
{
    const std::string_view sub = request.NextToken();
    if (sub == "Joint")
        MoveJoints(connection, request, false);
    else if (sub == "RelativeJoint")
        MoveJoints(connection, request, true);
    else if (sub == "Cart")
        MoveCartesian(connection, request, CartMove::Cart);
    else if (sub == "RelativeBase")
        MoveCartesian(connection, request, CartMove::RelativeBase);
    else if (sub == "RelativeTool")
        MoveCartesian(connection, request, CartMove::RelativeTool);
    else if (sub == "Stop") {
        // Goes straight to the interpreter without StartMove, and is acknowledged without asking
        // whether a move was on.
        CRIRobotOf(connection).GetMoveToIPO().Stop(IPO::USER, "");
        connection.SendCmdAck(request.Id());
    } else {
        LogLine(LogLevel::ERROR, "CRI-Server: Invalid Move command");
        connection.SendCmdError(request.Id(), "invalid move command");
    }
}

// ---- Initial mapping run -----------------------------------------------------------------

// A decimal int or a finite float of one token; false when the token is
// not one whole number of its kind or out of range.
bool TokenToInt(std::string_view token, long long& out)
{
    // strtoll needs text that ends in a null character, which a string_view does not promise,
    // hence the copy.
    const std::string text(token);
    // Needed because strtoll leaves end at the start for empty text, which the whole-token test
    // below would accept as 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno only on an error and never clears it, so an old ERANGE would make a good
    // number fail.
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    // The end test refuses "12abc", and errno catches values beyond long long. The limits then
    // catch those that fit long long but not int, such as 3000000000. The output is written even
    // on failure, so it counts only after true.
    return errno == 0 && end == text.c_str() + text.size() && out >= std::numeric_limits<int>::min() &&
        out <= std::numeric_limits<int>::max();
}

// Works like TokenToInt. The extra isfinite test is needed because strtof accepts "inf" and "nan"
// as whole tokens without setting errno.
bool TokenToFloat(std::string_view token, float& out)
{
    const std::string text(token);
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtof(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(out);
}

// The message is a station count n followed by 6 * n floats. Its length varies, so it is read
// token by token up to CRIEND instead of with a fixed format.
void StartInitMapRun(CRIServer& connection, CRIRequest& request)
{
    const int id = request.Id();
    long long stations = 0;
    std::vector<float> values;
    bool first = true;
    for (std::string_view token = request.NextToken(); !token.empty() && token != "CRIEND";
         token = request.NextToken()) {
        float value = 0.0f;
        // The first token has to be a whole int, so "2.0" is refused as a count; the later ones
        // are floats.
        if (first ? !TokenToInt(token, stations) : !TokenToFloat(token, value)) {
            connection.SendCmdError(id, InvalidNumber);
            return;
        }
        if (!first)
            values.push_back(value);
        first = false;
    }
    // The flag still being set means there was no token at all. The number of values has to match
    // exactly: a count of 2 needs 12 floats. The product cannot overflow, since the count was
    // limited to int and is multiplied as long long.
    if (first || stations < 0 || static_cast<long long>(values.size()) != 6 * stations) {
        // A mismatch is only logged, when the connection allows another warning, and the client
        // gets no reply.
        if (connection.AllowClientWarning())
            LogLine(LogLevel::WARN, "CRIServer: Received invalid InitMapRun message.");
        return;
    }
    // The cast gives null both for a robot without a mission interpreter and for one whose
    // interpreter is not the platform kind; the same reply covers both.
    auto* missions = dynamic_cast<ProgramsPltf::IPOPltf*>(CRIRobotOf(connection).GetMissionInterpreter());
    if (missions == nullptr) {
        connection.SendCmdError(id, "no mission interpreter");
        return;
    }
    const auto n = static_cast<std::size_t>(stations);
    // All outward triples come first, then all return triples. With n = 2, the values 0 to 5 fill
    // there and 6 to 11 fill back, so the return triple of station 1 starts at 3 * (2 + 1) = 9.
    std::vector<DataTypes::Pose> there, back;
    for (std::size_t i = 0; i < n; ++i) {
        there.emplace_back(values[3 * i], values[3 * i + 1], values[3 * i + 2]);
        back.emplace_back(values[3 * (n + i)], values[3 * (n + i) + 1], values[3 * (n + i) + 2]);
    }
    // Without the mapping mission a start would drive the mission loaded
    // before.
    if (!missions->InitializeMapWithStations(there, back, "TestName")) {
        connection.SendCmdError(id, "at least 2 stations needed");
        return;
    }
    missions->Start();
    connection.SendCmdAck(id);
}

// ---- Position interface and camera -------------------------------------------------------

void UsePositionInterface(CRIServer& connection, CRIRequest& request)
{
    const std::string word = LowerNextToken(request);
    // Stricter than the signal handlers: case is ignored, but a word other than true or false is
    // refused, so a typing error does not switch the source off.
    if (word != "true" && word != "false") {
        LogLine(LogLevel::ERROR, "CRI-Server: Received invalid UsePositionInterface message");
        connection.SendCmdError(request.Id(), "invalid command");
        return;
    }
    const bool use = word == "true";
    CRIRobotLink& robot = CRIRobotOf(connection);
    // Without its server no client can stream: switching on would only stop
    // a running program before the cycle switches it off again.
    if (use && !robot.IsPositionInterfaceStarted()) {
        connection.SendCmdError(request.Id(), "position interface not started");
        return;
    }
    LogLine(LogLevel::INFO,
            use ? "CRIServer: Using Position Interface as position source"
                : "CRIServer: Stop using Position Interface as position source");
    // Switched before the replies, so the state sent last is read after the change. The client
    // gets its CMDACK first and the state message second.
    robot.UsePositionInterface(use);
    connection.SendCmdAck(request.Id());
    connection.SendPositionInterfaceState(-1);
}

void TriggerCamera(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    std::string name;
    const CRIScanResult read = request.Scan("CRISTART %d CMD TriggerCamera %255s CRIEND", &id, &name);
    if (!read.Complete(2)) {
        connection.SendCmdError(id, "invalid TriggerCamera command");
        return;
    }
    // The shared pointer is held until the handler ends, so the camera object stays alive during
    // the trigger call even if the manager drops it meanwhile.
    const std::shared_ptr<Camera::CameraInterface> camera = Camera::CameraManager::Instance().Get(name);
    if (!camera) {
        connection.SendCmdError(id, "could not find camera");
        return;
    }
    camera->TriggerImageRecognition();
    connection.SendCmdAck(id);
}

} // namespace

// ---- State messages of the connection ------------------------------------------------------

void CRIServer::SendZeroTorqueState()
{
    // A connection without a robot sends nothing, not even a line of False flags.
    if (!m_Robot)
        return;
    // Each value is read once, so what is stored as sent and what the message says are the same.
    const bool allowed = m_Robot->IsZeroTorqueAllowed();
    const bool active = m_Robot->IsZeroTorqueActive();
    m_ZeroTorqueAllowedSent.store(allowed);
    m_ZeroTorqueActiveSent.store(active);
    std::string axes;
    bool any = false;
    // When the mode is not allowed, no axis flags are listed and the first word of the message is
    // False.
    if (allowed) {
        std::vector<bool> flags;
        m_Robot->GetZeroTorqueableAxes(flags);
        // One flag per axis the robot has.
        const std::shared_ptr<Hardware::HardwareProtocol> protocol = m_Robot->GetHardwareProtocol();
        const std::size_t count = protocol ? protocol->GetAllAxisCount() : 0;
        // Bounded by both the axis count and the size of the flag list, so a list shorter than the
        // axis count is not read past its end.
        for (std::size_t i = 0; i < count && i < flags.size(); ++i) {
            axes += flags[i] ? " True" : " False";
            any = any || flags[i];
        }
    }
    // The first word says whether at least one axis can go to zero torque, not merely whether the
    // mode is allowed. Allowed but inactive, with the first of two axes capable, gives "CMD
    // ZeroTorque True False True False".
    SendToClient(std::string("CMD ZeroTorque") + (any ? " True" : " False") + (active ? " True" : " False") + axes);
}

void CRIServer::SendPositionInterfaceState(int id)
{
    if (!m_Robot)
        return;
    // The fields are port, started and in use. The last two are separate, since a started
    // interface need not be the current position source.
    const std::string text = "CMD PositionInterface " + std::to_string(m_Robot->GetPositionInterfacePort()) +
        (m_Robot->IsPositionInterfaceStarted() ? " true" : " false") +
        (m_Robot->IsPositionInterfaceInUse() ? " true" : " false");
    // -1 means the message answers no particular request and goes out without an id; other values
    // are sent along with it.
    if (id == -1)
        SendToClient(text);
    else
        SendToClient(id, text);
}

// CRIActiveRow or CRIAnyRow decides whether a passive connection gets through. Handlers that scan
// their keyword repeat it in the format, so renaming one here means changing the format as well.
void AddCRICmdRows(CRIRowTable& table)
{
    const CRIKind kind = CRIKind::CMD;
    table.Add(kind, CRIActiveRow("DOUT", DigitalOut));
    table.Add(kind, CRIActiveRow("DIN", DigitalIn));
    // Global signals can fire PLC triggers that start programs.
    table.Add(kind, CRIActiveRow("GSIG", GlobalSignal));
    table.Add(kind, CRIActiveRow("ProgramReplayMode", ProgramReplayMode));
    table.Add(kind, CRIActiveRow("Reset", [](CRIServer& c, CRIRequest& r) {
                  Blocking(c, r, "CRI-Server: Reset joints",
                           [](CRIRobotLink& robot, std::string* refusal) { return robot.Reset(refusal); });
              }));
    table.Add(kind, CRIActiveRow("Enable", [](CRIServer& c, CRIRequest& r) {
                  Blocking(c, r, "CRI-Server: Enable joints",
                           [](CRIRobotLink& robot, std::string* refusal) { return robot.ResetEnableMotors(refusal); });
              }));
    table.Add(kind, CRIActiveRow("Disable", [](CRIServer& c, CRIRequest& r) {
                  Blocking(c, r, "CRI-Server: Disable joints", [](CRIRobotLink& robot, std::string* refusal) {
                      return robot.EnableMotors(false, refusal);
                  });
              }));
    table.Add(kind, CRIActiveRow("SetJointsToZero", [](CRIServer& c, CRIRequest& r) {
                  Blocking(c, r, "CRI-Server: Set joints to zero", [](CRIRobotLink& robot, std::string* refusal) {
                      // The reset runs only if zeroing succeeded, and the reply carries the reason
                      // of the step that failed.
                      return robot.ResetAllJointsToZero(refusal) && robot.Reset(refusal);
                  });
              }));
    // Asked here rather than through the main loop, so that the answer says
    // whether the sequence was taken; the cycle then references.
    table.Add(kind, CRIActiveRow("ReferenceAllJoints", [](CRIServer& c, CRIRequest& r) {
                  Blocking(c, r, "CRI-Server: Reference all joints", [](CRIRobotLink& robot, std::string* refusal) {
                      return robot.ReferenceAllAsConfigured(refusal);
                  });
              }));
    table.Add(kind, CRIActiveRow("ReferenceSingleJoint", ReferenceSingleJoint));
    // No reply: the client follows GetReferencingInfo and the status.
    table.Add(kind, CRIActiveRow("ReferenceWithProg", [](CRIServer& c, CRIRequest&) {
                  LogLine(LogLevel::INFO, "CRI-Server: Reference all joints with program");
                  CRIRobotOf(c).ReferenceAllWithProgram();
              }));
    // Only reads state, so passive connections may ask too; the answer is the info line itself,
    // without a CMDACK.
    table.Add(kind, CRIAnyRow("GetReferencingInfo", [](CRIServer& c, CRIRequest&) {
                  c.SendToClient(ReferencingInfoText(CRIRobotOf(c)));
              }));
    table.Add(kind, CRIActiveRow("Override", Override));
    table.Add(kind, MotionTypeRow("MotionTypeJoint", MotionType::Joint, "Joint"));
    table.Add(kind, MotionTypeRow("MotionTypeCartBase", MotionType::CartBase, "CartBase"));
    table.Add(kind, MotionTypeRow("MotionTypeCartTool", MotionType::CartTool, "CartTool"));
    table.Add(kind, MotionTypeRow("MotionTypePlatform", MotionType::Platform, "Platform"));
    // Switching is the active connection's; every connection may ask.
    table.Add(kind, CRIAnyRow("ZeroTorque", ZeroTorque));
    table.Add(kind, CRIActiveRow("Gripper", Gripper));
    table.Add(kind, CRIAnyRow("GetActive", [](CRIServer& c, CRIRequest&) { c.PublishActiveState(); }));
    // Open to every connection, since a passive one has to be able to ask for the active role. A
    // missing word or one other than "true" counts as false, and the resulting state is published
    // in either case.
    table.Add(kind, CRIAnyRow("SetActive", [](CRIServer& c, CRIRequest& r) {
                  c.RequestActivate(LowerNextToken(r) == "true");
                  c.PublishActiveState();
              }));
    table.Add(kind, CRIActiveRow("Move", Move));
    // It drives the platform.
    table.Add(kind, CRIActiveRow("StartInitMapRun", StartInitMapRun));
    // A pure query, unlike UsePositionInterface below, which changes the position source and is
    // kept to the active connection.
    table.Add(kind,
              CRIAnyRow("GetPositionInterface", [](CRIServer& c, CRIRequest&) { c.SendPositionInterfaceState(-1); }));
    table.Add(kind, CRIActiveRow("UsePositionInterface", UsePositionInterface));
    table.Add(kind, CRIActiveRow("TriggerCamera", TriggerCamera));
}

} // namespace Zorvan
