// CMD keywords of programs, variables and user frames: starting, pausing,
// stopping, loading and deleting the motion program, the logic program and
// the mission, the offsets of a start, the persistent variables, the user
// frames, the configuration save and the version query.
//
// A failure of a called service (the program memory, the user-frame
// registry, an interpreter) is the request's CMDERROR with the failure's
// text; the connection goes on. A request the service refuses or that
// changes nothing it names (an unknown variable, a start that does not
// happen) is a CMDERROR too, never a CMDACK. The variable keywords are
// handled for passive connections too.

#include "cri/CRIRows.h"
#include "cri/CRIServer.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "cri/CRIRobotLink.h"
#include "missions/IPOPltf.h"
#include "programs/IPO.h"
#include "programs/ProgramMemory.h"
#include "project/ProjectManager.h"

#include <array>
#include <exception>
#include <string>

namespace Zorvan {

namespace {

using Logging::LogLevel;
using Programs::IPO;

constexpr const char* UnknownVariable = "unknown variable";

// Runs the service calls of a request; a failure answers CMDERROR with its
// text instead of a reply.
template <typename Body>
void Answering(CRIServer& connection, int id, Body&& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        connection.SendCmdError(id, e.what());
    }
}

// The reason of an interpreter's refused load (its acceptance code).
const char* LoadRefusal(int code)
{
    switch (code) {
    case IPO::LOAD_BUSY: return "another program is being loaded";
    case IPO::LOAD_BLANK_IN_NAME: return "blank in program name";
    case IPO::LOAD_INVALID_PATH: return "invalid program path";
    default: return "could not load program";
    }
}

// Whether an interpreter would accept a load of name now; refuses before
// anything is stopped or unloaded.
int LoadAcceptance(const IPO& ipo, const std::string& name)
{
    if (ipo.IsProgramLoading())
        return IPO::LOAD_BUSY;
    return ipo.CheckProgramName(name);
}

// A word format reads the frame's end "CRIEND" when the client left the
// name out: that is no name.
bool Named(const std::string& word) { return word != "CRIEND"; }

// ---- Configuration and version -----------------------------------------------------------

void SaveConfig(CRIServer& connection, CRIRequest& request)
{
    const std::shared_ptr<ProjectManager> project = connection.GetProjectManager();
    if (!project) {
        connection.SendCmdError(request.Id(), "project manager not available");
        return;
    }
    Answering(connection, request.Id(), [&] {
        Log::addInfo("CRI-Server: Saving configuration on request");
        // Acknowledged only once the file is written: a save held for the
        // start-up answers when it has run, from the start-up's thread,
        // while this connection goes on serving. A save that did not reach
        // the disk is answered with the reason (it stays requested and
        // lands once the disk takes it).
        auto answer = [replies = connection.GetLateReplies(), id = request.Id()](bool written,
                                                                                 const std::string& failure) {
            if (written)
                replies->SendCmdAck(id);
            else
                replies->SendCmdError(id, failure);
        };
        if (const std::shared_ptr<CRIRobotLink>& robot = connection.GetRobot())
            robot->SaveProject(*project, std::move(answer));
        else
            project->SaveThen(nullptr, std::move(answer));
    });
}

void GetVersion(CRIServer& connection, CRIRequest&)
{
    connection.SendToClient("INFO Version Zorvan " + CRIServer::GetProtocolVersion());
}

// ---- Program control -----------------------------------------------------------------------

// Starts the motion program and answers: CMDACK only for a program that
// runs now, a refusal (nothing loaded, brake, not enabled, a load going
// on, ...) is CMDERROR with its reason, never an acknowledged start that
// never happens.
void StartAndAnswer(CRIServer& connection, CRIRobotLink& robot, int id)
{
    std::string refusal;
    if (robot.StartProgram(&refusal)) {
        connection.SendCmdAck(id);
        return;
    }
    if (refusal == IPO::RefusedWhileLoading)
        connection.SendCmdError(id, "can not start while program is loading");
    else
        connection.SendCmdError(id, refusal.empty() ? std::string("could not start program") : refusal);
}

void StartProgram(CRIServer& connection, CRIRequest& request)
{
    Answering(connection, request.Id(), [&] {
        CRIRobotLink& robot = CRIRobotOf(connection);
        robot.GetIPO().OffsetReset();
        StartAndAnswer(connection, robot, request.Id());
    });
}

void StartProgramWithOffset(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    std::array<float, 9> joints{};
    std::array<float, 6> cart{};
    // Offsets the client leaves out stay 0.
    const CRIScanResult read =
        request.Scan("CRISTART %d CMD StartProgramWithOffset %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f CRIEND", &id,
                     &joints[0], &joints[1], &joints[2], &joints[3], &joints[4], &joints[5], &joints[6], &joints[7],
                     &joints[8], &cart[0], &cart[1], &cart[2], &cart[3], &cart[4], &cart[5]);
    if (read.refused) {
        connection.SendCmdError(id, "invalid number");
        return;
    }
    Answering(connection, id, [&] {
        CRIRobotLink& robot = CRIRobotOf(connection);
        robot.GetIPO().OffsetSet(joints, cart);
        StartAndAnswer(connection, robot, id);
    });
}

// A robot-master call without arguments, then CMDACK; save: the project
// keeps what is loaded, so it is saved afterwards.
template <typename Call>
CRIHandler Simple(Call call, bool save)
{
    return [call, save](CRIServer& connection, CRIRequest& request) {
        Answering(connection, request.Id(), [&] {
            call(CRIRobotOf(connection));
            if (save)
                connection.SaveProjectConfig();
            connection.SendCmdAck(request.Id());
        });
    };
}

void DeleteProgramFromFileSystem(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    std::string name;
    if (request.Scan("CRISTART %d CMD DeleteProgramFromFileSystem %511s CRIEND", &id, &name).count < 2 || !Named(name))
        return;
    Answering(connection, id, [&] {
        // The browser resolves the name below the program folder.
        if (CRIRobotOf(connection).GetIPO().DeleteProgramFile(name))
            connection.SendCmdAck(id);
        else
            connection.SendCmdError(id, "Could not delete program");
    });
}

// ---- Variables -----------------------------------------------------------------------------

void ResetUserVars(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    if (!request.Scan("CRISTART %d CMD ResetUserVars CRIEND", &id).Complete(1)) {
        connection.SendCmdError(id, "incomplete command");
        return;
    }
    Answering(connection, id, [&] {
        CRIRobotOf(connection).GetProgramMemory().DeleteAllPersistentVariables();
        connection.SendCmdAck(id);
    });
}

void DeleteVariable(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    std::string name;
    if (!request.Scan("CRISTART %d CMD DeleteVariable %511s CRIEND", &id, &name).Complete(2) || !Named(name)) {
        connection.SendCmdError(id, "incomplete command");
        return;
    }
    Answering(connection, id, [&] {
        // The program memory refuses system variables (and logs why): a
        // variable still there was not deleted.
        Programs::ProgramMemory& memory = CRIRobotOf(connection).GetProgramMemory();
        memory.DeletePersistentVariable(name);
        if (memory.HasVariable(name))
            connection.SendCmdError(id, "could not delete variable");
        else
            connection.SendCmdAck(id);
    });
}

void ChangeNumVariable(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    std::string name;
    double value = 0.0;
    // A value that is not a finite double counts as missing.
    if (!request.Scan("CRISTART %d CMD ChangeNumVariable %511s %lf", &id, &name, &value).Complete(3) || !Named(name)) {
        Log::addError("Could not change number variable: incomplete command");
        connection.SendCmdError(id, "incomplete command");
        return;
    }
    Answering(connection, id, [&] {
        Programs::ProgramMemory& memory = CRIRobotOf(connection).GetProgramMemory();
        if (!memory.HasVariable(name)) {
            connection.SendCmdError(id, UnknownVariable);
            return;
        }
        memory.ChangeNumVariable(name, value);
        connection.SendCmdAck(id);
    });
}

void ChangePosVariable(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    std::string name;
    std::array<float, 15> v{}; // X, Y, Z, A, B, C, A1..A6, E1..E3
    const CRIScanResult read =
        request.Scan("CRISTART %d CMD ChangePosVariable %511s %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f", &id, &name,
                     &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
                     &v[13], &v[14]);
    if (!read.Complete(17) || !Named(name)) {
        Log::addError("Could not change position variable: incomplete command");
        connection.SendCmdError(id, "incomplete command");
        return;
    }
    Answering(connection, id, [&] {
        Programs::ProgramMemory& memory = CRIRobotOf(connection).GetProgramMemory();
        if (!memory.HasVariable(name)) {
            connection.SendCmdError(id, UnknownVariable);
            return;
        }
        memory.ChangePositionVariable(name, v);
        connection.SendCmdAck(id);
    });
}

void ChangeVariableName(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    std::string oldName, newName;
    if (!request.Scan("CRISTART %d CMD ChangeVariableName %511s %511s", &id, &oldName, &newName).Complete(3) ||
        !Named(oldName) || !Named(newName)) {
        connection.SendCmdError(id, "incomplete command");
        return;
    }
    Answering(connection, id, [&] {
        // The program memory refuses a missing or system variable, a name
        // taken or invalid (logging the last three): renamed only when the
        // new name is there and the old one gone (or both are one name).
        Programs::ProgramMemory& memory = CRIRobotOf(connection).GetProgramMemory();
        memory.ChangeVariableName(oldName, newName);
        const bool same = StringUtils::ToLower(oldName) == StringUtils::ToLower(newName);
        if (memory.HasVariable(newName) && (same || !memory.HasVariable(oldName)))
            connection.SendCmdAck(id);
        else
            connection.SendCmdError(id, "could not rename variable");
    });
}

void CreateNewVariable(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    std::string kind;
    if (!request.Scan("CRISTART %d CMD CreateNewVariable %511s", &id, &kind).Complete(2) || !Named(kind)) {
        connection.SendCmdError(id, "incomplete command");
        return;
    }
    // The memory creates only these two kinds and ignores any other.
    if (kind != "Number" && kind != "Position") {
        connection.SendCmdError(id, "unknown variable type");
        return;
    }
    Answering(connection, id, [&] {
        CRIRobotOf(connection).GetProgramMemory().AddNewPersistentVariable(kind);
        connection.SendCmdAck(id);
    });
}

// ---- Program information -------------------------------------------------------------------

void SendProgramInfo(CRIServer& connection, const IPO& ipo, const char* head)
{
    std::string main = ipo.GetMainProgramFile();
    std::string active = ipo.GetActiveProgramFile();
    if (main.empty())
        main = "none";
    if (active.empty())
        active = "none";
    connection.SendToClient(std::string(head) + main + " " + active + " " +
                            std::to_string(ipo.GetActiveProgramCommandCount()) + " " +
                            std::to_string(ipo.GetCurrentCommandIdx()));
}

// ---- Loading -------------------------------------------------------------------------------

void LoadProgram(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    std::string name;
    if (request.Scan("CRISTART %d CMD LoadProgram %511s CRIEND", &id, &name).count < 2 || !Named(name))
        return;
    Answering(connection, id, [&] {
        CRIRobotLink& robot = CRIRobotOf(connection);
        const bool folder = name.back() == '/';
        // A refused name leaves the loaded program as it is.
        const int acceptance = folder ? IPO::LOAD_ACCEPTED : LoadAcceptance(robot.GetIPO(), name);
        const int result = acceptance == IPO::LOAD_ACCEPTED ? robot.GetIPO().LoadDirectoryOrProgram(name) : acceptance;
        if (result > 0) {
            connection.SendCmdError(id, LoadRefusal(result));
            return;
        }
        if (result == IPO::LOAD_ACCEPTED) {
            robot.StopProgram(IPO::USER);
            connection.SaveProjectConfig();
        }
        // How the load ends reaches the client through the program events.
        connection.SendCmdAck(id);
    });
}

void LoadMission(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    std::string name;
    if (request.Scan("CRISTART %d CMD LoadMission %511s CRIEND", &id, &name).count < 2 || !Named(name))
        return;
    Answering(connection, id, [&] {
        CRIRobotLink& robot = CRIRobotOf(connection);
        auto* missions = dynamic_cast<ProgramsPltf::IPOPltf*>(robot.GetMissionInterpreter());
        if (missions == nullptr) {
            connection.SendCmdError(id, "no mission interpreter");
            return;
        }
        const int result = missions->LoadDirectoryOrProgram(name);
        if (result > 0) {
            connection.SendCmdError(id, LoadRefusal(result));
            return;
        }
        if (result == IPO::LOAD_ACCEPTED) {
            robot.StopMission(MissionInterpreter::USER);
            connection.SaveProjectConfig();
        }
        connection.SendCmdAck(id);
    });
}

void LoadLogicProgram(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    std::string name;
    if (request.Scan("CRISTART %d CMD LoadLogicProgram %511s CRIEND", &id, &name).count < 2 || !Named(name))
        return;
    Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: Loading logic program %s", name.c_str());
    if (!connection.GetRobot()) {
        Log::addError("CRI-Server: could not load logic program, no ipo / pmptr");
        connection.SendCmdError(id, "could not load logic program");
        return;
    }
    Answering(connection, id, [&] {
        CRIRobotLink& robot = CRIRobotOf(connection);
        // The load runs on a thread of its own; what the interpreter refuses
        // at once is answered here, the rest reaches the log and run state.
        const int acceptance = LoadAcceptance(robot.GetLogicIPO(), name);
        if (acceptance != IPO::LOAD_ACCEPTED) {
            connection.SendCmdError(id, LoadRefusal(acceptance));
            return;
        }
        robot.LoadLogicProgramAndStartAsync(name, IPO::USER);
        connection.SaveProjectConfig();
        connection.SendCmdAck(id);
    });
}

void StartAt(CRIServer& connection, CRIRequest& request)
{
    int id = request.Id();
    std::string name;
    int index = 0;
    if (!request.Scan("CRISTART %d CMD StartAt %511s %d", &id, &name, &index).Complete(3)) {
        connection.SendCmdError(id, "invalid command");
        return;
    }
    Answering(connection, id, [&] {
        // Hands over as StartProgram does; throws "program is running" and
        // "could not load program".
        if (CRIRobotOf(connection).StartAt(name, index, true))
            connection.SendCmdAck(id);
        else
            connection.SendCmdError(id, "could not set start command");
    });
}

// ---- User frames ---------------------------------------------------------------------------

// The three frame keywords read one name; without it there is no reply.
template <typename Operation>
CRIHandler FrameKeyword(const char* format, Operation operation)
{
    return [format, operation](CRIServer& connection, CRIRequest& request) {
        int id = request.Id();
        std::string name;
        if (request.Scan(format, &id, &name).count < 2 || !Named(name))
            return;
        Answering(connection, id, [&] { (connection.*operation)(id, name); });
    };
}

} // namespace

void AddCRICmdProgramRows(CRIRowTable& table)
{
    const CRIKind kind = CRIKind::CMD;
    table.Add(kind, CRIAnyRow("SaveConfig", SaveConfig));
    table.Add(kind, CRIAnyRow("GetVersion", GetVersion));
    table.Add(kind, CRIActiveRow("StartProgram", StartProgram));
    table.Add(kind, CRIActiveRow("StartProgramWithOffset", StartProgramWithOffset));
    table.Add(kind, CRIActiveRow("PauseProgram", Simple([](CRIRobotLink& r) { r.PauseProgram(IPO::USER); }, false)));
    table.Add(kind, CRIActiveRow("StopProgram", Simple([](CRIRobotLink& r) { r.StopProgram(IPO::USER); }, false)));
    table.Add(kind, CRIActiveRow("DeleteProgram", Simple([](CRIRobotLink& r) { r.DeleteProgram(); }, true)));
    table.Add(kind, CRIActiveRow("DeleteLogicProgram", Simple([](CRIRobotLink& r) { r.DeleteLogicProgram(); }, true)));
    table.Add(kind, CRIActiveRow("DeleteProgramFromFileSystem", DeleteProgramFromFileSystem));
    table.Add(kind, CRIAnyRow("ResetUserVars", ResetUserVars));
    table.Add(kind, CRIAnyRow("DeleteVariable", DeleteVariable));
    table.Add(kind, CRIAnyRow("ChangeNumVariable", ChangeNumVariable));
    table.Add(kind, CRIAnyRow("ChangePosVariable", ChangePosVariable));
    table.Add(kind, CRIAnyRow("ChangeVariableName", ChangeVariableName));
    table.Add(kind, CRIAnyRow("CreateNewVariable", CreateNewVariable));
    table.Add(kind, CRIAnyRow("GetProgramInfo", [](CRIServer& c, CRIRequest&) {
                  SendProgramInfo(c, CRIRobotOf(c).GetIPO(), "INFO ProgramInfo ");
              }));
    table.Add(kind, CRIAnyRow("GetLogicProgramInfo", [](CRIServer& c, CRIRequest&) {
                  SendProgramInfo(c, CRIRobotOf(c).GetLogicIPO(), "INFO LogicProgramInfo ");
              }));
    table.Add(kind, CRIActiveRow("LoadMission", LoadMission));
    table.Add(kind, CRIActiveRow("LoadProgram", LoadProgram));
    table.Add(kind, CRIActiveRow("LoadLogicProgram", LoadLogicProgram));
    table.Add(kind, CRIActiveRow("DeleteMission", Simple([](CRIRobotLink& r) { r.DeleteMission(); }, true)));
    table.Add(kind, CRIActiveRow("StartAt", StartAt));
    table.Add(kind,
              CRIActiveRow("DefineUserFrame",
                           FrameKeyword("CRISTART %d CMD DefineUserFrame %511s CRIEND", &CRIServer::DefineUserFrame)));
    table.Add(kind, CRIAnyRow("RequestUserFrames", [](CRIServer& c, CRIRequest&) { c.SendUserFrames(); }));
    table.Add(kind,
              CRIActiveRow("DeleteUserFrame",
                           FrameKeyword("CRISTART %d CMD DeleteUserFrame %511s CRIEND", &CRIServer::DeleteUserFrame)));
    table.Add(kind,
              CRIActiveRow("SelectUserFrame",
                           FrameKeyword("CRISTART %d CMD SelectUserFrame %511s CRIEND", &CRIServer::SelectUserFrame)));
}

} // namespace Zorvan
