/*
 * Keeps a sensor's TCP connection alive and trades requests for replies until running is cleared.
 * Run connects, pausing after a failed attempt, and hands the connection to Serve, which sends
 * requests, gathers the bytes in the collector and passes each complete reply to the reply hook.
 * Serve returns on a stop, a lost connection, a timeout or an overlong reply; Run then disconnects
 * and, if still running, connects again.
 */
#include "platform/sensors/SensorRequestLoop.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/TcpClient.h"

#include <algorithm>
#include <climits>
#include <thread>

namespace Zorvan::Sensors {

using Logging::LogLevel;

// Sleeps in slices of at most kPoll, so a cleared running flag ends the wait early. A duration of
// zero or less returns at once.
void WaitWhileRunning(std::chrono::nanoseconds duration, const std::atomic<bool>& running)
{
    const auto end = SteadyClock::now() + duration;
    while (running.load() && SteadyClock::now() < end)
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(SensorRequestLoop::kPoll, end - SteadyClock::now()));
}

void Pause(const SensorTiming& timing, std::chrono::nanoseconds duration, const std::atomic<bool>& running)
{
    if (timing.wait)
        timing.wait(duration, running);
    else
        WaitWhileRunning(duration, running);
}

SensorRequestLoop::SensorRequestLoop(const RequestLoopSettings& settings, RequestLoopHooks hooks)
    : m_Settings(settings), m_Hooks(std::move(hooks))
{
}

// Blocks its thread until running is cleared by someone else. connected is true only while Serve
// and the connected hook have a live session to work with.
void SensorRequestLoop::Run(std::atomic<bool>& running, std::atomic<bool>& connected, const std::string& name,
                            const std::string& host, int port, const SensorTiming& timing)
{
    connected.store(false);
    TcpClient tcp;
    ReplyCollector collector(m_Settings.kind, m_Settings.bufferSize);
    while (running.load()) {
        if (m_Settings.connecting != nullptr)
            Log::instance()->addInternal(LogLevel::INFO, m_Settings.connecting, m_Settings.prefix, name.c_str(),
                                         host.c_str(), port);
        if (!tcp.Connect(host, port)) {
            Pause(timing, kReconnectPause, running);
            continue;
        }
        if (m_Settings.connected != nullptr)
            Log::instance()->addInternal(LogLevel::INFO, m_Settings.connected, m_Settings.prefix, name.c_str());
        connected.store(true);
        if (m_Hooks.connected)
            m_Hooks.connected();
        Serve(tcp, collector, running, name, timing);
        tcp.Disconnect(false);
        connected.store(false);
    }
    running.store(false);
}

void SensorRequestLoop::Serve(ITcpClient& tcp, ReplyCollector& collector, std::atomic<bool>& running,
                              const std::string& name, const SensorTiming& timing)
{
    // Part of a reply may be left from the previous connection; joined to new bytes it would
    // corrupt the first reply.
    collector.Clear();
    // Starting from now gives a new connection the full kReplyTimeout for its first reply.
    SteadyTime lastData = ClockNow(timing.clock);
    bool outstanding = false;
    while (running.load() && tcp.IsConnected()) {
        const SteadyTime passStart = ClockNow(timing.clock);
        if (passStart - lastData > kReplyTimeout) {
            if (m_Settings.timeout != nullptr)
                Log::instance()->addInternal(LogLevel::WARN, m_Settings.timeout, m_Settings.prefix, name.c_str());
            return;
        }
        if (m_Hooks.beforeRequest)
            m_Hooks.beforeRequest(tcp);
        // Without requestEveryPass the next request waits until the last one is answered in full;
        // a partial reply keeps it outstanding.
        if (m_Settings.requestEveryPass || !outstanding) {
            tcp.Send(m_Hooks.request());
            outstanding = true;
        }
        bool readable = false;
        for (int poll = 0; poll < kPolls && !readable; ++poll) {
            readable = tcp.DataAvailable(kPoll);
            if (readable) {
                const int size = static_cast<int>(std::min<std::size_t>(collector.SpaceLeft(), INT_MAX));
                const int n = tcp.ReadBytes(collector.Space(), size);
                // Only a complete reply renews lastData, so a peer that trickles bytes without an
                // end keyword still times out.
                if (n > 0 && collector.Commit(static_cast<std::size_t>(n))) {
                    // The view points into the collector's buffer, which the next reads overwrite:
                    // the hook must copy what it keeps, and Clear has to follow it.
                    m_Hooks.reply(collector.Reply());
                    collector.Clear();
                    outstanding = false;
                    lastData = passStart;
                } else if (collector.Overflowed()) {
                    Log::instance()->addInternal(LogLevel::WARN,
                                                 "%s %s: reply longer than %zu bytes dropped, reconnecting",
                                                 m_Settings.prefix, name.c_str(), m_Settings.bufferSize);
                    // The end of the long reply is still to come and would be taken for the start
                    // of the next one, hence the new connection.
                    collector.Clear();
                    return;
                }
            }
            std::this_thread::sleep_for(kPoll);
        }
        if (!readable && m_Settings.noData != nullptr)
            Log::instance()->addInternal(LogLevel::INFO, m_Settings.noData, m_Settings.prefix, name.c_str());
    }
}

} // namespace Zorvan::Sensors
