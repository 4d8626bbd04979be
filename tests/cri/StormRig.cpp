// The motion storm's steps (StormRig.h): how the rig carries out each step
// a user takes through a front end, the program texts it draws, the stream
// client, the end of a run, and the judging of the recorded set-points.

#include "StormRig.h"

#include <cstdlib>
#include <iostream>

namespace ZorvanTest {

// ---- Program text ------------------------------------------------------------------------

// One to five elements drawn from seed: joint moves, lines, circles,
// blends, a joint turn-back (there and back through a blended corner), a
// repeated point, a path file (a circle of points around the home TCP,
// half of them with a turn of the tool in place at its first point).
std::string StormRig::ProgramOf(std::uint32_t count, std::uint32_t seed)
{
    std::mt19937 engine(seed);
    const auto draw = [&] { return static_cast<std::uint32_t>(engine()); };
    const SetPointLimits limits = Limits();
    const auto vel = [&] { return static_cast<float>((0.2 + 0.8 * Share(draw())) * limits.cartVel); };
    const auto smooth = [&] { return draw() % 3 == 0 ? 0.0f : static_cast<float>(draw() % 101); };
    std::string text;
    int nr = 1;
    for (std::uint32_t e = 0; e < 1 + count % 5; ++e) {
        const std::uint32_t kind = draw() % 20;
        if (kind < 7) {
            text += Joint(JointsNearHome(draw(), 0.15), nr++, 20 + draw() % 81, 50 + draw() % 51, smooth());
        } else if (kind < 12) {
            const std::array<double, 3> o = OffsetNearHome(draw(), 60);
            text += Linear(float(o[0]), float(o[1]), float(o[2]), vel(), smooth(), nr++);
        } else if (kind < 14) {
            const std::array<double, 3> helper = OffsetNearHome(draw(), 40);
            const std::array<double, 3> to = OffsetNearHome(draw(), 40);
            text += Circular(helper, to, vel(), smooth(), nr++);
        } else if (kind < 16) {
            const std::array<double, 6> p = JointsNearHome(draw(), 0.1);
            const std::array<double, 6> q = JointsNearHome(draw(), 0.15);
            text += Joint(p, nr, 100, 100, 0) + Joint(q, nr + 1, 100, 100, 80) + Joint(p, nr + 2, 100, 100, 0);
            nr += 3;
        } else if (kind < 18) {
            const std::array<double, 3> o = OffsetNearHome(draw(), 60);
            const float v = vel(), s = smooth();
            text += Linear(float(o[0]), float(o[1]), float(o[2]), v, s, nr) +
                Linear(float(o[0]), float(o[1]), float(o[2]), v, s, nr + 1);
            nr += 2;
        } else {
            const DataTypes::Vector3 p = HomeTcp();
            const double radius = 10 + Share(draw()) * 30;
            // Half of them turn the tool in place at the first point (it
            // stands there twice, the second time turned) and keep that
            // orientation round the circle.
            const bool turning = kind == 19;
            std::string turned, kept;
            if (turning) {
                const DataTypes::Vector3 axis =
                    m_Family.planeXZ ? DataTypes::Vector3{0, 1, 0} : DataTypes::Vector3{0, 0, 1};
                DataTypes::RobotState t = m_Home;
                t.tcp.RotateAxisAngle(axis, static_cast<float>(draw() % 2 ? 1 : -1) * (20.0f + draw() % 61));
                t.UpdateABC();
                kept = ";" + Number(m_Home.a) + ";" + Number(m_Home.b) + ";" + Number(m_Home.c);
                turned = ";" + Number(t.a) + ";" + Number(t.b) + ";" + Number(t.c);
            }
            std::string csv;
            for (int k = turning ? -1 : 0; k <= 40; ++k) {
                const double a = 2 * M_PI * std::max(k, 0) / 40;
                const std::array<double, 3> o = InPlane({radius * std::cos(a) - radius, radius * std::sin(a), 0});
                csv += Number(p.x + o[0]) + ";" + Number(p.y + o[1]) + ";" + Number(p.z + o[2]) +
                    (k < 0 ? kept : turned) + "\n";
            }
            m_Root.WriteFile("Data/Programs/stormpath.csv", csv);
            text +=
                "<Path Nr=\"" + std::to_string(nr++) + "\" File=\"stormpath.csv\" VelMMS=\"" + Number(vel()) + "\"/>\n";
        }
    }
    return text;
}

void StormRig::Do(const StormStep& step)
{
    const std::uint32_t r0 = step.r[0], r1 = step.r[1], r2 = step.r[2], r3 = step.r[3];
    const SetPointLimits limits = Limits();
    const std::string name = "storm" + std::to_string(r2 % 3) + ".xml";
    const auto writeProgram = [&] {
        const std::string text = ProgramOf(r0, r1);
        if (std::getenv("ZORVAN_STORM_TRACE") != nullptr)
            std::cerr << "storm program " << name << ":\n" << text;
        m_Root.WriteFile("Data/Programs/" + name, ProgramText(text));
    };
    const auto waitLoaded = [&] {
        WaitHandled([&] { return !robot->GetIPO().IsProgramLoading(); }, "the load of " + name);
    };
    const auto app = [&](const std::string& what, auto call) {
        Async(
            [&] {
                try {
                    Zorvan::Apps::AppRobotBinding binding(m_Shared);
                    call(binding);
                } catch (const std::runtime_error& e) {
                    // StartAt refuses while a program runs, as documented.
                    if (what != "StartAt")
                        throw;
                }
            },
            "the app's " + what);
    };
    using Runner = Zorvan::Apps::AppRobotLink::Runner;
    switch (step.kind) {
    case StormKind::LoadProgram:
        writeProgram();
        Request("CMD LoadProgram " + name);
        waitLoaded();
        break;
    case StormKind::Start: Request("CMD StartProgram"); break;
    case StormKind::Pause: Request("CMD PauseProgram"); break;
    case StormKind::Stop: Request("CMD StopProgram"); break;
    case StormKind::StartAt:
        // While a program runs StartAt's exception ends the connection.
        Request("CMD StartAt " + name + " " + std::to_string(r0 % 4), Reply::CmdOrEnds);
        waitLoaded();
        break;
    case StormKind::Override: Request("CMD Override " + std::to_string(OverrideOf(r0))); break;
    case StormKind::Jog: {
        static const char* const modes[] = {"MotionTypeJoint", "MotionTypeJoint", "MotionTypeCartBase",
                                            "MotionTypeCartTool"};
        const bool joint = r3 % 4 < 2;
        Request(std::string("CMD ") + modes[r3 % 4]);
        m_Jog = {};
        const std::size_t axes = joint ? std::max<std::size_t>(limits.joints, 1) : 6;
        m_Jog[r0 % axes] = static_cast<float>((r1 % 2 ? 1 : -1) * (10 + r1 % 91));
        if (r2 % 3 == 0)
            m_Jog[r2 % axes] = static_cast<float>(r2 % 2 ? 50 : -50);
        KeepClientsAlive();
        break;
    }
    case StormKind::JogStop:
        m_Jog = {};
        KeepClientsAlive();
        break;
    case StormKind::Silence: m_SilentUntil = m_T + std::chrono::milliseconds(2500 + r0 % 1500); break;
    case StormKind::MoveJoint: {
        const std::array<double, 6> a = JointsNearHome(r0, 0.2);
        std::string text = "CMD Move Joint";
        for (const double v : a)
            text += " " + Number(v);
        text += " 0 0 0 " + std::to_string(10 + r1 % 91) + " " + (r2 % 3 == 0 ? "-1" : std::to_string(10 + r2 % 91));
        Request(text, Reply::CmdOrEnds);
        break;
    }
    case StormKind::MoveCart: {
        const std::array<double, 3> o = OffsetNearHome(r0, 60);
        const DataTypes::Vector3 p = HomeTcp();
        Request("CMD Move Cart " + Number(p.x + o[0]) + " " + Number(p.y + o[1]) + " " + Number(p.z + o[2]) + " " +
                    Number(m_Home.a) + " " + Number(m_Home.b) + " " + Number(m_Home.c) + " 0 0 0 " +
                    Number((0.1 + 0.9 * Share(r1)) * limits.cartVel) + " #base " +
                    (r2 % 3 == 0 ? "-1" : std::to_string(10 + r2 % 91)),
                Reply::CmdOrEnds);
        break;
    }
    case StormKind::MoveRelative:
        if (r3 % 2 == 0) {
            std::array<double, 9> d{};
            d[r0 % std::max<std::size_t>(limits.joints, 1)] = (Share(r1) * 2 - 1) * 10;
            std::string text = "CMD Move RelativeJoint";
            for (const double v : d)
                text += " " + Number(v);
            Request(text + " " + std::to_string(10 + r2 % 91) + " -1", Reply::CmdOrEnds);
        } else {
            const std::array<double, 3> o = InPlane({(Share(r0) * 2 - 1) * 30, (Share(r1) * 2 - 1) * 30, 0});
            Request("CMD Move RelativeBase " + Number(o[0]) + " " + Number(o[1]) + " " + Number(o[2]) +
                        " 0 0 0 0 0 0 " + Number((0.1 + 0.9 * Share(r2)) * limits.cartVel) + " #base",
                    Reply::CmdOrEnds);
        }
        break;
    case StormKind::MoveStop: Request("CMD Move Stop"); break;
    case StormKind::Stream: BeginStream(step); break;
    case StormKind::Tool:
        Request(r0 % 2 ? "CONFIG SetTool Pen.xml false" : "CONFIG SetTool none false", Reply::Any);
        break;
    case StormKind::Limits: ChangeLimits(r0, r1); break;
    case StormKind::VBox: {
        const DataTypes::Vector3 p = Published().tcp.GetTranslation();
        const double h = 100 + Share(r1) * 500;
        Request(r0 % 3 == 0 ? std::string("CONFIG SetVBox false 0 0 0 0 0 0")
                            : "CONFIG SetVBox true " + Number(p.x - h) + " " + Number(p.x + h) + " " + Number(p.y - h) +
                        " " + Number(p.y + h) + " " + Number(p.z - h) + " " + Number(p.z + h),
                Reply::Any);
        break;
    }
    case StormKind::Enable: Request("CMD Enable"); break;
    case StormKind::Disable: Request("CMD Disable"); break;
    case StormKind::Reset: Request("CMD Reset"); break;
    case StormKind::ModbusStart:
        if (r0 % 2)
            ModbusCoil(122);
        else
            ModbusRegisters(260, {1});
        break;
    case StormKind::ModbusStop:
        if (r0 % 2)
            ModbusCoil(124);
        else
            ModbusRegisters(260, {0});
        break;
    case StormKind::ModbusPause:
        if (r0 % 2)
            ModbusCoil(123);
        else
            ModbusRegisters(260, {2});
        break;
    case StormKind::ModbusOverride: ModbusRegisters(187, {static_cast<std::uint16_t>(OverrideOf(r0) * 100)}); break;
    case StormKind::ModbusName: {
        writeProgram();
        std::vector<std::uint16_t> registers(32);
        Zorvan::Modbus::ModbusServer::StringToRegisters(name, registers.data(), 32, false);
        ModbusRegisters(267, registers);
        waitLoaded();
        break;
    }
    case StormKind::ModbusUnload: ModbusCoil(135); break;
    case StormKind::AppStart:
        app("Start", [](auto& b) {
            std::string refusal;
            b.StartRunner(Runner::Motion, refusal);
        });
        break;
    case StormKind::AppStop: app("Stop", [](auto& b) { b.StopRunner(Runner::Motion); }); break;
    case StormKind::AppLoad:
        writeProgram();
        app("Load", [&](auto& b) { b.LoadProgram(Runner::Motion, name); });
        break;
    case StormKind::AppUnload: app("Unload", [](auto& b) { b.UnloadPrograms(Runner::Motion); }); break;
    case StormKind::AppStartAt:
        app("StartAt", [&](auto& b) { b.StartAt(Runner::Motion, name, static_cast<int>(r0 % 4)); });
        break;
    case StormKind::AppMoveTo: {
        Zorvan::Apps::MoveToTarget target;
        if (r3 % 2 == 0) {
            const std::array<double, 6> a = JointsNearHome(r0, 0.2);
            for (std::size_t j = 0; j < 6; ++j)
                target.joints[j] = static_cast<float>(a[j]);
            target.velocity = static_cast<float>(10 + r1 % 91);
        } else {
            const std::array<double, 3> o = OffsetNearHome(r0, 60);
            const DataTypes::Vector3 p = HomeTcp();
            target.kind = Zorvan::Apps::MoveToTarget::Kind::Cart;
            target.position = {static_cast<float>(p.x + o[0]), static_cast<float>(p.y + o[1]),
                               static_cast<float>(p.z + o[2])};
            target.orientation = {m_Home.a, m_Home.b, m_Home.c};
            target.velocity = static_cast<float>((0.1 + 0.9 * Share(r1)) * limits.cartVel);
        }
        target.acceleration = static_cast<float>(r2 % 3 == 0 ? -1 : 10 + r2 % 91);
        app("MoveTo", [&](auto& b) {
            b.MoveTo(target);
            std::string refusal;
            b.StartRunner(Runner::MoveTo, refusal);
        });
        break;
    }
    case StormKind::Takeover: {
        Peer* old = Active();
        Connect();
        if (m_Peers.empty() || m_Outcome.Failed())
            break;
        Exchange(*m_Peers.back(), "CMD SetActive true", Reply::Any);
        // Half the time the old client leaves without a word.
        if (old != nullptr && r0 % 2 == 0)
            old->client->Close();
        break;
    }
    case StormKind::Mode: SwitchMode(r0, r1); break;
    case StormKind::PLCPlay: PressPLC(PLCPlayInput); break;
    case StormKind::PLCPause: PressPLC(PLCPauseInput); break;
    case StormKind::PLCAltStart: PressPLC(PLCAltStartInput); break;
    case StormKind::PLCReference: ReferenceAll(r0); break;
    case StormKind::Frame: {
        static const char* const frames[] = {Zorvan::UserFramesSingleton::BASE_FRAME,
                                             Zorvan::UserFramesSingleton::TOOL_FRAME, StormFrame};
        Request(std::string("CMD SelectUserFrame ") + frames[r0 % 3]);
        break;
    }
    case StormKind::LookAhead: Request("CONFIG SetPathGeneration " + std::to_string(1 + r0 % 12), Reply::Any); break;
    case StormKind::Count: break;
    }
}

// The automatic key and the manual-motion input as a user turns them:
// automatic, manual (its TCP speed drawn anew when manual begins: 2 to 30
// percent of the TCP's velocity limit) or no motion; half the time turned
// back to automatic 0.1 to 1.1 s later.
void StormRig::SwitchMode(std::uint32_t r0, std::uint32_t r1)
{
    static const int modes[] = {0, 1, 1, 2};
    const int mode = modes[r0 % 4];
    if (mode == 1 && robot->GetCycleOperationMode() != 1)
        Zorvan::RobotMasterTestAccess::SetManualModeMaxVelocity(*robot,
                                                                static_cast<float>((0.02 + 0.28 * Share(r1)) *
                                                                                   Limits().cartVel));
    sim->inputs[ModeAutoInput] = mode == 0;
    sim->inputs[ModeManualInput] = mode == 1;
    if (mode == 0 || (r0 >> 8) % 2 == 0)
        return;
    Until(m_T + Cycle * static_cast<int>(25 + (r0 >> 9) % 250));
    sim->inputs[ModeAutoInput] = true;
    sim->inputs[ModeManualInput] = false;
}

// A PLC input pressed for three cycles (its rising edge acts), then let go.
void StormRig::PressPLC(int input)
{
    sim->inputs[static_cast<std::size_t>(input)] = true;
    Until(m_T + Cycle * 3);
    sim->inputs[static_cast<std::size_t>(input)] = false;
}

void StormRig::ReferenceAll(std::uint32_t r)
{
    Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
    state.m_PLCRefUseEvents = r % 3 == 2;
    state.m_PLCJointToRef.fill(-1);
    if (r % 3 == 1)
        for (std::size_t j = 0; j < Limits().joints; ++j)
            state.m_PLCJointToRef[j] = static_cast<int>(j);
    PressPLC(PLCReferenceInput);
}

int StormRig::OverrideOf(std::uint32_t r)
{
    static const int common[] = {1, 5, 10, 25, 50, 75, 100, 100};
    return r % 3 == 0 ? static_cast<int>(1 + (r >> 8) % 100) : common[(r >> 8) % 8];
}

// A CONFIG SetKinematicLimits request that widens one joint's range or
// narrows it as far as the arm's place allows.
void StormRig::ChangeLimits(std::uint32_t r0, std::uint32_t r1)
{
    const SetPointLimits limits = Limits();
    if (limits.joints == 0)
        return;
    const std::size_t joint = r0 % limits.joints;
    const double at = Published().targetJointPos[joint];
    std::string text = "CONFIG SetKinematicLimits";
    for (std::size_t j = 0; j < limits.joints; ++j) {
        double min = limits.min[j], max = limits.max[j];
        if (!std::isfinite(min) || !std::isfinite(max)) {
            min = max = 0; // no range, as the robot file gives it
        } else if (j == joint) {
            const double share = Share(r1);
            if (r0 % 2 == 0) {
                min -= 0.1 * share * (max - min);
                max += 0.1 * share * (max - min);
            } else {
                min = std::min(at, min + share * (at - min));
                max = std::max(at, max - share * (max - at));
            }
        }
        text += " " + Number(min) + " " + Number(max);
    }
    const std::vector<Frame> frames = Request(text, Reply::Any);
    if (!frames.empty() && frames[0].payload.rfind("CONFIG KinematicLimits", 0) == 0)
        m_LimitsFrom.push_back({sim->setPoints.size(), Limits()});
}

// ---- The stream ------------------------------------------------------------------------------

// A client streams joint targets from where the arm stands at 50 to 250
// frames a second: one or two joints at up to 0.9 of their velocity; it may
// jump once (a target no pace reaches), stop (keep its target) and leave.
void StormRig::BeginStream(const StormStep& step)
{
    const std::uint32_t r0 = step.r[0], r1 = step.r[1], r2 = step.r[2], r3 = step.r[3];
    const SetPointLimits limits = Limits();
    // The client connects, then asks for the interface as the source; a
    // client still streaming leaves just before (its socket closes).
    if (m_Stream && std::getenv("ZORVAN_STORM_TRACE") != nullptr)
        std::cerr << "storm " << m_T.count() / 1000000 << " ms: a new stream client replaces one with "
                  << m_Stream->frames << " frames to go\n";
    m_Stream.reset();
    Stream stream;
    stream.client = StartStream();
    Request("CMD UsePositionInterface true");
    if (m_Outcome.Failed())
        return;
    const int rate = 50 + static_cast<int>(r0 % 201);
    stream.interval = std::chrono::nanoseconds(1'000'000'000 / rate);
    stream.frames = static_cast<int>(rate * (0.5 + 2.5 * Share(r1)));
    stream.target = Joints();
    stream.fromRest = robot->IsStanding();
    const std::size_t joints = std::max<std::size_t>(std::min<std::size_t>(limits.joints, 6), 1);
    for (int k = 0; k < 1 + static_cast<int>(r2 % 2); ++k) {
        const std::size_t j = (r2 / 2 + static_cast<std::uint32_t>(k)) % joints;
        const double share = 0.1 + 0.8 * Share(r2 * 2654435761u + static_cast<std::uint32_t>(k));
        stream.perFrame[j] = (r3 % 2 ? 1 : -1) * share * limits.vel[j] / rate;
    }
    stream.jumpAt = r3 % 5 == 0 ? stream.frames / 2 : -1;
    stream.holdFrom = r3 % 3 == 1 ? stream.frames * 2 / 3 : stream.frames;
    stream.nextT = m_T;
    m_Stream = std::move(stream);
    StreamFrame();
}

void StormRig::StreamFrame()
{
    Stream& s = *m_Stream;
    if (s.frames-- <= 0) {
        // It leaves: its socket closes.
        m_Stream.reset();
        return;
    }
    const SetPointLimits limits = Limits();
    const int sent = s.holdFrom - s.frames;
    std::array<double, 6> target = s.target;
    if (sent > 0) {
        for (std::size_t j = 0; j < 6 && j < limits.joints; ++j) {
            target[j] += s.perFrame[j];
            // Near a range's end the client stops that joint at once; one
            // that began nearer stays where it is (a client does not jump).
            if (std::isfinite(limits.min[j]))
                target[j] = std::clamp(target[j], std::min(limits.min[j] + 1.0, s.target[j]),
                                       std::max(limits.max[j] - 1.0, s.target[j]));
        }
        s.target = target;
    }
    if (s.frames == s.jumpAt) {
        // As far as A1 goes in a second: no pace reaches it.
        const std::size_t j = 0;
        target[j] += target[j] > HomeJoints()[j] ? -limits.vel[j] : limits.vel[j];
    }
    const bool jump = s.frames == s.jumpAt;
    const std::string answer = s.client->SendJoints(target);
    if (answer.rfind("<", 0) == 0)
        Fail("stream frame answered " + answer);
    // A stream from rest within the joints' velocity is followed while the
    // interface is the position source; only the jump may be refused.
    else if (answer != "OK" && !jump && s.fromRest && robot->IsPositionInterfaceInUse())
        Fail("a stream at " + std::to_string(1'000'000'000 / s.interval.count()) +
             " frames/s within the limits refused: " + answer);
    s.nextT += s.interval;
}

// ---- The end ----------------------------------------------------------------------------------

void StormRig::Finale()
{
    m_SilentUntil = {};
    m_Jog = {};
    m_Stream.reset();
    DropClosed();
    KeepClientsAlive();
    Request("CMD StopProgram");
    Request("CMD Move Stop");
    for (int c = 0; c < 5000 && !m_Outcome.Failed(); ++c) {
        Until(m_T + Cycle);
        if (robot->IsStanding() && robot->GetIPO().GetRunState() == IPO::STOPPED &&
            robot->GetMoveToIPO().GetRunState() == IPO::STOPPED && c > 50)
            break;
    }
    Until(m_T + Cycle * 25);
    if (m_Motion.open)
        Fail("a start of the program without its end event");
    if (m_MoveTo.open)
        Fail("a start of a move-to without its end event");
    if (!robot->IsStanding())
        Fail("the arm did not come to rest after the stop (program " + std::to_string(robot->GetIPO().GetRunState()) +
             (robot->GetIPO().IsHalting() ? " halting" : "") + ", move-to " +
             std::to_string(robot->GetMoveToIPO().GetRunState()) +
             (robot->GetMoveToIPO().IsHalting() ? " halting" : "") + ", position interface " +
             (robot->IsPositionInterfaceInUse() ? "in use" : "off") + ", last set-points " + LastSetPoints(3) + ")");
}

std::string StormRig::LastSetPoints(std::size_t count) const
{
    std::string text;
    const std::vector<SetPoint>& points = sim->setPoints;
    for (std::size_t i = points.size() - std::min(count, points.size()); i < points.size(); ++i) {
        text += "[";
        for (std::size_t j = 0; j < 9; ++j) {
            char value[32];
            std::snprintf(value, sizeof value, "%s%.9g", j ? " " : "", double(points[i][j]));
            text += value;
        }
        text += "]";
    }
    return text;
}

// Every set-point sent with the motors on against the limits in force; a
// run after the motors were off starts from rest where the arm stands.
// The motors' state is taken as each set-point was sent: the tick that
// enables sends its set-point before it enables.
void StormRig::JudgeSetPoints()
{
    const std::vector<SetPoint>& points = sim->setPoints;
    std::size_t limitsAt = 0;
    std::vector<SetPoint> run;
    std::vector<std::size_t> index; // of each point of run in points
    const auto judge = [&] {
        const SetPointLimits& limits = m_LimitsFrom[limitsAt].second;
        const SetPointVerdict verdict = ZorvanTest::Judge(run, limits);
        if (!verdict.violations.empty()) {
            std::size_t at = 0;
            std::sscanf(verdict.violations[0].c_str(), "set-point %zu", &at);
            const std::size_t global = index[std::min(at, index.size() - 1)];
            m_Step = m_StepOf[global];
            Fail("cycle " + std::to_string(global) + ": " + verdict.violations[0] + " (" + Figures(verdict) + ")");
        }
    };
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (limitsAt + 1 < m_LimitsFrom.size() && m_LimitsFrom[limitsAt + 1].first <= i) {
            judge();
            ++limitsAt;
            // Judged on: the last two points carry the velocity over.
            const std::size_t keep = std::min<std::size_t>(run.size(), 2);
            run.erase(run.begin(), run.end() - static_cast<std::ptrdiff_t>(keep));
            index.erase(index.begin(), index.end() - static_cast<std::ptrdiff_t>(keep));
        }
        if (!sim->setPointsEnabled[i]) {
            // The simulated arm stands where the set-points sent while
            // off left it: enabled again, it starts from rest there.
            if (!run.empty())
                judge();
            run.assign(2, points[i]);
            index.assign(2, i);
            continue;
        }
        run.push_back(points[i]);
        index.push_back(i);
    }
    if (run.size() > 2)
        judge();
}

} // namespace ZorvanTest
