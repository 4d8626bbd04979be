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

// The head, then the registry's line of names (each after a blank): the
// line is shared, made when the tables changed, so a list of a thousand
// names is queued without joining or copying them and without a lock held.
void SendNames(CRIServer& connection, const char* head, std::shared_ptr<const std::string> (*line)())
{
    connection.SendToClient(head, line());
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

void CRIServer::SendWaves() { SendNames(*this, "AUDIO Waves", SoundSingleton::WaveNamesLine); }

void CRIServer::SendLoops() { SendNames(*this, "AUDIO Loops", SoundSingleton::LoopNamesLine); }

void CRIServer::SendNoises() { SendNames(*this, "AUDIO Noises", SoundSingleton::NoiseNamesLine); }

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
