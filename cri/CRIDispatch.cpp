// The dispatcher: from a complete frame to the handling of its kind.
// ALIVEJOG and QUIT are the connection's own; every other kind runs its
// keyword rows (CRIRows.h).

#include "cri/CRIServer.h"

#include <array>
#include <exception>

namespace Zorvan {

namespace {

struct KindTest {
    CRIKind kind;
    // The kind token only has to begin with the name.
    bool prefix;
};

constexpr std::array<KindTest, CRIKindCount> KindOrder = {{
    {CRIKind::ALIVEJOG, true},
    {CRIKind::SENSOR, true},
    {CRIKind::NAVIGATION, true},
    {CRIKind::CMD, true},
    {CRIKind::AUDIO, true},
    {CRIKind::VAR, true},
    {CRIKind::SYSTEM, true},
    {CRIKind::CANBridge, true},
    {CRIKind::PROG, true},
    {CRIKind::APP, false},
    {CRIKind::CONFIG, false},
    {CRIKind::KINEMATIC, false},
    {CRIKind::INFO, false},
    {CRIKind::QUIT, false},
    {CRIKind::PLTF, false},
}};

int Width(std::string_view text) { return static_cast<int>(text.size()); }

} // namespace

void CRIServer::ParseMessage(char* frame, int length)
{
    if (frame == nullptr || length <= 0)
        return;
    // The frame every client sends every cycle, in its common form, goes
    // straight to its handling; any other form takes the dispatcher's way
    // to the same place.
    int id = 0;
    std::array<float, 9> values{};
    if (CRIScanPlainAliveJog(frame, id, values)) {
        ApplyAliveJog(values, static_cast<int>(values.size()));
        return;
    }
    CRIRequest request(frame, static_cast<std::size_t>(length));
    try {
        if (!request.Begin())
            return;
        Dispatch(request);
    } catch (const std::exception& e) {
        const std::string_view token = request.CurrentToken();
        LogCRIError("Exception while parsing message of type '%.*s': %s", Width(token), token.data(), e.what());
    } catch (...) {
        const std::string_view token = request.CurrentToken();
        LogCRIError("Exception while parsing message of type '%.*s': %s", Width(token), token.data(),
                    "unknown exception");
    }
}

void CRIServer::Dispatch(CRIRequest& request)
{
    const std::string_view kind = request.Kind();
    for (const KindTest& test : KindOrder) {
        // A passive connection does not enter PROG; the test goes on.
        if (test.kind == CRIKind::PROG && !IsActive())
            continue;
        const std::string_view name = CRIKindName(test.kind);
        if (test.prefix ? kind.substr(0, name.size()) != name : kind != name)
            continue;
        switch (test.kind) {
        case CRIKind::ALIVEJOG: HandleAliveJog(request); break;
        case CRIKind::QUIT: HandleQuit(); break;
        default: DispatchRows(test.kind, request); break;
        }
        return;
    }
    const std::string_view text = request.Text();
    LogClientWarn("CRI message read but not parsed: %.*s: %.*s", Width(kind), kind.data(), Width(text), text.data());
}

void CRIServer::DispatchRows(CRIKind kind, CRIRequest& request)
{
    const CRIKindRows& chain = m_Rows->Of(kind);
    for (int i = 0; i < chain.tokensBeforeKeyword; ++i)
        request.NextToken();
    const std::string_view keyword = request.NextToken();
    request.SetKeyword(keyword);
    bool ran = false;
    for (const CRIRow& row : chain.rows) {
        if (!row.Matches(keyword))
            continue;
        // Passive connections skip the rows that change anything, silently.
        if (row.guard == CRIGuard::ActiveOnly && !IsActive())
            continue;
        ran = true;
        row.handle(*this, request);
        if (!chain.testAll)
            break;
    }
    if (!ran && chain.end)
        chain.end(*this, request);
}

void CRIServer::HandleAliveJog(CRIRequest& request)
{
    int id = 0;
    std::array<float, 9> values{};
    const CRIScanResult read =
        request.Scan("CRISTART %d ALIVEJOG %f %f %f %f %f %f %f %f %f CRIEND", &id, &values[0], &values[1], &values[2],
                     &values[3], &values[4], &values[5], &values[6], &values[7], &values[8]);
    ApplyAliveJog(values, read.count > 1 ? read.count - 1 : 0);
}

void CRIServer::ApplyAliveJog(const std::array<float, 9>& values, int count)
{
    // The values read in order; one that cannot be read leaves it and the
    // ones after it as they were. A refused number arrives as 0.
    for (int i = 0; i < count; ++i)
        SetJogValue(static_cast<std::size_t>(i), values[static_cast<std::size_t>(i)]);
    ResetWatchdog();
}

void CRIServer::HandleQuit()
{
    LogCRIInfo("Client requested disconnect");
    // The replies to the requests before the QUIT are queued and still go
    // out; nothing queued from here on does, so the QUIT itself (and the
    // role change it brings) gets no reply. The writer ends once the queues
    // are sent and the reader then closes; m_Stop stays the abrupt end.
    m_Quit.store(true);
    SetActive(false, true);
    m_Running.store(false);
    WakeWriter();
}

} // namespace Zorvan
