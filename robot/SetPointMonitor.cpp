/*
 * Judges the set-points of one cycle joint by joint and replaces in place those that break a
 * joint's velocity, acceleration or range limit with a step the joint can make. Judge runs
 * JudgeJoint to settle the value, then JudgeReport to compare it with where the drive stands, then
 * Report to count and log a finding. The last value, its step and how much of them is known carry
 * over between calls, so a judgement rests on the call before. Restart and SetBasis reset that
 * memory when the motion starts from elsewhere.
 */
#include "robot/SetPointMonitor.h"

#include "core/JointStep.h"
#include "core/Log.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace Zorvan {

namespace {

// Shared by all monitors of the process, beside each one's own count.
std::atomic<std::uint64_t> g_ProcessActions{0};

// At most one line a second; the actions in between are counted in the next.
constexpr std::int64_t LineIntervalNs = 1'000'000'000;

// The rounding a step may carry beyond its velocity limit: a share of the
// limit (sources that compute a path at the full limit in float) and units
// in the last place of the largest set-point involved; a change of step
// carries that of two steps.
constexpr double StepShare = 1e-4;
constexpr double StepUlps = 4.0;
constexpr double RangeShare = 1e-6;

// The floor of 1.0 keeps the tolerance from vanishing near zero. At 90 a unit is about 1.07e-5, so
// StepUlps allows about 4.3e-5.
double Unit(double a, double b, double c)
{
    return FLT_EPSILON * std::max({std::fabs(a), std::fabs(b), std::fabs(c), 1.0});
}

} // namespace

std::uint64_t SetPointMonitor::ProcessActions() { return g_ProcessActions.load(std::memory_order_relaxed); }

void SetPointMonitor::Restart()
{
    // With nothing known, the next judged number passes unchecked, the second is checked without
    // acceleration, and from the third on acceleration counts too.
    m_Known.fill(Known::Nothing);
    m_Apart.fill(0);
}

void SetPointMonitor::SetBasis(std::size_t joint, float position)
{
    if (joint >= Joints)
        return;
    m_Sent[joint] = position;
    // A basis is a joint at rest: the next step may differ from zero by one acceleration change at
    // most.
    m_SentStep[joint] = 0.0;
    m_Known[joint] = std::isfinite(position) ? Known::Step : Known::Nothing;
    m_Apart[joint] = 0;
}

void SetPointMonitor::SetBasis(const SetPoint& positions)
{
    for (std::size_t j = 0; j < Joints; ++j)
        SetBasis(j, positions[j]);
}

int SetPointMonitor::Judge(SetPoint& setPoint, const Limits& limits, const char* source, std::int64_t nowNs)
{
    int acted = 0;
    for (std::size_t j = 0; j < Joints; ++j) {
        Finding finding;
        // Taken before JudgeJoint overwrites it, since JudgeReport needs both steps.
        const double stepBefore = m_SentStep[j];
        setPoint[j] = JudgeJoint(j, setPoint[j], limits[j], finding);
        JudgeReport(j, stepBefore, limits[j], finding);
        if (finding.what) {
            ++acted;
            Report(finding, source, nowNs);
        }
    }
    return acted;
}

float SetPointMonitor::JudgeJoint(std::size_t j, float wanted, const JointLimit& limit, Finding& finding)
{
    const double prev = m_Sent[j];
    const double prevStep = m_SentStep[j];
    const Known known = m_Known[j];
    const auto send = [&](float value, Known now) {
        // The step comes from the rounded float, so the next acceleration check starts from what
        // was really handed on.
        m_SentStep[j] = now == Known::Step ? static_cast<double>(value) - prev : 0.0;
        m_Sent[j] = value;
        m_Known[j] = now;
        return value;
    };
    if (limit.judged && !limit.follows) {
        // No drive takes it: the next one is judged from where it stands.
        SetBasis(j, static_cast<float>(limit.standing));
        return wanted;
    }
    if (!std::isfinite(wanted)) {
        // Never sent: the joint brakes from its last step, or holds.
        finding = {"no number", j, 0.0, 0.0};
        const double step = known == Known::Step && limit.judged ? Motion::BrakingStep(prevStep, limit.change) : 0.0;
        // A joint without a basis stays without one, as the value returned here is no judged
        // position.
        return send(static_cast<float>(prev + step), known == Known::Nothing ? Known::Nothing : Known::Step);
    }
    // A joint that is not judged loses its basis, so judging starts anew when it returns.
    if (!limit.judged || known == Known::Nothing)
        return send(wanted, limit.judged ? Known::Position : Known::Nothing);

    const double want = wanted;
    const double d = want - prev;
    // The set-point two cycles back counts too, because its rounding is part of the previous step.
    const double u = Unit(prev, want, prev - prevStep);
    const double rounding = StepShare * limit.most + StepUlps * u;
    const double rangeTolerance = limit.hasRange ? RangeShare * (limit.max - limit.min) + StepUlps * u : 0.0;
    // Beyond the range and further out than the set-point before: standing
    // outside (after a reset there) or moving back in is no fault.
    const auto outward = [&](double at) {
        return limit.hasRange &&
            ((at > limit.max + rangeTolerance && at > prev) || (at < limit.min - rangeTolerance && at < prev));
    };
    // With a velocity limit of zero any movement gives an infinite factor, so the finding names
    // velocity.
    const double velocityFactor = limit.most > 0.0 ? std::fabs(d) / limit.most : (d != 0.0 ? HUGE_VAL : 0.0);
    const bool velocityOk = std::fabs(d) <= limit.most + rounding;
    // Acceleration is left out while the last step is unknown or the joint has no acceleration
    // limit.
    const bool stepKnown = known == Known::Step && limit.change > 0.0;
    const double accelerationFactor = stepKnown ? std::fabs(d - prevStep) / limit.change : 0.0;
    const bool accelerationOk = !stepKnown || std::fabs(d - prevStep) <= limit.change + 2.0 * rounding;
    if (velocityOk && accelerationOk && !outward(want))
        return send(wanted, Known::Step);

    // What the joint can do: braking so as to stop on the requested
    // set-point and within the range, at most the acceleration's change of
    // step, at most the velocity.
    double s = std::copysign(Motion::BrakeableStep(std::fabs(d), limit.change), d);
    if (limit.hasRange) {
        s = std::min(s, Motion::BrakeableStep(limit.max - prev, limit.change));
        s = std::max(s, -Motion::BrakeableStep(prev - limit.min, limit.change));
    }
    // Clamped after the range, so a joint already too fast to stop may still run past its end;
    // that becomes a "position" finding. Example without a range: from 10 with last step 0.5,
    // change 0.1 and most 1, a wanted 15 is cut to a step of 0.6 and sent as 10.6.
    if (stepKnown)
        s = std::clamp(s, prevStep - limit.change, prevStep + limit.change);
    s = std::clamp(s, -limit.most, limit.most);
    const float sent = send(static_cast<float>(prev + s), Known::Step);
    if (outward(sent)) {
        const double bound = sent > limit.max ? limit.max : limit.min;
        finding = {"position", j, static_cast<double>(sent) - bound, bound};
    } else if (!velocityOk || !accelerationOk) {
        // The limit exceeded by the larger factor is named. In the example above velocity gives 5
        // and acceleration 45, so acceleration is reported.
        const bool byVelocity = velocityFactor >= accelerationFactor;
        finding = {byVelocity ? "velocity" : "acceleration", j, byVelocity ? velocityFactor : accelerationFactor, 0.0};
    } else {
        // Only the request lay outside, while the value sent does not. The figure is signed: 92
        // against a maximum of 90 gives 2, and a request below the minimum gives a negative one.
        finding = {"range", j, want - (want > limit.max ? limit.max : limit.min),
                   want > limit.max ? limit.max : limit.min};
    }
    return sent;
}

void SetPointMonitor::JudgeReport(std::size_t j, double stepBefore, const JointLimit& limit, Finding& finding)
{
    const double sent = m_Sent[j];
    if (!limit.judged || !limit.follows || !limit.reported || m_Known[j] != Known::Step || !std::isfinite(sent) ||
        !std::isfinite(limit.standing)) {
        // A gap that cannot be judged in this cycle starts the count again.
        m_Apart[j] = 0;
        return;
    }
    // The faster of the last two steps sets the allowance, so a joint that has just braked is
    // still granted the lag of its earlier speed.
    const double speed = std::max(std::fabs(m_SentStep[j]), std::fabs(stepBefore));
    const double gap = sent - limit.standing;
    const double lag =
        LagCycles * speed + limit.most + std::max(limit.slack, 0.0) + StepUlps * Unit(sent, limit.standing, 0.0);
    if (std::fabs(gap) <= lag) {
        m_Apart[j] = 0;
        return;
    }
    // Said once, when it has lasted; again only after they agreed.
    if (m_Apart[j] < ApartCycles)
        ++m_Apart[j];
    // When another finding holds this cycle, the count waits at ApartCycles and the report follows
    // in the next free one. The extra increment then blocks repeats until the gap closes and
    // resets the count.
    if (m_Apart[j] == ApartCycles && finding.what == nullptr) {
        finding = {"apart", j, gap, lag};
        m_Apart[j] = ApartCycles + 1;
    }
}

void SetPointMonitor::Report(const Finding& finding, const char* source, std::int64_t nowNs)
{
    // Counted before the rate limit, so the totals include actions that get no line of their own.
    m_Actions.fetch_add(1, std::memory_order_relaxed);
    g_ProcessActions.fetch_add(1, std::memory_order_relaxed);
    // The first action is logged whatever the clock says.
    if (m_Logged && nowNs - m_LastLineNs < LineIntervalNs) {
        ++m_Unlogged;
        return;
    }
    m_Logged = true;
    m_LastLineNs = nowNs;
    // Indices 0 to 5 become A1 to A6 and those from 6 on start at E1, so joint 7 is E2.
    const char joint[3] = {finding.joint < 6 ? 'A' : 'E',
                           static_cast<char>('1' + (finding.joint < 6 ? finding.joint : finding.joint - 6)), '\0'};
    char more[64] = "";
    if (m_Unlogged > 0)
        std::snprintf(more, sizeof more, " (%llu more actions since the last line)",
                      static_cast<unsigned long long>(m_Unlogged));
    m_Unlogged = 0;
    // Compared by content, not by pointer. The last branch takes "velocity" and "acceleration" and
    // prints the word as the limit's name.
    const std::string_view what = finding.what;
    if (what == "apart")
        Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                     "Set-point monitor: the %s commands %s %.4f from where its drive reports it "
                                     "(it lags by %.4f at most); the drive does not follow its set-points%s",
                                     source, joint, finding.figure, finding.limit, more);
    else if (what == "no number")
        Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                     "Set-point monitor: the %s gave %s no number; the joint brakes%s", source, joint,
                                     more);
    else if (what == "position")
        Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                     "Set-point monitor: the %s took %s %.4f beyond its position limit %.3f%s", source,
                                     joint, finding.figure, finding.limit, more);
    else if (what == "range")
        Log::instance()
            ->addInternal(Logging::LogLevel::ERROR,
                          "Set-point monitor: the %s asked %s %.4f beyond its position limit %.3f; it brakes "
                          "within the range%s",
                          source, joint, finding.figure, finding.limit, more);
    else
        Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                     "Set-point monitor: the %s stepped %s at %.4f times its %s limit; the step was "
                                     "limited%s",
                                     source, joint, finding.figure, finding.what, more);
}

} // namespace Zorvan
