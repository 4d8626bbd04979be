/*
 * Turns what an app-interface server asks of its robot into plain text lines that a test can
 * compare. The server's threads call the link, commands append a line under a mutex, and the test
 * thread takes the lines out again, which empties the list for the next check. Public switches
 * decide which commands refuse, throw or fail to load, and a small state per runner keeps later
 * queries consistent with earlier commands. The fixture puts the link behind a real gRPC server on
 * a local port and connects a stub to it.
 */
#pragma once
// A robot link that records every operation it is asked for as a line, for
// the app-interface tests that check what a request asks of the robot.

#include "AppsTestSupport.h"

#include "apps/AppRobotLink.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ZorvanTest {

using Zorvan::Apps::AppRobotLink;

// Records every command as a line; external axis 0 runs in velocity mode,
// axis 1 in position mode.
class RecordingLink : public AppRobotLink {
public:
    std::shared_ptr<Zorvan::Hardware::HardwareProtocol> GetHardwareProtocol() const override { return nullptr; }
    Zorvan::Apps::InterpreterView GetInterpreter(Runner runner) const override
    {
        std::lock_guard lock(m_Mutex);
        Zorvan::Apps::InterpreterView view;
        // Only the program name is filled in, the rest of the view keeps its defaults. The name is
        // empty until a load succeeds and again after an unload.
        view.mainProgram = m_Main[Index(runner)];
        return view;
    }
    Zorvan::Apps::PositionInterfaceView GetPositionInterface() const override
    {
        std::lock_guard lock(m_Mutex);
        return m_Position;
    }
    std::uint64_t GetPublicationCount() const override { return 0; }
    bool EnableMotors(bool enable, std::string& refusal) override
    {
        // The line is written before the answer is formed, so a refused command still shows up in
        // Calls.
        Record("motors " + std::to_string(enable));
        return Answer(refusal);
    }
    bool ResetErrors(std::string& refusal) override
    {
        Record("reset");
        return Answer(refusal);
    }
    bool ReferenceAllJoints(bool withProgram, std::string& refusal) override
    {
        Record("reference all " + std::to_string(withProgram));
        return Answer(refusal);
    }
    bool ReferenceJoint(bool external, unsigned index, std::string& refusal) override
    {
        // The range check comes before Record, so an index of 6 or more throws and leaves no line
        // behind.
        if (index >= 6)
            throw std::out_of_range("no such joint");
        Record(std::string("reference ") + (external ? "E" : "A") + std::to_string(index));
        return Answer(refusal);
    }
    void SetSimulatedDIn(int index, bool on) override
    {
        Record("din " + std::to_string(index) + " " + std::to_string(on));
    }
    void SetManualDOut(int index, bool on) override
    {
        Record("dout " + std::to_string(index) + " " + std::to_string(on));
    }
    void SetGlobalSignal(int index, bool on) override
    {
        Record("gsig " + std::to_string(index) + " " + std::to_string(on));
    }
    float SetOverride(float percent) override
    {
        Record("override");
        // 150 becomes 100 and -5 becomes 0. The recorded line carries no number, so a test sees
        // the value through the returned one.
        m_Override = std::clamp(percent, 0.0f, 100.0f);
        return m_Override;
    }
    void SetExternalVelocity(int n, float velocity) override
    {
        // The line counts axes from one and cuts the velocity to an integer: n = 0 with 30.0 gives
        // "velocity E1 30". The value must be finite, as converting NaN or infinity to int is
        // undefined.
        Record("velocity E" + std::to_string(n + 1) + " " + std::to_string(static_cast<int>(velocity)));
        m_Velocity[n] = velocity;
    }
    float GetExternalVelocity(int n) const override { return m_Velocity[n]; }
    int GetExternalAxisCount() const override { return 2; }
    bool IsExternalAxisInVelocityMode(int n) const override { return n == 0; }
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> CloneKinematic() const override { return nullptr; }
    void ResetPartsCounters() override {}
    std::chrono::nanoseconds GetLastProgramDuration() const override { return {}; }
    Zorvan::Apps::RobotSystemView GetSystemView() const override
    {
        Zorvan::Apps::RobotSystemView view;
        view.simulation = simulation;
        return view;
    }

    // Runners: a name with a blank is refused by the name check, "missing.xml"
    // is accepted but does not load, "broken.xml" throws; a start at throws
    // while startAtThrows is set; the first startRefusals starts are refused;
    // MoveTo loads its program unless moveToRefused is set and throws while
    // moveToThrows is; starting the position interface throws while
    // positionThrows is and leaves it closed while positionCannotListen is.
    int CheckProgramName(Runner runner, const std::string& name) const override
    {
        Record(RunnerName(runner) + " check " + name);
        // 0 accepts the name and 2 refuses it. The attempt is recorded in both cases.
        return name.find(' ') == std::string::npos ? 0 : 2;
    }
    int LoadProgram(Runner runner, const std::string& name) override
    {
        Record(RunnerName(runner) + " load " + name);
        // The throw comes after the line is recorded but before the state is touched, so a program
        // loaded earlier on this runner stays loaded.
        if (name == "broken.xml")
            throw std::runtime_error("loader broken");
        std::lock_guard lock(m_Mutex);
        // "missing.xml" also returns 0, but leaves the runner unloaded with an empty name. A
        // caller learns of the failure only by asking IsProgramLoaded.
        m_Loaded[Index(runner)] = name != "missing.xml";
        m_Main[Index(runner)] = m_Loaded[Index(runner)] ? name : "";
        return 0;
    }
    bool IsProgramLoaded(Runner runner) const override
    {
        std::lock_guard lock(m_Mutex);
        return m_Loaded[Index(runner)];
    }
    void UnloadPrograms(Runner runner) override
    {
        Record(RunnerName(runner) + " unload");
        std::lock_guard lock(m_Mutex);
        m_Loaded[Index(runner)] = false;
        m_Main[Index(runner)].clear();
    }
    bool StartAt(Runner runner, const std::string& program, int command) override
    {
        Record(RunnerName(runner) + " start at " + program + " " + std::to_string(command));
        if (startAtThrows)
            throw std::runtime_error("program is running");
        return true;
    }
    void SetReplayMode(Runner runner, int mode) override
    {
        Record(RunnerName(runner) + " replay " + std::to_string(mode));
    }
    bool StartRunner(Runner runner, std::string& refusal) override
    {
        Record(RunnerName(runner) + " start");
        std::lock_guard lock(m_Mutex);
        // With startRefusals at 2 the first two starts return false with "refused" and the third
        // succeeds, leaving refusal as the caller passed it.
        if (startRefusals > 0) {
            --startRefusals;
            refusal = "refused";
            return false;
        }
        return true;
    }
    void PauseRunner(Runner runner) override { Record(RunnerName(runner) + " pause"); }
    void StopRunner(Runner runner) override { Record(RunnerName(runner) + " stop"); }
    bool StartPositionInterface() override
    {
        Record("position start");
        if (positionThrows)
            throw std::runtime_error("port in use");
        std::lock_guard lock(m_Mutex);
        // A port that cannot listen is reported by the return value alone, while positionThrows
        // leaves through the exception above and keeps the previous state.
        m_Position.started = !positionCannotListen;
        return m_Position.started;
    }
    void StopPositionInterface() override
    {
        Record("position stop");
        std::lock_guard lock(m_Mutex);
        m_Position.started = false;
    }
    void UsePositionInterface(bool use) override
    {
        Record("position use " + std::to_string(use));
        std::lock_guard lock(m_Mutex);
        m_Position.inUse = use;
    }
    // "moveto <kind> <values...> v<velocity> a<acceleration> <frame>", the
    // numbers as %g.
    void MoveTo(const Zorvan::Apps::MoveToTarget& target) override
    {
        using Kind = Zorvan::Apps::MoveToTarget::Kind;
        // Indexed by the numeric value of the kind, so the order has to match the enumerators, and
        // a new kind needs an entry here.
        static constexpr std::array<const char*, 5> kinds{"joint", "joint_relative", "cart", "cart_relative_base",
                                                          "cart_relative_tool"};
        std::string line = std::string("moveto ") + kinds[static_cast<std::size_t>(target.kind)];
        // Puts a blank before the number and keeps six significant digits: 0.5 is added as " 0.5",
        // 1234567 as " 1.23457e+06".
        const auto add = [&line](float value) {
            char text[32];
            std::snprintf(text, sizeof text, " %g", static_cast<double>(value));
            line += text;
        };
        if (target.kind == Kind::Joint || target.kind == Kind::JointRelative) {
            for (const float joint : target.joints)
                add(joint);
        } else {
            // The order in the line is position x y z, orientation x y z, then the external axes.
            for (const auto& v : {target.position, target.orientation}) {
                add(v.x);
                add(v.y);
                add(v.z);
            }
            for (const float external : target.external)
                add(external);
        }
        line += " v";
        // The blank from add lands between letter and number, so a velocity of 50 reads " v 50".
        add(target.velocity);
        line += " a";
        add(target.acceleration);
        // The frame ends the line only for "cart" and "cart_relative_base"; the other three kinds
        // end with the acceleration.
        if (target.kind != Kind::CartRelativeTool && target.kind != Kind::Joint && target.kind != Kind::JointRelative)
            line += " " + target.frame;
        Record(line);
        if (moveToThrows)
            throw std::runtime_error("move-to runner broken");
        std::lock_guard lock(m_Mutex);
        // A refused move is still recorded and raises no error. It shows only in IsProgramLoaded
        // for the MoveTo runner.
        m_Loaded[Index(Runner::MoveTo)] = !moveToRefused;
    }

    // The switches are read without the mutex, so set them while no request is running.
    bool startAtThrows = false;
    bool moveToRefused = false;
    bool moveToThrows = false;
    bool positionThrows = false;
    bool positionCannotListen = false;
    // What GetSystemView reports.
    bool simulation = true;
    int startRefusals = 0;
    // Set: the robot refuses to switch the motors, reset or reference a joint,
    // with this reason.
    std::string motorsRefusal;

    std::vector<std::string> Calls()
    {
        std::lock_guard lock(m_Mutex);
        // The list is handed over and emptied in one step under the lock, so a second call returns
        // only what was recorded since.
        return std::exchange(m_Calls, {});
    }

private:
    // An empty motorsRefusal means consent: refusal is overwritten with an empty text and the
    // result is true.
    bool Answer(std::string& refusal) const
    {
        refusal = motorsRefusal;
        return motorsRefusal.empty();
    }
    void Record(const std::string& call) const
    {
        // The mutex is not recursive, so a caller must not hold it here. That is why the methods
        // record first and lock afterwards.
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back(call);
    }
    // The value indexes arrays of three, so runners must be numbered 0 to 2.
    static std::size_t Index(Runner runner) { return static_cast<std::size_t>(runner); }
    static std::string RunnerName(Runner runner)
    {
        return runner == Runner::Motion ? "motion" : runner == Runner::Logic ? "logic" : "moveto";
    }
    // Mutable, together with the list, because const queries such as CheckProgramName record and
    // lock too.
    mutable std::mutex m_Mutex;
    mutable std::vector<std::string> m_Calls;
    std::array<bool, 3> m_Loaded{};
    std::array<std::string, 3> m_Main{};
    Zorvan::Apps::PositionInterfaceView m_Position;
    float m_Override = 100.0f;
    // Indexed by the zero-based axis without a check, so n must be 0 to 2.
    float m_Velocity[3] = {0, 0, 0};
};

// A server whose robot link records; the client talks to it as app "Cmd".
// A fixture installs its hooks and then calls Serve.
class RecordingLinkTest : public AppsTest {
protected:
    void Serve()
    {
        AddApp("Cmd");
        manager->StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, link, {});
        // A failed ASSERT leaves only Serve, not the SetUp that called it, so Serve belongs at the
        // end of a SetUp.
        ASSERT_NE(manager->GetPort(), -1);
        const auto channel =
            grpc::CreateChannel("127.0.0.1:" + std::to_string(manager->GetPort()), grpc::InsecureChannelCredentials());
        // Waiting for the connection keeps a slow server start from failing the first request of a
        // case.
        ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s));
        stub = zorvanapp::ZorvanApp::NewStub(channel);
        // The app's monitor thread logs its start on its own: drained only
        // once it is in, that line never lands in a case's relay.
        ASSERT_TRUE(WaitFor([] {
            for (const RelayedEntry& entry : DrainRelay())
                if (entry.text == "Started monitor thread for App \"Cmd\".")
                    return true;
            return false;
        }));
    }
    template <typename Request>
    Request Named()
    {
        Request request;
        request.set_app_name("Cmd");
        return request;
    }
    static std::string Text(const grpc::Status& status)
    {
        // The number is the gRPC status code, so a cancelled call with reason "refused" reads "1
        // refused".
        return status.ok() ? "OK" : std::to_string(status.error_code()) + " " + status.error_message();
    }

    // Shared with the server by Serve, so switches changed later still act on the link in use.
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    std::unique_ptr<zorvanapp::ZorvanApp::Stub> stub;
};

} // namespace ZorvanTest
