/*
 * Runs a function of an app as one program command. ReadXMLSpecific has the AppCallLink prepare
 * the call and keeps it in m_Function; EvaluateLogic starts it on one cycle and polls for the
 * outcome on later ones, without waiting for the app. The command and the completion callback
 * share a State object: the callback writes the message and then the status, and the command reads
 * them in the opposite order. An empty m_State stands for Idle, so dropping it is what allows a
 * new call.
 */
#include "programs/commands/CommandApp.h"

#include "core/Configuration.h"
#include "core/Log.h"

#include <tinyxml2.h>

#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandApp::CommandApp() { m_TypeName = "CommandApp"; }

// A callback from an earlier run holds its own State and writes there, so a late result cannot
// pass for that of the new run.
void CommandApp::Init()
{
    LogicCommand::Init();
    m_State.reset();
}

// The acquire pairs with the release store in the callback: whoever reads a final status here also
// sees the message written before it.
int CommandApp::GetStatus() const { return m_State ? m_State->m_Status.load(std::memory_order_acquire) : Idle; }

std::string CommandApp::ToString() const
{
    // m_Function is empty until a load has succeeded, and the text must work before that too.
    return "CommandApp - App: \"" + m_AppName + "\", Function \"" + (m_Function ? m_Function->m_Function : "") +
        "\" - Pre: " + std::to_string(m_Predecessor) + " - Succ: " + std::to_string(m_Successor1);
}

void CommandApp::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    // Stays false until the last step, so each early return or exception leaves the command
    // invalid.
    m_Valid = false;
    const std::shared_ptr<Configuration::Configuration> tree = Configuration::Configuration::InitFromXML(element, 0);
    int nr = 0;
    std::string function;
    std::string app;
    try {
        // std::stoi throws on text that does not start with a number. A failure in this block is
        // logged and returns, while the ones further down throw to the caller of ReadXML.
        nr = std::stoi(tree->GetParameter<std::string>("Nr"));
        function = tree->GetParameter<std::string>("Name");
        app = tree->GetParameter<std::string>("App");
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "IPO: Could not read app command: %s", e.what());
        return;
    }
    if (app.empty()) {
        Log::addError("Could not read CommandApp program entry, no app specified");
        throw std::runtime_error("Could not load app function: no app defined");
    }
    if (function.empty()) {
        Log::addError("Could not read CommandApp program entry, no function specified");
        throw std::runtime_error("Could not load app function: no function defined");
    }
    m_AppName = app;
    const std::shared_ptr<AppCallLink> link = GetAppCallLink();
    AppCallLink::Prepared prepared;
    // Preset so that without an installed link the switch below reports the app as missing.
    prepared.outcome = AppCallLink::Preparation::AppMissing;
    if (link)
        prepared = link->PrepareCall(app, tree);
    const char* const appText = app.c_str();
    // Each listed outcome except Ready ends in an exception, whose text differs from the more
    // detailed log line.
    switch (prepared.outcome) {
    case AppCallLink::Preparation::Ready: break;
    case AppCallLink::Preparation::AppMissing:
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read command app, app %s is not installed or enabled",
                                     appText);
        throw std::runtime_error("App \"" + app + "\" is not installed");
    case AppCallLink::Preparation::NoCall:
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Could not read command app program entry for app '%s': could not load function "
                                     "'%s'",
                                     appText, function.c_str());
        throw std::runtime_error("Could not load app function '" + function + "' of app '" + app + "'");
    case AppCallLink::Preparation::ConfigurationParameterMissing:
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Could not read command app program entry for app '%s': No parameter '%s' was "
                                     "found!",
                                     appText, prepared.detail.c_str());
        throw std::runtime_error("Parameter \"" + prepared.detail + "\" of app \"" + app +
                                 "\" is missing in program command");
    case AppCallLink::Preparation::FunctionParameterMissing: {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read command app program entry for app '%s': %s",
                                     appText, prepared.detail.c_str());
        // The app's text names the parameter between single quotes.
        std::string parameter = prepared.detail;
        // From "No 'speed' set" open is 3 and close is 9, so 5 characters from index 4 give
        // "speed". Without a closing quote the rest of the text is taken, without any quote the
        // whole detail.
        if (const auto open = parameter.find('\''); open != std::string::npos) {
            const auto close = parameter.find('\'', open + 1);
            parameter = parameter.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        }
        throw std::runtime_error("Parameter \"" + parameter + "\" of app \"" + app +
                                 "\" is missing in program command or has wrong type");
    }
    case AppCallLink::Preparation::FunctionNotDefined:
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Could not read command app program entry for app '%s': No function definition "
                                     "with name '%s'!",
                                     appText, function.c_str());
        throw std::runtime_error("App \"" + app + "\" has no function named \"" + function + "\"");
    }
    // Keeps the rule that a valid command has a function, which EvaluateLogic dereferences without
    // a test.
    if (!prepared.call) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Could not read command app program entry for app '%s': could not load function "
                                     "'%s'",
                                     appText, function.c_str());
        throw std::runtime_error("Could not load app function '" + function + "' of app '" + app + "'");
    }
    m_Function = prepared.call;
    m_Valid = true;
    if (!quiet) {
        std::string line = "   Nr. " + std::to_string(nr) + ": App function \"" + function + "\"";
        for (const auto& [name, value] : m_Function->m_Parameters)
            line += " " + name + "=" + value;
        Log::instance()->addInternal(LogLevel::INFO, line);
    }
}

// A finished call is dealt with before the app's state is asked, so a result that has arrived
// counts even if the app has stopped since. For an unfinished call, a missing or stopped app ends
// the command with an exception.
int CommandApp::EvaluateLogic(int cycleMs, DataTypes::RobotState* state)
{
    (void)cycleMs;
    (void)state;
    const int status = GetStatus();
    if (status == Aborted || status == Failed) {
        std::string text = "app \"" + m_AppName + "\" function \"" + m_Function->m_Function + "\" " +
            (status == Aborted ? "got aborted" : "failed");
        // Refers into m_State, so the text must be complete before the reset. m_State is set here,
        // since without it the status would be Idle.
        const std::string& message = m_State->m_Message;
        text += message.empty() ? ", check the log for more information" : ": " + message;
        m_State.reset();
        throw std::runtime_error(text);
    }
    const std::shared_ptr<AppCallLink> link = GetAppCallLink();
    // While the writes are pending m_State is kept, so the next cycle finds Done again and retries
    // instead of calling the function a second time.
    if (status == Done) {
        // The app's writes during the call reach the program before its
        // next command; a busy queue keeps the command one more cycle.
        if (link && m_ProgramMemory && !link->ApplyQueuedWrites(*m_ProgramMemory))
            return STAY;
        // Back to Idle, so a program loop that returns to this command starts a new call without
        // Init.
        m_State.reset();
        return m_Successor1;
    }
    // No link counts as Missing and throws below, so link is not null where StartCall uses it.
    const AppCallLink::AppState app = link ? link->GetAppState(m_AppName) : AppCallLink::AppState::Missing;
    switch (app) {
    case AppCallLink::AppState::Busy: return STAY;
    case AppCallLink::AppState::Missing: throw std::runtime_error("app \"" + m_AppName + "\" is not installed");
    case AppCallLink::AppState::Stopped: throw std::runtime_error("app \"" + m_AppName + "\" is not running");
    case AppCallLink::AppState::Running: break;
    }
    // Only Idle and Running get this far; a running call just waits for another cycle.
    if (status == Idle) {
        auto call = std::make_shared<State>();
        // Status and m_State are set before StartCall, so a callback that runs inside it is not
        // overwritten with Running.
        call->m_Status.store(Running, std::memory_order_release);
        m_State = call;
        // The callback captures the State and not the command, so it may still finish after Init
        // has dropped m_State or the command is gone.
        link->StartCall(*m_Function, [call](int result, const std::string& message) {
            // Must precede the status store below, which publishes it to the evaluating thread.
            call->m_Message = message;
            // An unknown result, such as 7, keeps this value and so ends the call as Failed.
            int next = Failed;
            switch (result) {
            case 0: next = Done; break;
            case 1: next = Aborted; break;
            case 2: next = Failed; break;
            default: Log::addError("Unknown app function result type"); break;
            }
            call->m_Status.store(next, std::memory_order_release);
        });
    }
    // Even a result delivered within StartCall is picked up by the next evaluation, so a call
    // takes at least two.
    return STAY;
}

} // namespace Zorvan::Programs
