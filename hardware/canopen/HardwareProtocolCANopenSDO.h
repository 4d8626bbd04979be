#pragma once
// The SDO side of the CANopen protocol: expedited reads and writes of single
// objects of a drive or I/O module (requests to 0x600 + node), the fixed
// table of the objects the system knows (SDOparameter), and the decoders of
// everything a module sends back on its answer channel (0x580 + node) and
// of its emergencies (0x80 + node): the values go into the module records,
// the diagnostics into log lines.
//
// No transfer state: a request is one frame and returns at once; an answer
// is matched to its own object, never to a request, and stored wherever
// that object belongs.
//
// Threads: RequestSDO and SendSDO run on the [tick], in [setup] and on
// [front end]s; they only write one frame each and read the table, which
// never changes after construction. The Parse... decoders run on the
// [bus reader] only (they keep the last error class and the per-node line
// limits, unsynchronised). Decoding a frame allocates nothing unless it
// logs a line.

#include "hardware/can/CanInterface.h"
#include "hardware/canopen/AxisModuleCanOpen.h"
#include "hardware/canopen/CanOpenBusLines.h"
#include "hardware/canopen/CanOpenModule.h"
#include "hardware/canopen/DigitalIOModuleCanOpen.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Zorvan::Hardware {

// One object of the table.
struct SDOparameter {
    int Index = 0;
    int SubIndex = 0;
    std::string Name;
    int Flag = 1; // never read
    int SizeCode = 0; // data bytes minus one
    int Access = 0; // 0 read-only, 2 read-write
};

// "base" + separator + "add", or "add" alone when base is empty.
std::string addStringWithSeparator(const std::string& base, const std::string& add, const std::string& separator);

class HardwareProtocolCANopenSDO {
public:
    // The object table is built here; a null interface throws
    // std::invalid_argument.
    HardwareProtocolCANopenSDO(std::shared_ptr<CANInterface> interface, bool debug);

    // [any] the first table entry of the object, or null.
    const SDOparameter* FindParameter(int index, int subIndex) const;
    const std::vector<SDOparameter>& GetParameters() const { return m_Parameters; }

    // Upload request, only for an object in the table (else an INFO line).
    void RequestSDO(CanId node, int index, int subIndex);
    // Download of size 1 to 4 bytes (other sizes send nothing); the object
    // need not be in the table.
    void SendSDO(CanId node, int index, int subIndex, int size, std::uint32_t value);
    // Download with the object's size from the table (missing: ERROR line).
    void SendSDO(CanId node, int index, int subIndex, std::uint32_t value);

    // [bus reader] one frame from 0x580 + the module's node: answers shorter
    // than 8 bytes are dropped with a line, 0x60 confirms (counted in the
    // module's m_DownloadsConfirmed), 0x80 aborts, every
    // other command byte carries a value. Any answer from a drive clears its
    // BusDead and ModuleDead bits.
    void ParseSDOAnswer(std::shared_ptr<CanOpenModule> module, const CanMessage& message);
    // The text of an abort; empty for 0x1008 and 0x100A.
    std::string ParseSDOError(std::shared_ptr<CanOpenModule> module, const CanMessage& message);
    void ParseSDOAnswerGeneral(std::shared_ptr<CanOpenModule> module, const CanMessage& message);
    void ParseSDOAnswerProfileMotors(std::shared_ptr<AxisModuleCanOpen> axis, const CanMessage& message);
    void ParseSDOAnswerProfileIO(std::shared_ptr<DigitalIOModuleCanOpen> module, const CanMessage& message);

    // Texts of an error register ("GEN_TEMP", "UNKNOWN", "" for 0) and of an
    // emergency error code ("unknown 0x..." outside the table).
    static std::string ParseErrorRegister(std::uint8_t reg);
    static std::string ParseErrorCode(std::uint16_t code);
    // The number text of a pre-defined error field entry.
    static std::string ParseErrorNumber(std::uint8_t number);
    // [bus reader] one frame from 0x80 + node (short ones dropped with a line).
    void ParseEmergency(std::shared_ptr<CanOpenModule> module, const CanMessage& message);
    // [bus reader] logs an error-field entry unless its class text is the
    // one logged last (by any module); the error register's placeholder
    // (entry 0) is compared with the placeholder logged last.
    void ParsePredefinedErrorField(std::shared_ptr<CanOpenModule> module, std::uint8_t entry, std::uint8_t number,
                                   std::uint8_t errorClass, std::uint16_t code);
    // [bus reader] stores the statusword and state and follows a running
    // homing; returns the state text.
    std::string_view ParseStatusWord(std::shared_ptr<AxisModuleCanOpen> axis, long statusWord);

    // [bus reader] the mode of operation a drive reports (0x6061, TPDO1
    // byte 7), and the check after a report or a refused 0x6060: an ERROR
    // line naming the drive, the mode asked and the mode reported when they
    // start to differ (once, not at every report).
    void ReportMode(AxisModuleCanOpen& axis, std::uint8_t mode);
    void CheckMode(AxisModuleCanOpen& axis);

    // [bus reader] the rate-limited lines of bus frames, shared with the
    // protocol's receive hook.
    CanOpenBusLines& BusLines() { return m_BusLines; }

private:
    void Write(CanId node, const std::uint8_t (&bytes)[8]);
    void FinishHoming(AxisModuleCanOpen& axis, CanId node);

    std::shared_ptr<CANInterface> m_Interface;
    std::vector<SDOparameter> m_Parameters;
    std::string m_LastErrorClass;
    std::string m_LastRegisterClass;
    bool m_Debug = false;
    CanOpenBusLines m_BusLines;
};

} // namespace Zorvan::Hardware
