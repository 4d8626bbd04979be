#pragma once
// The app registry as the App command sees it. Apps sit above programs: the
// app manager installs its link here at start-up (SetAppCallLink), and the
// command reaches app functions only through it.
//
// Threads: PrepareCall [setup] (program loading, may block); GetAppState,
// StartCall and ApplyQueuedWrites [tick]: bounded, no lock a front end can
// hold for long (a busy registry answers Busy or false, the command stays
// one more cycle); only StartCall may allocate (once per call). The
// completion runs later on an app-manager thread. GetAppCallLink and
// SetAppCallLink [any].

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Zorvan::Configuration {
class Configuration;
}

namespace Zorvan::Programs {

class ProgramMemory;

// A prepared call of an app function: what the command shows of it; the
// link's own subclass carries what it sends.
class AppCall {
public:
    virtual ~AppCall() = default;
    std::string m_App;
    std::string m_Function;
    // Parameter names with their values as text, in the call's order.
    std::vector<std::pair<std::string, std::string>> m_Parameters;
};

class AppCallLink {
public:
    enum class AppState { Missing, Stopped, Running, Busy };
    // The outcomes of preparing a call the command turns into its texts.
    enum class Preparation {
        Ready,
        AppMissing,
        NoCall,
        // detail: the missing configuration parameter's name.
        ConfigurationParameterMissing,
        // detail: the app's own text naming the function parameter.
        FunctionParameterMissing,
        FunctionNotDefined,
    };
    struct Prepared {
        Preparation outcome = Preparation::NoCall;
        std::shared_ptr<const AppCall> call;
        std::string detail;
    };
    // Results of a call: 0 done, 1 aborted, 2 failed.
    using Completion = std::function<void(int result, const std::string& message)>;

    virtual ~AppCallLink() = default;
    // The call the element's configuration ("Name", "Param_<name>") names;
    // other failures of the app's own reading are thrown unchanged.
    virtual Prepared PrepareCall(const std::string& app,
                                 const std::shared_ptr<Configuration::Configuration>& element) = 0;
    virtual AppState GetAppState(const std::string& app) const = 0;
    // Starts the call; completion runs exactly once unless this throws
    // (std::runtime_error, e.g. the app is not connected).
    virtual void StartCall(const AppCall& call, Completion completion) = 0;
    // Applies the variable writes apps queued; false when they could not be
    // applied now (busy).
    virtual bool ApplyQueuedWrites(ProgramMemory& memory) = 0;
};

// [any] The installed link; empty when none (no app is installed then).
std::shared_ptr<AppCallLink> GetAppCallLink();
void SetAppCallLink(std::shared_ptr<AppCallLink> link);

} // namespace Zorvan::Programs
