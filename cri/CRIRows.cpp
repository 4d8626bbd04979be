/*
 * Splits a received CRI frame into tokens and holds the table of keyword rows those tokens are
 * compared with. A request must pass Begin first, which reads the id and leaves the position
 * behind the kind; later NextToken and Rest calls go on from there. Tokens are views into the
 * frame's buffer, so they must not outlive it.
 */
#include "cri/CRIRows.h"

#include "cri/CRIServer.h"

#include <stdexcept>

namespace Zorvan {

CRIRobotLink& CRIRobotOf(CRIServer& connection)
{
    const auto& robot = connection.GetRobot();
    if (!robot)
        throw std::runtime_error("no robot master");
    // The reference carries no ownership: it is good only while something else keeps the link
    // alive.
    return *robot;
}

std::string_view CRIKindName(CRIKind kind)
{
    // Indexed by the enum's value, so the order must follow CRIKind.
    static constexpr std::array<std::string_view, CRIKindCount> names = {
        "ALIVEJOG", "SENSOR", "NAVIGATION", "CMD",       "AUDIO", "VAR",  "SYSTEM", "CANBridge",
        "PROG",     "APP",    "CONFIG",     "KINEMATIC", "INFO",  "QUIT", "PLTF",
    };
    const auto index = static_cast<std::size_t>(kind);
    // A negative kind becomes a huge index, so this one comparison catches both ends.
    return index < names.size() ? names[index] : std::string_view("UNKNOWN");
}

CRIRequest::CRIRequest(const char* frame, std::size_t length) : m_Frame(frame), m_Length(length) {}

bool CRIRequest::Begin()
{
    // The quick reader takes plain ids; the scanner decides on all other forms.
    if (!CRIScanPlainId(m_Frame, m_Id) && !Scan("CRISTART %d", &m_Id).Complete(1))
        return false;
    NextToken(); // "CRISTART"
    if (NextToken().empty())
        return false;
    m_Kind = NextToken();
    return !m_Kind.empty();
}

std::string_view CRIRequest::NextToken()
{
    std::size_t p = m_Position;
    while (p < m_Length && m_Frame[p] == ' ')
        ++p;
    const std::size_t begin = p;
    while (p < m_Length && m_Frame[p] != ' ')
        ++p;
    m_Position = p;
    m_Current = std::string_view(m_Frame + begin, p - begin);
    return m_Current;
}

std::string_view CRIRequest::Rest() const
{
    // Skips exactly one blank: with two blanks behind the token, the text returned starts with the
    // second.
    const std::size_t begin = m_Position < m_Length ? m_Position + 1 : m_Length;
    return std::string_view(m_Frame + begin, m_Length - begin);
}

bool CRIRow::Matches(std::string_view token) const
{
    switch (match) {
    case CRIMatch::Exact: return token == keyword;
    // A token shorter than the keyword compares unequal, as substr stops at its end.
    case CRIMatch::Prefix: return token.substr(0, keyword.size()) == keyword;
    case CRIMatch::Any: return true;
    }
    return false;
}

void CRIRowTable::Add(CRIKind kind, CRIRow row) { Of(kind).rows.push_back(std::move(row)); }

CRIRowTable CRIRowTable::Build()
{
    CRIRowTable table;
    // The keyword groups add their rows here, each from a file of its own,
    // before the chain ends, whose catch-all rows come last.
    AddCRIVarRows(table);
    AddCRIProgRows(table);
    AddCRIKinematicRows(table);
    AddCRICmdRows(table);
    AddCRICmdProgramRows(table);
    AddCRIFileRows(table);
    AddCRISystemRows(table);
    AddCRIConfigRobotRows(table);
    AddCRIConfigProjectRows(table);
    AddCRIAudioRows(table);
    AddCRINavigationRows(table);
    AddCRIAppRows(table);
    AddCRIChainEnds(table);
    return table;
}

std::shared_ptr<const CRIRowTable> CRIRowTable::Default()
{
    static const std::shared_ptr<const CRIRowTable> table = std::make_shared<const CRIRowTable>(Build());
    return table;
}

} // namespace Zorvan
