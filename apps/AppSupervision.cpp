// The monitor thread of a running app: starting, restarting and stopping
// its executables as child processes and logging their output.

#include "apps/App.h"

#include "apps/AppProcessRecord.h"
#include "apps/AppTexts.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace Zorvan::Apps {

using Logging::LogLevel;

// ---- Supervision -------------------------------------------------------------

namespace {

// What is still read from the pipes of a child found ended (a program it
// left running may keep them open and writing).
constexpr std::size_t DrainSize = 256 * 1024;

std::chrono::nanoseconds RestartDelay(unsigned n)
{
    if (n >= 16)
        return App::RestartDelayCap;
    return std::min<std::chrono::nanoseconds>(App::RestartDelayBase * (1LL << n), App::RestartDelayCap);
}

// The earliest time a down process may be started again.
SteadyTime RestartDue(const App::Process& process)
{
    if (process.restartCount == 0)
        return process.lastStart;
    return process.lastStart + RestartDelay(process.restartCount);
}

int PollMs(std::chrono::nanoseconds wait)
{
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void DrainWake(int fd)
{
    char buffer[64];
    while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

std::string_view trimRight(std::string_view text)
{
    const std::size_t end = text.find_last_not_of(" \t\n\v\f\r");
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

void App::Start()
{
    std::lock_guard serial(m_StartStopMutex);
    if (m_MonitorThread.joinable()) {
        if (m_Running.load())
            return;
        // Asked to stop but never joined.
        m_MonitorThread.join();
    }
    CloseFd(m_WakeFds[0]);
    CloseFd(m_WakeFds[1]);
    if (::pipe2(m_WakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_WakeFds[0] = m_WakeFds[1] = -1;
        Log::instance()->addInternal(LogLevel::WARN, "AppManager: no wake-up pipe for app \"%s\": %s", m_Name.c_str(),
                                     std::strerror(errno));
    }
    m_Running.store(true);
    m_MonitorAlive.store(true);
    m_MonitorThread = std::thread([this] { Monitor(); });
}

void App::RequestStop()
{
    std::lock_guard serial(m_StartStopMutex);
    WakeToStop();
}

void App::WakeToStop()
{
    m_Running.store(false);
    if (m_WakeFds[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_WakeFds[1], &byte, 1);
    }
}

void App::Stop()
{
    // Asked and joined under one hold of the lock: a Start in between would
    // run a new monitor, and the join would wait for it for ever.
    std::lock_guard serial(m_StartStopMutex);
    WakeToStop();
    if (m_MonitorThread.joinable())
        m_MonitorThread.join();
    CloseFd(m_WakeFds[0]);
    CloseFd(m_WakeFds[1]);
}

bool App::IsRunning() const { return m_MonitorAlive.load() && m_Running.load(); }

void App::SetProcessOwner(std::shared_ptr<AppProcessOwner> owner)
{
    m_Owner = std::move(owner);
    const unsigned long long number = m_Owner->NewAppNumber();
    m_TokenPrefix = m_Owner->AppPrefix(number);
    m_Group.reset();
    if (m_Owner->RunGroup())
        m_Group = m_Owner->RunGroup()->Child(std::to_string(number));
}

bool App::HasProcessesLeft() const
{
    // Nothing carries the app's token before its first start.
    return m_MonitorAlive.load() || (m_Group && m_Group->Populated().value_or(false)) ||
        (m_StartCount.load() > 0 &&
         m_Owner->AnyCarries(AppProcessOwner::StartingWith(m_TokenPrefix, m_FirstStartTicks.load())));
}

void App::Monitor()
{
    Log::instance()->addInternal(LogLevel::INFO, "Started monitor thread for App \"%s\".", m_Name.c_str());
    std::vector<pollfd> fds;
    std::vector<Process*> alive;
    while (m_Running.load()) {
        fds.clear();
        alive.clear();
        SteadyTime nextDue = SteadyTime::max();
        SuperviseProcesses(fds, alive, nextDue);
        if (!m_Running.load())
            break;
        // Until the next restart is due (just past it, as a restart needs
        // more than the delay), at most the poll time.
        std::chrono::nanoseconds wait = PollTime;
        if (nextDue != SteadyTime::max())
            wait =
                std::clamp<std::chrono::nanoseconds>(nextDue - ClockNow(m_MonitorClock) + std::chrono::milliseconds(1),
                                                     std::chrono::milliseconds(1), PollTime);
        if (alive.empty()) {
            WaitIdle(wait);
            continue;
        }
        fds.push_back({m_WakeFds[0], POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), PollMs(wait));
        if (ready < 0) {
            if (errno != EINTR)
                Log::instance()->addInternal(LogLevel::ERROR, "AppManager: poll failed: %s", std::strerror(errno));
            continue;
        }
        DrainWake(m_WakeFds[0]);
        std::size_t index = 0;
        for (auto& [path, process] : m_Processes) {
            if (index >= alive.size() || alive[index] != &process)
                continue;
            const std::string exec = path.filename().string();
            if (fds[3 * index].revents != 0)
                LogOutput(process, false, exec);
            if (fds[3 * index + 1].revents != 0)
                LogOutput(process, true, exec);
            ++index;
        }
        ReportDroppedOutput(false);
    }
    StopProcesses();
    m_MonitorAlive.store(false);
}

void App::EndLeftovers(Process& process, const std::string& exec)
{
    if (process.token.empty())
        return;
    // A launcher that left a program running (in the background, or in a
    // group or session of its own) would leave one more at each restart.
    const std::string token = std::exchange(process.token, {});
    const std::string what = "executable \"" + exec + "\" of app \"" + m_Name + "\"";
    const AppProcessOwner::TokenMatch match = AppProcessOwner::Exactly(token, process.tokenStart);
    // Whatever they did to their environment, they are in the start's group.
    const int ended = process.group
        ? m_Owner->EndGroup(*std::exchange(process.group, std::nullopt), match, m_StopGrace, what)
        : m_Owner->End(match, m_StopGrace, what);
    if (ended > 0)
        Log::instance()
            ->addInternal(LogLevel::WARN,
                          "AppManager: Ended %d process(es) that executable \"%s\" of app \"%s\" left running", ended,
                          exec.c_str(), m_Name.c_str());
}

void App::SuperviseProcesses(std::vector<pollfd>& fds, std::vector<Process*>& alive, SteadyTime& nextDue)
{
    for (auto& [path, process] : m_Processes) {
        if (!m_Running.load())
            return;
        const std::string exec = path.filename().string();
        try {
            if (!process.child || !process.child->IsRunning()) {
                process.running.store(false);
                if (process.child) {
                    // What it wrote before its end.
                    LogOutput(process, false, exec, DrainSize);
                    LogOutput(process, true, exec, DrainSize);
                    CloseFd(process.exitFd);
                    ReportDroppedOutput(true);
                }
                EndLeftovers(process, exec);
                AbortRunningFunctions();
                const SteadyTime now = ClockNow(m_MonitorClock);
                // Not beside what an earlier run left, still being ended.
                if (!m_Owner->LeftProcessesEnded()) {
                    nextDue = std::min(nextDue, now + LeftProcessesPoll);
                    sched_yield();
                    continue;
                }
                const std::chrono::nanoseconds elapsed = now - process.lastStart;
                if (process.restartCount > 0 && elapsed <= RestartDelay(process.restartCount)) {
                    nextDue = std::min(nextDue, RestartDue(process));
                    sched_yield();
                    continue;
                }
                // A run shorter than 2^n s backs off further, a longer one
                // steps back.
                const bool shortRun =
                    process.restartCount >= 32 || elapsed < std::chrono::seconds(1LL << process.restartCount);
                if (shortRun)
                    ++process.restartCount;
                else if (process.restartCount > 0)
                    --process.restartCount;
                process.lastStart = ClockNow(m_MonitorClock);
                StartProcess(path, process);
            }
            process.running.store(true);
            alive.push_back(&process);
            fds.push_back({process.child->StdoutFd(), POLLIN, 0});
            fds.push_back({process.child->StderrFd(), POLLIN, 0});
            fds.push_back({process.exitFd, POLLIN, 0});
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Error with executable \"%s\" of app \"%s\": %s",
                                         exec.c_str(), m_Name.c_str(), e.what());
            process.running.store(false);
            nextDue = std::min(nextDue, RestartDue(process));
        }
        sched_yield();
    }
}

void App::StartProcess(const std::filesystem::path& path, Process& process)
{
    std::string address = m_InterfaceAddress ? m_InterfaceAddress() : std::string();
    if (address.empty())
        address = DefaultInterfaceAddress;
    System::ProcessOptions options;
    options.nullStdin = true;
    options.pipeStdout = true;
    options.pipeStderr = true;
    options.workingDirectory = m_Folder.string();
    // The child ends with the controller, also when the controller is killed.
    options.parentDeathSignal = ParentDeathSignal;
    // No program of the app can join a process group of the controller's
    // session (where no app process may be signalled, and so none would
    // be found at a stop).
    options.ownSession = true;
    // What tells this start's processes (and every program they start) from
    // any other; recorded before the first one runs.
    m_Owner->EnsureRecord();
    const unsigned long long start = m_StartCount.fetch_add(1) + 1;
    process.token = m_TokenPrefix + std::to_string(start);
    process.tokenStart = 0;
    options.environment = {std::string(AppProcessOwner::TokenVariable) + "=" + process.token};
    // The child joins the start's group before it runs anything.
    int join = -1;
    if (m_Group) {
        ControlGroup group = m_Group->Child(std::to_string(start));
        std::string problem;
        if (!m_Group->Make(problem) || !group.Make(problem))
            throw std::runtime_error("no control group for it: " + problem);
        join = group.OpenJoin();
        if (join < 0) {
            problem = std::strerror(errno);
            group.Remove();
            throw std::runtime_error("no control group for it: " + problem);
        }
        process.group = std::move(group);
        options.controlGroupFd = join;
    }
    struct CloseJoin {
        int fd;
        ~CloseJoin() { CloseFd(fd); }
    } closeJoin{join};
    std::string program = path.string();
    std::vector<std::string> args{program, address};
    if (path.extension() == ".py") {
        program = "python3";
        args = {"python3", "-u", path.string(), address};
    } else {
        // Only the file itself, never a program of the same name on PATH.
        options.searchPath = false;
    }
    if (!process.child)
        process.child = std::make_unique<System::Process>();
    try {
        process.child->Start(program, args, options);
    } catch (const std::exception&) {
        if (process.group)
            std::exchange(process.group, std::nullopt)->Remove();
        throw;
    }
    // Where the kernel has none, the poll time-out paces the checks.
    process.exitFd = OpenProcessFd(process.child->Pid());
    // The child is not reaped yet: its number is still its own.
    if (const std::optional<ProcessIdentity> identity = ReadProcessIdentity(process.child->Pid()))
        process.tokenStart = identity->startTicks;
    if (start == 1)
        m_FirstStartTicks.store(process.tokenStart);
    Log::instance()->addInternal(LogLevel::INFO, "Started executable \"%s\" of app \"%s\".", path.filename().c_str(),
                                 m_Name.c_str());
}

void App::LogOutput(Process& process, bool errorStream, const std::string& exec, std::size_t limit)
{
    if (!process.child)
        return;
    m_ReadBuffer.clear();
    if (errorStream)
        process.child->ReadStderr(m_ReadBuffer, limit);
    else
        process.child->ReadStdout(m_ReadBuffer, limit);
    if (errorStream)
        LogLines(m_ReadBuffer, exec, process.stderrRest, process.stderrCutting, LogLevel::APP_ERROR);
    else
        LogLines(m_ReadBuffer, exec, process.stdoutRest, process.stdoutCutting, LogLevel::APP_INFO);
}

void App::LogLines(std::string_view text, const std::string& exec, std::string& rest, bool& cutting, LogLevel level)
{
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string_view::npos; begin = end + 1) {
        const std::string_view piece = text.substr(begin, end - begin);
        if (cutting) {
            // The end of a line logged cut.
            m_OutputBudget.CountCutRest(piece.size());
            cutting = false;
            continue;
        }
        if (rest.empty()) {
            LogLine(piece, piece.size(), exec, level);
            continue;
        }
        const std::size_t size = rest.size() + piece.size();
        rest.append(piece.substr(0, OutputLineCap - std::min(rest.size(), OutputLineCap)));
        LogLine(rest, size, exec, level);
        rest.clear();
    }
    const std::string_view remainder = text.substr(begin);
    if (cutting) {
        m_OutputBudget.CountCutRest(remainder.size());
        return;
    }
    if (rest.size() + remainder.size() <= OutputLineCap) {
        rest.append(remainder);
        return;
    }
    // A line that grows past the cap is logged cut at once; the rest of it
    // up to its line feed is passed over.
    const std::size_t size = rest.size() + remainder.size();
    rest.append(remainder.substr(0, OutputLineCap - rest.size()));
    LogLine(rest, size, exec, level);
    rest.clear();
    cutting = true;
}

void App::LogLine(std::string_view line, std::size_t size, const std::string& exec, LogLevel level)
{
    const bool cut = size > OutputLineCap;
    const std::string_view shown = trimRight(line.substr(0, OutputLineCap));
    if (!cut && shown.empty())
        return;
    if (!m_OutputBudget.Take(ClockNow(m_MonitorClock), shown.size()))
        return;
    if (cut)
        m_OutputBudget.CountCut(size - OutputLineCap);
    // Nothing an app writes steers the console or a client's terminal.
    m_ShownLine.clear();
    Utils::AppendEscapedControls(m_ShownLine, shown);
    Log::instance()->addInternal(level, "[app: \"%s\" exec: \"%s\"]: %s%s", m_Name.c_str(), exec.c_str(),
                                 m_ShownLine.c_str(), cut ? OutputCutMark.data() : "");
}

void App::ReportDroppedOutput(bool force)
{
    const std::optional<AppOutputBudget::Dropped> dropped = m_OutputBudget.TakeReport(ClockNow(m_MonitorClock), force);
    if (!dropped)
        return;
    Log::instance()->addInternal(LogLevel::WARN,
                                 "AppManager: Output of app \"%s\" beyond what the log takes: %llu line(s) of %llu "
                                 "bytes not logged, %llu line(s) cut by %llu bytes",
                                 m_Name.c_str(), dropped->lines, dropped->bytes, dropped->cutLines, dropped->cutBytes);
}

void App::WaitIdle(std::chrono::nanoseconds timeout)
{
    if (m_IdleSleep) {
        m_IdleSleep(timeout);
        return;
    }
    pollfd wake{m_WakeFds[0], POLLIN, 0};
    if (::poll(&wake, 1, PollMs(timeout)) > 0)
        DrainWake(m_WakeFds[0]);
}

void App::StopProcesses()
{
    Stopping stopping;
    const bool started = m_StartCount.load() > 0;
    const AppProcessOwner::TokenMatch ours = AppProcessOwner::StartingWith(m_TokenPrefix, m_FirstStartTicks.load());
    // Every process of the app is in its group, where it has one: each is
    // signalled by itself, and what is left after the grace is killed as a
    // whole.
    const ControlGroup* const group = started && m_Group && m_Group->Exists() ? &*m_Group : nullptr;
    // Without one: a child's group is signalled as a whole only while every
    // member is a process of this app (its number cannot be taken while
    // the child, its leader, is unreaped); else the child alone, and the
    // app's processes in it one by one. One look at /proc for all the
    // children.
    const auto signalGroups = [&](const std::vector<Process*>& processes) {
        std::vector<pid_t> leaders;
        for (const Process* process : processes)
            leaders.push_back(process->child->Pid());
        const std::vector<pid_t> whole = started && !group ? m_Owner->WholeGroups(leaders, ours) : std::vector<pid_t>();
        for (Process* process : processes)
            process->child->SignalWholeGroup(std::find(whole.begin(), whole.end(), process->child->Pid()) !=
                                             whole.end());
        return whole;
    };
    std::vector<Process*> children;
    for (auto& [path, process] : m_Processes) {
        if (!process.child || process.child->Pid() <= 0)
            continue;
        Log::instance()->addInternal(LogLevel::INFO, "Stopping executable \"%s\" of app \"%s\".",
                                     path.filename().c_str(), m_Name.c_str());
        process.running.store(false);
        stopping.emplace_back(&path, &process);
        if (!process.child->HasEnded())
            children.push_back(&process);
    }
    // Every other process of the app: in its control group (or, without
    // one, those that left their child's group or session, those in a group
    // with a stranger, and those an ended child left behind), and those
    // carrying its token elsewhere (none before the first start). Taken
    // before any of them gets SIGTERM: what a handler of it starts to wind
    // down is waited for, not ended.
    std::vector<TokenProcess> others;
    if (started)
        others =
            m_Owner->HoldOwned(group ? std::span<const ControlGroup>(group, 1) : std::span<const ControlGroup>(), ours);
    // One grace for all of them, from their SIGTERM on, then SIGKILL for
    // those left.
    const SteadyTime deadline = ClockNow(m_MonitorClock) + m_StopGrace;
    const std::vector<pid_t> groups = signalGroups(children);
    std::vector<pid_t> signalled;
    for (Process* process : children) {
        process->child->RequestTerminate();
        if (!process->child->HasEnded())
            signalled.push_back(process->child->Pid());
    }
    m_Owner->TerminateHeld(others, groups, signalled);
    WaitForStopped(stopping, others, deadline, group);
    std::vector<Process*> left;
    for (auto& [path, process] : stopping)
        if (!process->child->HasEnded())
            left.push_back(process);
    // Looked at again: a stranger may have joined meanwhile.
    if (!left.empty())
        signalGroups(left);
    for (Process* process : left)
        process->child->Terminate(std::chrono::nanoseconds::zero());
    for (auto& [path, process] : stopping) {
        CloseFd(process->exitFd);
        const std::string exec = path->filename().string();
        LogOutput(*process, false, exec, DrainSize);
        LogOutput(*process, true, exec, DrainSize);
    }
    const std::string what = "app \"" + m_Name + "\"";
    if (group)
        m_Owner->KillGroup(*group, what);
    AppProcessOwner::DropEnded(others);
    if (started)
        m_Owner->Kill(std::move(others), ours, what);
    for (auto& [path, process] : m_Processes) {
        process.token.clear();
        process.group.reset();
    }
    ReportDroppedOutput(true);
}

void App::WaitForStopped(const Stopping& stopping, std::vector<TokenProcess>& others, SteadyTime deadline,
                         const ControlGroup* group)
{
    // What the children write while they end is read and logged as while
    // they ran, within the same budget: a child flooding its output then
    // neither stalls on a full pipe nor piles it up in memory.
    std::vector<pollfd> fds;
    Stopping running;
    const int events = group ? group->OpenEvents() : -1;
    struct CloseEvents {
        int fd;
        ~CloseEvents() { CloseFd(fd); }
    } closeEvents{events};
    for (;;) {
        fds.clear();
        running.clear();
        bool unwatched = false;
        for (const auto& [path, process] : stopping) {
            bool ended = process->child->HasEnded();
            try {
                ended = ended || !process->child->IsRunning();
            } catch (const std::exception&) {
                // Reaped elsewhere: nothing left to wait for.
                ended = true;
            }
            if (ended)
                continue;
            running.emplace_back(path, process);
            fds.push_back({process->child->StdoutFd(), POLLIN, 0});
            fds.push_back({process->child->StderrFd(), POLLIN, 0});
            fds.push_back({process->exitFd, POLLIN, 0});
            unwatched = unwatched || process->exitFd < 0;
        }
        AppProcessOwner::DropEnded(others);
        const SteadyTime now = ClockNow(m_MonitorClock);
        if ((running.empty() && others.empty() && (!group || !group->Populated().value_or(false))) || now >= deadline)
            return;
        for (const TokenProcess& other : others)
            fds.push_back({other.fd, POLLIN, 0});
        if (events >= 0)
            fds.push_back({events, POLLPRI, 0});
        std::chrono::nanoseconds wait = std::min<std::chrono::nanoseconds>(deadline - now, PollTime);
        // The end of a child without a pidfd is only seen by looking, and
        // so is the group's end where its events cannot be watched.
        if (unwatched)
            wait = std::min<std::chrono::nanoseconds>(wait, LeftProcessesPoll);
        if (group && events < 0)
            wait = std::min<std::chrono::nanoseconds>(wait, AppProcessOwner::GroupLookInterval);
        if (::poll(fds.data(), fds.size(), PollMs(wait)) < 0) {
            if (errno == EINTR)
                continue;
            // No way to wait: the kill follows at once.
            Log::instance()->addInternal(LogLevel::ERROR, "AppManager: poll failed: %s", std::strerror(errno));
            return;
        }
        for (std::size_t i = 0; i < running.size(); ++i) {
            const std::string exec = running[i].first->filename().string();
            if (fds[3 * i].revents != 0)
                LogOutput(*running[i].second, false, exec);
            if (fds[3 * i + 1].revents != 0)
                LogOutput(*running[i].second, true, exec);
        }
        ReportDroppedOutput(false);
        if (events >= 0 && fds.back().revents != 0)
            ControlGroup::TakeEvents(events);
    }
}

} // namespace Zorvan::Apps
