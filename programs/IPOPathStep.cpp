// The interpreter's path step: how far the path time advances each cycle
// (its rate ramps within each joint's acceleration, also into and out of a
// controlled stop), the halt that brings the arm to rest, and the hand-over
// of a block of motion commands to the path thread.
//
// [tick] only, as the rest of the cycle step (IPOCycle.cpp): bounded work,
// no allocation in steady state.

#include "programs/IPO.h"
#include "programs/IPOJoints.h"

#include "programs/PathGenerator.h"
#include "programs/commands/Command.h"
#include "programs/commands/CommandComment.h"

#include "core/Log.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using IpoJoints::Near;
using IpoJoints::SameJoints;
using Logging::LogLevel;

namespace {

// How much a joint's step may change from one cycle to the next while the
// path time's rate ramps: a hair below its acceleration limit, as the
// kinematic's step limits of jogging and streaming, so that float
// set-points pass a check of the same limit.
constexpr double AccelerationMargin = 0.995;
// Trial samples of one cycle's ramp (the advance to a sixteenth of a
// millisecond of path time at a 4 ms cycle).
constexpr int RampTrials = 8;
// A sample the path generator takes as it is (the velocity limit is kept
// by the advance asked for).
constexpr double NoVelocityLimit = -1.0;

} // namespace

void IPO::SetArmStep(const std::array<double, 9>& step)
{
    m_GivenArmStep = step;
    m_ArmStepGiven = true;
}

void IPO::TakeArmStep(const RobotState& state)
{
    std::array<double, 9> own{};
    bool continuous = m_SampledLastStep && m_LastSampleValid;
    for (std::size_t j = 0; continuous && j < own.size(); ++j)
        continuous = std::fabs(static_cast<double>(state.targetJointPos[j]) - m_LastSample[j]) <= SameJoints;
    if (continuous)
        own = m_LastSampleStep;
    if (m_ArmStepGiven) {
        m_ArmStepGiven = false;
        m_ArmStep = m_GivenArmStep;
        m_ArmStepIsOwn = continuous && Near(m_GivenArmStep, own);
    } else {
        m_ArmStep = own;
        m_ArmStepIsOwn = continuous;
    }
}

int IPO::SamplePath(PathGenerator& generator, int cycleMs, long advanceUs, long nominalUs, RobotState* state,
                    int& commandIdx, long& advancedUs)
{
    const long t0 = m_PathTime.load();
    const std::array<float, 9> from = state->targetJointPos;
    // The advance already keeps the velocity limit (LimitedAdvance), reached
    // along the ramp: the sample must not cut it short once more at once.
    const int result = generator.GetJointPosition(t0, t0 + advanceUs, cycleMs, *state, NoVelocityLimit,
                                                  state->targetJointPos.data(), commandIdx, advancedUs);
    m_SettledAdvanceUs = advanceUs == nominalUs ? nominalUs : -1;
    m_LastAdvanceUs = advancedUs;
    for (std::size_t j = 0; j < from.size(); ++j)
        m_LastSampleStep[j] = static_cast<double>(state->targetJointPos[j]) - from[j];
    m_LastSample = state->targetJointPos;
    m_LastSampleValid = true;
    m_SampledLastStep = true;
    const long reached = t0 + advancedUs;
    m_PathTime.store(reached);
    m_PathTimeNext.store(reached + nominalUs);
    return result;
}

long IPO::NextAdvance(const PathGenerator& generator, int cycleMs, long nominalUs, const RobotState& state)
{
    // At the settled rate the path runs at its nominal step, as planned; a
    // new rate (an override, a velocity limit set or lifted by the
    // operation mode, a resume, an arm that another source moved or held)
    // is reached by a ramp the joints can follow.
    const long goal = LimitedAdvance(generator, cycleMs, nominalUs, state);
    if (m_ArmStepIsOwn && goal == nominalUs && m_SettledAdvanceUs == nominalUs)
        return nominalUs;
    return RampedAdvance(generator, cycleMs, goal, state);
}

long IPO::LimitedAdvance(const PathGenerator& generator, int cycleMs, long nominalUs, const RobotState& state) const
{
    if (m_PathHeld.load())
        return 0;
    const double velocityLimit = m_VelocityLimit.load();
    if (velocityLimit < 0.0 || nominalUs <= 0)
        return nominalUs;
    // The sampler's own cut: the advance at which the TCP moves no faster
    // than the limit in this cycle (0 for a limit of 0).
    const long t0 = m_PathTime.load();
    std::array<float, 9> joints = state.targetJointPos;
    int commandIdx = -1;
    long advanced = nominalUs;
    try {
        generator.PeekJointPosition(t0, t0 + nominalUs, cycleMs, state, velocityLimit, joints.data(), commandIdx,
                                    advanced);
    } catch (const std::exception&) {
        return nominalUs; // the real sample reports it
    }
    return std::clamp(advanced, 0L, nominalUs);
}

long IPO::RampedAdvance(const PathGenerator& generator, int cycleMs, long nominalUs, const RobotState& state)
{
    const long t0 = m_PathTime.load();
    // The advance that made the arm's last step (none when the arm stood
    // or another source moved it) continues as the path itself does.
    const long current = m_ArmStepIsOwn ? m_LastAdvanceUs : 0;
    const DataTypes::MotionLimits limits = GetMotionLimits();
    const double seconds = cycleMs / 1000.0;
    std::array<double, 9> change{};
    for (std::size_t j = 0; j < change.size(); ++j)
        change[j] = limits.jointAcc[j] * seconds * seconds * AccelerationMargin;
    std::array<float, 9> joints{};
    std::array<double, 9> steps{};
    // How far the joints' steps at this advance change from the arm's last
    // step, as a share of what their acceleration allows (at most 1 keeps
    // the limits); the steps are left in steps.
    const auto excess = [&](long advance) {
        joints = state.targetJointPos;
        if (advance != 0) {
            int commandIdx = -1;
            long advanced = 0;
            try {
                generator.PeekJointPosition(t0, t0 + advance, cycleMs, state, NoVelocityLimit, joints.data(),
                                            commandIdx, advanced);
            } catch (const std::exception&) {
                return HUGE_VAL; // the real sample reports it
            }
        }
        double worst = 0.0;
        for (std::size_t j = 0; j < joints.size(); ++j) {
            steps[j] = static_cast<double>(joints[j]) - state.targetJointPos[j];
            if (change[j] > 0.0)
                worst = std::max(worst, std::fabs(steps[j] - m_ArmStep[j]) / change[j]);
        }
        return worst;
    };
    // Every advance returned is one tried: the first that keeps the limits
    // is the known-good end of the search toward nominalUs; when none does,
    // the one nearest to keeping them.
    long best = nominalUs;
    double bestExcess = excess(nominalUs);
    if (bestExcess <= 1.0)
        return nominalUs;
    const auto keeps = [&](long advance) {
        const double e = excess(advance);
        if (e < bestExcess) {
            best = advance;
            bestExcess = e;
        }
        return e <= 1.0;
    };
    // The steps of a sample at a path time advance of probe: each joint's
    // step taken as growing in proportion to the advance, the advances
    // that keep every joint within its change of step, and of those the
    // nearest to nominalUs (-1: none).
    std::array<double, 9> probeSteps = steps;
    long probe = nominalUs;
    const auto proportional = [&] {
        double lo = 0.0;
        double hi = HUGE_VAL;
        for (std::size_t j = 0; j < probeSteps.size(); ++j) {
            if (change[j] <= 0.0)
                continue;
            const double perUs = probeSteps[j] / static_cast<double>(probe);
            if (perUs == 0.0) {
                if (std::fabs(m_ArmStep[j]) > change[j])
                    return -1L;
                continue;
            }
            const double a = (m_ArmStep[j] - change[j]) / perUs;
            const double b = (m_ArmStep[j] + change[j]) / perUs;
            lo = std::max(lo, std::min(a, b));
            hi = std::min(hi, std::max(a, b));
        }
        lo = std::ceil(lo);
        hi = std::floor(hi);
        if (lo > hi || !std::isfinite(lo))
            return -1L;
        return static_cast<long>(std::clamp(static_cast<double>(nominalUs), lo, hi));
    };
    long good = -1;
    if (current != nominalUs && keeps(current))
        good = current;
    else if (current != 0 && keeps(0))
        good = 0;
    if (good < 0) {
        if (probe <= 0) {
            // A halt: a sample at the last advance (or a cycle's worth of
            // path time) shows how the joints move along the path here.
            probe = std::max(m_LastAdvanceUs, current) > 0 ? std::max(m_LastAdvanceUs, current) : cycleMs * 1000L;
            excess(probe);
            probeSteps = steps;
        }
        const long estimate = proportional();
        if (estimate >= 0 && estimate != nominalUs && keeps(estimate))
            good = estimate;
    }
    if (good < 0)
        return best;
    long bad = nominalUs;
    for (int trial = 0; trial < RampTrials && std::labs(bad - good) > 1; ++trial) {
        const long middle = good + (bad - good) / 2;
        if (keeps(middle))
            good = middle;
        else
            bad = middle;
    }
    return good;
}

void IPO::ApplyPathRequests(const RobotState& state)
{
    const std::shared_ptr<PathGenerator> generator = GetPathGenerator();
    if (m_ResumePending.exchange(false)) {
        // The arm stands (or still moves) where the paused path left it: the
        // same path ramps up again from there. Anything else plans afresh.
        bool onPath = generator && generator->m_PathAvailable.load(std::memory_order_acquire) &&
            !generator->m_Running.load(std::memory_order_acquire) && m_LastSampleValid &&
            m_SampleEpoch == m_StepEpoch && m_PathCommandIdx.load() == m_CurrentCommandIdx.load();
        for (std::size_t j = 0; onPath && j < m_LastSample.size(); ++j)
            onPath = std::fabs(static_cast<double>(state.targetJointPos[j]) - m_LastSample[j]) <= SameJoints;
        if (onPath)
            m_Halting.store(false);
        else
            SetPathUnavailable();
    }
    if (!m_Halting.load() && m_PathResetPending.exchange(false) && generator)
        generator->SetPathUnavailable();
}

void IPO::HaltStep(RobotState* state, int cycleMs)
{
    const std::shared_ptr<PathGenerator> generator = GetPathGenerator();
    bool onPath = generator && generator->m_PathAvailable.load(std::memory_order_acquire) &&
        !generator->m_Running.load(std::memory_order_acquire) && m_LastSampleValid;
    for (std::size_t j = 0; onPath && j < m_LastSample.size(); ++j)
        onPath = std::fabs(static_cast<double>(state->targetJointPos[j]) - m_LastSample[j]) <= SameJoints;
    if (!onPath) {
        EndHalt(); // something else has the arm, or the path is gone
        return;
    }
    try {
        const long advance = RampedAdvance(*generator, cycleMs, 0, *state);
        if (advance == 0) {
            EndHalt();
            return;
        }
        int commandIdx = -1;
        long advanced = 0;
        SamplePath(*generator, cycleMs, advance, 0, state, commandIdx, advanced);
        // A paused run follows its path silently, so that it resumes where
        // the arm came to rest; a stopped or repositioned run has left it.
        if (!m_ReplayRunning.load() && m_CurrentCommandIdx.load() != -1 && m_SampleEpoch == m_StepEpoch &&
            StorePosition(m_ActiveProgramIdx.load(), commandIdx)) {
            m_PathCommandIdx.store(commandIdx);
            m_ReportedCommandIdx.store(commandIdx);
            m_ReportedProgramIdx.store(m_ActiveProgramIdx.load());
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "%s: path could not come to rest along itself: %s", GetIPOName(),
                                     e.what());
        EndHalt();
    }
}

void IPO::EndHalt()
{
    m_Halting.store(false);
    m_PathInMotion.store(false);
    m_SettledAdvanceUs = -1;
    m_LastAdvanceUs = 0;
    if (m_PathResetPending.exchange(false))
        if (const std::shared_ptr<PathGenerator> generator = GetPathGenerator())
            generator->SetPathUnavailable();
}

void IPO::PreparePathIfDue(const ProgramList& programs, RobotState* state)
{
    const int current = m_CurrentCommandIdx.load();
    const Command* command = CommandAt(programs, m_ActiveProgramIdx.load(), current);
    if (command == nullptr || !m_ReplayRunning.load())
        return;
    const std::shared_ptr<PathGenerator> generator = GetPathGenerator();
    if (!generator)
        return;
    if (current == m_PathCommandIdx.load() && generator->m_PathAvailable.load(std::memory_order_acquire) && IsOwnPath())
        return; // this command's path is in use
    if (generator->m_Running.load(std::memory_order_acquire))
        return; // wait for the computation
    if (dynamic_cast<const MotionCommand*>(command) != nullptr)
        PreparePath(programs, state);
}

void IPO::PreparePath(RobotState* state)
{
    const std::shared_ptr<const ProgramList> snapshot = GetPrograms();
    {
        std::lock_guard lock(m_PositionMutex);
        m_StepEpoch = m_RunEpoch;
    }
    PreparePath(*snapshot, state);
}

void IPO::PreparePath(const ProgramList& programs, RobotState* state)
{
    // The number first: a stop or a new run after the check below moves it
    // on, so this request can never pass for theirs.
    const std::uint64_t number = m_PathNumber.load();
    if (!IsStepEpochCurrent())
        return; // the step's run was stopped or replaced meanwhile
    const int active = m_ActiveProgramIdx.load();
    const int current = m_CurrentCommandIdx.load();
    m_PathCommandIdx.store(current);
    if (CommandAt(programs, active, current) == nullptr)
        throw std::logic_error("tried to load invalid command type into path generator");
    const auto& commands = programs[static_cast<std::size_t>(active)].m_Commands;
    // Aliasing casts: no allocation on the cycle.
    std::shared_ptr<MotionCommand> motion =
        std::dynamic_pointer_cast<MotionCommand>(commands[static_cast<std::size_t>(current)]);
    if (!motion)
        throw std::logic_error("tried to load invalid command type into path generator");
    const std::shared_ptr<PathGenerator> generator = GetPathGenerator();
    if (!generator)
        throw std::logic_error("IPO: no path generator");
    if (generator->m_Running.load(std::memory_order_acquire))
        throw std::logic_error("tried to define new path but the pathgen is still running");

    if (m_ResumeStateStored.load())
        motion->RestoreStateForResume();
    generator->SetFirstCmd(motion, state, current, motion->m_Successor1);

    const int size = static_cast<int>(commands.size());
    const MotionCommand* last = motion.get();
    for (int count = 1; count < generator->m_LookAhead && last->m_Successor1 > 0;) {
        // In step mode every motion is a block of its own.
        if (m_ReplayMode.load() == STEP)
            break;
        int index = last->m_Successor1;
        if (index >= size)
            break;
        // Comments do not end the look-ahead; a chain of them is followed
        // at most once around the program.
        int hops = 0;
        while (index >= 0 && index < size && hops <= size &&
               dynamic_cast<const CommandComment*>(commands[static_cast<std::size_t>(index)].get()) != nullptr) {
            index = commands[static_cast<std::size_t>(index)]->m_Successor1;
            ++hops;
        }
        if (index < 0 || index >= size || hops > size)
            break;
        std::shared_ptr<MotionCommand> next =
            std::dynamic_pointer_cast<MotionCommand>(commands[static_cast<std::size_t>(index)]);
        if (!next)
            break;
        // No blend out of a motion without smoothing.
        if (last->m_Smooth <= 0.0f)
            break;
        generator->SetNextCmd(next, index, next->m_Successor1);
        last = next.get();
        ++count;
    }
    // Claimed before the path thread starts: its failure may be reported
    // before this thread goes on. No other computation runs (checked
    // above), and SetFirstCmd has dropped the path held before.
    m_RequestedPathNumber.store(number);
    generator->ComputePathStartThread();
    m_PathTimeNext.store(0);
    m_PathTime.store(0);
}

} // namespace Zorvan::Programs
