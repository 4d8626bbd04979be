#pragma once
// The path-file storm: a program of a joint move and a path file of twelve
// points (no smoothing) on a kinematic family of the test data, drawn from
// a seed (the joint move's target, speed and blend; the points' legs from
// repeated points and hair-thin steps to sharp corners and arcs; with or
// without the tool's orientation, turned or held; the path velocity and
// the override), on the family's robot file or on a variant of it (each
// joint's velocity and acceleration, AccLin and its change scaled; the
// five-axis arm's links and offsets drawn anew, as an integrator's own
// arm has them), interrupted at random cycles by what the front ends ask
// of a running program: pause, continue, stop, start afresh, an override,
// a jog held and let go. Every cycle the set-point monitor must stay quiet
// (the run fails at its first action, with the monitor's line), and the
// program comes to its end with the arm at rest.
//
// A case prints as text (its family, the variant's and the program's
// seeds, one interruption a line) and reads back from it, so that a failure
// the search found (RobotPathFileStormFamilyTest.cpp, scripts/storm.sh
// --path-files), shrunk to the fewest interruptions, replays as a named
// case.

#include "PathFileFamilyRig.h"

#include "programs/commands/CommandPath.h"

#include "support/ShrinkSteps.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace ZorvanTest {

// What a front end asks of the running program.
enum class PathStormKind : std::uint8_t { Pause, Continue, Stop, Start, Override, Jog, JogStop, Count };

struct PathStormEvent {
    PathStormKind kind = PathStormKind::Pause;
    int delay = 0; // cycles after the event before (the first: after the start)
    std::uint32_t r = 0; // the kind's choice (override, jog axis and speed)
    bool operator==(const PathStormEvent&) const = default;
};

struct PathStormCase {
    std::string family;
    std::uint32_t robot = 0; // the robot file's variant; 0: as the test data has it
    std::uint32_t program = 0; // the program's draw
    std::vector<PathStormEvent> events;
};

inline const char* PathStormName(PathStormKind kind)
{
    static const char* const names[] = {"Pause", "Continue", "Stop", "Start", "Override", "Jog", "JogStop"};
    return names[static_cast<std::size_t>(kind)];
}

inline std::string ToText(const PathStormCase& c)
{
    std::ostringstream text;
    text << c.family << " " << c.robot << " " << c.program << "\n";
    for (const PathStormEvent& e : c.events)
        text << PathStormName(e.kind) << " " << e.delay << " " << e.r << "\n";
    return text.str();
}

// The case of ToText's text; an unknown kind ends the reading.
inline PathStormCase PathStormFromText(const std::string& text)
{
    PathStormCase c;
    std::istringstream in(text);
    in >> c.family >> c.robot >> c.program;
    std::string name;
    while (in >> name) {
        std::size_t k = 0;
        while (k < static_cast<std::size_t>(PathStormKind::Count) && name != PathStormName(PathStormKind(k)))
            ++k;
        if (k == static_cast<std::size_t>(PathStormKind::Count))
            break;
        PathStormEvent e;
        e.kind = PathStormKind(k);
        in >> e.delay >> e.r;
        c.events.push_back(e);
    }
    return c;
}

// A case drawn from seed on family: half of them on a variant of its
// robot file, up to eight interruptions.
inline PathStormCase PathStormDraw(std::uint64_t seed, const std::string& family)
{
    std::mt19937_64 engine(seed * 0x9E3779B97F4A7C15ULL + 7);
    const auto draw = [&] { return static_cast<std::uint32_t>(engine() >> 32); };
    PathStormCase c;
    c.family = family;
    c.robot = draw() % 2 == 0 ? 0 : draw() | 1u;
    c.program = draw();
    static const unsigned weights[] = {3, 3, 1, 2, 3, 2, 1};
    unsigned total = 0;
    for (const unsigned w : weights)
        total += w;
    const int count = static_cast<int>(draw() % 9);
    for (int i = 0; i < count; ++i) {
        PathStormEvent e;
        unsigned pick = draw() % total;
        std::size_t k = 0;
        while (pick >= weights[k])
            pick -= weights[k++];
        e.kind = PathStormKind(k);
        const std::uint32_t d = draw();
        e.delay = static_cast<int>(d % 4 == 0 ? d % 400 : d % 60);
        e.r = draw();
        c.events.push_back(e);
    }
    return c;
}

// How a run went: the monitor's first action (cycle from the start, the
// interruption that came last before it, the monitor's line), whether the
// program came to its end with the arm at rest, and the steps the Path
// command held within the joints' limits off its way.
struct PathStormOutcome {
    bool failed = false; // the monitor acted
    int cycle = -1;
    int event = -1; // -1: before the first interruption
    std::string line;
    bool ended = false; // the program ended (or was stopped) and the arm stands
    bool refused = false; // the family cannot run a path (nothing judged)
    // Cycles whose step the Path command held within the joints' limits
    // off its way (CommandPath::JointsHeld): places its speed planning
    // missed, which the search reports beside the monitor's actions.
    std::uint64_t held = 0;
    // Cycles from the start until the program ended with the arm at rest
    // (the time a program takes, for the search's comparisons).
    int cycles = 0;
    bool Broken() const { return failed || (!ended && !refused); }
    std::string What() const
    {
        if (failed)
            return "the monitor acted at cycle " + std::to_string(cycle) + " after interruption " +
                std::to_string(event) + ": " + line;
        return Broken() ? "the program did not come to its end with the arm at rest" : "held";
    }
};

class PathFileStormRig : public PathFileFamilyRig {
protected:
    void TearDown() override
    {
        // The storm judges the monitor itself, run by run.
        AcceptMonitorActions();
        PathFileFamilyRig::TearDown();
    }

    // Runs c from a robot built afresh; ZORVAN_PATH_STORM_TRACE prints the
    // program, its points and the set-points before the monitor's action.
    PathStormOutcome RunPathStorm(const PathStormCase& c)
    {
        PathStormOutcome outcome;
        const KinematicFamily& family = FamilyNamed(c.family);
        m_Family = family;
        BuildRobot(family.file, family.home, family.extra, true, [&](std::string& text) { VaryRobot(text, c.robot); });
        if (HasFatalFailure())
            return outcome;
        if (RefusesPaths()) {
            outcome.refused = true;
            return outcome;
        }
        const bool trace = std::getenv("ZORVAN_PATH_STORM_TRACE") != nullptr;
        DrainRelay();
        const std::string program = ProgramOf(c.program);
        if (trace)
            std::cerr << ToText(c) << program << ReadWholeFile(m_Root / "Data/Programs/stormpath.csv");
        Load(robot->GetIPO(), "storm.xml", program);
        if (HasFatalFailure())
            return outcome;
        robot->SetOverride(InitialOverride(c.program));
        m_Events.Take();
        Record();
        std::uint64_t actions = robot->GetSetPointMonitorActions();
        const std::uint64_t heldBefore = Zorvan::Programs::CommandPath::JointsHeld();
        int cycle = 0;
        std::array<float, 9> jog{};
        const auto step = [&](int event) {
            // A jog held is kept alive as the front ends do.
            if (jog != std::array<float, 9>{} && cycle % 20 == 0)
                robot->SetJogValues(jog);
            Step();
            ++cycle;
            const std::uint64_t now = robot->GetSetPointMonitorActions();
            if (now == actions || outcome.failed)
                return;
            actions = now;
            outcome.failed = true;
            outcome.cycle = cycle;
            outcome.event = event;
            if (trace)
                TraceSetPoints(14);
            for (const std::string& text : DrainRelayTexts(Zorvan::Logging::LogLevel::ERROR))
                if (text.find("Set-point monitor") != std::string::npos && outcome.line.empty())
                    outcome.line = text;
        };
        robot->StartProgram();
        for (std::size_t i = 0; i < c.events.size() && !outcome.failed; ++i) {
            const PathStormEvent& e = c.events[i];
            for (int k = 0; k < e.delay && !outcome.failed; ++k)
                step(static_cast<int>(i) - 1);
            Apply(e, jog);
        }
        // The finale: the jog let go, an override lowered meanwhile back
        // to the run's, a paused program continued to its end.
        jog = {};
        robot->SetJogValues(jog);
        robot->SetOverride(std::max(robot->GetOverride(), InitialOverride(c.program)));
        const int last = static_cast<int>(c.events.size()) - 1;
        bool continued = false;
        for (int k = 0; k < kFinaleCycles && !outcome.failed; ++k) {
            if (!continued && robot->GetIPO().GetRunState() == IPO::PAUSED) {
                robot->StartProgram();
                continued = true;
            }
            step(last);
            if (!robot->GetIPO().IsReplayRunning() && robot->IsStanding()) {
                outcome.cycles = cycle;
                break;
            }
        }
        for (int k = 0; k < 25 && !outcome.failed; ++k)
            step(last);
        outcome.ended = !robot->GetIPO().IsReplayRunning() && robot->IsStanding();
        outcome.held = Zorvan::Programs::CommandPath::JointsHeld() - heldBefore;
        if (!outcome.ended && trace)
            std::cerr << "not ended: run state " << robot->GetIPO().GetRunState() << ", standing "
                      << robot->IsStanding() << ", command " << Published().programCommandIndex << "\n";
        return outcome;
    }
    // Cycles the finale runs at most: a program still running after them
    // (160 s of a 4 ms cycle) does not come to its end.
    static constexpr int kFinaleCycles = 40000;

    // The last count set-points recorded with their TCP and each joint's step.
    void TraceSetPoints(std::size_t count) const
    {
        const std::vector<SetPoint>& points = sim->setPoints;
        const std::vector<TcpPoint> tcp = TcpOf(points);
        const std::size_t joints = Limits().joints;
        for (std::size_t i = points.size() > count ? points.size() - count : 1; i < points.size(); ++i) {
            std::cerr << "set-point " << i << ": tcp " << tcp[i][0] << " " << tcp[i][1] << " " << tcp[i][2]
                      << ", joints (step)";
            for (std::size_t j = 0; j < joints; ++j)
                std::cerr << " " << points[i][j] << " (" << points[i][j] - points[i - 1][j] << ")";
            std::cerr << "\n";
        }
    }

    // The variant r of the robot file's text (r = 0: unchanged): each
    // joint's velocity and acceleration scaled, AccLin and AccLinInc
    // scaled; a five-axis arm's links, flange distance and lateral offset
    // drawn anew.
    static void VaryRobot(std::string& text, std::uint32_t r)
    {
        if (r == 0)
            return;
        std::mt19937 engine(r);
        const auto factor = [&](double lo, double hi) {
            return lo + (hi - lo) * (static_cast<std::uint32_t>(engine()) / 4294967296.0);
        };
        ScaleAttributes(text, "JointVelocities", "A[1-9]", [&] { return factor(0.5, 1.5); });
        ScaleAttributes(text, "JointAccelerations", "A[1-9]", [&] { return factor(0.25, 1.5); });
        ScaleAttributes(text, "CartAccelerations", "AccLin|AccLinInc", [&] { return factor(0.5, 2.0); });
        if (text.find("ArticulatedArm5Axis") != std::string::npos) {
            ScaleAttributes(text, "Kinematic", "lz2|lz3", [&] { return factor(0.7, 1.4); });
            ScaleAttributes(text, "Kinematic", "lz5", [&] { return factor(0.3, 2.5); });
            const double lateral = engine() % 3 == 0 ? factor(-60.0, 60.0) : 0.0;
            text = std::regex_replace(text, std::regex("ly0=\"[-0-9.]+\""), "ly0=\"" + std::to_string(lateral) + "\"");
        }
    }
    // Every attribute of the element whose name matches names multiplied
    // by by() (drawn in the order they appear).
    template <typename By>
    static void ScaleAttributes(std::string& text, const std::string& element, const std::string& names, By by)
    {
        const std::size_t open = text.find("<" + element + " ");
        if (open == std::string::npos)
            return;
        const std::size_t close = text.find("/>", open);
        std::string tag = text.substr(open, close - open);
        const std::regex attribute("\\b(" + names + ")=\"([-0-9.eE]+)\"");
        std::string scaled;
        std::sregex_iterator it(tag.begin(), tag.end(), attribute), end;
        std::size_t from = 0;
        for (; it != end; ++it) {
            const std::smatch& m = *it;
            const double value = std::stod(m[2].str());
            char number[32];
            std::snprintf(number, sizeof number, "%.6g", value * by());
            scaled +=
                tag.substr(from, static_cast<std::size_t>(m.position(0)) - from) + m[1].str() + "=\"" + number + "\"";
            from = static_cast<std::size_t>(m.position(0) + m.length(0));
        }
        scaled += tag.substr(from);
        text.replace(open, close - open, scaled);
    }

    // The override a program of seed starts at: 100 half the time, else 10
    // to 100.
    static float InitialOverride(std::uint32_t seed)
    {
        std::mt19937 engine(seed ^ 0x5bd1e995u);
        return engine() % 2 == 0 ? 100.0f : static_cast<float>(10 + engine() % 91);
    }

    // The program of seed: a joint move near home, then a path of twelve
    // points from near where it ends, written to stormpath.csv.
    std::string ProgramOf(std::uint32_t seed)
    {
        std::mt19937 engine(seed);
        const auto draw = [&] { return static_cast<std::uint32_t>(engine()); };
        const auto share = [&] { return draw() / 4294967296.0; };
        const SetPointLimits limits = Limits();
        std::array<double, 6> target = HomeJoints();
        for (std::size_t j = 0; j < limits.joints; ++j) {
            const bool ranged = std::isfinite(limits.min[j]) && std::isfinite(limits.max[j]);
            const double span = ranged ? limits.max[j] - limits.min[j] : 60.0;
            target[j] += (2.0 * share() - 1.0) * 0.08 * span;
            if (ranged)
                target[j] = std::clamp(target[j], limits.min[j] + 0.05 * span, limits.max[j] - 0.05 * span);
        }
        const double jointSmooth = draw() % 2 == 0 ? 0.0 : static_cast<double>(draw() % 101);
        std::string text = Joint(target, 1, 20 + draw() % 81, 30 + draw() % 71, jointSmooth);

        // The pose the joint move ends in: the path starts there or near.
        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
        Zorvan::Kinematic::JointArray joints = m_Home.targetJointPos;
        for (std::size_t j = 0; j < 6; ++j)
            joints[j] = static_cast<float>(target[j]);
        DataTypes::RobotState end = m_Home;
        try {
            kinematic->SetJoints(joints, false);
            kinematic->GetPosition(end);
            end.UpdateABC();
        } catch (const std::exception&) {
            end = m_Home;
            joints = m_Home.targetJointPos;
            kinematic->SetJoints(joints, false);
        }
        const DataTypes::Vector3 start = end.tcp.GetTranslation();
        // Each point within the arm's reach from the one before, else the
        // leg is drawn again shorter.
        const auto reaches = [&](const std::array<double, 3>& p) {
            DataTypes::Matrix44 pose = end.tcp;
            pose.SetTranslation(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
            Zorvan::Kinematic::JointArray solved = joints;
            try {
                kinematic->SetPosition(pose, joints);
                kinematic->GetJoints(solved);
            } catch (const std::exception&) {
                return false;
            }
            joints = solved;
            return true;
        };
        const auto inPlane = [&](std::array<double, 3> v) {
            v = InPlane(v);
            return v;
        };
        const auto unit = [&] {
            std::array<double, 3> v{};
            double length = 0.0;
            while (!(length > 1e-3)) {
                for (double& c : v)
                    c = 2.0 * share() - 1.0;
                v = inPlane(v);
                length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            }
            for (double& c : v)
                c /= length;
            return v;
        };
        std::vector<std::array<double, 3>> points;
        std::array<double, 3> at{start.x, start.y, start.z};
        if (draw() % 3 != 0) {
            const std::array<double, 3> u = unit();
            const double away = 10.0 * share();
            for (std::size_t c = 0; c < 3; ++c)
                at[c] += away * u[c];
        }
        if (!reaches(at))
            at = {start.x, start.y, start.z};
        points.push_back(at);
        std::array<double, 3> heading = unit();
        // A shape for the whole path: legs in any direction, an arc of
        // points, or straights with sharp corners between.
        const std::uint32_t shape = draw() % 3;
        const double turnDeg = 5.0 + 55.0 * share();
        const std::array<double, 3> normal = unit();
        while (points.size() < 12) {
            const std::uint32_t kind = draw() % 12;
            double leg = 0.0;
            if (kind == 0)
                leg = 0.0; // a repeated point
            else if (kind < 4)
                leg = 0.01 + share(); // up to a millimetre
            else
                leg = 1.0 + 39.0 * share();
            if (shape == 0 || (shape == 2 && draw() % 3 == 0)) {
                heading = unit();
            } else if (shape == 1) {
                // Turned about the normal by the arc's angle (Rodrigues).
                const double a = turnDeg * M_PI / 180.0;
                const std::array<double, 3>& k = normal;
                const double dot = k[0] * heading[0] + k[1] * heading[1] + k[2] * heading[2];
                const std::array<double, 3> cross{k[1] * heading[2] - k[2] * heading[1],
                                                  k[2] * heading[0] - k[0] * heading[2],
                                                  k[0] * heading[1] - k[1] * heading[0]};
                for (std::size_t c = 0; c < 3; ++c)
                    heading[c] = heading[c] * std::cos(a) + cross[c] * std::sin(a) + k[c] * dot * (1 - std::cos(a));
                heading = inPlane(heading);
                const double length =
                    std::sqrt(heading[0] * heading[0] + heading[1] * heading[1] + heading[2] * heading[2]);
                if (!(length > 1e-6))
                    heading = unit();
                else
                    for (double& c : heading)
                        c /= length;
            }
            std::array<double, 3> next = points.back();
            bool placed = false;
            for (int attempt = 0; attempt < 6 && !placed; ++attempt, leg /= 2.0) {
                for (std::size_t c = 0; c < 3; ++c)
                    next[c] = points.back()[c] + leg * heading[c];
                placed = reaches(next);
                if (!placed)
                    heading = unit();
            }
            points.push_back(placed ? next : points.back());
        }
        // The tool's orientation: none, held as the joint move leaves it,
        // or turned about the turn axis by up to 25 degrees a point.
        const std::uint32_t oriented = draw() % 3;
        std::string csv;
        double turned = 0.0;
        for (const std::array<double, 3>& p : points) {
            char line[200];
            std::snprintf(line, sizeof line, "%.4f;%.4f;%.4f", p[0], p[1], p[2]);
            csv += line;
            if (oriented != 0) {
                DataTypes::RobotState pose = end;
                if (oriented == 2) {
                    turned += (2.0 * share() - 1.0) * 25.0;
                    pose.tcp.RotateAxisAngle(TurnAxis(), static_cast<float>(turned));
                    pose.UpdateABC();
                }
                std::snprintf(line, sizeof line, ";%.4f;%.4f;%.4f", double(pose.a), double(pose.b), double(pose.c));
                csv += line;
            }
            csv += "\n";
        }
        m_Root.WriteFile("Data/Programs/stormpath.csv", csv);
        const double vel = (0.1 + 0.9 * share()) * std::min(500.0, limits.cartVel);
        char element[160];
        std::snprintf(element, sizeof element, "<Path Nr=\"2\" File=\"stormpath.csv\" VelMMS=\"%.1f\"/>\n", vel);
        return text + element;
    }

    // What a front end asks: the pause and the stop with the reason of one
    // of them (CRI, Modbus, the PLC, an app), a joint or Cartesian jog.
    void Apply(const PathStormEvent& e, std::array<float, 9>& jog)
    {
        static const IPO::StopReason reasons[] = {IPO::USER, IPO::MODBUS, IPO::PLC, IPO::APP};
        const IPO::StopReason reason = reasons[(e.r >> 8) % 4];
        switch (e.kind) {
        case PathStormKind::Pause: robot->PauseProgram(reason); break;
        case PathStormKind::Continue:
        case PathStormKind::Start: robot->StartProgram(); break;
        case PathStormKind::Stop: robot->StopProgram(reason); break;
        case PathStormKind::Override:
            robot->SetOverride(e.r % 10 == 0 ? 0.0f : static_cast<float>(1 + e.r % 100));
            break;
        case PathStormKind::Jog: {
            const bool joint = e.r % 2 == 0;
            robot->SetMotionMode(joint ? Zorvan::MotionType::Joint : Zorvan::MotionType::CartBase);
            jog = {};
            const std::size_t axes = joint ? std::max<std::size_t>(Limits().joints, 1) : 3;
            jog[(e.r >> 1) % axes] = static_cast<float>(((e.r >> 4) % 2 ? 1 : -1) * (10 + (e.r >> 5) % 91));
            robot->SetJogValues(jog);
            break;
        }
        case PathStormKind::JogStop:
            jog = {};
            robot->SetJogValues(jog);
            break;
        case PathStormKind::Count: break;
        }
    }

    // The shortest case found that still breaks the same way (the monitor,
    // or no end).
    PathStormCase Shrink(PathStormCase c, int& runs)
    {
        const bool monitor = RunPathStorm(c).failed;
        ++runs;
        const auto fails = [&](const std::vector<PathStormEvent>& events) {
            ++runs;
            PathStormCase candidate = c;
            candidate.events = events;
            const PathStormOutcome outcome = RunPathStorm(candidate);
            return outcome.Broken() && outcome.failed == monitor;
        };
        c.events = ShrinkSteps(c.events, fails, false);
        return c;
    }
};

} // namespace ZorvanTest
