#pragma once
// Child processes: one small class that starts a program with an argument
// vector (never through a shell), talks to it through pipes, waits for it
// with a time-out and always reaps it. System::Exec runs a host tool through
// it; the app manager supervises app processes with it.
//
// Nothing here runs on the control cycle: every operation may block or
// allocate.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <sys/types.h>

namespace System {

struct ProcessOptions {
    // What the child's standard streams are: a pipe to us, or the
    // controller's own stream.
    bool pipeStdin = false;
    bool pipeStdout = true;
    bool pipeStderr = false;
    // Without a pipe, standard input is the null device instead of the
    // controller's own.
    bool nullStdin = false;
    // A program name without a slash is looked up on PATH when set.
    bool searchPath = true;
    // The child leads a process group of its own, so that a termination
    // also reaches the programs it started itself.
    bool ownProcessGroup = true;
    // The child leads a session (and so a process group) of its own: no
    // program it starts can join a process group of the controller's
    // session. Set, it stands for ownProcessGroup too.
    bool ownSession = false;
    // Empty: the controller's working directory.
    std::string workingDirectory;
    // Non-zero: the child gets this signal when the thread that started it
    // (and so the controller) ends, also when the controller is killed; a
    // controller that died before the child could ask for it ends the child
    // at once. Such a child is made with fork, not posix_spawn.
    int parentDeathSignal = 0;
    // Non-zero: no file the child writes grows beyond this many bytes (a
    // write past it fails with EFBIG; SIGXFSZ is ignored). Such a child is
    // made with fork too.
    unsigned long long fileSizeLimitBytes = 0;
    // Not -1: an open cgroup.procs file (cgroup v2) of the control group
    // the child joins before anything else, so that nothing it runs is
    // ever outside that group; a child that cannot join fails to start.
    // Such a child is made with fork too.
    int controlGroupFd = -1;
    // "NAME=value" entries put first in the child's environment; an
    // inherited entry of the same name is left out. Everything else is
    // inherited.
    std::vector<std::string> environment;
};

class Process {
public:
    static constexpr std::chrono::milliseconds DefaultKillGrace{1000};

    Process() = default;
    // Terminates a child that still runs and reaps it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts program with args as its argument vector (args[0] is the
    // program's own name; an empty list passes the program text). Only
    // descriptors 0 to 2 reach the child. Throws std::runtime_error
    // "<program> failed to create pipe: <error>" or
    // "<program> exec failed: <error>" (also when the program does not
    // exist), and std::logic_error when a child is still attached.
    void Start(const std::string& program, const std::vector<std::string>& args,
               const ProcessOptions& options = ProcessOptions());

    // Process id of the child; -1 before Start.
    pid_t Pid() const { return m_Pid; }

    // True while the child runs; reaps it when it has ended.
    bool IsRunning();

    // Waits up to timeout for the end of the child, reading its output
    // pipes meanwhile so that a child writing more than a pipe buffer does
    // not stall; the output read is appended to stdoutText / stderrText
    // (null: kept for ReadStdout / ReadStderr). True when the child has
    // ended and is reaped; then the remaining output has been read too.
    bool Wait(std::chrono::nanoseconds timeout, std::string* stdoutText = nullptr, std::string* stderrText = nullptr);

    // Appends what the child has written so far, without blocking. False
    // once the pipe has reached its end (what came before it is still
    // appended) or when the stream was not piped.
    bool ReadStdout(std::string& text);
    bool ReadStderr(std::string& text);
    // The same, reading at most about limit bytes (whole reads of up to
    // 16 KiB): a supervisor that logs as it reads keeps its buffer small.
    bool ReadStdout(std::string& text, std::size_t limit);
    bool ReadStderr(std::string& text, std::size_t limit);
    // The read ends of the output pipes, for poll; -1 when the stream is
    // not piped or has reached its end.
    int StdoutFd() const { return m_StdoutFd; }
    int StderrFd() const { return m_StderrFd; }

    // Writes all of text to the child's standard input, waiting up to
    // timeout for room in the pipe. False when the child closed its input
    // or the time ran out; never raises SIGPIPE in the controller.
    bool WriteStdin(std::string_view text, std::chrono::nanoseconds timeout);
    void CloseStdin();

    // Asks the child (and its process group) to end with SIGTERM, sends
    // SIGKILL when it still runs after grace, and reaps it. Does nothing
    // when no child runs.
    void Terminate(std::chrono::nanoseconds grace = DefaultKillGrace);
    // Only sends SIGTERM (to the group as above), without waiting: a caller
    // ending several children signals them all before it waits for any.
    // A child gets SIGTERM once, however often it is asked to end.
    void RequestTerminate();
    // Whether the signals of Terminate and RequestTerminate reach the
    // child's whole process group (when it leads one; the default after
    // Start) or the child alone: a supervisor that finds a process not its
    // own in the group signals the child alone.
    void SignalWholeGroup(bool whole) { m_SignalGroup = whole; }

    // The end of a reaped child: exit status 0 to 255 when it exited,
    // else -1; signal number when a signal ended it, else 0.
    bool HasEnded() const { return m_Reaped; }
    int ExitCode() const;
    int TermSignal() const;

private:
    // The fork path of Start (a parent-death signal); the child's ends of
    // the pipes, -1 for streams not piped. Returns the child's pid.
    static pid_t StartForked(const std::string& program, const std::vector<char*>& argv, const ProcessOptions& options,
                             int stdinFd, int stdoutFd, int stderrFd);
    bool TryReap();
    std::size_t ReadPipe(int& fd, std::string& text, std::size_t limit);
    void Signal(int signal);
    void CloseAll();

    pid_t m_Pid = -1;
    bool m_Reaped = false;
    // SIGTERM has been sent to this child.
    bool m_TermSent = false;
    bool m_OwnGroup = false;
    bool m_SignalGroup = true;
    int m_Status = 0;
    int m_StdinFd = -1;
    int m_StdoutFd = -1;
    int m_StderrFd = -1;
    std::string m_Program;
    // Output read while nobody asked for it (Wait without targets,
    // Terminate), handed out by the next ReadStdout / ReadStderr.
    std::string m_StdoutBuffer;
    std::string m_StderrBuffer;
};

// The child ended with a status above the accepted maximum or by a signal.
class ReturnCodeException : public std::runtime_error {
public:
    ReturnCodeException(const std::string& message, int code) : std::runtime_error(message), returnCode(code) {}
    // Exit status 0 to 255; 0 when a signal ended the child.
    int returnCode;
};

// The end of a tool run by Run: its exit status (-1 when a signal ended it)
// and everything it wrote to its standard output and error.
struct RunResult {
    int exitCode = -1;
    int termSignal = 0;
    std::string stdoutText;
    std::string stderrText;
};

// Runs file with the argument vector args and the given options, waits at
// most timeout (ending the child after it and throwing std::runtime_error
// "<file> wait timed out") and returns how it ended. A piped standard input
// is closed at once, so that a tool asking a question reads its end.
// Throws the errors of Process::Start.
RunResult Run(const std::string& file, const std::vector<std::string>& args, const ProcessOptions& options,
              std::chrono::nanoseconds timeout, std::chrono::nanoseconds killGrace = Process::DefaultKillGrace);

// Runs file with the argument vector args (args[0] the program's own name),
// waits at most timeout and returns everything the child wrote to its
// standard output; standard input and error stay the controller's. Throws
// std::runtime_error ("<file> exec failed: ...", "<file> wait timed out"
// after ending the child) or ReturnCodeException
// ("<file> child process failed with status <n>") when the child ends with
// a status above maxReturnCode or by a signal.
std::string Exec(int maxReturnCode, std::chrono::nanoseconds timeout, const std::string& file,
                 const std::vector<std::string>& args, std::chrono::nanoseconds killGrace = Process::DefaultKillGrace);

// Convenience form: Exec(0, 5s, "ip", "ip", "-o", "address").
template <typename... Args>
requires(sizeof...(Args) > 0 && (std::is_convertible_v<const Args&, std::string_view> && ...)) std::string
    Exec(int maxReturnCode, std::chrono::nanoseconds timeout, const char* file, const Args&... args)
{
    return Exec(maxReturnCode, timeout, std::string(file),
                std::vector<std::string>{std::string(std::string_view(args))...});
}

} // namespace System
