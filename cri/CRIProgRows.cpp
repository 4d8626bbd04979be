// PROG: teach-in. Each keyword appends one command to the end of the
// motion interpreter's first program (the interpreter creates "new.xml"
// when none is loaded). Only the active connection reaches PROG at all
// (the dispatcher skips the kind for a passive one). Every reply carries
// the request id and the program line number the keyword's format read.

#include "cri/CRIRows.h"
#include "cri/CRIServer.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "programs/IPO.h"
#include "robot/RobotMaster.h"

#include <array>
#include <cstdio>
#include <exception>
#include <string>

namespace Zorvan {

namespace {

using Logging::LogLevel;

// Starting values for the optional ACC and SM fields. A message that ends after its velocity still
// passes the field check, and these two numbers then go to the interpreter.
constexpr float DefaultAcceleration = 40.0f;
constexpr float DefaultSmoothing = 20.0f;

// The commands go to the interpreter behind GetIPO; the robot link also offers a logic and a
// move-to one, which teach-in does not touch.
Programs::IPO& MotionOf(CRIServer& connection) { return CRIRobotOf(connection).GetIPO(); }

// The format is chosen at run time, so it has to take the id and then the line as two ints. The
// longest reply built this way, PROGERROR with incomplete_argument, needs at most 10 + 11 + 1 + 11
// + 20 = 53 characters with 32-bit numbers and fits the buffer.
void Reply(CRIServer& connection, const char* format, int id, int line, const char* reason = nullptr)
{
    char text[64];
    if (reason == nullptr)
        std::snprintf(text, sizeof text, format, id, line);
    else
        std::snprintf(text, sizeof text, format, id, line, reason);
    connection.SendToClient(text);
}

// A refused number (not finite, out of range) stands for a field the
// client did not send: nothing of it reaches the interpreter.
bool Incomplete(CRIServer& connection, const CRIScanResult& read, int fields, int id, int line, const char* errorLog)
{
    // The result is the reverse of Complete: true tells the row that the refusal is already logged
    // and answered, so it only has to return.
    if (read.Complete(fields))
        return false;
    // The text goes through "%s" so that a percent sign in it is never read as a conversion.
    Log::instance()->addInternal(LogLevel::ERROR, "%s", errorLog);
    Reply(connection, "PROGERROR %d %d incomplete_argument", id, line);
    return true;
}

// Runs the interpreter call; its failure is the row's error with the
// failure's text, and the connection goes on.
template <typename Append>
bool Appended(CRIServer& connection, int id, int line, Append&& append)
{
    // Only exceptions derived from std::exception become a reply; another type would leave this
    // function and the row.
    try {
        append(MotionOf(connection));
        return true;
    } catch (const std::exception& e) {
        // Larger than Reply's buffer because the failure's text has no length known here; snprintf
        // cuts the whole reply at 255 characters.
        char text[256];
        std::snprintf(text, sizeof text, "PROGERROR %d %d %s", id, line, e.what());
        connection.SendToClient(text);
        return false;
    }
}

// Rows call this only after Appended returned true, so a request handled here is answered by
// either one PROGERROR or one PROGACK, not both.
void Ack(CRIServer& connection, int id, int line) { Reply(connection, "PROGACK %d %d", id, line); }

// Shows the order the other rows keep as well: scan, refuse if incomplete, append, acknowledge.
// Nothing reaches the interpreter before the field check has passed.
void Joint(CRIServer& connection, CRIRequest& request)
{
    // Both start at 0 so that an error reply has defined numbers even when the reading stopped
    // before them.
    int id = 0, line = 0;
    std::array<float, 9> joints{};
    float velocity = 0.0f, acceleration = DefaultAcceleration, smoothing = DefaultSmoothing;
    // The targets follow the conversions one for one. The nine values share one array: entries 0
    // to 5 are the JOINT values, 6 to 8 the EXT values.
    const CRIScanResult read =
        request.Scan("CRISTART %d PROG %d JOINT %f %f %f %f %f %f EXT %f %f %f VEL %f ACC %f SM %f CRIEND", &id, &line,
                     &joints[0], &joints[1], &joints[2], &joints[3], &joints[4], &joints[5], &joints[6], &joints[7],
                     &joints[8], &velocity, &acceleration, &smoothing);
    // The 12 counts the id and the line too: 2 + 9 axis values + 1 velocity. A message ending
    // after "VEL 50" has 12 fields and goes on with acceleration 40 and smoothing 20; one ending
    // after the third EXT value has 11 and is refused.
    if (Incomplete(connection, read, 12, id, line,
                   "CRI-Server: Could not define joint command! (invalid number of arguments)"))
        return;
    // Written before the append, so a command the interpreter then refuses still leaves this
    // entry; it shows what was read, not what was added.
    Log::instance()->addInternal(LogLevel::INFO,
                                 "CRI-Server: JOINT %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf ext: %.1lf %.1lf %.1lf vel: "
                                 "%.1lf acc: %.1lf smooth: %.1lf",
                                 double(joints[0]), double(joints[1]), double(joints[2]), double(joints[3]),
                                 double(joints[4]), double(joints[5]), double(joints[6]), double(joints[7]),
                                 double(joints[8]), double(velocity), double(acceleration), double(smoothing));
    // The lambda may refer to the locals because Appended calls it before returning and does not
    // keep it.
    if (Appended(connection, id, line,
                 [&](Programs::IPO& ipo) { ipo.AddCommandJoint(line, 9, joints, velocity, acceleration, smoothing); }))
        Ack(connection, id, line);
}

// Works like Joint, with a velocity keyword of its own (VELMMS) and an optional frame name between
// the velocity and the acceleration.
void Linear(CRIServer& connection, CRIRequest& request)
{
    int id = 0, line = 0;
    std::array<float, 9> pose{};
    float velocity = 0.0f, acceleration = DefaultAcceleration, smoothing = DefaultSmoothing;
    std::string frame;
    // The frame name is bounded: a longer one stops the reading there.
    const CRIScanResult read =
        request
            .Scan("CRISTART %d PROG %d LINEAR %f %f %f %f %f %f EXT %f %f %f VELMMS %f USERFRAME %1023s ACC %f SM %f",
                  &id, &line, &pose[0], &pose[1], &pose[2], &pose[3], &pose[4], &pose[5], &pose[6], &pose[7], &pose[8],
                  &velocity, &frame, &acceleration, &smoothing);
    if (Incomplete(connection, read, 12, id, line,
                   "CRI-Server: Could not define linear command! (invalid number of arguments)"))
        return;
    // Exactly 12 fields means the velocity was the last one read, so there is no frame name and
    // the base frame stands in. With 13 or more the client's name is kept. ACC and SM come after
    // USERFRAME in the format, so without a frame name they keep 40 and 20.
    if (read.count == 12)
        frame = "#base";
    Log::instance()->addInternal(LogLevel::INFO,
                                 "CRI-Server: LINEAR %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf ext: %.1lf %.1lf %.1lf vel: "
                                 "%.1lf acc: %.1lf smooth: %.1lf FRAME: %s",
                                 double(pose[0]), double(pose[1]), double(pose[2]), double(pose[3]), double(pose[4]),
                                 double(pose[5]), double(pose[6]), double(pose[7]), double(pose[8]), double(velocity),
                                 double(acceleration), double(smoothing), frame.c_str());
    if (Appended(connection, id, line, [&](Programs::IPO& ipo) {
            // This call takes the nine values one by one, not as an array with a count, so their
            // order here has to match the order of the scan.
            ipo.AddCommandLinear(line, pose[0], pose[1], pose[2], pose[3], pose[4], pose[5], pose[6], pose[7], pose[8],
                                 velocity, frame, acceleration, smoothing);
        }))
        Ack(connection, id, line);
}

// Has the same fields and limits as Joint, but the nine values are offsets and go to
// AddCommandRelativeJoint. Mixing up the two calls would compile, since both take the same
// argument types here.
void RelativeJoint(CRIServer& connection, CRIRequest& request)
{
    int id = 0, line = 0;
    std::array<float, 9> offsets{};
    float velocity = 0.0f, acceleration = DefaultAcceleration, smoothing = DefaultSmoothing;
    const CRIScanResult read =
        request.Scan("CRISTART %d PROG %d RELATIVEJOINT %f %f %f %f %f %f EXT %f %f %f VEL %f ACC %f SM %f CRIEND", &id,
                     &line, &offsets[0], &offsets[1], &offsets[2], &offsets[3], &offsets[4], &offsets[5], &offsets[6],
                     &offsets[7], &offsets[8], &velocity, &acceleration, &smoothing);
    if (Incomplete(connection, read, 12, id, line,
                   "CRI-Server: Could not define relative joint command! (invalid number of arguments)"))
        return;
    Log::instance()->addInternal(LogLevel::INFO,
                                 "CRI-Server: RELATIVEJOINT %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf ext: %.1lf %.1lf %.1lf "
                                 "vel: %.1lf acc: %.1lf smooth: %.1lf",
                                 double(offsets[0]), double(offsets[1]), double(offsets[2]), double(offsets[3]),
                                 double(offsets[4]), double(offsets[5]), double(offsets[6]), double(offsets[7]),
                                 double(offsets[8]), double(velocity), double(acceleration), double(smoothing));
    if (Appended(connection, id, line, [&](Programs::IPO& ipo) {
            ipo.AddCommandRelativeJoint(line, 9, offsets, velocity, acceleration, smoothing);
        }))
        Ack(connection, id, line);
}

// Takes three offsets and a velocity only, without EXT values. The velocity has no keyword before
// it: it is simply the fourth number.
void RelativeLinear(CRIServer& connection, CRIRequest& request)
{
    int id = 0, line = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float velocity = 0.0f, acceleration = DefaultAcceleration, smoothing = DefaultSmoothing;
    std::string frame;
    // The frame name is bounded like LINEAR's.
    const CRIScanResult read =
        request.Scan("CRISTART %d PROG %d RELATIVELINEAR %f %f %f %f USERFRAME %1023s ACC %f SM %f CRIEND", &id, &line,
                     &x, &y, &z, &velocity, &frame, &acceleration, &smoothing);
    // Six required fields: id, line, x, y, z and velocity.
    if (Incomplete(connection, read, 6, id, line,
                   "CRI-Server: Could not define relative linear command! (invalid number of arguments)"))
        return;
    // The same rule as in Linear with the smaller count: six fields end at the velocity, and a
    // seventh would be the frame name.
    if (read.count == 6)
        frame = "#base";
    if (!Appended(connection, id, line, [&](Programs::IPO& ipo) {
            ipo.AddCommandRelativeLinear(line, x, y, z, velocity, frame, acceleration, smoothing);
        }))
        return;
    // Written after the append, unlike in Joint, Linear and RelativeJoint, so a command the
    // interpreter refused leaves no entry here.
    Log::instance()->addInternal(LogLevel::INFO,
                                 "CRI-Server: RELATIVELINEAR %.1lf %.1lf %.1lf vel: %.1lf acc: %.1lf smooth: %.1lf",
                                 double(x), double(y), double(z), double(velocity), double(acceleration),
                                 double(smoothing));
    Ack(connection, id, line);
}

// Has no frame field, so ACC directly follows the velocity. "10 0 0 50 ACC 60" after the keyword
// gives seven fields: acceleration 60 is taken and smoothing stays at 20.
void RelativeTool(CRIServer& connection, CRIRequest& request)
{
    int id = 0, line = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float velocity = 0.0f, acceleration = DefaultAcceleration, smoothing = DefaultSmoothing;
    const CRIScanResult read = request.Scan("CRISTART %d PROG %d RELATIVETOOL %f %f %f %f ACC %f SM %f CRIEND", &id,
                                            &line, &x, &y, &z, &velocity, &acceleration, &smoothing);
    if (Incomplete(connection, read, 6, id, line,
                   "CRI-Server: Could not define relative tool command! (invalid number of arguments)"))
        return;
    if (!Appended(connection, id, line, [&](Programs::IPO& ipo) {
            ipo.AddCommandRelativeTool(line, x, y, z, velocity, acceleration, smoothing);
        }))
        return;
    Log::instance()->addInternal(LogLevel::INFO,
                                 "CRI-Server: RELATIVETOOL %.1lf %.1lf %.1lf vel: %.1lf acc: %.1lf smooth: %.1lf",
                                 double(x), double(y), double(z), double(velocity), double(acceleration),
                                 double(smoothing));
    Ack(connection, id, line);
}

void Gripper(CRIServer& connection, CRIRequest& request)
{
    int id = 0, line = 0;
    std::array<float, 3> values{};
    const CRIScanResult read =
        request.Scan("CRISTART %d PROG %d GRIPPER %f %f %f CRIEND", &id, &line, &values[0], &values[1], &values[2]);
    // All fields are required here: id, line and three values make 5, and there are no defaults to
    // fall back on.
    if (Incomplete(connection, read, 5, id, line,
                   "CRI-Server: Could not define gripper command! (invalid number of arguments)"))
        return;
    if (!Appended(connection, id, line, [&](Programs::IPO& ipo) { ipo.AddCommandGripper(line, values); }))
        return;
    Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: GRIPPER %.1lf %.1lf %.1lf", double(values[0]),
                                 double(values[1]), double(values[2]));
    Ack(connection, id, line);
}

void Wait(CRIServer& connection, CRIRequest& request)
{
    int id = 0, line = 0, milliseconds = 0;
    const CRIScanResult read = request.Scan("CRISTART %d PROG %d WAIT %d CRIEND", &id, &line, &milliseconds);
    // The three fields are the id, the line and the waiting time, so a WAIT without a number is
    // refused and not added as a wait of 0.
    if (Incomplete(connection, read, 3, id, line,
                   "CRI-Server: Could not define wait command! (invalid number of arguments)"))
        return;
    if (!Appended(connection, id, line, [&](Programs::IPO& ipo) { ipo.AddCommandWait(line, milliseconds); }))
        return;
    Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: WAIT %d", milliseconds);
    Ack(connection, id, line);
}

void DigitalOut(CRIServer& connection, CRIRequest& request)
{
    int id = 0, line = 0, channel = 0;
    std::string word;
    // Not const as in the other rows, because the count may be corrected below. "DOUT 21 CRIEND"
    // reads as channel 21 and the word "CRIEND", which makes four fields; lowered to 3, it is
    // refused as incomplete.
    CRIScanResult read = request.Scan("CRISTART %d PROG %d DOUT %d %31s CRIEND", &id, &line, &channel, &word);
    // With only a channel the state word would be the frame end.
    if (read.count == 4 && word == "CRIEND")
        read.count = 3;
    if (Incomplete(connection, read, 4, id, line,
                   "CRI-Server: Could not define dout command! (invalid number of arguments)"))
        return;
    // Only the word "true", in upper or lower case, switches on. Any other word, such as "1" or
    // "on", passes the field check and means off.
    const bool state = StringUtils::ToLower(word) == "true";
    if (!Appended(connection, id, line, [&](Programs::IPO& ipo) { ipo.AddCommandDIO(line, channel, state); }))
        return;
    Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: DOUT %d to %d", channel, state ? 1 : 0);
    Ack(connection, id, line);
}

} // namespace

// The row functions are local to this source, so this table is the only way to reach them: a new
// keyword needs its entry here as well as its function.
void AddCRIProgRows(CRIRowTable& table)
{
    const CRIKind kind = CRIKind::PROG;
    table.Add(kind, CRIRow{"JOINT", Joint});
    table.Add(kind, CRIRow{"RELATIVEJOINT", RelativeJoint});
    table.Add(kind, CRIRow{"LINEAR", Linear});
    table.Add(kind, CRIRow{"RELATIVELINEAR", RelativeLinear});
    table.Add(kind, CRIRow{"RELATIVETOOL", RelativeTool});
    table.Add(kind, CRIRow{"GRIPPER", Gripper});
    table.Add(kind, CRIRow{"WAIT", Wait});
    table.Add(kind, CRIRow{"DOUT", DigitalOut});
}

} // namespace Zorvan
