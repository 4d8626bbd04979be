/*
 * Compares, joint by joint, the force a rigid-body model predicts with the force derived from the
 * motor current, and turns the difference into a stop signal or jog values. Initialize reads the
 * robot file, picks the model and starts the log writer; Update evaluates nothing before that.
 * Each cycle, Update lets the model advance m_State, filters both forces and judges their
 * difference, and LogDynamicsValues copies the outcome into a record for the writer thread. Both
 * run under m_Mutex, and m_Chained tells Update whether the stored samples may be continued.
 */
#include "robot/DynamicControl.h"

#include "core/Log.h"
#include "core/XmlUtils.h"
#include "kinematics/RobotFile.h"
#include "robot/Lagrangian1Axis.h"
#include "robot/Lagrangian3Axes.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace Zorvan::Dynamics {

using Logging::LogLevel;
using tinyxml2::XMLElement;

namespace {

SteadyTime SteadyNow() { return SteadyClock::now(); }

double Seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

// The hardware state texts in which the measured currents mean something.
bool IsUsableHardwareState(std::string_view text)
{
    return text == "NoError" || text == "operation_enabled" || text == "_DEAD";
}

// One joint's parameters of a DynamicAxis element, from the defaults.
struct AxisParameters {
    bool jogEnabled = false;
    bool stopEnabled = false;
    // With the defaults from here on, a deviation of 5 gives a jog of (5 - 2) * 5 = 15, and the
    // limit of 50 is reached at a deviation of 12.
    double minJogForce = 2.0;
    double jogScale = 5.0;
    double maxJog = 50.0;
    double stopForce = 10.0;
    double scaleCurrToForce = 1.0;
};

// Each query passes the member's own value as its fallback, so an element with only an AxisIndex
// yields the defaults above. A joint without an element gets zeros from Initialize instead.
AxisParameters ReadAxisParameters(const XMLElement& element)
{
    AxisParameters p;
    p.jogEnabled = XmlUtils::QueryBool(element, "JogEnabled", p.jogEnabled);
    p.stopEnabled = XmlUtils::QueryBool(element, "StopEnabled", p.stopEnabled);
    p.minJogForce = XmlUtils::QueryDouble(element, "MinJogForce", p.minJogForce);
    p.jogScale = XmlUtils::QueryDouble(element, "JogScale", p.jogScale);
    p.maxJog = XmlUtils::QueryDouble(element, "MaxJog", p.maxJog);
    p.stopForce = XmlUtils::QueryDouble(element, "StopForce", p.stopForce);
    p.scaleCurrToForce = XmlUtils::QueryDouble(element, "ScaleCurrToForce", p.scaleCurrToForce);
    return p;
}

} // namespace

// m_Clock is set in the initializer list because Now() already calls it in the body.
DynamicControl::DynamicControl() : m_Clock(SteadyNow)
{
    const TimePoint now = Now();
    m_LastLogTime = now;
    m_LastFileLogTime = now;
    m_LogStartTime = now;
}

// m_LogWriter is the last member and so is destroyed first: its destructor joins the thread before
// the other members go.
DynamicControl::~DynamicControl() = default;

// An empty function selects the steady clock again. Times stamped by the earlier clock stay until
// Initialize takes new ones, so a replacement belongs before Initialize.
void DynamicControl::SetClock(ClockFunction clock)
{
    std::lock_guard lock(m_Mutex);
    m_Clock = clock ? std::move(clock) : ClockFunction(SteadyNow);
}

void DynamicControl::WaitForLogWriter() { m_LogWriter.WaitIdle(); }

void DynamicControl::Initialize(const std::string& robotFilePath, DataTypes::RobotState&)
{
    std::lock_guard lock(m_Mutex);
    // Cleared before the file is read: after a failed load force control is off and unconfigured,
    // although the earlier model stays.
    m_ForceControlConfigured.store(false);
    m_ForceControlOn.store(false);
    m_Chained = false;

    Kinematic::RobotFile file("DynamicControl", LogLevel::ERROR);
    const tinyxml2::XMLDocument* document =
        file.Load(robotFilePath,
                  {.notLoadable = "32 Robot Ini file not valid",
                   .notFound = "31 Robot Ini file not found",
                   .notLoadableLine = "could not read robot ini file XML code correctly: "});
    if (document == nullptr)
        return;

    // Reset only after a successful load; a failed one keeps the earlier log settings. With both
    // switches off, the early returns below make StartLogWriter stop a running thread.
    m_LogEnabled = false;
    m_FileLogEnabled = false;
    m_LogFileName.clear();
    const XMLElement* robot = document->FirstChildElement("Robot");
    if (robot == nullptr) {
        Log::addInfo("DynamicControl: XML-tag \"Robot\" not found in robot ini file - defaulting to empty lagrangian");
        m_Lagrangian = std::make_shared<NoLagrangian>();
        StartLogWriter();
        return;
    }

    // Set first so that an earlier file's value does not survive: a missing, zero or negative
    // CycleTimeMS gives 10 ms.
    m_CycleDuration = std::chrono::milliseconds(10);
    if (const XMLElement* bus = robot->FirstChildElement("BusConfiguration")) {
        const int cycleMs = XmlUtils::QueryInt(*bus, "CycleTimeMS", 0);
        if (cycleMs > 0)
            m_CycleDuration = std::chrono::milliseconds(cycleMs);
    }
    Log::addSeparatorInfo("DynamicControl Config");

    const XMLElement* dynamic = robot->FirstChildElement("Dynamic");
    if (dynamic == nullptr) {
        Log::addInfo(
            "DynamicControl: XML-tag \"Dynamic\" not found in XML-tag \"Robot\" - defaulting to empty lagrangian");
        m_Lagrangian = std::make_shared<NoLagrangian>();
        StartLogWriter();
        return;
    }

    // Without a known type the rest of the element is still read, so the log settings and joint
    // parameters apply with NoLagrangian too.
    const char* type = dynamic->Attribute("DynamicType");
    if (type == nullptr) {
        Log::addInfo("DynamicControl: \"DynamicType\" attribute to XML-tag  \"Dynamic\" is missing - defaulting to "
                     "empty lagrangian");
        m_Lagrangian = std::make_shared<NoLagrangian>();
    } else if (std::string_view(type) == "1Axis") {
        m_Lagrangian = std::make_shared<Lagrangian1Axis>(dynamic);
    } else if (std::string_view(type) == "3Axis") {
        m_Lagrangian = std::make_shared<Lagrangian3Axes>(dynamic);
    } else {
        Log::addInfo("DynamicControl: \"DynamicType\" attribute to XML-tag  \"Dynamic\" not recognized - defaulting "
                     "to empty lagrangian");
        m_Lagrangian = std::make_shared<NoLagrangian>();
    }

    m_UseModel = XmlUtils::QueryBool(*dynamic, "UseModel", true);
    // A missing interval falls back to 0, which counts as on: an entry is due once any time has
    // passed since the last one. A negative value such as -1 turns that output off.
    const double logInterval = XmlUtils::QueryDouble(*dynamic, "LogInterval", 0.0);
    const double logIntervalFile = XmlUtils::QueryDouble(*dynamic, "LogIntervalFile", 0.0);
    m_LogFileName = XmlUtils::QueryString(*dynamic, "LogFile", "dynamics.csv");
    m_NumSamplesInput = XmlUtils::QueryInt(*dynamic, "NumSamplesInput", DynamicState::DefaultFilterSize);
    m_NumSamplesOutput = XmlUtils::QueryInt(*dynamic, "NumSamplesOutput", DynamicState::DefaultFilterSize);
    m_StartDelay = XmlUtils::QueryDouble(*dynamic, "StartDelay", 3.0);
    m_FileLogEnabled = logIntervalFile >= 0;
    m_LogEnabled = logInterval >= 0;

    // The file replaces every joint's parameters; joints it does not name
    // have none (scale 0, no jogging, no stopping).
    DynamicState& s = m_State;
    for (std::size_t j = 0; j < 9; ++j) {
        s.m_JogEnabled[j] = false;
        s.m_StopEnabled[j] = false;
        s.m_MinJogForce[j] = 0;
        s.m_JogScale[j] = 0;
        s.m_MaxJog[j] = 0;
        s.m_StopForce[j] = 0;
        s.m_ScaleCurrToForce[j] = 0;
    }
    for (const XMLElement* axis = dynamic->FirstChildElement("DynamicAxis"); axis != nullptr;
         axis = axis->NextSiblingElement("DynamicAxis")) {
        // A missing AxisIndex means joint 0. When two elements name the same joint, the later one
        // overwrites all seven parameters.
        const int index = XmlUtils::QueryInt(*axis, "AxisIndex", 0);
        // The per-joint arrays have nine entries.
        if (index < 0 || index > 8) {
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "DynamicControl: AxisIndex %d of a DynamicAxis is not a joint 0..8 - "
                                         "element ignored",
                                         index);
            continue;
        }
        const auto j = static_cast<std::size_t>(index);
        const AxisParameters p = ReadAxisParameters(*axis);
        s.m_JogEnabled[j] = p.jogEnabled;
        s.m_StopEnabled[j] = p.stopEnabled;
        s.m_MinJogForce[j] = p.minJogForce;
        s.m_JogScale[j] = p.jogScale;
        s.m_MaxJog[j] = p.maxJog;
        s.m_StopForce[j] = p.stopForce;
        s.m_ScaleCurrToForce[j] = p.scaleCurrToForce;
        if (p.jogEnabled)
            m_ForceControlConfigured.store(true);
    }

    m_LogInterval = logInterval;
    m_LogIntervalFile = logIntervalFile;
    const TimePoint now = Now();
    m_LastLogTime = now;
    m_LastFileLogTime = now;
    m_LogStartTime = now;
    // Model and measured force get equal filter sizes, so the two averages that Update subtracts
    // cover the same number of cycles.
    for (std::size_t j = 0; j < 9; ++j) {
        s.m_ModelForceFilter[j].SetFilterSize(m_NumSamplesInput);
        s.m_MeasuredForceFilter[j].SetFilterSize(m_NumSamplesInput);
        s.m_CurrentFilter[j].SetFilterSize(m_NumSamplesInput);
        s.m_JogOutputFilter[j].SetFilterSize(m_NumSamplesOutput);
    }

    LogConfiguration();
    StartLogWriter();
}

void DynamicControl::LogConfiguration() const
{
    Log* log = Log::instance();
    log->addInternal(LogLevel::INFO, "DynamicControl: LogInterval %1.2f s  FileInterval %1.2f s  Delay %1.2f s",
                     m_LogInterval, m_LogIntervalFile, m_StartDelay);
    if (m_LogEnabled)
        log->addInternal(LogLevel::INFO, "DynamicControl: writing to Log every %1.2f s", m_LogInterval);
    else
        Log::addInfo("DynamicControl: writing to Log is DISABLED");
    if (m_FileLogEnabled)
        log->addInternal(LogLevel::INFO, "DynamicControl: writing to Logfile = \"%s\" every %1.2f s",
                         m_LogFileName.c_str(), m_LogIntervalFile);
    else
        Log::addInfo("DynamicControl: writing to .csv file is DISABLED");

    const DynamicState& s = m_State;
    for (unsigned n = 0; n < m_Lagrangian->CountRelevantAxes(); ++n) {
        const unsigned j = m_Lagrangian->RelevantJoint(n);
        std::string line = "DynamicControl: axis " + std::to_string(j) +
            " ScaleCurrToForce = " + std::to_string(s.m_ScaleCurrToForce[j]) + " ";
        if (s.m_JogEnabled[j])
            line += "Jogging=ON with MinForce = " + std::to_string(s.m_MinJogForce[j]) +
                " MaxForce = " + std::to_string(s.m_JogScale[j]) + "   ";
        else
            line += "Jogging=OFF   ";
        if (s.m_StopEnabled[j])
            line += "Stopping=ON with StopForce = " + std::to_string(s.m_StopForce[j]);
        else
            line += "Stopping=OFF";
        Log::addInfo(line);
    }
    Log::addInfo("");
    Log::addInfo("");
}

void DynamicControl::StartLogWriter()
{
    // One thread serves both outputs: with file logging on it also writes the debug lines. An
    // empty path starts it without a CSV file.
    if (m_FileLogEnabled)
        m_LogWriter.Start(m_LogFileName);
    else if (m_LogEnabled)
        m_LogWriter.Start("");
    else
        m_LogWriter.Stop();
}

void DynamicControl::FlushLogFile()
{
    // Holding the lock makes Update skip its cycle, which keeps Post from running while Start
    // stops and restarts the thread.
    std::lock_guard lock(m_Mutex);
    m_LogWriter.Start(m_LogFileName);
}

void DynamicControl::PrimeState(const DataTypes::RobotState& state, const TimePoint& now)
{
    DynamicState& s = m_State;
    s.m_Time = now;
    for (std::size_t i = 0; i < 9; ++i) {
        s.m_Position[i] = state.targetJointPos[i];
        s.m_ActualPosition[i] = state.actualJointPos[i];
        s.m_Velocity[i] = 0;
        s.m_ActualVelocity[i] = 0;
    }
    s.m_SampleCount = 0;
}

// After a pause the first cycle only primes, the second updates the model without valid data, and
// from the third on forces are judged. Returning false leaves the joint loop at once: later joints
// are not evaluated and no log record is queued.
bool DynamicControl::Update(DataTypes::RobotState& state, std::array<float, 9>& jogValues,
                            const std::chrono::nanoseconds& sinceEnable)
{
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return true; // Initialize runs: no check in this cycle
    // The model pointer is null until Initialize has loaded a file. With a start delay of 3.0 s, a
    // cycle at 2.9 s ends here.
    if (!m_Lagrangian || !IsUsableHardwareState(state.hardwareStateString) || Seconds(sinceEnable) < m_StartDelay) {
        m_Chained = false;
        return true;
    }

    const TimePoint now = Now();
    // After a pause the stored positions are stale (or the zeros of the
    // start): a velocity from them would be a jump of the whole angle within
    // one cycle. The model needs three consecutive samples for its
    // accelerations.
    if (!m_Chained) {
        PrimeState(state, now);
        m_Chained = true;
        return true;
    }
    m_Lagrangian->UpdateDynamicState(m_State, state, now, m_CycleDuration);
    if (!m_State.get_IsDataValid())
        return true;

    DynamicState& s = m_State;
    // Read once, so a switch thrown during the loop takes effect for all joints together in the
    // next cycle.
    const bool forceControlOn = m_ForceControlOn.load(std::memory_order_relaxed);
    const unsigned count = m_Lagrangian->CountRelevantAxes();
    for (unsigned n = 0; n < count; ++n) {
        const std::size_t j = m_Lagrangian->RelevantJoint(n);
        s.m_Position[j] = state.targetJointPos[j];
        s.m_ActualPosition[j] = state.actualJointPos[j];
        s.m_Current[j] = state.jointCurrents[j];
        s.m_MeasuredForce[j] = s.m_ScaleCurrToForce[j] * s.m_Current[j];

        s.m_CurrentFilter[j].GetNewAverage(static_cast<float>(s.m_Current[j]));
        const double model = s.m_ModelForceFilter[j].GetNewAverage(static_cast<float>(s.m_ModelForce[j]));
        const double measured = s.m_MeasuredForceFilter[j].GetNewAverage(static_cast<float>(s.m_MeasuredForce[j]));
        double deviation = model - measured;

        // The stop check uses the full deviation, before the dead band is taken off: averages of
        // 25 and 12 differ by 13 and trip a limit of 10, while a difference of exactly 10 does
        // not.
        if (s.m_StopEnabled[j] && std::abs(deviation) > s.m_StopForce[j]) {
            Log::instance()->addInternal(
                LogLevel::INFO,
                "DynamicControl: Joint %d exceeded allowed torque deviation from model: %.1lf Nm > %.1lf Nm",
                static_cast<int>(j), std::abs(deviation), s.m_StopForce[j]);
            return false;
        }

        // Dead band: with a limit of 2, a deviation of 5 becomes 3, -5 becomes -3 and 1.5 becomes
        // 0. Subtracting the limit lets the jog grow from 0 at the edge instead of starting with a
        // jump.
        if (deviation > s.m_MinJogForce[j])
            deviation -= s.m_MinJogForce[j];
        else if (deviation < -s.m_MinJogForce[j])
            deviation += s.m_MinJogForce[j];
        else
            deviation = 0;

        if (s.m_JogEnabled[j]) {
            const double jog = std::clamp(deviation * s.m_JogScale[j], -s.m_MaxJog[j], s.m_MaxJog[j]);
            DataTypes::FilterAverage& output = s.m_JogOutputFilter[j];
            // The filter takes two samples a cycle, the new jog and then the average it produced.
            // With force control off, zeros go in and jogValues gets no share, so old output fades
            // instead of being added when the switch comes on.
            if (forceControlOn) {
                const float average = output.GetNewAverage(static_cast<float>(jog));
                jogValues[j] += average;
                output.GetNewAverage(average);
            } else {
                output.GetNewAverage(output.GetNewAverage(0.0f));
            }
            // The force share comes on top of the caller's value: 80 plus 30 is held to 100. The
            // clamp applies with force control off as well.
            jogValues[j] = std::clamp(jogValues[j], -100.0f, 100.0f);
        }
    }

    LogDynamicsValues(now);
    return true;
}

// A row and a debug line due in the same cycle share one record. The last times move on before
// Post, so a record dropped by a full queue is not retried.
void DynamicControl::LogDynamicsValues(const TimePoint& now)
{
    DynamicsLogRecord record;
    const DynamicState& s = m_State;
    if (m_FileLogEnabled && Seconds(now - m_LastFileLogTime) > m_LogIntervalFile) {
        m_LastFileLogTime = now;
        record.csvRow = true;
        record.seconds = Seconds(now - m_LogStartTime);
        // The cap keeps the index within the 15 axis fields; the third axis starts at field 10.
        record.axes = std::min(m_Lagrangian->CountRelevantAxes(), DynamicsLogRecord::MaxAxes);
        for (unsigned n = 0; n < record.axes; ++n) {
            const std::size_t j = m_Lagrangian->RelevantJoint(n);
            double* field = &record.axisFields[n * DynamicsLogRecord::FieldsPerAxis];
            field[0] = s.m_Position[j];
            field[1] = s.m_ActualPosition[j];
            field[2] = s.m_CurrentFilter[j].GetAverage();
            field[3] = s.m_MeasuredForceFilter[j].GetAverage();
            field[4] = s.m_ModelForceFilter[j].GetAverage();
        }
        record.kineticEnergy = s.m_KineticEnergy;
        record.potentialEnergy = s.m_PotentialEnergy;
    }
    if (m_LogEnabled && Seconds(now - m_LastLogTime) > m_LogInterval) {
        m_LastLogTime = now;
        record.debugLine = true;
        for (std::size_t j = 0; j < 3; ++j) {
            record.debugFields[4 * j] = s.m_Current[j];
            record.debugFields[4 * j + 1] = s.m_MeasuredForceFilter[j].GetAverage();
            record.debugFields[4 * j + 2] = s.m_ModelForceFilter[j].GetAverage();
            record.debugFields[4 * j + 3] = s.m_JogOutputFilter[j].GetAverage();
        }
    }
    if (record.csvRow || record.debugLine)
        m_LogWriter.Post(record);
}

} // namespace Zorvan::Dynamics
