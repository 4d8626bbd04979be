/*
 * Connects the App program command to the app manager in two steps: a call is first prepared from
 * its configuration element, and the resulting object is later handed back to be started.
 * Preparation reports its failures as outcomes, while starting throws when the call cannot be
 * handed on. The manager is held by reference and asked for the app anew each time, so an app may
 * vanish between the two steps.
 */
#include "apps/AppCommandLink.h"

#include "apps/AppTexts.h"

#include "core/Configuration.h"

#include <stdexcept>

namespace Zorvan::Apps {

AppCommandLink::Prepared AppCommandLink::PrepareCall(const std::string& app,
                                                     const std::shared_ptr<Configuration::Configuration>& element)
{
    Prepared prepared;
    const std::shared_ptr<App> found = m_Manager.GetApp(app);
    if (!found) {
        prepared.outcome = Preparation::AppMissing;
        return prepared;
    }
    // Only these three exceptions become outcomes, each with the missing name or text in detail;
    // anything else thrown while the message is built passes to the caller.
    try {
        const std::shared_ptr<zorvanapp::AppFunction> function = found->AppFunctionInstanceFromConfig(element);
        if (!function) {
            prepared.outcome = Preparation::NoCall;
            return prepared;
        }
        auto call = std::make_shared<AppFunctionCall>();
        call->m_App = app;
        call->m_Function = function->name();
        for (const auto& parameter : function->parameters())
            call->m_Parameters.emplace_back(parameter.name(), Utils::grpc_to_string(parameter));
        // The message is shared, not copied: StartCall hands on this same object, so changing it
        // after preparation would change what is started.
        call->m_Message = function;
        prepared.outcome = Preparation::Ready;
        prepared.call = std::move(call);
    } catch (const Configuration::Configuration::ParameterNotFoundException& e) {
        prepared.outcome = Preparation::ConfigurationParameterMissing;
        prepared.detail = e.GetParameterName();
    } catch (const App::ParameterMissing& e) {
        prepared.outcome = Preparation::FunctionParameterMissing;
        prepared.detail = e.what();
    } catch (const App::FunctionNotDefined& e) {
        prepared.outcome = Preparation::FunctionNotDefined;
        prepared.detail = e.m_Function;
    }
    return prepared;
}

AppCommandLink::AppState AppCommandLink::GetAppState(const std::string& app) const
{
    bool busy = false;
    const std::shared_ptr<App> found = m_Manager.TryGetApp(app, busy);
    // Tested before the pointer, so a lookup that found the registry busy is reported as Busy and
    // not as Missing.
    if (busy)
        return AppState::Busy;
    if (!found)
        return AppState::Missing;
    return found->IsRunning() ? AppState::Running : AppState::Stopped;
}

void AppCommandLink::StartCall(const Programs::AppCall& call, Completion completion)
{
    // The cycle does not wait for the registry: a busy one counts as no
    // connection, as an app without an action stream does.
    bool busy = false;
    const std::shared_ptr<App> found = m_Manager.TryGetApp(call.m_App, busy);
    // A call of another type gives null here and ends in the same exception as a missing app. The
    // throw comes before completion is moved, so completion is not run for a call that never
    // started.
    const auto* prepared = dynamic_cast<const AppFunctionCall*>(&call);
    if (!found || prepared == nullptr || !prepared->m_Message)
        throw std::runtime_error("app \"" + call.m_App + "\" is not connected");
    found->StartAppFunction(prepared->m_Message,
                            [completion = std::move(completion)](App::AppFunctionResult result,
                                                                 const std::string& reason) {
                                completion(static_cast<int>(result), reason);
                            });
}

bool AppCommandLink::ApplyQueuedWrites(Programs::ProgramMemory& memory)
{
    return m_Manager.UpdateProgramMemory(memory);
}

void InstallAppCallLink(AppManager& manager) { Programs::SetAppCallLink(std::make_shared<AppCommandLink>(manager)); }

void RemoveAppCallLink() { Programs::SetAppCallLink(nullptr); }

} // namespace Zorvan::Apps
