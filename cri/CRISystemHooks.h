#pragma once
// How a client's SYSTEM Shutdown reaches the process: the application
// installs one hook that hands each request to its ordered, serialised and
// latched shutdown sequence (CRI never runs a shutdown of its own, and
// never includes the application). Without a hook a request is logged as
// refused.
//
// Threads: [setup] SetShutdownHook / ClearShutdownHook; [reader] Shutdown,
// on the requesting connection's reader thread. The hook runs without a
// lock held; a software shutdown does not return.

#include <functional>

namespace Zorvan {

enum class CRIShutdownKind : int {
    // End the process with status 0.
    Software,
    // Power the board off.
    PowerOff,
    // Reboot the board.
    Reboot,
};

class CRISystemHooks {
public:
    using ShutdownHook = std::function<void(CRIShutdownKind kind, bool writeConfiguration)>;

    CRISystemHooks() = delete;

    static void SetShutdownHook(ShutdownHook hook);
    static void ClearShutdownHook() { SetShutdownHook({}); }
    // Runs the hook; false (nothing done) when none is installed.
    static bool Shutdown(CRIShutdownKind kind, bool writeConfiguration);
};

} // namespace Zorvan
