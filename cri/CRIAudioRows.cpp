// AUDIO: the sound lists and the mute switch of the sound registry. The
// lists and the status are open to every connection; only the active one
// switches the mute. The first matching keyword ends the handling; an
// unknown keyword or a SetMute whose number does not read gets no reply.
// Replies go out under the connection's running id.

#include "cri/CRIRows.h"
#include "cri/CRIServer.h"

#include "sound/SoundSingleton.h"

#include <string>
#include <vector>

namespace Zorvan {

namespace {

using PkgSound::SoundSingleton;

// The head and every name after a blank, built in one string. The names
// are a copy the registry made under its shared lock, so no lock is held
// while the message is built and queued.
std::string NameList(const char* head, const std::vector<std::string>& names)
{
    std::string text(head);
    std::size_t length = text.size();
    for (const std::string& name : names)
        length += 1 + name.size();
    text.reserve(length);
    for (const std::string& name : names) {
        text += ' ';
        text += name;
    }
    return text;
}

void SetMute(CRIServer& connection, CRIRequest& request)
{
    int id = -1;
    int value = 0;
    if (!request.Scan("CRISTART %d AUDIO SetMute %d CRIEND", &id, &value).Complete(2))
        return;
    SoundSingleton::SetMute(value == 1);
    connection.SendAudioStatus();
}

} // namespace

void CRIServer::SendWaves() { SendToClient(NameList("AUDIO Waves", SoundSingleton::EnumerateWaves())); }

void CRIServer::SendLoops() { SendToClient(NameList("AUDIO Loops", SoundSingleton::EnumerateLoops())); }

void CRIServer::SendNoises() { SendToClient(NameList("AUDIO Noises", SoundSingleton::EnumerateNoises())); }

void CRIServer::SendAudioStatus() { SendToClient(SoundSingleton::IsMute() ? "AUDIO IsMuted 1" : "AUDIO IsMuted 0"); }

void AddCRIAudioRows(CRIRowTable& table)
{
    table.Add(CRIKind::AUDIO,
              CRIAnyRow("ListWaves", [](CRIServer& connection, CRIRequest&) { connection.SendWaves(); }));
    table.Add(CRIKind::AUDIO,
              CRIAnyRow("ListLoops", [](CRIServer& connection, CRIRequest&) { connection.SendLoops(); }));
    table.Add(CRIKind::AUDIO,
              CRIAnyRow("ListNoises", [](CRIServer& connection, CRIRequest&) { connection.SendNoises(); }));
    // A passive connection's SetMute is skipped silently; the chain has no
    // end, so nothing answers it.
    table.Add(CRIKind::AUDIO, CRIActiveRow("SetMute", SetMute));
    table.Add(CRIKind::AUDIO,
              CRIAnyRow("Status", [](CRIServer& connection, CRIRequest&) { connection.SendAudioStatus(); }));
}

} // namespace Zorvan
