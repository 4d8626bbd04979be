#pragma once
// What the robot master owns to move the arm besides the hardware: the
// position-streaming server, the named program variables and the motion,
// logic and move-to interpreters. Each serialises its own calls. A base of
// the robot master, so that these are built before and outlive everything
// else of it (the interpreters keep a pointer to the variables; the cycle
// and the hardware operations call the interpreters until they end).

#include "position/PositionInterface.h"
#include "programs/IPO.h"
#include "programs/ProgramMemory.h"

namespace Zorvan {

class RobotMasterInterpreters {
public:
    Network::PositionInterface::PositionInterface& GetPositionInterface() { return m_PositionInterface; }
    const Network::PositionInterface::PositionInterface& GetPositionInterface() const { return m_PositionInterface; }
    Programs::ProgramMemory& GetProgramMemory() { return m_ProgramMemory; }
    const Programs::ProgramMemory& GetProgramMemory() const { return m_ProgramMemory; }
    Programs::IPO& GetIPO() { return m_IPO; }
    const Programs::IPO& GetIPO() const { return m_IPO; }
    Programs::IPO& GetLogicIPO() { return m_LogicIPO; }
    const Programs::IPO& GetLogicIPO() const { return m_LogicIPO; }
    Programs::IPO& GetMoveToIPO() { return m_MoveToIPO; }
    const Programs::IPO& GetMoveToIPO() const { return m_MoveToIPO; }

    // The program default state: 1 stops the motion program on an
    // interpreter error, 0 only pauses it (any non-zero value counts as 1).
    // It is the motion interpreter's stop-on-error flag.
    void SetProgramDefaultState(int state) { m_IPO.m_StopOnError.store(state != 0); }
    int GetProgramDefaultState() const { return m_IPO.m_StopOnError.load() ? 1 : 0; }

    // The position-streaming server's listener (stopping it goes through
    // RobotMaster::StopPositionInterface, which hands the motion back first);
    // true once it listens, false when it could not (its port taken).
    bool StartPositionInterface() { return m_PositionInterface.Start(); }
    bool IsPositionInterfaceStarted() const { return m_PositionInterface.IsRunning(); }
    void SetPositionInterfacePort(unsigned port) { m_PositionInterface.SetPort(port); }
    unsigned GetPositionInterfacePort() const { return m_PositionInterface.GetPort(); }

protected:
    // Stopped; built without a kinematic.
    Network::PositionInterface::PositionInterface m_PositionInterface;
    // Declared before the interpreters, which keep a pointer to it.
    Programs::ProgramMemory m_ProgramMemory;
    Programs::IPO m_IPO{Programs::IPO::MOTION};
    Programs::IPO m_LogicIPO{Programs::IPO::LOGIC};
    Programs::IPO m_MoveToIPO{Programs::IPO::MOVETO};
};

} // namespace Zorvan
