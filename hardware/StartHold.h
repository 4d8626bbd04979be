#pragma once
// An axis enabled again starts from where it stands. From the moment a
// protocol enables an axis (or writes its target to where it stands), the
// axis is held at that position until the commanded position comes there:
// the robot master re-syncs its commanded joints to the actual ones when it
// enables. A commanded position elsewhere is never sent; the protocol holds
// and reports it (the first refusal of each hold) until the command starts
// where the axis stands.
//
// Threads: Arm and Release from a front end (an enable, a reset) or the
// tick; Filter on the tick. Atomics only, no allocation.

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Zorvan::Hardware {

class StartHold {
public:
    // A commanded position this close to the held one is taken as the
    // held one: a thousandth of a degree or millimetre (a step no joint
    // limit forbids, even in a 1 ms cycle), widened by the float rounding
    // of a commanded joint far from zero, and at least two and a half
    // encoder ticks (a standing motor's encoder jitters by one, both when
    // the caller read it and when the hold did, and a protocol may hold half
    // a tick off so that its truncation sends the tick it read).
    static double Tolerance(double position, double gearScale)
    {
        const double ticks = gearScale != 0.0 ? 2.5 / std::fabs(gearScale) : 0.0;
        return std::max(1e-3 + 1e-6 * std::fabs(position), ticks);
    }

    enum class Result {
        Free, // no hold, or the command reached the held position (the hold ended)
        Held, // held; the command is elsewhere (already reported)
        FirstRefusal, // held; the command is elsewhere, the first time in this hold
    };

    // [any] held at this position from now on (a new hold: its refusal is
    // reported again); gearScale: the axis' encoder ticks per unit. A quiet
    // hold reports no refusal: its command is known to be stale, and the
    // caller takes it there (an axis heard again after it went unheard).
    void Arm(double position, double gearScale, bool quiet = false)
    {
        m_Position.store(position);
        m_Tolerance.store(Tolerance(position, gearScale));
        m_Refusing.store(false);
        m_Quiet.store(quiet);
        m_Reported.store(quiet);
        m_Armed.store(true);
    }
    void Release()
    {
        m_Armed.store(false);
        m_Refusing.store(false);
    }
    bool IsArmed() const { return m_Armed.load(); }
    // [any] held while the command is elsewhere.
    bool IsRefusing() const { return m_Armed.load() && m_Refusing.load(); }
    // [any] refusing, and not quietly: the axis is reported as not enabled.
    bool IsRefusalReported() const { return IsRefusing() && !m_Quiet.load(); }
    double Position() const { return m_Position.load(); }

    // [tick] the position to send for a commanded one: the commanded one
    // without a hold or once it is within the tolerance of the held
    // position (the hold ends then), else the held position. A NaN command
    // (no move) keeps a hold without refusing.
    double Filter(double commanded, Result& result)
    {
        if (!m_Armed.load()) {
            result = Result::Free;
            return commanded;
        }
        const double held = m_Position.load();
        if (std::isnan(commanded)) {
            result = Result::Held;
            return held;
        }
        if (std::fabs(commanded - held) <= m_Tolerance.load()) {
            Release();
            result = Result::Free;
            return commanded;
        }
        m_Refusing.store(true);
        result = m_Reported.exchange(true) ? Result::Held : Result::FirstRefusal;
        return held;
    }

private:
    std::atomic<bool> m_Armed{false};
    std::atomic<bool> m_Refusing{false};
    std::atomic<bool> m_Reported{false};
    std::atomic<bool> m_Quiet{false};
    std::atomic<double> m_Position{0.0};
    std::atomic<double> m_Tolerance{0.0};
};

} // namespace Zorvan::Hardware
