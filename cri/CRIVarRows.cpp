// VAR: the named variables of the program memory and the system counters
// of the state object. Reading keywords run for every connection; the Set
// keywords change a variable and are the active connection's only.

#include "cri/CRIRows.h"
#include "cri/CRIServer.h"
#include "cri/CRIVariableText.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "robot/RobotMaster.h"

#include <array>
#include <exception>
#include <string>

namespace Zorvan {

namespace {

using Logging::LogLevel;
using Programs::MemoryPosition;

// The name token after the keyword, lower-cased ("criend" when the
// request has none: the frame end is the next token).
std::string NameToken(CRIRequest& request) { return StringUtils::ToLower(std::string(request.NextToken())); }

Programs::ProgramMemory& MemoryOf(CRIServer& connection) { return CRIRobotOf(connection).GetProgramMemory(); }

void GetVariable(CRIServer& connection, CRIRequest& request, int type)
{
    const std::string name = NameToken(request);
    const char* head = type == MemoryPosition::TypePosition ? "ValuePosVariable " : "ValueNrVariable ";
    MemoryPosition variable;
    if (!MemoryOf(connection).TryGetVariable(name, variable)) {
        connection.SendToClient(std::string("VARERROR ") + head + name + " variable_not_known");
        return;
    }
    // A number request for a position variable answers its number field,
    // as the clients expect.
    connection.SendToClient(type == MemoryPosition::TypePosition ? CRIPositionVariableText(variable)
                                                                 : CRINumberVariableText(variable));
}

void ListVariables(CRIServer& connection, int type)
{
    Programs::ProgramMemory& memory = MemoryOf(connection);
    std::string text = type == MemoryPosition::TypeNumber ? "VARLIST NR" : "VARLIST POS";
    for (const std::string& name : memory.GetVariableNames()) {
        if (memory.GetVariableType(name) == type)
            text += " " + name;
    }
    connection.SendToClient(text);
}

void GetSystemVariable(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    int number = -1;
    const CRIScanResult read = request.Scan("CRISTART %d VAR GetSystemVariable %d CRIEND", &id, &number);
    if (read.refused)
        number = -1;
    if (read.refused || read.count < 2 || number < 0) {
        connection.SendToClient("VARERROR ValueSystemVariable " + std::to_string(number) + " variable_not_known");
        Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: GetSystemVariable %d: ERROR, variable not found",
                                     number);
        return;
    }
    const int value = StateSingleton::Instance().GetSystemVar(static_cast<SystemVar>(number));
    connection.SendToClient("VARINFO ValueSystemVariable " + std::to_string(number) + " Value " +
                            std::to_string(value));
    Log::instance()->addInternal(LogLevel::INFO, "CRI-Server: GetSystemVariable %d value %d", number, value);
}

// The program memory's verdict as CMDACK or CMDERROR under the id the
// keyword's own format read. A failure of the memory (a conversion it
// cannot make) is the row's error with its text; the connection stays.
template <typename Set>
void AnswerSet(CRIServer& connection, int id, bool complete, Set&& set)
{
    if (!complete) {
        connection.SendCmdError(id, "wrong_nr_of_arguments_in_cmd");
        return;
    }
    bool stored = false;
    try {
        stored = set();
    } catch (const std::exception& e) {
        connection.SendCmdError(id, e.what());
        return;
    }
    if (stored)
        connection.SendCmdAck(id);
    else
        connection.SendCmdError(id, "variable_not_known");
}

void SetVariableSingle(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    std::string field;
    float value = 0.0f;
    const CRIScanResult read = request.Scan("CRISTART %d VAR SetVariableSingle %255s %f CRIEND", &id, &field, &value);
    const std::string name = NameToken(request);
    AnswerSet(connection, id, read.Complete(3),
              [&] { return MemoryOf(connection).SetVariableSingle(name, value, false, false); });
}

void SetVariablePos(CRIServer& connection, CRIRequest& request, bool cartesian)
{
    int id = -1;
    std::string field;
    std::array<float, 9> v{};
    const char* format = cartesian ? "CRISTART %d VAR SetVariablePosCart %255s %f %f %f %f %f %f %f %f %f CRIEND"
                                   : "CRISTART %d VAR SetVariablePosJoint %255s %f %f %f %f %f %f %f %f %f CRIEND";
    const CRIScanResult read =
        request.Scan(format, &id, &field, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]);
    const std::string name = NameToken(request);
    AnswerSet(connection, id, read.Complete(11), [&] {
        Programs::ProgramMemory& memory = MemoryOf(connection);
        // Existing variables only, like SetVariableSingle: a client cannot
        // create variables through these rows.
        if (cartesian)
            return memory.SetVariablePosCart(name, false, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], false);
        return memory.SetVariablePosJoint(name, false, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], false);
    });
}

} // namespace

void AddCRIVarRows(CRIRowTable& table)
{
    const CRIKind kind = CRIKind::VAR;
    table.Add(kind, CRIAnyRow("GetNrVariable", [](CRIServer& c, CRIRequest& r) {
                  GetVariable(c, r, MemoryPosition::TypeNumber);
              }));
    table.Add(kind, CRIAnyRow("GetPosVariable", [](CRIServer& c, CRIRequest& r) {
                  GetVariable(c, r, MemoryPosition::TypePosition);
              }));
    table.Add(kind, CRIAnyRow("GetNrVariableList", [](CRIServer& c, CRIRequest&) {
                  ListVariables(c, MemoryPosition::TypeNumber);
              }));
    table.Add(kind, CRIAnyRow("GetPosVariableList", [](CRIServer& c, CRIRequest&) {
                  ListVariables(c, MemoryPosition::TypePosition);
              }));
    table.Add(kind, CRIAnyRow("GetSystemVariable", GetSystemVariable));
    table.Add(kind, CRIAnyRow("GetPersistentNrVariable", [](CRIServer&, CRIRequest&) {
                  Log::instance()->addInternal(LogLevel::ERROR,
                                               "CRI-Server: GetPersistentNrVariable - not implemented yet!");
              }));
    table.Add(kind, CRIActiveRow("SetVariableSingle", SetVariableSingle));
    table.Add(kind,
              CRIActiveRow("SetVariablePosCart", [](CRIServer& c, CRIRequest& r) { SetVariablePos(c, r, true); }));
    table.Add(kind,
              CRIActiveRow("SetVariablePosJoint", [](CRIServer& c, CRIRequest& r) { SetVariablePos(c, r, false); }));
}

} // namespace Zorvan
