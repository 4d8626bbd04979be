#pragma once
// Harness of the cycle-step tests: an interpreter with the linear path
// generator on the six-axis arm of tests/data/programs/arm6.xml, a fake
// clock, and the control cycle played by hand: each cycle waits until the
// path thread is idle (so cycle counts do not depend on the machine), calls
// GetNextPosition and closes the loop by forward kinematics of the joints
// the step wrote. Two scripted elements for programs: "Result" (a logic
// command that answers a given code or its successor, may run a hook while
// it is evaluated, and may be non-combinable) and "ExternalLine" (an
// external-path command moving the TCP along base x by Step mm per cycle
// for Cycles cycles).

#include "IpoTestSupport.h"
#include "PathTestSupport.h"
#include "support/MotionLimitsSupport.h"
#include "support/WaitForEvent.h"

#include "programs/PathGenerator.h"

#include "support/FakeClock.h"

#include <tinyxml2.h>

#include <cstdio>
#include <functional>

namespace ZorvanTest {

using Zorvan::Programs::ExternalMotionCommand;
using Zorvan::Programs::LogicCommand;

class ResultCommand : public LogicCommand {
public:
    ResultCommand() { m_TypeName = "CommandResult"; }
    std::string ToString() const override { return "Command Result" + LinksText(); }
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool) override
    {
        m_HasCode = element->QueryIntAttribute("Code", &m_Code) == tinyxml2::XML_SUCCESS;
        element->QueryBoolAttribute("Combinable", &m_Combinable);
        if (const char* text = element->Attribute("Throw"))
            m_Throw = text;
        m_Valid = true;
    }
    int EvaluateLogic(int, DataTypes::RobotState*) override
    {
        ++evaluations;
        if (onEvaluate)
            onEvaluate();
        if (!m_Throw.empty())
            throw std::runtime_error(m_Throw);
        return m_HasCode ? m_Code : m_Successor1;
    }
    bool IsCombinable() const override { return m_Combinable; }

    std::function<void()> onEvaluate;
    std::atomic<int> evaluations{0};

private:
    bool m_HasCode = false;
    int m_Code = 0;
    bool m_Combinable = true;
    std::string m_Throw;
};

class ExternalLineCommand : public ExternalMotionCommand {
public:
    ExternalLineCommand() { m_TypeName = "CommandExternalLine"; }
    std::string ToString() const override { return "Command ExternalLine" + LinksText(); }
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool) override
    {
        element->QueryIntAttribute("MotionType", &m_Type);
        element->QueryFloatAttribute("Step", &m_Step);
        element->QueryIntAttribute("Cycles", &m_Cycles);
        m_Valid = true;
    }
    int GetMotionType() const override { return m_Type; }
    int InterpolateExternalPath(int, float, DataTypes::RobotState* state) override
    {
        const DataTypes::Vector3 p = state->tcp.GetTranslation();
        state->tcp.SetTranslation(p.x + m_Step, p.y, p.z);
        if (++m_Done < m_Cycles)
            return STAY;
        m_Done = 0;
        return m_Successor1;
    }
    int EvaluateAbortCondition(int, DataTypes::RobotState*) override { return STAY; }

private:
    int m_Type = 1;
    float m_Step = 1.0f;
    int m_Cycles = 1;
    int m_Done = 0;
};

inline void RegisterCycleElements()
{
    auto& table = Zorvan::Programs::ProgramElementTable::Instance();
    table.Register("Result",
                   {Zorvan::Programs::ElementRole::Plain,
                    [](const Zorvan::Programs::ElementContext&) -> std::shared_ptr<Command> {
                        return std::make_shared<ResultCommand>();
                    },
                    false, false});
    table.Register("ExternalLine",
                   {Zorvan::Programs::ElementRole::Plain,
                    [](const Zorvan::Programs::ElementContext&) -> std::shared_ptr<Command> {
                        return std::make_shared<ExternalLineCommand>();
                    },
                    false, false});
}

// A pose of the arm away from its singularities (degrees).
constexpr std::array<float, 9> ArmHomeJoints{0, -20, 30, 0, 45, 0, 0, 0, 0};

class IpoCycleTest : public IpoTest {
protected:
    static constexpr int CycleMs = 4;

    IpoCycleTest()
    {
        RegisterCycleElements();
        m_Model = SixAxisArm();
        MoveTo(ArmHomeJoints);
        m_Home = m_State;
    }

    // The interpreter of the given kind with a path generator on the arm
    // (smoothing distance in mm at 100 %), in SINGLE mode.
    void Make(IPO::IpoType type = IPO::MOTION, int lookAhead = 3, float smoothDistCart = 20)
    {
        m_Ipo = MakeIpo(type);
        m_Ipo->SetClock(m_Clock.Function());
        m_Ipo->InitPathGen(Zorvan::Programs::PathGenType::Linear02, smoothDistCart, 10, lookAhead);
        const float vel[9] = {45, 45, 45, 60, 60, 60, 100, 100, 100};
        const float acc[9] = {300, 300, 300, 400, 400, 400, 500, 500, 500};
        const float inc[9] = {2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000};
        m_Ipo->SetMotionLimits(MakeLimits(vel, acc, inc, 250, 800, 2400, 90, 600, 1800));
        m_Ipo->SetPathGenKinematics(SixAxisArm());
        m_Ipo->m_ReplayMode.store(IPO::SINGLE);
    }

    // Writes and loads a program (quiet).
    void Load(const std::string& name, const std::string& elements)
    {
        WriteProgram(name, ProgramText(elements));
        ASSERT_EQ(m_Ipo->LoadProgramSynchronous(name, true), IPO::LOAD_ACCEPTED);
        ASSERT_TRUE(m_Ipo->IsProgramLoaded()) << TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::ERROR).size();
    }

    void MoveTo(const std::array<float, 9>& joints)
    {
        m_State.targetJointPos = joints;
        m_Model->SetJoints(joints, false);
        m_Model->GetPosition(m_State);
        m_State.UpdateABC();
    }

    // Until the path thread's computation (if any) has ended; a test whose
    // computation never ends fails here rather than judging a path not yet
    // there.
    void WaitPathIdle() const
    {
        if (const std::shared_ptr<Zorvan::Programs::PathGenerator> generator = m_Ipo->GetPathGenerator())
            AwaitOrFail([&] { return !generator->m_Running.load(); }, "the path computation's end");
    }

    // One control cycle; the TCP follows the joints the step wrote.
    int Cycle()
    {
        WaitPathIdle();
        m_Clock.Advance(std::chrono::milliseconds(CycleMs));
        const int result = m_Ipo->GetNextPosition(CycleMs, m_Override, &m_State);
        m_Model->SetJoints(m_State.targetJointPos, false);
        m_Model->GetPosition(m_State);
        m_State.UpdateABC();
        ++m_Cycles;
        return result;
    }
    // Cycles while the interpreter runs (at most max); the number run.
    int RunWhileRunning(int max = 5000)
    {
        int n = 0;
        while (m_Ipo->IsReplayRunning() && n < max) {
            Cycle();
            ++n;
        }
        return n;
    }

    // The linear element at (x, y, z) relative to the home TCP, with the
    // home orientation.
    std::string Linear(float dx, float dy, float dz, float vel = 100, float smooth = 50, int nr = 1,
                       const std::string& frame = "") const
    {
        const DataTypes::Vector3 p = m_Home.tcp.GetTranslation();
        char text[512];
        std::snprintf(text, sizeof text,
                      "<Linear Nr=\"%d\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" "
                      "e2=\"0\" e3=\"0\" vel=\"%.1f\" acc=\"100\" smooth=\"%.1f\" AbortCondition=\"false\" "
                      "UserFrame=\"%s\" Source=\"numerical\"/>\n",
                      nr, double(p.x + dx), double(p.y + dy), double(p.z + dz), double(m_Home.a), double(m_Home.b),
                      double(m_Home.c), double(vel), double(smooth), frame.c_str());
        return text;
    }
    // The circular element through helper to end (base coordinates), with
    // the home orientation.
    std::string Circular(const DataTypes::Vector3& helper, const DataTypes::Vector3& end, float vel = 100,
                         int nr = 1) const
    {
        char text[640];
        std::snprintf(text, sizeof text,
                      "<Circular Nr=\"%d\" AbortCondition=\"false\" vel=\"%.1f\" acc=\"100\" smooth=\"0\" "
                      "useAngle=\"false\" angle=\"0\" Source=\"numerical\" p1x=\"%.4f\" p1y=\"%.4f\" p1z=\"%.4f\" "
                      "p2x=\"%.4f\" p2y=\"%.4f\" p2z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" e2=\"0\" "
                      "e3=\"0\"/>\n",
                      nr, double(vel), double(helper.x), double(helper.y), double(helper.z), double(end.x),
                      double(end.y), double(end.z), double(m_Home.a), double(m_Home.b), double(m_Home.c));
        return text;
    }
    DataTypes::Vector3 HomePlus(float dx, float dy, float dz) const
    {
        const DataTypes::Vector3 p = m_Home.tcp.GetTranslation();
        return {p.x + dx, p.y + dy, p.z + dz};
    }

    // The events of kind, in order.
    static std::vector<IpoEvent> Only(const std::vector<IpoEvent>& events, CRIEventType kind)
    {
        std::vector<IpoEvent> out;
        for (const IpoEvent& e : events)
            if (e.event == kind)
                out.push_back(e);
        return out;
    }
    template <typename C = Command>
    C& At(int program, int command) const
    {
        return CommandAt<C>(*m_Ipo, program, command);
    }

    FakeClock m_Clock;
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> m_Model;
    std::unique_ptr<IPO> m_Ipo;
    DataTypes::RobotState m_State;
    DataTypes::RobotState m_Home;
    float m_Override = 100.0f;
    int m_Cycles = 0;
};

} // namespace ZorvanTest
