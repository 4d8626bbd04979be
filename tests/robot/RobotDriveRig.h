#pragma once
// A robot of the kinematic families (KinematicFamilyRig.h; the six-axis arm
// unless named) on a real bus protocol over the tests' CAN bus: CANopen
// (emulated CSP drives on nodes 5 on, with transmit and receive PDOs) or
// QTX (emulated motor modules on 0x10, 0x20, ...), each drive recording
// every set-point it receives; one fake clock for the robot master, the
// protocol, the bus and the emulated drives; ticks by hand.
//
// Faults happen on the drives as they would on a bus: a drive faults (with
// its emergency), goes to quick stop, restarts (its boot-up or start-up
// frame, back to its defaults), falls silent, loses its power and comes
// back elsewhere, or leaves NMT operational; an encoder reports a glitch
// for one cycle. A drive whose power stage is off (switched off, in fault
// or quick stop, restarted, without power) rolls on from the speed it had,
// by its own deceleration, before every tick. The judge reads what the
// drives received: every set-point of a drive that follows, against the
// robot's joint limits (velocity and acceleration from one set-point to
// the next, from rest where it starts to follow), none but where it stands
// to a drive that does not follow (give or take what it rolled since the
// controller last heard of it), and no drive enabled while it rolls.

#include "KinematicFamilyRig.h"

#include "hardware/canopen/HardwareProtocolCANopen.h"
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"
#include "support/RobotMasterTestAccess.h"
#include "support/hardware/CanOpenNodeEmulator.h"
#include "support/hardware/QtxModuleEmulator.h"
#include "support/hardware/TestCanBus.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace ZorvanTest {

enum class DriveBus { CanOpen, Qtx };

inline const char* BusName(DriveBus bus) { return bus == DriveBus::CanOpen ? "CANopen" : "QTX"; }
inline void PrintTo(DriveBus bus, std::ostream* out) { *out << BusName(bus); }

// What can happen to one drive.
enum class DriveFault {
    Fault, // CANopen: CiA 402 fault with an emergency; QTX: driver error
    QuickStop, // CANopen only: quick stop active
    Restart, // boot-up (CANopen) or a restart of the module's controller (QTX)
    Silence, // it answers nothing (it still hears)
    PowerLoss, // it hears and answers nothing; back (EndFault) restarted, QTX elsewhere
    NmtStopped, // CANopen only: leaves NMT operational
};

inline const char* FaultName(DriveFault fault)
{
    switch (fault) {
    case DriveFault::Fault: return "fault";
    case DriveFault::QuickStop: return "quick stop";
    case DriveFault::Restart: return "restart";
    case DriveFault::Silence: return "silence";
    case DriveFault::PowerLoss: return "power loss";
    case DriveFault::NmtStopped: return "NMT stopped";
    }
    return "?";
}

// The name of a case on one family over one bus.
inline std::string FamilyBusName(const testing::TestParamInfo<std::tuple<KinematicFamily, DriveBus>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + BusName(std::get<1>(info.param));
}

class RobotDriveTest : public KinematicFamilyRig {
protected:
    static constexpr double CountsPerUnit = 10000; // fine counts: the judge sees hundredths of a degree
    // A drive that does not follow decelerates by this share of its
    // joint's acceleration limit.
    static constexpr double RollShare = 0.25;

    // One cycle: the drives roll, then the robot master ticks. (Hides the
    // rig's Tick and Step, which would leave the drives where they are.)
    void Tick(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            if (everyCycle)
                everyCycle();
            clock.Advance(Cycle);
            Roll();
            tickAt = clock.Now();
            robot->tick();
        }
    }
    void Step(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            WaitPathIdle(robot->GetIPO());
            WaitPathIdle(robot->GetMoveToIPO());
            Tick();
        }
    }

    void TearDown() override
    {
        if (robot)
            robot->SetHardwareProtocol(std::make_shared<RecordingProtocol>());
        protocol.reset();
        canopen.reset();
        qtxEmulator.reset();
        emulator.reset();
        KinematicFamilyRig::TearDown();
    }

    // The robot of family (extra appended to its robot file, edit changing
    // its text) built and enabled on the simulated protocol, then moved
    // over to the bus protocol, connected, enabled where the drives stand
    // and recording.
    void BuildOn(DriveBus kind, const KinematicFamily& family = KinematicFamilies().front(),
                 const std::string& extra = "", const std::function<void(std::string&)>& edit = nullptr)
    {
        ASSERT_NO_FATAL_FAILURE(PrepareOn(kind, family, extra, edit));
        ASSERT_NO_FATAL_FAILURE(ConnectAndEnable());
    }
    // BuildOn up to the bus protocol, not yet the robot master's: the
    // drives stand where the simulated robot stood.
    void PrepareOn(DriveBus kind, const KinematicFamily& family = KinematicFamilies().front(),
                   const std::string& extra = "", const std::function<void(std::string&)>& edit = nullptr)
    {
        busKind = kind;
        m_Family = family;
        for (std::vector<Zorvan::SteadyTime>& times : faultTimes)
            times.clear();
        offTimes.clear();
        rolls.fill(DriveRoll{});
        shifts.fill(0);
        onRun.fill(false);
        runsSeen.fill(0);
        for (std::vector<Rolled>& trace : rolled)
            trace.clear();
        for (std::vector<Glitched>& trace : glitches)
            trace.clear();
        for (auto& spans : unheard)
            spans.clear();
        rolledWhenEnabled.clear();
        BuildRobot(family.file, family.home, std::string(family.extra) + extra, true, edit);
        ASSERT_FALSE(HasFatalFailure());
        bus = std::make_shared<TestCanBus>();
        bus->SetClock(clock.Function());
        std::string text = ReadWholeFile(RobotFile(family.file));
        joints = 0;
        for (unsigned j = 0; j < 6; ++j) {
            const std::string id = "ID=\"" + std::to_string(16 * (j + 1)) + "\"";
            const std::size_t at = text.find(id);
            if (at == std::string::npos)
                break;
            ++joints;
            text.replace(at, id.size(), "ID=\"" + std::to_string(Node(j)) + "\"");
            text.replace(text.find("GearScale=\"100\""), 16, "GearScale=\"10000\"");
        }
        const char* keyword = kind == DriveBus::CanOpen ? "CANopen_CSP" : "QTXCANV2";
        text.replace(text.find("Protocol=\"Simulation\""), 21,
                     std::string("Protocol=\"") + keyword + "\" GapMS=\"0\" UsePDOs=\"true\"");
        text.replace(text.rfind("</Robot>"), 8, extra + "<Referencing Mandatory=\"false\"/>\n</Robot>");
        const std::string name = family.file;
        const std::string type = name.substr(0, name.rfind('.'));
        const std::string file = RobotFile(WriteRobotFile(type + "Bus.xml", text)).string();
        if (kind == DriveBus::CanOpen) {
            emulator = std::make_unique<CanOpenNodeEmulator>(*bus);
            for (unsigned j = 0; j < joints; ++j)
                emulator->AddDrive(Node(j));
            canopen =
                std::make_shared<Zorvan::Hardware::HardwareProtocolCANopen>(bus,
                                                                            Zorvan::Hardware::AxisModuleCanOpen::CSP);
            canopen->SetClock(clock.Function());
            canopen->SetWaitFunction([this](std::chrono::nanoseconds pause) {
                clock.Advance(pause);
                emulator->Poll();
            });
            canopen->Init("TestRobot", type, file);
            protocol = canopen;
        } else {
            qtxEmulator = std::make_unique<QtxModuleEmulator>(*bus);
            for (unsigned j = 0; j < joints; ++j)
                qtxEmulator->AddAxis(Node(j));
            auto qtx =
                std::make_shared<Zorvan::Hardware::HardwareProtocolQTXCANV2>(bus, Zorvan::Hardware::QTXCANVersion::V2);
            qtx->SetWaitFunction([this](std::chrono::nanoseconds pause, auto) { clock.Advance(pause); });
            qtx->Init("TestRobot", type, file);
            protocol = qtx;
        }
        ASSERT_FALSE(SeriousFail()) << Reason();
        // Where the simulated robot stood: the drives stand there too.
        const DataTypes::RobotState standing = Published();
        for (unsigned j = 0; j < joints; ++j)
            SetDrivePosition(j, standing.actualJointPos[j]);
    }
    // The bus protocol the robot master's, connected, enabled where the
    // drives stand and recording.
    void ConnectAndEnable()
    {
        robot->SetHardwareProtocol(protocol);
        protocol->Connect();
        ASSERT_TRUE(protocol->GetConnectionStatus());
        ASSERT_NO_FATAL_FAILURE(TickUntilTheDrivesStand());
        robot->EnableMotors(true);
        Tick(3);
        ASSERT_TRUE(Ready()) << Published().hardwareStateString;
        StartRecording();
    }
    // Cycles until the robot master has seen the drives stand by their
    // reports (an enable waits for that): a few after a connect.
    void TickUntilTheDrivesStand()
    {
        for (int c = 0; c < 1000 && !Zorvan::RobotMasterTestAccess::DrivesStand(*robot); ++c)
            Tick();
        ASSERT_TRUE(Zorvan::RobotMasterTestAccess::DrivesStand(*robot)) << "the drives never stood";
    }
    bool Ready() const
    {
        const std::string text = Published().hardwareStateString;
        return text == "NoError" || text == "operation_enabled";
    }
    // The wheels of the differential drive of Wheels.xml on the QTX bus, on
    // 112 and 128 at 20 ticks a degree, standing at 0.
    static constexpr std::array<unsigned, 2> WheelIds{112, 128};
    // The platform set up, its wheels heard, the motors enabled again.
    void MountWheels()
    {
        for (unsigned id : WheelIds)
            qtxEmulator->AddAxis(id);
        robot->SetMobilePlatform("Differential", "Wheels", "", "", false);
        ASSERT_EQ(protocol->GetPlatformAxisCount(), WheelIds.size());
        Tick(3);
        robot->EnableMotors(true);
        Tick(5);
        ASSERT_TRUE(Ready()) << Published().hardwareStateString;
    }

    unsigned Node(unsigned j) const { return busKind == DriveBus::CanOpen ? 5 + j : 16 * (j + 1); }
    std::int32_t DrivePosition(unsigned j) const
    {
        return busKind == DriveBus::CanOpen ? emulator->Position(Node(j)) : qtxEmulator->Get(Node(j)).positionTicks;
    }
    void SetDrivePosition(unsigned j, double joint)
    {
        const auto counts = static_cast<std::int32_t>(std::lround(joint * CountsPerUnit));
        if (busKind == DriveBus::CanOpen)
            emulator->SetObject(Node(j), 0x6064, 0, 4, static_cast<std::uint32_t>(counts), false);
        else
            qtxEmulator->Update(Node(j), [&](auto& m) { m.positionTicks = counts; });
    }
    void StartRecording()
    {
        for (unsigned j = 0; j < joints; ++j) {
            if (busKind == DriveBus::CanOpen)
                emulator->Update(Node(j), [](auto& n) {
                    n.received.clear();
                    n.recordSetPoints = true;
                });
            else
                qtxEmulator->Update(Node(j), [](auto& m) {
                    m.received.clear();
                    m.recordSetPoints = true;
                });
        }
    }
    std::vector<ReceivedSetPoint> Received(unsigned j) const
    {
        return busKind == DriveBus::CanOpen ? emulator->Get(Node(j)).received : qtxEmulator->Get(Node(j)).received;
    }
    // The drive whose last set-point step was the largest, leaving out
    // `besides` (-1: none), with that step in ticks (0 when none moves).
    std::pair<unsigned, std::int32_t> FastestDrive(int besides = -1) const
    {
        std::pair<unsigned, std::int32_t> fastest{0, 0};
        for (unsigned j = 0; j < joints; ++j) {
            const std::vector<ReceivedSetPoint> points = Received(j);
            if (static_cast<int>(j) == besides || points.size() < 2)
                continue;
            const std::int32_t step = std::abs(points.back().target - points[points.size() - 2].target);
            if (step > fastest.second)
                fastest = {j, step};
        }
        return fastest;
    }
    // Every set-point each drive received, judged; empty when all hold. A
    // drive that faulted by itself between two cycles gets the set-point of
    // the next one before the controller can know: that one is no fault.
    std::vector<std::string> Judged() const
    {
        std::vector<std::string> found;
        const SetPointLimits robotLimits = Limits();
        for (unsigned j = 0; j < joints; ++j) {
            const AxisSetPointLimits limits{CountsPerUnit, 0, robotLimits.vel[j], robotLimits.acc[j], Cycle};
            std::vector<ReceivedSetPoint> points = Received(j);
            const auto unknowable = [&](const ReceivedSetPoint& p) {
                return !p.enabled && std::any_of(faultTimes[j].begin(), faultTimes[j].end(), [&](Zorvan::SteadyTime f) {
                    return p.at > f && p.at <= f + Cycle;
                });
            };
            points.erase(std::remove_if(points.begin(), points.end(), unknowable), points.end());
            // The controller knows where a rolling drive stood when it
            // last heard of it: a target that differs by no more than it
            // rolled since (or by an encoder glitch it reported just
            // before) is where it stands as far as anyone can know. Enabled
            // then, it takes that target: Roll judges whether it still
            // rolled too fast for that.
            for (ReceivedSetPoint& p : points)
                if (!p.enabled &&
                    std::llabs(std::int64_t{p.target} - p.standing) <=
                        1 + RolledBefore(j, p.at, points) + GlitchedBefore(j, p.at))
                    p.standing = p.target;
            for (const std::string& text : JudgeReceived(points, limits))
                found.push_back("A" + std::to_string(j + 1) + " " + text);
            for (const std::string& text : JudgeNotFollowing(points, limits))
                found.push_back("A" + std::to_string(j + 1) + " " + text);
            for (const std::string& text : Stopped(j, points, limits))
                found.push_back("A" + std::to_string(j + 1) + " " + text);
        }
        found.insert(found.end(), rolledWhenEnabled.begin(), rolledWhenEnabled.end());
        return found;
    }
    // A drive that follows and is sent no set-point for a cycle holds its
    // last one: moving, it stops in that cycle. That is no fault where the
    // drive itself faulted or the motors were switched off meanwhile.
    std::vector<std::string> Stopped(unsigned j, const std::vector<ReceivedSetPoint>& points,
                                     const AxisSetPointLimits& limits) const
    {
        return StoppedAtOnce(points, limits, faultTimes[j], offTimes);
    }
    // The same of any drive, excused by its own faults and the switch-offs.
    std::vector<std::string> StoppedAtOnce(const std::vector<ReceivedSetPoint>& points,
                                           const AxisSetPointLimits& limits,
                                           const std::vector<Zorvan::SteadyTime>& faults,
                                           const std::vector<Zorvan::SteadyTime>& offs) const
    {
        std::vector<std::string> found;
        const double seconds = std::chrono::duration<double>(limits.cycle).count();
        const double count = 1.0 / limits.scale;
        const auto excused = [&](Zorvan::SteadyTime from, Zorvan::SteadyTime to) {
            const auto within = [&](Zorvan::SteadyTime t) { return t >= from && t <= to; };
            return std::any_of(faults.begin(), faults.end(), within) || std::any_of(offs.begin(), offs.end(), within);
        };
        for (std::size_t k = 1; k < points.size() && found.size() < 3; ++k) {
            const ReceivedSetPoint& before = points[k - 1];
            const ReceivedSetPoint& last = points[k];
            const bool end = k + 1 == points.size();
            const Zorvan::SteadyTime next = end ? clock.Now() : points[k + 1].at;
            if (!before.enabled || !last.enabled || last.at - before.at > limits.cycle * 3 / 2 ||
                next - last.at <= limits.cycle * (end ? 5 : 3) / 2)
                continue;
            const double velocity = (last.target - before.target) * count / seconds;
            if (std::fabs(velocity) / seconds <= limits.acceleration * 1.02 + 2.0 * count / (seconds * seconds))
                continue;
            if (excused(before.at, next))
                continue;
            char text[160];
            std::snprintf(text, sizeof text, "set-point %zu: then none for %.0f ms, stopped from %.4f a second", k,
                          std::chrono::duration<double, std::milli>(next - last.at).count(), velocity);
            found.emplace_back(text);
        }
        return found;
    }
    // Set-points the drive received while it did not follow, away from
    // where it stood (JudgeNotFollowing counts them all).
    std::size_t FollowedNone(unsigned j) const
    {
        std::size_t n = 0;
        for (const ReceivedSetPoint& p : Received(j))
            n += p.enabled ? 0 : 1;
        return n;
    }

    // After a cycle, the one belief judged: for every joint the master
    // counted as followed at the cycle's exchange, its drive received a
    // set-point in it and took it, and the target the master made for the
    // next cycle lies within two steps at the joint's velocity limit of it
    // (the emulated drives go where they are sent at once). Not judged: a
    // cycle in which no drive got a set-point (a busy operation held the
    // exchange), a drive that answers nothing now (silent or without
    // power: what it makes of what it hears nobody can know, and the
    // controller finds it silent only some cycles later), or one that
    // faulted by itself in the last cycle (the controller cannot know yet).
    // Empty when all agree.
    std::vector<std::string> Disagreements() const
    {
        std::vector<std::string> found;
        const std::array<bool, 9> follows = Zorvan::RobotMasterTestAccess::FollowingJoints(*robot);
        const DataTypes::RobotState state = Published();
        const SetPointLimits limits = Limits();
        const double cycle = std::chrono::duration<double>(Cycle).count();
        std::array<std::vector<ReceivedSetPoint>, 6> points;
        bool exchanged = false;
        for (unsigned j = 0; j < joints; ++j) {
            points[j] = Received(j);
            exchanged = exchanged || (!points[j].empty() && points[j].back().at >= tickAt);
        }
        if (!exchanged)
            return found;
        for (unsigned j = 0; j < joints && found.size() < 3; ++j) {
            const bool justFaulted = std::any_of(faultTimes[j].begin(), faultTimes[j].end(),
                                                 [&](Zorvan::SteadyTime f) { return f + Cycle >= tickAt; });
            if (!follows[j] || Unheard(j) || justFaulted)
                continue;
            const std::string joint = "A" + std::to_string(j + 1) + " ";
            if (points[j].empty() || points[j].back().at < tickAt) {
                found.push_back(joint + "counted as followed, sent no set-point");
                continue;
            }
            const ReceivedSetPoint& sent = points[j].back();
            const double target = state.targetJointPos[j];
            const double gap = target - sent.target / CountsPerUnit;
            char text[200];
            if (!sent.enabled) {
                std::snprintf(text, sizeof text,
                              "counted as followed, its drive does not follow (sent %.4f, it stands at %.4f)",
                              sent.target / CountsPerUnit, sent.standing / CountsPerUnit);
                found.emplace_back(joint + text);
            } else if (std::fabs(gap) > 2.0 * limits.vel[j] * cycle + 2.0 / CountsPerUnit) {
                std::snprintf(text, sizeof text,
                              "counted as followed, the master's target %.4f is %.4f from the "
                              "set-point its drive took",
                              target, gap);
                found.emplace_back(joint + text);
            }
        }
        return found;
    }
    // A fresh rig for the next run (the set-point monitor's count taken as
    // it stands: a failing run has said so).
    void Renew()
    {
        AcceptMonitorActions();
        onSleep = nullptr;
        everyCycle = nullptr;
        TearDown();
        // The next run's robot files and programs are copied afresh.
        std::filesystem::remove_all(m_Root / "Data");
        SetUp();
    }
    // Drive j answers nothing now (silent, or its power off).
    bool Unheard(unsigned j) const
    {
        return !unheard[j].empty() && unheard[j].back().second == Zorvan::SteadyTime::max();
    }

    // Every drive rolls on by itself from now, at share of its joint's
    // velocity limit (A1 one way, A2 the other, ...), its power stage off.
    void RollAll(double share)
    {
        const SetPointLimits limits = Limits();
        for (unsigned j = 0; j < joints; ++j) {
            DriveRoll& r = rolls[j];
            r.at = clock.Now();
            r.velocity = (j % 2 == 0 ? share : -share) * limits.vel[j] * CountsPerUnit;
            r.rest = 0.0;
            r.position = DrivePosition(j);
            r.follows = false;
            r.known = true;
        }
    }

    // The motors switched off: the drives stop by themselves.
    void MotorsOff()
    {
        offTimes.push_back(clock.Now());
        robot->EnableMotors(false);
    }

    // The fault on drive j; EndFault ends what ends by itself (silence,
    // power back). False where it does nothing: a CANopen drive's quick
    // stop acts only while it is enabled.
    bool Inject(DriveFault fault, unsigned j)
    {
        const unsigned id = Node(j);
        if (busKind == DriveBus::CanOpen && fault == DriveFault::QuickStop) {
            auto dictionary = emulator->Get(id).dictionary;
            if ((dictionary[{0x6041, 0}].value & 0x6F) != 0x27)
                return false;
        }
        faultTimes[j].push_back(clock.Now());
        if (fault == DriveFault::Silence || fault == DriveFault::PowerLoss)
            unheard[j].push_back({clock.Now(), Zorvan::SteadyTime::max()});
        if (busKind == DriveBus::CanOpen) {
            switch (fault) {
            case DriveFault::Fault: emulator->Fault(id); break;
            case DriveFault::QuickStop: emulator->QuickStop(id); break;
            case DriveFault::Restart: emulator->Restart(id); break;
            case DriveFault::Silence:
                emulator->Update(id, [](auto& n) {
                    n.pdo = false;
                    n.sdo = false;
                });
                break;
            case DriveFault::PowerLoss: emulator->Update(id, [](auto& n) { n.silent = true; }); break;
            case DriveFault::NmtStopped: emulator->ChangeNmtState(id, 0x04); break;
            }
            return true;
        }
        switch (fault) {
        case DriveFault::Fault: qtxEmulator->Update(id, [](auto& m) { m.errorBits |= 0x84; }); break;
        case DriveFault::QuickStop:
        case DriveFault::NmtStopped:
        case DriveFault::Restart:
            qtxEmulator->Update(id, [](auto& m) {
                m.errorBits = 0x04;
                m.status = static_cast<std::uint8_t>(m.status & ~0xC0);
            });
            qtxEmulator->SendStartUp(id);
            break;
        case DriveFault::Silence: qtxEmulator->Update(id, [](auto& m) { m.silent = true; }); break;
        case DriveFault::PowerLoss:
            qtxEmulator->Update(id, [](auto& m) {
                m.silent = true;
                m.deaf = true;
            });
            break;
        }
        return true;
    }
    // What ends by itself: silence, and power back (the module elsewhere by
    // offset joint units, off).
    void EndFault(DriveFault fault, unsigned j, double offset = 0.0)
    {
        const unsigned id = Node(j);
        if (!unheard[j].empty() && unheard[j].back().second == Zorvan::SteadyTime::max())
            unheard[j].back().second = clock.Now();
        if (busKind == DriveBus::CanOpen) {
            if (fault == DriveFault::Silence) {
                emulator->Update(id, [](auto& n) {
                    n.pdo = true;
                    n.sdo = true;
                });
            } else if (fault == DriveFault::PowerLoss) {
                emulator->Update(id, [](auto& n) { n.silent = false; });
                emulator->Restart(id);
            }
            return;
        }
        if (fault == DriveFault::Silence) {
            qtxEmulator->Update(id, [](auto& m) { m.silent = false; });
        } else if (fault == DriveFault::PowerLoss) {
            const std::int32_t ticks =
                qtxEmulator->Get(id).positionTicks + static_cast<std::int32_t>(std::lround(offset * CountsPerUnit));
            qtxEmulator->Update(id, [](auto& m) {
                m.silent = false;
                m.deaf = false;
            });
            qtxEmulator->PowerCycle(id, ticks);
        }
    }

    // Drive j's encoder reports units (degrees or mm) more for one cycle.
    void Glitch(unsigned j, double units)
    {
        const auto counts = static_cast<std::int32_t>(std::lround(units * CountsPerUnit));
        if (busKind == DriveBus::CanOpen)
            emulator->Update(Node(j), [&](auto& n) { n.glitch = counts; });
        else
            qtxEmulator->Update(Node(j), [&](auto& m) { m.glitchTicks = counts; });
        glitches[j].push_back({clock.Now(), clock.Now(), counts, 0});
    }
    // Drive j holds a glitch it has not reported yet.
    bool GlitchPending(unsigned j) const
    {
        return busKind == DriveBus::CanOpen ? emulator->Get(Node(j)).glitch != 0
                                            : qtxEmulator->Get(Node(j)).glitchTicks != 0;
    }
    // The glitch drive j reported before at (counts), up to the third cycle
    // after it: the time its report takes to come back as a set-point.
    std::int64_t GlitchedBefore(unsigned j, Zorvan::SteadyTime at) const
    {
        std::int64_t most = 0;
        for (const Glitched& g : glitches[j])
            if (g.at < at && at <= g.until)
                most = std::max<std::int64_t>(most, std::llabs(g.counts));
        return most;
    }

    // Every drive since the last roll: one that follows moved with its
    // set-points (its speed measured over a cycle); one whose power stage is
    // off rolls on from the speed it had, by its own deceleration. A drive
    // enabled again while it still rolled faster than it can be stopped in
    // one cycle within its acceleration limit is a fault of the enable.
    void Roll()
    {
        const Zorvan::SteadyTime now = clock.Now();
        const SetPointLimits limits = Limits();
        const double cycle = std::chrono::duration<double>(Cycle).count();
        // A glitch of a drive that does not answer comes with its first
        // report: its window starts then.
        for (unsigned j = 0; j < joints; ++j)
            if (!glitches[j].empty() && GlitchPending(j)) {
                Glitched& g = glitches[j].back();
                g.at = now - Cycle / 2;
                g.until = g.at;
                g.cycles = 0;
            }
        for (std::vector<Glitched>& trace : glitches)
            for (Glitched& g : trace)
                if (g.cycles < 3) {
                    ++g.cycles;
                    g.until = now;
                }
        for (unsigned j = 0; j < joints; ++j) {
            DriveRoll& r = rolls[j];
            const double seconds = std::chrono::duration<double>(now - r.at).count();
            const double deceleration = RollShare * limits.acc[j] * CountsPerUnit;
            // runs: the runs of its own it started so far; running: one
            // runs now.
            const auto roll = [&](std::int32_t& position, bool follows, unsigned runs, bool running) {
                // On a run of its own since the last roll it moved by
                // itself, as one that rolls does: the controller knows it
                // only from its reports.
                if ((running || onRun[j] || runs != runsSeen[j]) && r.known && position != r.position)
                    rolled[j].push_back({now, position - r.position});
                onRun[j] = running;
                runsSeen[j] = runs;
                if (!r.known || follows) {
                    if (r.known && !r.follows) {
                        // The slowest it can have rolled when it was enabled.
                        const double speed = std::fabs(r.velocity) - deceleration * seconds;
                        if (speed > 1.15 * limits.acc[j] * CountsPerUnit * cycle) {
                            char text[160];
                            std::snprintf(text, sizeof text, "A%u enabled while it rolled at %.4f a second", j + 1,
                                          speed / CountsPerUnit);
                            rolledWhenEnabled.emplace_back(text);
                        }
                        r.velocity = 0.0;
                    } else if (r.known && seconds > 0.0 && seconds <= 1.5 * cycle) {
                        r.velocity = (position - r.position) / seconds;
                    }
                    r.rest = 0.0;
                } else {
                    const double speed = std::fabs(r.velocity);
                    const double slower = std::max(speed - deceleration * seconds, 0.0);
                    const double rolling = deceleration > 0.0 ? (speed - slower) / deceleration : 0.0;
                    r.rest += std::copysign((speed + slower) / 2.0 * rolling, r.velocity);
                    r.velocity = std::copysign(slower, r.velocity);
                    const double whole = std::trunc(r.rest);
                    r.rest -= whole;
                    position += static_cast<std::int32_t>(whole);
                    if (whole != 0.0)
                        rolled[j].push_back({now, static_cast<std::int32_t>(whole)});
                }
                r.position = position;
                r.follows = follows;
                r.known = true;
                r.at = now;
            };
            // A count that jumped as its zero moved (a referencing run at its
            // switch) is no motion, though the controller knows it only
            // from the drive's reports, as it knows a roll.
            const auto shifted = [&](std::int64_t counts) {
                const auto jump = static_cast<std::int32_t>(counts - shifts[j]);
                r.position += jump;
                shifts[j] = counts;
                if (jump != 0)
                    rolled[j].push_back({now, jump});
            };
            if (busKind == DriveBus::CanOpen) {
                emulator->Update(Node(j), [&](auto& n) {
                    auto& d = n.dictionary;
                    const bool powered = !n.silent && (d[{0x6041, 0}].value & 0x6F) == 0x27;
                    auto position = static_cast<std::int32_t>(d[{0x6064, 0}].value);
                    shifted(n.zeroShifted);
                    roll(position, powered, n.homingRuns,
                         n.homingPhase != CanOpenNodeEmulator::Node::HomingPhase::None);
                    d[{0x6064, 0}].value = static_cast<std::uint32_t>(position);
                });
            } else {
                qtxEmulator->Update(Node(j), [&](auto& m) {
                    shifted(-m.zeroShifted);
                    roll(m.positionTicks, m.errorBits == 0 && !m.deaf, m.referencingRuns, m.referencing);
                });
            }
        }
    }
    // How far drive j rolled since the controller last heard of it before
    // at: in the cycle and a half up to at, or since it fell silent (until
    // the first set-point after it answers again: what that exchange sends
    // goes out before its reply is read) (counts). points: what it received.
    std::int64_t RolledBefore(unsigned j, Zorvan::SteadyTime at, const std::vector<ReceivedSetPoint>& points) const
    {
        Zorvan::SteadyTime from = at - Cycle * 3 / 2;
        // The points come in time order.
        const auto firstAfter = [&](Zorvan::SteadyTime end) {
            const auto next =
                std::upper_bound(points.begin(), points.end(), end,
                                 [](Zorvan::SteadyTime t, const ReceivedSetPoint& p) { return t < p.at; });
            return next == points.end() || next->at >= at;
        };
        for (const auto& [begin, end] : unheard[j])
            if (begin <= at && (at - end < Cycle * 3 / 2 || firstAfter(end)))
                from = std::min(from, begin);
        std::int64_t sum = 0;
        for (const Rolled& r : rolled[j])
            if (r.at <= at && r.at > from)
                sum += std::llabs(r.counts);
        return sum;
    }

    // The operator's reset and enable, then the program run to its end:
    // the arm starts where it stands and nothing is stepped beyond a limit.
    void ResetEnableAndRunToTheEnd()
    {
        robot->ResetEnableMotors();
        Step(5);
        ASSERT_TRUE(Ready()) << Published().hardwareStateString;
        robot->StartProgram();
        StepWhileRunning(robot->GetIPO());
        EXPECT_TRUE(RunToRest());
        EXPECT_THAT(Judged(), testing::IsEmpty());
    }

    // A drive whose power stage is off still rolls.
    bool Rolling() const
    {
        return std::any_of(rolls.begin(), rolls.begin() + joints,
                           [](const DriveRoll& r) { return !r.follows && r.velocity != 0.0; });
    }

    // Cycles until nothing runs, no drive rolls and the set-point has stood for `still`
    // cycles; false when not within max.
    bool RunToRest(int max = 3000, int still = 20)
    {
        std::array<float, 9> last = Published().targetJointPos;
        int same = 0;
        for (int c = 0; c < max; ++c) {
            Step();
            const std::array<float, 9> now = Published().targetJointPos;
            same =
                now == last && !Rolling() && robot->IsStanding() && !robot->GetIPO().IsReplayRunning() ? same + 1 : 0;
            last = now;
            if (same >= still)
                return true;
        }
        return false;
    }

    DriveBus busKind = DriveBus::CanOpen;
    // What the operator holds before each cycle (the inputs read anew each
    // cycle); none when empty.
    std::function<void()> everyCycle;
    unsigned joints = 0; // the robot's drives
    std::array<std::vector<Zorvan::SteadyTime>, 6> faultTimes; // when Inject hit each drive
    std::vector<Zorvan::SteadyTime> offTimes; // when the motors were switched off (MotorsOff)
    struct DriveRoll {
        Zorvan::SteadyTime at{};
        double velocity = 0.0; // counts a second
        double rest = 0.0; // counts not yet whole
        std::int32_t position = 0;
        bool follows = true;
        bool known = false;
    };
    struct Rolled {
        Zorvan::SteadyTime at;
        std::int32_t counts;
    };
    std::array<DriveRoll, 6> rolls;
    std::array<bool, 6> onRun{}; // per drive: on a run of its own at the last roll
    std::array<unsigned, 6> runsSeen{}; // per drive: the runs of its own it had started at the last roll
    std::array<std::int64_t, 6> shifts{}; // per drive: how far its count jumped at switches, as Roll last saw
    // Per drive: when it moved by itself (rolled, or on a run of its own),
    // by how many counts.
    std::array<std::vector<Rolled>, 6> rolled;
    struct Glitched {
        Zorvan::SteadyTime at;
        Zorvan::SteadyTime until; // the third cycle after it
        std::int32_t counts;
        int cycles; // since it
    };
    std::array<std::vector<Glitched>, 6> glitches; // per drive: when its encoder glitched, by how many counts
    // Per drive: from when to when it was not heard (silent, without power).
    std::array<std::vector<std::pair<Zorvan::SteadyTime, Zorvan::SteadyTime>>, 6> unheard;
    std::vector<std::string> rolledWhenEnabled; // what Roll found
    Zorvan::SteadyTime tickAt{}; // when the last tick began (after its roll)
    std::shared_ptr<TestCanBus> bus;
    std::unique_ptr<CanOpenNodeEmulator> emulator;
    std::unique_ptr<QtxModuleEmulator> qtxEmulator;
    std::shared_ptr<Zorvan::Hardware::HardwareProtocolCANopen> canopen;
    std::shared_ptr<Zorvan::Hardware::HardwareProtocol> protocol;
};

} // namespace ZorvanTest
