#pragma once
// A joint sine streamed to the position interface in step with a control
// cycle that a test runs by hand on its fake clock, which the interface's
// arrival stamps and playback read too. Before each cycle the frame due on
// that clock goes out through the python3 client (stepped_sine_then_jump,
// tests/position/position_client.py) and the cycle waits for the
// interface's answer; each command also waits until the client has seen
// the latest cycle published. So the playback is judged the same however
// fast the machine runs the cycle, the listener and the client.

#include "SourcePaths.h"

#include "core/Clock.h"
#include "core/Process.h"

#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>

namespace ZorvanTest {

// The python client, driven one command at a time through its standard
// input.
class SteppedSineClient {
public:
    // A1 = amplitude * sin(2 pi 0.5 Hz t); rest: the other joints' text.
    SteppedSineClient(unsigned port, double amplitude, const std::string& rest)
    {
        const std::string script = "import os, sys, time, socket\n"
                                   "sys.path.insert(0, '" ZORVAN_SOURCE_DIR "/tests/position')\n"
                                   "from position_client import *\n"
                                   "stepped_sine_then_jump(Client(" +
            std::to_string(port) + "), " + std::to_string(amplitude) + ", '" + rest + "')\n";
        System::ProcessOptions options;
        options.pipeStdin = true;
        options.pipeStderr = true;
        m_Process.Start("/usr/bin/python3", {"python3", "-c", script}, options);
    }
    // The client's answer to one command, "<no line>" when none came.
    std::string Command(const std::string& command)
    {
        using namespace std::chrono_literals;
        if (!m_Process.WriteStdin(command + "\n", 20s))
            return "<no line>";
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            if (const std::size_t end = m_Buffer.find('\n'); end != std::string::npos) {
                std::string line = m_Buffer.substr(0, end);
                m_Buffer.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd out{m_Process.StdoutFd(), POLLIN, 0};
            if (left.count() <= 0 || out.fd < 0 || ::poll(&out, 1, static_cast<int>(left.count())) <= 0)
                return "<no line>";
            if (!m_Process.ReadStdout(m_Buffer) && m_Buffer.find('\n') == std::string::npos)
                return "<no line>";
        }
    }
    // Waits for the end; true when the client exited with 0.
    bool Finish()
    {
        std::string out;
        if (!m_Process.Wait(std::chrono::seconds(30), &out, &m_Errors))
            m_Process.Terminate();
        return m_Process.ExitCode() == 0;
    }
    // What python wrote to its standard error so far.
    std::string Errors()
    {
        m_Process.ReadStderr(m_Errors);
        return m_Errors;
    }

private:
    System::Process m_Process;
    std::string m_Buffer;
    std::string m_Errors;
};

struct StreamPoint {
    Zorvan::SteadyTime time;
    double a1 = 0;
};

// What one stepped run saw.
struct SteppedSineRun {
    // The lag that best maps the commanded A1 onto the stream (0 to 60 ms)
    // and the RMS error left, over the cycles from 0.3 s to the last frame.
    double lagMs = 0;
    double rms = 0;
    std::size_t judged = 0;
    // Highest kinematic state before and after the jump was sent.
    int worstBeforeJump = 0;
    int worstAfterJump = 0;
    // A1 when the jump was sent, and the largest |A1| of the 75 cycles after.
    double lastBeforeJump = 0;
    double farthestAfterJump = 0;
    // Frames the client received that were neither a publication nor a reply.
    int badFrames = -1;
};

// The stream's A1 at time t: linear between the frames around it.
inline double StreamAt(const std::vector<StreamPoint>& sent, Zorvan::SteadyTime t)
{
    const auto after =
        std::upper_bound(sent.begin(), sent.end(), t, [](auto time, const StreamPoint& p) { return time < p.time; });
    if (after == sent.begin())
        return sent.front().a1;
    if (after == sent.end())
        return sent.back().a1;
    const StreamPoint& a = *(after - 1);
    const StreamPoint& b = *after;
    const double f = std::chrono::duration<double>(t - a.time) / std::chrono::duration<double>(b.time - a.time);
    return a.a1 + (b.a1 - a.a1) * f;
}

// Streams 1.6 s of the sine (a frame every 10 ms), then a jump of A1 to 90
// at the next frame's time, runs 75 more cycles and lets the client close.
// cycle advances clock by one cycle and runs it; commanded returns the A1
// the latest cycle commanded (as published) and its kinematic state. The
// client must be connected and its first publication out. A failure is
// reported and ends the run early.
inline SteppedSineRun RunSteppedSineThenJump(SteppedSineClient& client, const FakeClock& clock,
                                             const std::function<void()>& cycle,
                                             const std::function<std::pair<float, int>()>& commanded)
{
    using namespace std::chrono_literals;
    constexpr auto period = 10ms;
    constexpr int frames = 161;
    auto shown = [&] {
        char text[32];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(commanded().first));
        return std::string(text);
    };
    auto words = [](const std::string& line) {
        std::istringstream in(line);
        std::vector<std::string> out;
        for (std::string w; in >> w;)
            out.push_back(w);
        return out;
    };

    SteppedSineRun run;
    const Zorvan::SteadyTime start = clock.Now();
    std::vector<StreamPoint> sent;
    std::vector<StreamPoint> played;
    while (static_cast<int>(sent.size()) < frames) {
        const int k = static_cast<int>(sent.size());
        if (clock.Now() - start >= k * period) {
            const std::string answer = client.Command("frame " + std::to_string(k) + " " + shown());
            const std::vector<std::string> w = words(answer);
            if (w.size() != 3 || w[1] != std::to_string(k)) {
                ADD_FAILURE() << "frame " << k << ": " << answer << "\n" << client.Errors();
                return run;
            }
            sent.push_back({clock.Now(), std::stod(w[2])});
        }
        cycle();
        const auto [a1, state] = commanded();
        played.push_back({clock.Now(), a1});
        run.worstBeforeJump = std::max(run.worstBeforeJump, state);
    }

    std::vector<StreamPoint> judged;
    for (const StreamPoint& p : played)
        if (p.time > start + 300ms && p.time <= sent.back().time)
            judged.push_back(p);
    run.judged = judged.size();
    run.rms = 1e9;
    for (int step = 0; step <= 120; ++step) {
        const double lagMs = step * 0.5;
        const auto lag = std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(lagMs));
        double sum = 0;
        for (const StreamPoint& p : judged) {
            const double error = p.a1 - StreamAt(sent, p.time - lag);
            sum += error * error;
        }
        const double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(judged.size(), 1)));
        if (rms < run.rms) {
            run.rms = rms;
            run.lagMs = lagMs;
        }
    }

    while (clock.Now() - start < frames * period)
        cycle();
    run.lastBeforeJump = commanded().first;
    if (const std::string answer = client.Command("jump " + shown()); answer != "jumped") {
        ADD_FAILURE() << "jump: " << answer << "\n" << client.Errors();
        return run;
    }
    for (int i = 0; i < 75; ++i) {
        cycle();
        const auto [a1, state] = commanded();
        run.worstAfterJump = std::max(run.worstAfterJump, state);
        run.farthestAfterJump = std::max(run.farthestAfterJump, std::fabs(static_cast<double>(a1)));
    }
    const std::vector<std::string> report = words(client.Command("end " + shown()));
    if (report.size() != 4 || report[0] != "publications") {
        ADD_FAILURE() << "end: " << client.Errors();
        return run;
    }
    run.badFrames = std::stoi(report[3]);
    EXPECT_TRUE(client.Finish()) << client.Errors();
    std::printf("sine: lag %.1f ms, rms %.4f deg over %zu cycles, %s publications\n", run.lagMs, run.rms, run.judged,
                report[1].c_str());
    return run;
}

// What a stepped run must show: the stream accepted, played twice the
// 10 ms arrival interval late (each frame reached within a cycle of that)
// with an RMS error below maxRms, which a staircase playback exceeds
// several times; every publication whole; the jump refused with kinematic
// state 51 while the arm stayed where the stream left it.
inline void ExpectSineFollowedAndJumpRefused(const SteppedSineRun& run, double maxRms)
{
    EXPECT_EQ(run.worstBeforeJump, 0) << "the stream itself was accepted";
    EXPECT_GT(run.judged, 300u);
    EXPECT_GE(run.lagMs, 14.0);
    EXPECT_LE(run.lagMs, 24.0);
    EXPECT_LT(run.rms, maxRms);
    EXPECT_EQ(run.badFrames, 0);
    EXPECT_EQ(run.worstAfterJump, 51);
    EXPECT_LT(run.farthestAfterJump, std::fabs(run.lastBeforeJump) + 0.5) << run.lastBeforeJump;
}

} // namespace ZorvanTest
