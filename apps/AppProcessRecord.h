#pragma once
// Which processes are this controller's app processes, so that only those
// are ever signalled.
//
// Where the controller may make control groups (cgroup v2, AppControlGroup.h)
// every app process is held in one: each app has a group of its own under
// the run's group, and each start of one of its executables a group inside
// that, which the child joins before it runs its program. Every program it
// starts stays in that group, whatever it does to its environment, session,
// process group or parent; a stop ends the whole group (SIGTERM to each
// member, then cgroup.kill after the grace), and an app is stopped only
// once its group is empty. Where none can be made, the app manager warns at
// its start and the token below is all that tells an app's processes apart
// (a program that clears its environment is then not ended with its app).
//
// Every app process also starts with ZORVAN_APP_TOKEN=<run>.<app>.<start> in
// its environment, which the programs it starts inherit: <run> is drawn at
// random by each app manager (32 hexadecimal digits), <app> numbers the app
// and <start> each start of one of its executables. Without a group a
// process counts as one of ours only while its /proc/<pid>/environ (read up
// to a bound) holds such a token; with groups, the token still finds a
// process that left its group. Every process is held by a process
// descriptor (pidfd) from before the check to the signal, so a pid taken
// over meanwhile is never reached. Pid 1 and the controller's own process
// and process group are never signalled, and a process group as a whole
// only while every member carries the app's token (and never by the
// start-up's clean-up).
//
// Before the first app process starts, the run is recorded in the records
// folder (Data/Apps/.processes/<run>.run, holding the boot, the pid and
// start time of the controller and its pid namespace). The next start of a
// controller on that Data folder ends every process that carries the token
// of a run whose controller is gone, and every process in that run's group
// beside its own (when it runs in the same control group), and removes that
// record; a record of another pid namespace (a controller in a container
// beside this one) is logged and left, as its pid means another process
// here. The folder is the app manager's alone (no client request writes
// there); it is read without following links, each record up to
// RecordLimitBytes, and only records the app manager wrote (by name and
// owner) are removed.
//
// Threads: [any]; reads /proc, the control groups and the records folder,
// blocks on the disk and while it waits for processes to end.
//
// Sources: AppProcessScan.cpp (what /proc tells, scans and signals),
// AppProcessGroups.cpp (the control groups' processes),
// AppProcessRecord.cpp (the run's record and the start-up's clean-up).

#include "apps/AppControlGroup.h"

#include "core/Clock.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace Zorvan::Apps {

struct ProcessIdentity {
    pid_t pid = 0;
    // Clock ticks from the boot to the process's start (/proc/<pid>/stat).
    unsigned long long startTicks = 0;
    pid_t group = 0;
    pid_t session = 0;
    // Where the kernel placed the process's environment (/proc/<pid>/stat):
    // both 0 while it is in the middle of an exec, has no memory left or
    // may not be looked at; equal when the environment is empty (env -i).
    unsigned long long environmentStart = 0;
    unsigned long long environmentEnd = 0;
};

// The process of that pid now; empty when there is none or it has ended
// (a zombie).
std::optional<ProcessIdentity> ReadProcessIdentity(pid_t pid);

// This boot's id; empty when the system does not tell.
std::string BootId();
// The controller's pid namespace as /proc/self/ns/pid names it
// ("pid:[4026531836]"); empty when the system does not tell.
std::string PidNamespace();

// A descriptor that refers to the process and becomes readable at its end;
// -1 where the kernel has none or the process is gone.
int OpenProcessFd(pid_t pid);

// A process number as /proc names it: decimal digits only, no leading zero
// ("0848" is none), 1 up to the largest pid_t ("4294967297" is none: it does
// not fit).
std::optional<pid_t> ParseProcessId(std::string_view text);

// Whether the app manager may ever signal the process pid of the process
// group group: never pid 1 (or a number below it), the controller itself,
// or a member of the controller's own process group.
bool MaySignalProcess(pid_t pid, pid_t group);

// Reads at most limit bytes of file (a /proc or cgroup file: no link
// followed); false when it cannot be read.
bool ReadBoundedFile(const std::string& file, std::size_t limit, std::string& text);

// The app token in an environment block as /proc/<pid>/environ holds it
// (entries ended by NUL; an entry cut off by the read bound counts as
// none); empty when there is none.
std::string_view AppTokenOf(std::string_view environment);

// A process found carrying an app token, held by its descriptor.
struct TokenProcess {
    pid_t pid = 0;
    pid_t group = 0;
    int fd = -1;
};

class AppProcessOwner {
public:
    static constexpr const char* TokenVariable = "ZORVAN_APP_TOKEN";
    // A record is one short line; anything larger is none of ours.
    static constexpr std::size_t RecordLimitBytes = 4096;
    // What is read of a process's environment.
    static constexpr std::size_t EnvironmentLimitBytes = 256 * 1024;
    // How often the processes of a scan caught in an exec (environment not
    // placed yet) are looked at again, all together, a millisecond apart.
    static constexpr int EmptyEnvironmentRereads = 20;
    // Entries of the records folder looked at.
    static constexpr std::size_t RecordsEntryLimit = 10000;
    // How long SIGKILLed processes get to go before they are given up on.
    static constexpr std::chrono::seconds KillWait{5};

    // Sends signal to the process held by fd (pid names it); false when it
    // could not.
    using SignalFunction = std::function<bool(int fd, pid_t pid, int signal)>;
    // Kills every process in group at once; false when it could not.
    using GroupKillFunction = std::function<bool(const ControlGroup& group)>;
    // Which tokens an operation looks for.
    struct TokenMatch {
        std::function<bool(std::string_view token)> accepts;
        // Only processes started at or after this (clock ticks from the
        // boot) are looked at: every carrier of a token started after the
        // first process that got it. 0: all of them.
        unsigned long long startedFrom = 0;
    };

    // How often a wait looks whether a group is empty where its events
    // cannot be watched, and a kill without cgroup.kill looks again.
    static constexpr std::chrono::milliseconds GroupLookInterval{50};
    // The name of a run's control group.
    static std::string RunGroupName(const std::string& run) { return "zorvan-apps-" + run; }

    // recordsFolder empty: runs are not recorded (apps made outside a
    // manager). Makes the run's control group where it can.
    explicit AppProcessOwner(std::filesystem::path recordsFolder = {});
    // [tests] The run's group made in base (a folder standing for the
    // hierarchy) in place of the controller's own group.
    AppProcessOwner(std::filesystem::path recordsFolder, ControlGroup base);
    AppProcessOwner(const AppProcessOwner&) = delete;
    AppProcessOwner& operator=(const AppProcessOwner&) = delete;

    // The owner of apps made outside a manager (one per process).
    static std::shared_ptr<AppProcessOwner> Detached();
    // [tests] What every owner signals through from now on; empty: the
    // kernel (pidfd_send_signal). MaySignalProcess holds either way.
    static void SetSignalFunction(SignalFunction signal);
    // [tests] What every owner kills a whole group through from now on;
    // empty: the kernel (ControlGroup::KillAll).
    static void SetGroupKillFunction(GroupKillFunction kill);
    // [tests] Whether owners made from now on hold the app processes in
    // control groups where they can (the default), or tell them apart by
    // their token only.
    static void UseControlGroups(bool use);

    // [any] How often the scans of this process have looked at a process
    // again (after finding it in the middle of an exec) so far.
    static unsigned long long Rereads();

    static TokenMatch Exactly(std::string token, unsigned long long startedFrom = 0);
    static TokenMatch StartingWith(std::string prefix, unsigned long long startedFrom = 0);

    const std::string& RunToken() const { return m_Run; }
    // A new app's number n; its token prefix "<run>.<n>." (its starts
    // append their number) and its control group "<n>" in the run's.
    unsigned long long NewAppNumber();
    std::string AppPrefix(unsigned long long app) const;

    // The run's control group (made); empty where none could be made, and
    // GroupProblem says why.
    const std::optional<ControlGroup>& RunGroup() const { return m_RunGroup; }
    const std::string& GroupProblem() const { return m_GroupProblem; }
    // [shutdown] Once the apps have stopped: removes the run's group and
    // the groups inside it where no process is in any of them, and only
    // while its folder is still the one the run made and holds (a folder
    // put there in its place is left). The process ends without this
    // owner's destructor. True when nothing of the run's group is left;
    // false (logged) where a process is still in it or it cannot be
    // removed, and a later start removes it once it is empty.
    bool RemoveRunGroup();
    // The processes in group now, each held by its descriptor and found in
    // the group after the descriptor was opened (a pid taken over meanwhile
    // is not the one held).
    std::vector<TokenProcess> HoldMembers(const ControlGroup& group) const;
    // Every process in groups and every process outside them that carries
    // a token match accepts (one that left its group), each held, none
    // twice: who a stop signals, taken before any of them is signalled (as
    // a signal to a whole process group does), so that what a handler of
    // SIGTERM starts to wind down is not ended by the same stop.
    std::vector<TokenProcess> HoldOwned(std::span<const ControlGroup> groups, const TokenMatch& match) const;
    // SIGTERM to each of held but the members of the process groups
    // skipGroups (signalled as a whole) and the processes skipPids
    // (children signalled themselves).
    void TerminateHeld(const std::vector<TokenProcess>& held, const std::vector<pid_t>& skipGroups,
                       const std::vector<pid_t>& skipPids) const;
    // Waits until every process of held has ended and group is empty, or
    // until deadline (what the group's processes start meanwhile, a handler
    // of SIGTERM at work, is waited for too: it gets no SIGTERM of its own).
    void WaitForGroup(const ControlGroup& group, std::vector<TokenProcess>& held, SteadyTime deadline) const;
    // SIGKILL to everything in group at once (cgroup.kill; SIGKILL to each
    // member where the kernel has none or the controller itself has been
    // put into the group), again at each look until none is left, up to
    // KillWait, and removes it; processes that stay are logged with what
    // (ERROR). True when the group is gone.
    bool KillGroup(const ControlGroup& group, const std::string& what) const;
    // HoldOwned and TerminateHeld, a grace (WaitForGroup), KillGroup and
    // Kill for the token's carriers outside it: ends every process of a
    // start. Returns how many were found at first.
    int EndGroup(const ControlGroup& group, const TokenMatch& match, std::chrono::nanoseconds grace,
                 const std::string& what) const;
    // Records the run once, before the first app process starts; false
    // (logged at the first failure) when it could not be: the apps still
    // run, but a later start cannot end what they leave.
    bool EnsureRecord();

    // The processes that carry a token match accepts now, each held (the
    // caller closes the descriptors or hands them on).
    std::vector<TokenProcess> Find(const TokenMatch& match) const;
    // Whether any process carries such a token now.
    bool AnyCarries(const TokenMatch& match) const;
    // Of the process groups groups, those whose every process carries such
    // a token (and at least one does): only they may be signalled as a
    // whole. A process that cannot be checked counts as a stranger. One
    // walk of /proc for all of them.
    std::vector<pid_t> WholeGroups(const std::vector<pid_t>& groups, const TokenMatch& match) const;
    // SIGTERM to every process carrying such a token but the members of
    // skipGroups (groups whose leader, an unreaped child of ours, has just
    // been signalled as a whole) and the processes skipPids (children
    // signalled themselves); returns them all, held.
    std::vector<TokenProcess> Terminate(const TokenMatch& match, const std::vector<pid_t>& skipGroups,
                                        const std::vector<pid_t>& skipPids = {}) const;
    // Waits until every process has ended or the deadline passed; the ended
    // ones are closed and dropped.
    static void WaitForEnds(std::vector<TokenProcess>& processes, SteadyTime deadline);
    // Closes and drops those that have ended, without waiting.
    static void DropEnded(std::vector<TokenProcess>& processes);
    // SIGKILL to the processes still there and to every process found
    // carrying such a token again, until none is found or KillWait has
    // passed; every one that stays is logged with what (ERROR). Closes all
    // descriptors; returns how many stayed.
    int Kill(std::vector<TokenProcess> processes, const TokenMatch& match, const std::string& what) const;
    // Terminate, a grace, Kill: ends every process carrying such a token.
    // Returns how many were found.
    int End(const TokenMatch& match, std::chrono::nanoseconds grace, const std::string& what) const;

    // The start-up's clean-up: ends the processes of every recorded run
    // whose controller is gone and removes their records, then removes the
    // empty control groups of gone runs (RemoveGoneRunGroups). Never throws;
    // every failure is logged and the start goes on. Returns how many
    // processes it found.
    int EndLeftProcesses(std::chrono::nanoseconds grace);
    // The same on a thread of the owner's own; returns at once. Until it
    // is done LeftProcessesEnded is false, and app processes wait for it
    // before they start (never the caller: the start-up goes on).
    void StartEndingLeftProcesses(std::chrono::nanoseconds grace);
    bool LeftProcessesEnded() const { return m_LeftEnded.load(std::memory_order_acquire); }
    // Waits until StartEndingLeftProcesses' work is done.
    void JoinEndingLeftProcesses();
    ~AppProcessOwner();

private:
    // RemoveRunGroup without a log line; removed: by this call.
    bool TakeDownRunGroup(std::string& problem, bool& removed);
    // Makes the run's group in base (the controller's own group where
    // empty) where one can be made (else says why).
    void MakeRunGroup(std::optional<ControlGroup> base);
    bool Send(const TokenProcess& process, int signal) const;
    // The whole group at once, through the installed function.
    static bool KillWhole(const ControlGroup& group);
    // What one look at a process tells: it carries a token match accepts,
    // it does not (or may not be looked at), it is in the middle of an exec
    // (its environment not placed yet), it has ended.
    enum class Proof { Carries, Stranger, Undecided, Ended };
    struct Undecided {
        TokenProcess process;
        unsigned long long startTicks = 0;
        bool decided = false;
    };
    // environment: scratch.
    static Proof Judge(const ProcessIdentity& identity, const TokenMatch& match, std::string& environment);
    // One walk of /proc: the carriers, held (firstOnly: the first one).
    void Scan(const TokenMatch& match, std::vector<TokenProcess>& found, bool firstOnly) const;
    // Judges the undecided processes again, all of them in each round, a
    // millisecond apart, at most EmptyEnvironmentRereads rounds (those
    // still undecided then are strangers); decided gets each outcome and
    // ends the settling by returning false. Descriptors stay the caller's.
    static void Settle(std::vector<Undecided>& undecided, const TokenMatch& match,
                       const std::function<bool(Undecided& process, Proof proof)>& decided);
    void CleanUpRecords(std::chrono::nanoseconds grace, int& found);
    // Removes the empty groups of gone runs beside the run's own: those
    // named as a run's group, that no run holds (ControlGroup::MakeHeld)
    // and no process is in (a gone run's processes are ended by its record
    // only). Returns how many it removed.
    int RemoveGoneRunGroups() const;
    // The records folder holds an entry of another run (a record, an old
    // one or an unfinished one).
    bool AnyRecordsLeft() const;

    const std::filesystem::path m_RecordsFolder;
    const std::string m_Run;
    // The controller's own group, where the run's group is (and those of
    // earlier runs in the same group), and the run's group.
    std::optional<ControlGroup> m_BaseGroup;
    std::optional<ControlGroup> m_RunGroup;
    // Its folder, held (ControlGroup::MakeHeld) until it is removed.
    int m_RunGroupHold = -1; // m_Mutex once made
    std::string m_GroupProblem;
    std::mutex m_Mutex;
    unsigned long long m_NextApp = 0; // m_Mutex
    bool m_RecordTried = false; // m_Mutex
    bool m_Recorded = false; // m_Mutex
    std::atomic<bool> m_LeftEnded{true};
    std::mutex m_CleanUpMutex;
    std::thread m_CleanUp; // m_CleanUpMutex
};

} // namespace Zorvan::Apps
