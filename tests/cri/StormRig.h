#pragma once
// The motion storm's rig: a robot of the kinematic families (the family
// rig, its cycle driven by hand on the fake clock) with the front ends a
// user reaches it by: CRI clients on loopback (the connection's own reader
// dispatches), the Modbus server with a libmodbus client, the position
// interface with a streaming client, and the app server's robot binding.
// It carries out a sequence of StormSteps at their moments, as the
// protocols describe the requests, and judges on every cycle:
// - every set-point within each joint's range, velocity and acceleration
//   (SetPointJudge.h; set-points sent while the motors were off are not
//   judged, and the first one after them must start from where the arm
//   stood), and the set-point monitor before the drives never acting;
// - every start of the motion program and of a move-to has exactly one end
//   event (EXECEND or EXECERROR), and none is left open once the storm has
//   stopped everything;
// - every request gets its reply (CRI: CMDACK or CMDERROR with its id, a
//   CONFIG reply; Modbus: a response; a stream frame: its answer), and a
//   connection ends only where the protocol says a request ends it;
// - no exception escapes, and the heap stays bounded.
// Requests land between two cycles; where a handler waits for the arm to
// come to rest, cycles run while it waits, as the timer runs them.

#include "../robot/RobotMotionEdgeTestSupport.h"
#include "CRITestSupport.h"
#include "StormSteps.h"
#include "support/PLCSettingsGuard.h"
#include "support/RobotMasterTestAccess.h"

#include "apps/AppRobotBinding.h"
#include "config/UserFramesSingleton.h"
#include "cri/CRIRobotBinding.h"
#include "cri/CRIServer.h"
#include "fieldbus/ModbusRobotBinding.h"
#include "fieldbus/ModbusServer.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cmath>
#include <future>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the heap in use (malloc's own does not
// see its allocations).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ZorvanTest {

// What a storm run found: the first failures (empty: none), the step
// that ran last before the first of them (-1: the finale).
struct StormOutcome {
    std::vector<std::string> failures;
    int step = -1;
    bool Failed() const { return !failures.empty(); }
};

inline std::size_t HeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

class StormRig : public RobotMotionEdgeFixture {
protected:
    static constexpr std::chrono::milliseconds KeepAlive{100};
    static constexpr std::chrono::milliseconds WatchdogTick{50};
    static constexpr std::size_t HeapBoundBytes = 256u << 20;
    // The inputs the storm presses: the automatic key, the input that
    // enables manual motion, the PLC interface's Play, Pause, one-button
    // start and reference request.
    static constexpr int ModeAutoInput = 0;
    static constexpr int ModeManualInput = 1;
    static constexpr int PLCPlayInput = 2;
    static constexpr int PLCPauseInput = 3;
    static constexpr int PLCAltStartInput = 4;
    static constexpr int PLCReferenceInput = 5;
    static constexpr const char* StormFrame = "stormframe";

    void TearDown() override
    {
        Reset();
        RobotMotionEdgeFixture::TearDown();
    }

    // Builds the family's robot with every front end and runs steps, then
    // the finale (every source stopped, the arm at rest), judging all.
    StormOutcome RunStorm(const KinematicFamily& family, const std::vector<StormStep>& steps)
    {
        m_Outcome = {};
        try {
            Build(family);
            if (!m_Outcome.Failed()) {
                const std::size_t heap = HeapBytes();
                // Cycles belong to the step that ran last before them.
                m_Step = -1;
                for (std::size_t i = 0; i < steps.size() && !m_Outcome.Failed(); ++i) {
                    Until(m_T + Cycle * steps[i].delay);
                    m_Step = static_cast<int>(i);
                    Do(steps[i]);
                }
                Finale();
                JudgeSetPoints();
                const std::size_t grown = HeapBytes() - std::min(heap, HeapBytes());
                if (grown > HeapBoundBytes + sim->setPoints.capacity() * sizeof(SetPoint))
                    Fail("the heap grew by " + std::to_string(grown >> 20) + " MB");
            }
        } catch (const std::exception& e) {
            Fail(std::string("exception escaped: ") + e.what());
        }
        Reset();
        // The storm judges the monitor's actions itself, run by run.
        AcceptMonitorActions();
        return m_Outcome;
    }

    // ---- Set-up and tear-down -------------------------------------------------

    void Build(const KinematicFamily& family)
    {
        BuildFamily(family);
        if (HasFatalFailure() || !robot) {
            Fail("the robot was not built");
            return;
        }
        m_Shared = std::shared_ptr<Zorvan::RobotMaster>(robot.get(), [](Zorvan::RobotMaster*) {});
        m_Root.WriteFile("Data/Tools/Pen.xml",
                         "<?xml version=\"1.0\"?>\n<Tool>\n  <OFFSET OffsetZ=\"80\"/>\n"
                         "  <INTERFACE Protocol=\"none\"/>\n</Tool>\n");
        // Nothing of an earlier run: its events, its programs.
        m_MotionEvents.Take();
        m_MoveToEvents.Take();
        m_MotionEvents.Install(robot->GetIPO());
        m_MoveToEvents.Install(robot->GetMoveToIPO());
        for (const char* name : {"storm0.xml", "storm1.xml", "storm2.xml", "stormpath.csv"})
            std::filesystem::remove(m_Root / "Data/Programs" / name);
        m_MonitorActions = robot->GetSetPointMonitorActions();
        m_Motion = {"the program", 0, false};
        m_MoveTo = {"the move-to", 0, false};
        m_T = {};
        m_NextCycleT = Cycle;
        m_NextAliveT = KeepAlive;
        m_NextWatchdogT = WatchdogTick;
        m_Jog = {};
        m_SilentUntil = {};
        m_Stream.reset();
        m_StepOf.clear();
        m_LimitsFrom.clear();
        m_LimitsFrom.push_back({0, Limits()});
        m_NextId = 100;
        WireInputs();
        sim->resetsReferences = true; // reference-all as the simulation does it
        Record();
        sim->setPoints.reserve(40000);
        Connect();
        StartModbus();
    }
    // The operation-mode inputs wired (automatic to begin with), the PLC
    // interface's Play, Pause, one-button start and reference request on
    // inputs of their own,
    // and a turned user frame beside the base frame.
    void WireInputs()
    {
        using Access = Zorvan::RobotMasterTestAccess;
        Access::SetOperationModes(*robot, true);
        Access::SetDInOperationModeAuto(*robot, ModeAutoInput);
        Access::SetDInEnableManualMotion(*robot, ModeManualInput);
        sim->inputs[ModeAutoInput] = true;
        m_PLC.emplace();
        Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
        state.m_PLCActive = true;
        state.m_PLCPlayNumber = PLCPlayInput;
        state.m_PLCPauseNumber = PLCPauseInput;
        state.m_PLCAltStartNumber = PLCAltStartInput;
        state.m_PLCRequestReferenceNumber = PLCReferenceInput;
        const DataTypes::Vector3 a = HomeTcp();
        const float c = std::cos(0.5f), s = std::sin(0.5f);
        Zorvan::UserFramesSingleton::Instance()
            ->DefineUserFrame(StormFrame,
                              DataTypes::UserFrame(a, a + DataTypes::Vector3{100 * c, 100 * s, 0},
                                                   a + DataTypes::Vector3{-100 * s, 100 * c, 0}));
    }
    void Reset()
    {
        m_Stream.reset();
        if (m_Modbus != nullptr) {
            modbus_close(m_Modbus);
            modbus_free(m_Modbus);
            m_Modbus = nullptr;
        }
        if (m_ModbusBound) {
            Zorvan::Modbus::ModbusServer::Instance().Shutdown();
            if (robot)
                Zorvan::Modbus::UnbindRobotMaster(*robot);
            Zorvan::Modbus::ModbusServer::ResetInstance();
            m_ModbusBound = false;
        }
        m_Peers.clear();
        m_Shared.reset();
        if (robot)
            robot->StopPositionInterface();
        robot.reset();
        m_Events.Take();
        Zorvan::StateSingleton::Instance().SetRobotGripper(std::string());
        m_PLC.reset();
        Zorvan::UserFramesSingleton& frames = *Zorvan::UserFramesSingleton::Instance();
        frames.SetActiveFrame(Zorvan::UserFramesSingleton::BASE_FRAME);
        if (frames.IsUserFrameDefined(StormFrame))
            frames.DeleteUserFrame(StormFrame);
    }

    // A new CRI client; the first becomes active, later ones ask for it.
    void Connect()
    {
        auto peer = std::make_unique<Peer>();
        const int clientFd = m_Listener.Connect();
        const int serverFd = m_Listener.Accept();
        if (serverFd < 0) {
            Fail("no CRI connection");
            return;
        }
        peer->server =
            std::make_shared<Zorvan::CRIServer>(static_cast<unsigned>(m_Peers.size() + 1),
                                                Zorvan::BindCRIRobot(m_Shared), std::weak_ptr<Zorvan::ProjectManager>(),
                                                std::weak_ptr<Zorvan::Cloud::MqttClient>(), serverFd);
        // The storm ticks the watchdog itself, on its own clock.
        peer->server->SetClock(m_StillClock.Function());
        peer->server->SkipConfigurationBurst();
        peer->server->SetChangeActiveRequestCallback([this](Zorvan::CRIServer* requester, bool active) {
            // As the server manager does: one active connection.
            for (const std::unique_ptr<Peer>& other : m_Peers)
                if (active && other->server.get() != requester)
                    other->server->SetActive(false, false);
            requester->SetActive(active, false);
        });
        peer->server->StartServer();
        if (!WaitFor([&] { return peer->server->GetWatchdog() != 0; })) {
            Fail("the CRI connection did not start");
            return;
        }
        peer->client = std::make_unique<Client>(clientFd);
        if (m_Peers.empty())
            peer->server->SetActive(true, false);
        m_Peers.push_back(std::move(peer));
    }
    void StartModbus()
    {
        using Zorvan::Modbus::ModbusServer;
        ModbusServer::ResetInstance();
        ModbusServer& server = ModbusServer::Instance();
        Zorvan::Modbus::BindRobotMaster(server, m_Shared);
        m_ModbusBound = true;
        server.SetSaveProjectHook([] { return true; });
        const int port = static_cast<int>(FreeLoopbackPort());
        server.SetPort(port);
        server.Start();
        m_Modbus = modbus_new_tcp("127.0.0.1", port);
        modbus_set_response_timeout(m_Modbus, 30, 0);
        if (!WaitFor([&] { return modbus_connect(m_Modbus) == 0; }))
            Fail("no Modbus connection");
    }

    // ---- Time ------------------------------------------------------------------

    // One cycle: the active client's jog values handed over as the main
    // loop hands them, the tick, what it recorded.
    void Bare()
    {
        clock.Advance(m_NextCycleT - m_T);
        m_T = m_NextCycleT;
        m_NextCycleT += Cycle;
        std::array<float, 9> jog{};
        if (Peer* active = Active())
            active->server->GetJogValues(jog);
        robot->SetJogValues(jog);
        const std::size_t before = sim->setPoints.size();
        // What made the set-point this cycle's monitor judges.
        const char* const source = Zorvan::RobotMasterTestAccess::SetPointSource(*robot);
        Run();
        for (std::size_t i = before; i < sim->setPoints.size(); ++i)
            m_StepOf.push_back(static_cast<std::int16_t>(m_Step));
        // The monitor where set-points leave for the drives keeps every one
        // within the limits: each action of it is a motion source's fault.
        if (const std::uint64_t acted = robot->GetSetPointMonitorActions(); acted != m_MonitorActions) {
            m_MonitorActions = acted;
            Fail("cycle " + std::to_string(sim->setPoints.size()) + ": the set-point monitor kept a step of the " +
                 std::string(source) + " from the drives (its ERROR line names the joint and the factor)");
        }
        for (const RobotEvent& e : m_MotionEvents.Take())
            Track(m_Motion, e);
        for (const RobotEvent& e : m_MoveToEvents.Take())
            Track(m_MoveTo, e);
    }
    // Cycles up to the time t, the clock moved on to t.
    void AdvanceTo(std::chrono::nanoseconds t)
    {
        while (m_NextCycleT <= t)
            Bare();
        clock.Advance(t - m_T);
        m_T = t;
    }
    // Cycles up to t, with what runs on by itself meanwhile: every client's
    // keep-alive (its jog values) every 100 ms, the watchdogs' ticks every
    // 50 ms, the stream's frames at their pace.
    void Until(std::chrono::nanoseconds t)
    {
        while (!m_Outcome.Failed()) {
            // What fell due while a handler was waited for happens now; the
            // watchdogs' ticks missed meanwhile are not made up (the
            // clients would have kept them alive).
            m_NextAliveT = std::max(m_NextAliveT, m_T);
            m_NextWatchdogT = std::max(m_NextWatchdogT, m_T);
            if (m_Stream)
                m_Stream->nextT = std::max(m_Stream->nextT, m_T);
            std::chrono::nanoseconds next = std::min({t, m_NextAliveT, m_NextWatchdogT});
            if (m_Stream)
                next = std::min(next, m_Stream->nextT);
            AdvanceTo(next);
            if (next == m_NextWatchdogT) {
                m_NextWatchdogT += WatchdogTick;
                for (const std::unique_ptr<Peer>& peer : m_Peers)
                    peer->server->CheckWatchdog();
                DropClosed();
            }
            if (next == m_NextAliveT) {
                m_NextAliveT += KeepAlive;
                KeepClientsAlive();
            }
            if (m_Stream && next == m_Stream->nextT)
                StreamFrame();
            if (next == t)
                return;
        }
    }
    // Runs cycles while an asynchronous handler may wait for the arm: while
    // done() is false and the arm is not standing; at most timeout of real
    // time.
    template <typename Done>
    bool WaitHandled(Done done, const std::string& what, std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // A handler that does not wait answers within this (real time).
        auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                Fail("no reply to " + what);
                return false;
            }
            if (std::chrono::steady_clock::now() > grace && !robot->IsStanding()) {
                Bare();
                grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return true;
    }

    // ---- Events ------------------------------------------------------------------

    struct Runs {
        const char* name;
        int started;
        bool open;
    };
    // The one-end-per-start count of an interpreter.
    void Track(Runs& runs, const RobotEvent& e)
    {
        if (e.event == Zorvan::EXECACK && !runs.open) {
            runs.open = true;
            ++runs.started;
        } else if (e.event == Zorvan::EXECEND || e.event == Zorvan::EXECERROR) {
            if (runs.open)
                runs.open = false;
            else if (e.event == Zorvan::EXECEND)
                Fail(std::string(runs.name) + " ended twice (" + e.text + ")");
        }
    }

    // ---- Failures -----------------------------------------------------------------

    void Fail(const std::string& what)
    {
        if (m_Outcome.failures.empty())
            m_Outcome.step = m_Step;
        if (m_Outcome.failures.size() < 8)
            m_Outcome.failures.push_back(what);
    }

    // ---- CRI ------------------------------------------------------------------------

    struct Peer {
        std::shared_ptr<Zorvan::CRIServer> server;
        std::unique_ptr<Client> client;
    };
    Peer* Active()
    {
        for (const std::unique_ptr<Peer>& peer : m_Peers)
            if (peer->server->IsActive() && !Gone(*peer))
                return peer.get();
        return nullptr;
    }
    // The client left, or the connection ended or is ending (its watchdog
    // ran down).
    static bool Gone(const Peer& peer)
    {
        return peer.client->Fd() < 0 || peer.server->IsClosed() || peer.server->GetWatchdog() <= 0;
    }
    // Connections the server ended are gone; without an active one a new
    // client connects.
    void DropClosed()
    {
        for (auto it = m_Peers.begin(); it != m_Peers.end();)
            it = Gone(**it) ? m_Peers.erase(it) : it + 1;
        if (m_T >= m_SilentUntil && Active() == nullptr) {
            // A new client does not go on with the old one's jog.
            m_Jog = {};
            Connect();
            if (!m_Peers.empty() && !m_Peers.back()->server->IsActive())
                Exchange(*m_Peers.back(), "CMD SetActive true", Reply::Any);
        }
    }
    bool Silent() const { return m_T < m_SilentUntil; }
    void KeepClientsAlive()
    {
        if (Silent())
            return;
        for (const std::unique_ptr<Peer>& peer : m_Peers) {
            if (Gone(*peer))
                continue;
            const std::array<float, 9> values = peer.get() == Active() ? m_Jog : std::array<float, 9>{};
            std::string text = "ALIVEJOG";
            for (const float v : values)
                text += " " + std::to_string(v);
            Exchange(*peer, text, Reply::None);
        }
    }

    enum class Reply { Cmd, Any, None, CmdOrEnds };
    // A request of the active client (a new one connects when there is
    // none), answered as the protocol says; the frames of its reply.
    std::vector<Frame> Request(const std::string& body, Reply reply = Reply::Cmd)
    {
        if (Silent())
            return {};
        Peer* active = Active();
        if (active == nullptr) {
            DropClosed();
            active = Active();
        }
        if (active == nullptr) {
            Fail("no active CRI client for " + body);
            return {};
        }
        return Exchange(*active, body, reply);
    }
    // Sends body and a ping, and reads the frames before the ping's reply.
    std::vector<Frame> Exchange(Peer& peer, const std::string& body, Reply reply)
    {
        const int id = m_NextId++;
        std::vector<Frame> frames;
        if (!peer.client->TrySendFrame(id, body) || !peer.client->TrySendFrame(Client::PingId, "NAVIGATION Ping")) {
            if (!peer.server->IsClosed())
                Fail("could not send " + body);
            return frames;
        }
        bool pinged = false;
        bool ended = false;
        WaitHandled(
            [&] {
                if (const std::optional<Frame> frame = peer.client->Read(std::chrono::milliseconds(3))) {
                    if (frame->id == Client::PingId && frame->payload == "INFO SLAMState 0")
                        pinged = true;
                    else
                        frames.push_back(*frame);
                }
                ended = peer.server->IsClosed();
                return pinged || ended;
            },
            body);
        if (std::getenv("ZORVAN_STORM_TRACE") != nullptr) {
            std::cerr << "storm " << m_T.count() / 1000000 << " ms: " << body << " ->";
            for (const Frame& f : frames)
                std::cerr << " [" << f.id << " " << f.payload << "]";
            std::cerr << (pinged ? "" : " (no ping)") << "\n";
        }
        if (ended && !pinged) {
            if (reply != Reply::CmdOrEnds && reply != Reply::None)
                Fail("the connection ended at " + body);
            DropClosed();
            return frames;
        }
        const std::string ack = "CMDACK " + std::to_string(id);
        const std::string error = "CMDERROR " + std::to_string(id);
        const bool cmd = std::any_of(frames.begin(), frames.end(), [&](const Frame& f) {
            return f.payload == ack || f.payload.rfind(error + " ", 0) == 0;
        });
        if ((reply == Reply::Cmd || reply == Reply::CmdOrEnds) && !cmd)
            Fail("no CMDACK or CMDERROR for " + body);
        if (reply == Reply::Any && frames.empty())
            Fail("no reply to " + body);
        return frames;
    }

    // ---- Modbus ---------------------------------------------------------------------

    // A response to every request; an exception response is one too.
    void ModbusAnswered(int result, const std::string& what)
    {
        if (result < 0 && errno < MODBUS_ENOBASE)
            Fail("no Modbus response to " + what + ": " + modbus_strerror(errno));
    }
    // Runs request on a thread of its own (its handler may wait for the
    // arm), cycles meanwhile.
    template <typename Call>
    void Async(Call call, const std::string& what)
    {
        std::future<void> done = std::async(std::launch::async, call);
        WaitHandled([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, what);
        if (done.valid() && done.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
            done.get();
    }
    void ModbusCoil(int address)
    {
        Async(
            [&] {
                const int set = modbus_write_bit(m_Modbus, address, 1);
                const int err = errno;
                const int cleared = modbus_write_bit(m_Modbus, address, 0);
                std::uint16_t scratch = 0;
                const int read = modbus_read_input_registers(m_Modbus, 0, 1, &scratch);
                errno = err;
                ModbusAnswered(set, "coil " + std::to_string(address));
                ModbusAnswered(cleared, "coil " + std::to_string(address) + " cleared");
                ModbusAnswered(read, "a read");
            },
            "Modbus coil " + std::to_string(address));
    }
    void ModbusRegisters(int address, const std::vector<std::uint16_t>& values)
    {
        Async(
            [&] {
                ModbusAnswered(modbus_write_registers(m_Modbus, address, static_cast<int>(values.size()),
                                                      values.data()),
                               "register " + std::to_string(address));
                std::uint16_t scratch = 0;
                ModbusAnswered(modbus_read_input_registers(m_Modbus, 0, 1, &scratch), "a read");
            },
            "Modbus register " + std::to_string(address));
    }

    // ---- Shapes ---------------------------------------------------------------------

    // Joints near home: each robot joint moved by up to share of its range
    // (30 degrees or mm where it has none), within its range.
    std::array<double, 6> JointsNearHome(std::uint32_t seed, double share) const
    {
        std::mt19937 engine(seed);
        const SetPointLimits limits = Limits();
        std::array<double, 6> joints = HomeJoints();
        for (std::size_t j = 0; j < limits.joints; ++j) {
            const bool ranged = std::isfinite(limits.min[j]) && std::isfinite(limits.max[j]);
            const double span = ranged ? limits.max[j] - limits.min[j] : 60.0;
            const double step = (Share(static_cast<std::uint32_t>(engine())) * 2.0 - 1.0) * share * span;
            joints[j] += step;
            if (ranged)
                joints[j] = std::clamp(joints[j], limits.min[j] + 0.02 * span, limits.max[j] - 0.02 * span);
        }
        return joints;
    }
    // An offset from the home TCP (mm, taken InPlane) of up to reach in
    // each direction that the kinematic reaches from home, else none.
    std::array<double, 3> OffsetNearHome(std::uint32_t seed, double reach) const
    {
        std::mt19937 engine(seed);
        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::array<double, 3> offset{};
            for (double& o : offset)
                o = (Share(static_cast<std::uint32_t>(engine())) * 2.0 - 1.0) * reach;
            offset = InPlane(offset);
            Zorvan::Kinematic::JointArray joints{};
            for (std::size_t j = 0; j < 9; ++j)
                joints[j] = static_cast<float>(m_Family.home[j]);
            DataTypes::Matrix44 target = m_Home.tcp;
            const DataTypes::Vector3 p = HomeTcp();
            target.SetTranslation(static_cast<float>(p.x + offset[0]), static_cast<float>(p.y + offset[1]),
                                  static_cast<float>(p.z + offset[2]));
            try {
                kinematic->SetJoints(joints, false);
                kinematic->SetPosition(target, joints);
                return offset;
            } catch (const std::exception&) {
            }
        }
        return {};
    }
    static std::string Number(double v)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", v);
        return text;
    }

    // ---- Members ------------------------------------------------------------------------

    StormOutcome m_Outcome;
    int m_Step = -1;
    std::shared_ptr<Zorvan::RobotMaster> m_Shared;
    Listener m_Listener;
    FakeClock m_StillClock;
    std::vector<std::unique_ptr<Peer>> m_Peers;
    int m_NextId = 100;
    modbus_t* m_Modbus = nullptr;
    bool m_ModbusBound = false;
    std::uint64_t m_MonitorActions = 0;
    EventLog m_MotionEvents;
    EventLog m_MoveToEvents;
    Runs m_Motion{"the program", 0, false};
    Runs m_MoveTo{"the move-to", 0, false};

    std::chrono::nanoseconds m_T{0};
    std::chrono::nanoseconds m_NextCycleT{Cycle};
    std::chrono::nanoseconds m_NextAliveT{KeepAlive};
    std::chrono::nanoseconds m_NextWatchdogT{WatchdogTick};
    std::chrono::nanoseconds m_SilentUntil{0};
    std::array<float, 9> m_Jog{};

    // The stream of the position interface's client.
    struct Stream {
        std::unique_ptr<StreamClient> client;
        std::array<double, 6> target{};
        std::array<double, 6> perFrame{};
        std::chrono::nanoseconds interval{};
        std::chrono::nanoseconds nextT{};
        int frames = 0; // still to send
        int jumpAt = -1; // the frame that jumps, -1: none
        int holdFrom = 0; // frames from here on keep the target (a stop)
        bool fromRest = false; // it began while the arm stood
    };
    std::optional<Stream> m_Stream;

    // Per recorded set-point: the step that ran last before.
    std::vector<std::int16_t> m_StepOf;
    // The limits in force from a set-point on.
    std::vector<std::pair<std::size_t, SetPointLimits>> m_LimitsFrom;
    // The PLC settings of the process, given back after the run.
    std::optional<PLCSettingsGuard> m_PLC;

    // Defined in StormRig.cpp.
    void Do(const StormStep& step);
    std::string ProgramOf(std::uint32_t count, std::uint32_t seed);
    static int OverrideOf(std::uint32_t r);
    void ChangeLimits(std::uint32_t r0, std::uint32_t r1);
    void SwitchMode(std::uint32_t r0, std::uint32_t r1);
    void PressPLC(int input);
    // The PLC's reference request under the sequence r picks.
    void ReferenceAll(std::uint32_t r);
    void BeginStream(const StormStep& step);
    std::string LastSetPoints(std::size_t count) const;
    void StreamFrame();
    void Finale();
    void JudgeSetPoints();
};

} // namespace ZorvanTest
