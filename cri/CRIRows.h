#pragma once
// What a CRI connection does with a frame: the request (id, kind, tokens and
// the unchanged frame text that rows scan) and the table of keyword rows.
//
// Every message kind except ALIVEJOG and QUIT is a chain of keyword rows,
// compared in their order with the keyword token. Each row carries a guard:
// ActiveOnly (the default: keywords that change the robot, its programs,
// its files or its configuration) or Any (reading keywords). A passive
// connection skips an ActiveOnly row silently and the comparison goes on;
// when no row has run, the kind's chain end answers as its role requires.
// The issues of the keyword groups add their rows in CRIRowTable::Build.
//
// Threads: the table is built once and then only read; a connection holds
// it shared. A request lives on the reader thread for one frame.

#include "cri/CRIScan.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zorvan {

class CRIServer;
class CRIRobotLink;

// [reader] The connection's link to the robot for a row; without one throws
// std::runtime_error("no robot master"), which the row answers as its
// error.
CRIRobotLink& CRIRobotOf(CRIServer& connection);

// The client message kinds in the order the dispatcher tries them.
enum class CRIKind : int {
    ALIVEJOG,
    SENSOR,
    NAVIGATION,
    CMD,
    AUDIO,
    VAR,
    SYSTEM,
    CANBridge,
    PROG,
    APP,
    CONFIG,
    KINEMATIC,
    INFO,
    QUIT,
    PLTF,
};
inline constexpr std::size_t CRIKindCount = 15;

// The kind's name as it stands on the wire.
std::string_view CRIKindName(CRIKind kind);

// One received frame, split lazily at blanks (runs of blanks separate, no
// empty token arises) without copying it.
class CRIRequest {
public:
    // frame points at "CRISTART" and is zero-terminated at frame[length].
    CRIRequest(const char* frame, std::size_t length);

    // Reads the request id ("CRISTART %d") and takes the id and kind
    // tokens; false when the frame is to be dropped silently (no readable
    // id, an id beyond the int range, no kind token).
    bool Begin();

    int Id() const { return m_Id; }
    // The whole frame, unchanged and zero-terminated.
    const char* Frame() const { return m_Frame; }
    std::string_view Text() const { return {m_Frame, m_Length}; }
    std::string_view Kind() const { return m_Kind; }
    // The token the kind's chain compares with its rows ("" when none).
    std::string_view Keyword() const { return m_Keyword; }
    void SetKeyword(std::string_view keyword) { m_Keyword = keyword; }

    // Splits off the next token, which becomes the current token; "" when
    // the frame has no more.
    std::string_view NextToken();
    // The token split off last; it names the message in failure texts.
    std::string_view CurrentToken() const { return m_Current; }
    // The frame text behind the current token and its blank.
    std::string_view Rest() const;

    // Reads the frame with a format that spells it out whole (CRIScan).
    template <typename... T>
    CRIScanResult Scan(const char* format, T*... outputs) const
    {
        return CRIScan(m_Frame, format, outputs...);
    }

private:
    const char* m_Frame;
    std::size_t m_Length;
    std::size_t m_Position = 0;
    int m_Id = -1;
    std::string_view m_Current;
    std::string_view m_Kind;
    std::string_view m_Keyword;
};

// Whether a passive connection may run the row.
enum class CRIGuard { ActiveOnly, Any };
// How the keyword token is compared: whole token, the row's keyword as
// its beginning, or any token.
enum class CRIMatch { Exact, Prefix, Any };

// Runs on the connection's reader thread. An exception it does not catch
// is logged by the dispatcher; the connection goes on.
using CRIHandler = std::function<void(CRIServer& connection, CRIRequest& request)>;

struct CRIRow {
    std::string keyword;
    CRIHandler handle;
    CRIGuard guard = CRIGuard::ActiveOnly;
    CRIMatch match = CRIMatch::Exact;

    bool Matches(std::string_view token) const;
};

struct CRIKindRows {
    std::vector<CRIRow> rows;
    // Every row is tested, also after one has run (the comparisons go on).
    bool testAll = false;
    // Tokens between the kind and the keyword (PROG: the line number).
    int tokensBeforeKeyword = 0;
    // Runs when no row has run.
    CRIHandler end;
};

// A row anyone may run (reading keywords), and one for the active client
// only (keywords that change something).
inline CRIRow CRIAnyRow(const char* keyword, CRIHandler handle)
{
    return CRIRow{keyword, std::move(handle), CRIGuard::Any, CRIMatch::Exact};
}
inline CRIRow CRIActiveRow(const char* keyword, CRIHandler handle)
{
    return CRIRow{keyword, std::move(handle), CRIGuard::ActiveOnly, CRIMatch::Exact};
}

class CRIRowTable {
public:
    // Appends a row to the kind's chain.
    void Add(CRIKind kind, CRIRow row);
    CRIKindRows& Of(CRIKind kind) { return m_Kinds[static_cast<std::size_t>(kind)]; }
    const CRIKindRows& Of(CRIKind kind) const { return m_Kinds[static_cast<std::size_t>(kind)]; }

    // The system's table: the chain ends, then every keyword row.
    static CRIRowTable Build();
    // Build(), once per process.
    static std::shared_ptr<const CRIRowTable> Default();

private:
    std::array<CRIKindRows, CRIKindCount> m_Kinds;
};

// The chain ends of every kind and the answers of the kinds whose
// keywords are not built yet (CRIChainEnds.cpp).
void AddCRIChainEnds(CRIRowTable& table);
// VAR, PROG and KINEMATIC keywords (CRIVarRows.cpp, CRIProgRows.cpp,
// CRIKinematicRows.cpp).
void AddCRIVarRows(CRIRowTable& table);
void AddCRIProgRows(CRIRowTable& table);
void AddCRIKinematicRows(CRIRowTable& table);
// CMD keywords: robot control and motion (CRICmdRows.cpp); programs,
// variables and user frames (CRICmdProgramRows.cpp); file list, deletion,
// upload and download (CRIFileRows.cpp).
void AddCRICmdRows(CRIRowTable& table);
void AddCRICmdProgramRows(CRIRowTable& table);
void AddCRIFileRows(CRIRowTable& table);
// SYSTEM, CANBridge and INFO keywords (CRISystemRows.cpp).
void AddCRISystemRows(CRIRowTable& table);
// CONFIG keywords: robot, axes and I/O (CRIConfigRobotRows.cpp); project,
// PLC, camera, Modbus, cloud, network, external axes, tool, virtual box
// and referencing (CRIConfigProjectRows.cpp).
void AddCRIConfigRobotRows(CRIRowTable& table);
void AddCRIConfigProjectRows(CRIRowTable& table);
// AUDIO keywords: sound lists and the mute switch (CRIAudioRows.cpp).
void AddCRIAudioRows(CRIRowTable& table);
// NAVIGATION, PLTF and SENSOR keywords: navigation hub, platform missions
// and sensors (CRINavigationRows.cpp).
void AddCRINavigationRows(CRIRowTable& table);
// APP keywords (CRIAppRows.cpp).
void AddCRIAppRows(CRIRowTable& table);

} // namespace Zorvan
