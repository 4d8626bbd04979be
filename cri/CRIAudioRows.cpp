// AUDIO: the sound lists and the mute switch of the sound registry. The
// lists and the status are open to every connection; only the active one
// switches the mute. The first matching keyword ends the handling; an
// unknown keyword or a SetMute whose number does not read gets no reply.
// Replies go out under the connection's running id.

#include "cri/CRIRows.h"
#include "cri/CRIServer.h"

#include "sound/SoundSingleton.h"

#include <string>
#include <utility>

namespace Zorvan {

namespace {

using PkgSound::SoundSingleton;

// The head and every name after a blank, appended in one reserved string
// while the registry is locked for reading; the string is moved into the
// send queue, so no lock is held while it is queued and no name is copied
// twice.
void SendNames(CRIServer& connection, const char* head, void (*append)(std::string&, char))
{
    std::string text(head);
    append(text, ' ');
    connection.SendToClient(std::move(text));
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

void CRIServer::SendWaves() { SendNames(*this, "AUDIO Waves", SoundSingleton::AppendWaveNames); }

void CRIServer::SendLoops() { SendNames(*this, "AUDIO Loops", SoundSingleton::AppendLoopNames); }

void CRIServer::SendNoises() { SendNames(*this, "AUDIO Noises", SoundSingleton::AppendNoiseNames); }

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
