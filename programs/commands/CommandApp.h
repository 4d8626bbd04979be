#pragma once
// The App command: calls a function of an installed app and stays on the
// command until the app reports the call done, aborted or failed. A done
// call applies the variable writes the app queued before the program goes
// on; an aborted or failed one ends the program with its text.
//
// Element: App Nr App Name [Param_<name> ...] (the parameters the app's
// function declares). The app registry is reached through AppCallLink.
// Threads: [setup] construction and ReadXML; [tick] Init and EvaluateLogic
// (a waiting command allocates nothing and takes no lock a front end holds
// for long); the completion [app-manager thread] writes only into the
// call's own State, which it shares, so a completion after a reload or of
// an earlier run's call touches nothing the command still reads.

#include "programs/commands/AppCallLink.h"
#include "programs/commands/Command.h"

#include <atomic>
#include <memory>
#include <string>

namespace Zorvan::Programs {

class CommandApp : public LogicCommand {
public:
    enum Status : int { Idle = 1, Running = 2, Done = 3, Aborted = 4, Failed = 5 };

    // The progress of one call. The completion stores the message first
    // and publishes the status with release; the command reads the status
    // with acquire.
    struct State {
        std::atomic<int> m_Status{Idle};
        std::string m_Message;
    };

    CommandApp();
    // A new start forgets the call of an earlier run: its completion then
    // goes to a State nobody reads.
    void Init() override;
    std::string ToString() const override;
    // Load errors leave as std::runtime_error with their texts.
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // -1 while the call runs; throws its end texts.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    // Idle when no call runs.
    int GetStatus() const;

    std::string m_AppName;
    std::shared_ptr<const AppCall> m_Function;

private:
    // The current call's state; empty when idle.
    std::shared_ptr<State> m_State;
};

} // namespace Zorvan::Programs
