#include "core/Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace System {

namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait inside the loops below: the child's end is noticed
// within this time.
constexpr std::chrono::milliseconds PollStep{10};
// Read size, and what one read pass takes at most before the loops look at
// the clock again (a child that writes without pause must not hold us).
constexpr std::size_t ReadChunk = 16 * 1024;
constexpr std::size_t ReadPassLimit = 64 * ReadChunk;
// A reaped child left at most a pipe buffer behind; anything beyond this
// comes from a program it left running and is not waited for.
constexpr std::size_t DrainLimit = 4 * 1024 * 1024;

std::string ErrorText(int error) { return std::generic_category().message(error); }

void CloseFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Both ends of a pipe, closed on every path unless handed on.
struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe()
    {
        CloseFd(fds[0]);
        CloseFd(fds[1]);
    }
    void Open(const std::string& program)
    {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(program + " failed to create pipe: " + ErrorText(errno));
    }
    int Release(int end)
    {
        int fd = fds[end];
        fds[end] = -1;
        return fd;
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

void SetNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The file posix_spawnp would run for program: program itself when it
// holds a slash or no search is asked for, else the first executable file
// of that name in a folder of PATH; empty when there is none.
std::string FindProgram(const std::string& program, bool searchPath)
{
    if (!searchPath || program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    const std::string_view folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string_view folder = folders.substr(start, end - start);
        const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end >= folders.size())
            return {};
        start = end + 1;
    }
}

// The argument vector of exec: args (program itself when args is empty),
// null-terminated; it points into the strings.
std::vector<char*> ArgumentVector(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    if (args.empty())
        argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The environment of a child: the entries asked for first, then the
// inherited ones whose names they do not take; null-terminated, pointing
// into extra and environ. Empty when nothing is asked for (environ then).
std::vector<char*> EnvironmentVector(const std::vector<std::string>& extra)
{
    std::vector<char*> envp;
    if (extra.empty())
        return envp;
    const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (const std::string& entry : extra)
        envp.push_back(const_cast<char*>(entry.c_str()));
    for (char** inherited = environ; inherited && *inherited; ++inherited) {
        const std::string_view name = nameOf(*inherited);
        if (std::none_of(extra.begin(), extra.end(), [&](const std::string& entry) { return nameOf(entry) == name; }))
            envp.push_back(*inherited);
    }
    envp.push_back(nullptr);
    return envp;
}

// What a forked child does before it runs its program, all prepared by the
// parent.
struct ForkedChild {
    const char* file;
    char* const* argv;
    int stdinFd;
    bool nullStdin;
    int stdoutFd;
    int stderrFd;
    const char* workingDirectory;
    bool ownGroup;
    bool ownSession;
    int deathSignal;
    unsigned long long fileSizeLimit;
    int controlGroupFd;
    char* const* envp;
    pid_t parent;
    // Write end of the pipe the child reports a failure through (its errno);
    // closed by the exec.
    int reportFd;
};

[[noreturn]] void ReportAndExit(int reportFd)
{
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

// Between fork and exec only async-signal-safe calls: any other thread of
// the controller may have held a lock at the fork.
[[noreturn]] void RunForkedChild(const ForkedChild& child) noexcept
{
    // Writing "0" moves the writer itself.
    if (child.controlGroupFd >= 0 && ::write(child.controlGroupFd, "0", 1) != 1)
        ReportAndExit(child.reportFd);
    if (child.deathSignal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, child.deathSignal) != 0)
            ReportAndExit(child.reportFd);
        // A controller that died before the request took effect sends nothing.
        if (::getppid() != child.parent) {
            errno = ESRCH;
            ReportAndExit(child.reportFd);
        }
    }
    if (child.fileSizeLimit != 0) {
        const rlimit limit{child.fileSizeLimit, child.fileSizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ReportAndExit(child.reportFd);
    }
    if (child.ownSession) {
        if (::setsid() < 0)
            ReportAndExit(child.reportFd);
    } else if (child.ownGroup && ::setpgid(0, 0) != 0)
        ReportAndExit(child.reportFd);
    // Default handling and no blocked signal, as for a spawned child.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &defaults, nullptr);
    // A write past the size limit fails instead of ending the program, so
    // that it reports what it could not write.
    if (child.fileSizeLimit != 0) {
        struct sigaction ignore = defaults;
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (child.stdinFd >= 0) {
        if (::dup2(child.stdinFd, STDIN_FILENO) < 0)
            ReportAndExit(child.reportFd);
    } else if (child.nullStdin) {
        const int fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0 || (fd != STDIN_FILENO && ::dup2(fd, STDIN_FILENO) < 0))
            ReportAndExit(child.reportFd);
    }
    if (child.stdoutFd >= 0 && ::dup2(child.stdoutFd, STDOUT_FILENO) < 0)
        ReportAndExit(child.reportFd);
    if (child.stderrFd >= 0 && ::dup2(child.stderrFd, STDERR_FILENO) < 0)
        ReportAndExit(child.reportFd);
    if (child.workingDirectory[0] != '\0' && ::chdir(child.workingDirectory) != 0)
        ReportAndExit(child.reportFd);
    // Nothing but the standard descriptors reaches the program.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 4096; ++fd)
            if (fd != child.reportFd)
                ::close(fd);
    ::execve(child.file, child.argv, child.envp ? child.envp : environ);
    ReportAndExit(child.reportFd);
}

// The parent's ends of the pipes that were opened, non-blocking; the
// child's ends stay with the Pipe objects, which close them.
void KeepParentEnds(Pipe& in, Pipe& out, Pipe& err, int& stdinFd, int& stdoutFd, int& stderrFd)
{
    for (auto [pipe, end, fd] :
         {std::tuple{&in, 1, &stdinFd}, std::tuple{&out, 0, &stdoutFd}, std::tuple{&err, 0, &stderrFd}}) {
        if (pipe->fds[end] < 0)
            continue;
        *fd = pipe->Release(end);
        SetNonBlocking(*fd);
    }
}

int PollTimeoutMs(Clock::duration remaining)
{
    auto step = std::min<Clock::duration>(remaining, PollStep);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(step).count();
    return static_cast<int>(std::max<decltype(ms)>(ms, 0));
}

} // namespace

Process::~Process()
{
    try {
        Terminate();
    } catch (...) {
        // Nothing more can be done for a child that cannot be waited for.
    }
    CloseAll();
}

void Process::CloseAll()
{
    CloseFd(m_StdinFd);
    CloseFd(m_StdoutFd);
    CloseFd(m_StderrFd);
}

void Process::Start(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options)
{
    if (m_Pid > 0 && !m_Reaped)
        throw std::logic_error(program + ": a child process is still attached");
    CloseAll();
    m_Pid = -1;
    m_Reaped = false;
    m_TermSent = false;
    m_SignalGroup = true;
    m_Status = 0;
    m_StdoutBuffer.clear();
    m_StderrBuffer.clear();
    m_Program = program;

    // All pipe ends carry O_CLOEXEC, so children started at the same time
    // from other threads do not inherit them.
    Pipe in, out, err;
    if (options.pipeStdin)
        in.Open(program);
    if (options.pipeStdout)
        out.Open(program);
    if (options.pipeStderr)
        err.Open(program);
    const std::vector<char*> argv = ArgumentVector(program, args);
    if (options.parentDeathSignal != 0 || options.fileSizeLimitBytes != 0 || options.controlGroupFd >= 0) {
        m_Pid = StartForked(program, argv, options, in.fds[0], out.fds[1], err.fds[1]);
        m_OwnGroup = options.ownProcessGroup || options.ownSession;
        KeepParentEnds(in, out, err, m_StdinFd, m_StdoutFd, m_StderrFd);
        return;
    }
    SpawnActions actions;
    if (options.pipeStdin)
        posix_spawn_file_actions_adddup2(&actions.actions, in.fds[0], STDIN_FILENO);
    else if (options.nullStdin)
        posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.pipeStdout)
        posix_spawn_file_actions_adddup2(&actions.actions, out.fds[1], STDOUT_FILENO);
    if (options.pipeStderr)
        posix_spawn_file_actions_adddup2(&actions.actions, err.fds[1], STDERR_FILENO);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions.actions, options.workingDirectory.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors opened elsewhere without O_CLOEXEC (sockets, log files)
    // must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
#endif

    // The child starts with no blocked signals and default handling, whatever
    // the controller's thread has set up.
    SpawnAttributes attributes;
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes.attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes.attributes, &signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes.attributes, 0);
    }
    posix_spawnattr_setflags(&attributes.attributes, flags);

    const std::vector<char*> envp = EnvironmentVector(options.environment);
    char* const* const childEnvironment = envp.empty() ? environ : envp.data();
    pid_t pid = -1;
    int rc = options.searchPath
        ? posix_spawnp(&pid, program.c_str(), &actions.actions, &attributes.attributes, argv.data(), childEnvironment)
        : posix_spawn(&pid, program.c_str(), &actions.actions, &attributes.attributes, argv.data(), childEnvironment);
    if (rc != 0)
        throw std::runtime_error(program + " exec failed: " + ErrorText(rc));

    m_Pid = pid;
    m_OwnGroup = options.ownProcessGroup || options.ownSession;
    KeepParentEnds(in, out, err, m_StdinFd, m_StdoutFd, m_StderrFd);
}

pid_t Process::StartForked(const std::string& program, const std::vector<char*>& argv, const ProcessOptions& options,
                           int stdinFd, int stdoutFd, int stderrFd)
{
    const std::string file = FindProgram(program, options.searchPath);
    if (file.empty())
        throw std::runtime_error(program + " exec failed: " + ErrorText(ENOENT));
    Pipe report;
    report.Open(program);
    const std::vector<char*> envp = EnvironmentVector(options.environment);
    const ForkedChild child{file.c_str(),
                            argv.data(),
                            stdinFd,
                            options.nullStdin,
                            stdoutFd,
                            stderrFd,
                            options.workingDirectory.c_str(),
                            options.ownProcessGroup,
                            options.ownSession,
                            options.parentDeathSignal,
                            options.fileSizeLimitBytes,
                            options.controlGroupFd,
                            envp.empty() ? nullptr : envp.data(),
                            ::getpid(),
                            report.fds[1]};
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(program + " exec failed: " + ErrorText(errno));
    if (pid == 0)
        RunForkedChild(child);
    CloseFd(report.fds[1]);
    // Nothing to read: the exec closed the child's end, the program runs.
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report.fds[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return pid;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error(program + " exec failed: " + ErrorText(error));
}

bool Process::TryReap()
{
    if (m_Pid < 0 || m_Reaped)
        return true;
    for (;;) {
        int status = 0;
        pid_t rc = ::waitpid(m_Pid, &status, WNOHANG);
        if (rc == m_Pid) {
            m_Status = status;
            m_Reaped = true;
            return true;
        }
        if (rc == 0)
            return false;
        if (errno == EINTR)
            continue;
        // The child is gone without us (SIGCHLD ignored elsewhere): nothing
        // is left to signal or wait for.
        int error = errno;
        m_Reaped = true;
        m_Status = -1;
        throw std::runtime_error(m_Program + " wait failed: " + ErrorText(error));
    }
}

bool Process::IsRunning() { return !TryReap(); }

std::size_t Process::ReadPipe(int& fd, std::string& text, std::size_t limit)
{
    std::size_t total = 0;
    char buffer[ReadChunk];
    while (fd >= 0 && total < limit) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
        } else if (n == 0) {
            CloseFd(fd);
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            CloseFd(fd);
        }
    }
    return total;
}

bool Process::Wait(std::chrono::nanoseconds timeout, std::string* stdoutText, std::string* stderrText)
{
    std::string& out = stdoutText ? *stdoutText : m_StdoutBuffer;
    std::string& err = stderrText ? *stderrText : m_StderrBuffer;
    if (stdoutText) {
        out += m_StdoutBuffer;
        m_StdoutBuffer.clear();
    }
    if (stderrText) {
        err += m_StderrBuffer;
        m_StderrBuffer.clear();
    }

    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (TryReap()) {
            ReadPipe(m_StdoutFd, out, DrainLimit);
            ReadPipe(m_StderrFd, err, DrainLimit);
            return true;
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;

        // Read while the child runs: a child whose output fills the pipe
        // would otherwise block until the time-out.
        pollfd fds[2];
        nfds_t count = 0;
        if (m_StdoutFd >= 0)
            fds[count++] = {m_StdoutFd, POLLIN, 0};
        if (m_StderrFd >= 0)
            fds[count++] = {m_StderrFd, POLLIN, 0};
        int ready = ::poll(count ? fds : nullptr, count, PollTimeoutMs(deadline - now));
        if (ready > 0) {
            ReadPipe(m_StdoutFd, out, ReadPassLimit);
            ReadPipe(m_StderrFd, err, ReadPassLimit);
        }
    }
}

bool Process::ReadStdout(std::string& text) { return ReadStdout(text, ReadPassLimit); }

bool Process::ReadStderr(std::string& text) { return ReadStderr(text, ReadPassLimit); }

bool Process::ReadStdout(std::string& text, std::size_t limit)
{
    text += m_StdoutBuffer;
    m_StdoutBuffer.clear();
    ReadPipe(m_StdoutFd, text, limit);
    return m_StdoutFd >= 0;
}

bool Process::ReadStderr(std::string& text, std::size_t limit)
{
    text += m_StderrBuffer;
    m_StderrBuffer.clear();
    ReadPipe(m_StderrFd, text, limit);
    return m_StderrFd >= 0;
}

bool Process::WriteStdin(std::string_view text, std::chrono::nanoseconds timeout)
{
    if (m_StdinFd < 0)
        return false;

    // A write into a pipe whose reader has gone raises SIGPIPE on this
    // thread; block it for the write and consume one we caused.
    sigset_t pipeSignal, oldMask, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

    const Clock::time_point deadline = Clock::now() + timeout;
    bool brokenPipe = false;
    bool ok = true;
    while (!text.empty()) {
        ssize_t n = ::write(m_StdinFd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Clock::time_point now = Clock::now();
            if (now >= deadline) {
                ok = false;
                break;
            }
            pollfd fd{m_StdinFd, POLLOUT, 0};
            ::poll(&fd, 1, PollTimeoutMs(deadline - now));
            continue;
        }
        brokenPipe = errno == EPIPE;
        ok = false;
        break;
    }

    if (brokenPipe && !alreadyPending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return ok;
}

void Process::CloseStdin() { CloseFd(m_StdinFd); }

void Process::Signal(int signal)
{
    // Only an unreaped child is signalled: its pid (and group id) cannot
    // have been reused yet.
    if (m_Pid < 0 || m_Reaped)
        return;
    if (m_OwnGroup && m_SignalGroup && ::kill(-m_Pid, signal) == 0)
        return;
    ::kill(m_Pid, signal);
}

void Process::RequestTerminate()
{
    if (!TryReap() && !m_TermSent) {
        Signal(SIGTERM);
        m_TermSent = true;
    }
}

void Process::Terminate(std::chrono::nanoseconds grace)
{
    if (TryReap())
        return;
    // Once is enough: a second SIGTERM would cut short what the child does
    // on the first.
    RequestTerminate();
    // Keep reading while it winds down, so that a child flushing its output
    // is not stuck on a full pipe.
    if (Wait(grace))
        return;
    Signal(SIGKILL);
    for (;;) {
        int status = 0;
        pid_t rc = ::waitpid(m_Pid, &status, 0);
        if (rc == m_Pid) {
            m_Status = status;
            break;
        }
        if (rc < 0 && errno != EINTR) {
            m_Status = -1;
            break;
        }
    }
    m_Reaped = true;
}

int Process::ExitCode() const
{
    if (!m_Reaped || m_Status == -1 || !WIFEXITED(m_Status))
        return -1;
    return WEXITSTATUS(m_Status);
}

int Process::TermSignal() const
{
    if (!m_Reaped || m_Status == -1 || !WIFSIGNALED(m_Status))
        return 0;
    return WTERMSIG(m_Status);
}

RunResult Run(const std::string& file, const std::vector<std::string>& args, const ProcessOptions& options,
              std::chrono::nanoseconds timeout, std::chrono::nanoseconds killGrace)
{
    Process child;
    child.Start(file, args, options);
    if (options.pipeStdin)
        child.CloseStdin();
    RunResult result;
    if (!child.Wait(timeout, options.pipeStdout ? &result.stdoutText : nullptr,
                    options.pipeStderr ? &result.stderrText : nullptr)) {
        child.Terminate(killGrace);
        throw std::runtime_error(file + " wait timed out");
    }
    result.termSignal = child.TermSignal();
    result.exitCode = result.termSignal != 0 ? -1 : child.ExitCode();
    return result;
}

std::string Exec(int maxReturnCode, std::chrono::nanoseconds timeout, const std::string& file,
                 const std::vector<std::string>& args, std::chrono::nanoseconds killGrace)
{
    ProcessOptions options;
    options.pipeStdout = true;
    RunResult result = Run(file, args, options, timeout, killGrace);
    const bool signalled = result.termSignal != 0;
    const int status = signalled ? 0 : result.exitCode;
    if (signalled || status > maxReturnCode || status < 0)
        throw ReturnCodeException(file + " child process failed with status " + std::to_string(status), status);
    return std::move(result.stdoutText);
}

} // namespace System
