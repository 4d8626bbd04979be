#include "apps/AppRobotBinding.h"

#include "apps/AppManager.h"

#include "programs/IPO.h"
#include "programs/RobotProgram.h"
#include "robot/RobotMaster.h"

#include <stdexcept>

namespace Zorvan::Apps {

AppRobotBinding::AppRobotBinding(std::shared_ptr<RobotMaster> robot) : m_Robot(std::move(robot))
{
    if (!m_Robot)
        throw std::invalid_argument("app binding without a robot master");
}

std::shared_ptr<Hardware::HardwareProtocol> AppRobotBinding::GetHardwareProtocol() const
{
    return m_Robot->GetHardwareProtocol();
}

InterpreterView AppRobotBinding::GetInterpreter(Runner runner) const
{
    const Programs::IPO& ipo = runner == Runner::Motion ? m_Robot->GetIPO()
        : runner == Runner::Logic                       ? m_Robot->GetLogicIPO()
                                                        : m_Robot->GetMoveToIPO();
    InterpreterView view;
    view.runState = static_cast<int>(ipo.GetRunState());
    view.replayMode = static_cast<int>(ipo.m_ReplayMode.load());
    view.mainProgram = ipo.GetMainProgramFile();
    view.activeProgram = ipo.GetActiveProgramFile();
    view.activeProgramIndex = ipo.GetActiveProgramIdx();
    const std::shared_ptr<const Programs::ProgramList> programs = ipo.GetPrograms();
    view.programCount = programs ? static_cast<unsigned>(programs->size()) : 0;
    view.commandIndex = ipo.GetCurrentCommandIdx();
    view.commandCount = static_cast<unsigned>(ipo.GetActiveProgramCommandCount());
    return view;
}

PositionInterfaceView AppRobotBinding::GetPositionInterface() const
{
    return {m_Robot->IsPositionInterfaceStarted(), m_Robot->IsPositionInterfaceInUse(),
            m_Robot->GetPositionInterfacePort()};
}

std::uint64_t AppRobotBinding::GetPublicationCount() const { return m_Robot->GetPublicationCount(); }

void BindProgramMemory(AppManager& manager, RobotMaster& robot)
{
    // One pointer: the function keeps it inline, so the cycle's call never
    // allocates.
    AppManager* const target = &manager;
    robot.SetAppProgramMemoryHook([target](Programs::ProgramMemory& memory) { target->UpdateProgramMemory(memory); });
}

void UnbindProgramMemory(RobotMaster& robot) { robot.SetAppProgramMemoryHook({}); }

} // namespace Zorvan::Apps
