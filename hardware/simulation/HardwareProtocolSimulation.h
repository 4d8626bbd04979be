#pragma once
// The hardware protocol without a bus: module records in memory, so that
// the control cycle, the kinematics, the interpreters and every front end
// run without modules. Ideal and immediate: a position-mode axis is where it
// was commanded in the same call, referencing takes no time and takes the
// reference where the axis stands (no simulated switch moves its zero, so
// the commanded arm stands where it stood, for one joint as for all), the
// set-to-zero sets the axis to 0, nothing moves by itself. The robot master starts with one as
// its placeholder and builds one for the robot-file keyword "Simulation".
//
// Threads: the module lists are one published snapshot
// (hardware/ModuleLists.h). Set-up changes (Add..., Remove..., ReadConfig)
// build and publish a new one under the recursive set-up lock m_Mutex,
// held for the list change only (they log afterwards); look-ups, counts and
// GetJoints read the current snapshot without a lock; the tick's SetJoints
// only tries m_Mutex and skips the cycle while a set-up change holds it
// (an update in place changes a record the cycle writes).

#include "hardware/HardwareProtocol.h"
#include "hardware/ModuleLists.h"
#include "hardware/can/CanInterfaceSimulation.h"
#include "hardware/simulation/SimulationModule.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
}

namespace Zorvan::Hardware {

class HardwareProtocolSimulation : public HardwareProtocol {
public:
    // The counts of the placeholder and of the robot-file keyword.
    static constexpr int DigitalCntDefault = 7;

    // The default input and output counts of an I/O module whose configured
    // count is negative.
    HardwareProtocolSimulation(int digitalInputCntDefault, int digitalOutputCntDefault);
    // Disconnects ("Simulation: disconnected" when connected).
    ~HardwareProtocolSimulation() override;

    // [setup] stores the names, then ReadConfigFile.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath) override;
    // [setup] reads the robot file's joint list; a missing, unreadable or
    // incomplete file is a serious failure (reasons 61 to 69).
    void ReadConfigFile(const std::string& path);
    void ReadConfig(const tinyxml2::XMLDocument& document);

    std::shared_ptr<IHardwareInterface> GetInterface() override;

    std::shared_ptr<AxisModule> GetRobotAxis(unsigned n) override;
    std::shared_ptr<AxisModule> GetExternalAxis(unsigned n) override;
    std::shared_ptr<AxisModule> GetToolAxis(unsigned n) override;
    std::shared_ptr<AxisModule> GetPlatformAxis(unsigned n) override;
    std::shared_ptr<DigitalIOModule> GetDigitalIOModule(unsigned n) override;
    unsigned GetRobotAxisCount() const override;
    unsigned GetExternalAxisCount() const override;
    unsigned GetToolAxisCount() const override;
    unsigned GetPlatformAxisCount() const override;
    unsigned GetDigitalIOModuleCount() const override;
    int GetDigitalInputCntDefault() const override { return m_DigitalInputCntDefault; }
    int GetDigitalOutputCntDefault() const override { return m_DigitalOutputCntDefault; }
    // A negative count is stored as 0.
    void SetDigitalInputCntDefault(int count);
    void SetDigitalOutputCntDefault(int count);

    // [setup] an index that is negative or beyond the list appends, one
    // inside it updates or replaces that module. Refused with an ERROR line:
    // a fourth external or tool axis, a CAN identifier outside 0 to 2044, a
    // gear scale of 0.
    void AddExternalJoint(const ExternalAxis& axis, int index) override;
    void AddTool(const DeviceID& id, float gearScale, float gearZero, int index) override;
    // Replaces the platform axes by one per wheel; more than 4 wheels throw
    // std::out_of_range "Can not add more than 4 platform axes" and leave
    // none.
    void AddPlatform(const std::shared_ptr<MobilePlatform::PlatformKinematic>& platform) override;
    void AddDIOModule(const DeviceID& id, int inputCount, int outputCount, int index) override;
    void RemoveExternalJoint(int index) override;
    void RemoveTool(int index) override;
    void RemoveDIOModule(int index) override;
    // I/O module j gets the first input and output index 20 + 10 j.
    void ReconfigureDIONumbers();

    // [main loop]
    void Connect() override;
    void Disconnect() override;
    // [tick]
    bool GetConnectionStatus() const override;
    // [tick] "not connected"/"NotConnected", "no error"/"NoError" or
    // "motor not enabled"/"MNE".
    void GetError(std::string& text, std::string& shortText) override;

    // [front end] error code 4 (motor not enabled) on every axis.
    void ResetError() override;
    // [front end] error code 0 or 4 on every axis.
    void EnableMotors(bool enable) override;
    // [tick, front end] every axis has error code 0 (true without axes).
    bool IsMotorsEnabled() override;
    // [front end, tick] the axis is referenced where it stands.
    bool ReferenceSingleJoint(std::shared_ptr<AxisModule> axis) override;
    // [front end] the axis stands at 0 and is referenced.
    void SetToZeroPos(std::shared_ptr<AxisModule> axis) override;
    void SetPlatformJointsToZeroPos() override;

    // [tick] allocation-free; skipped while not connected or while the
    // module lists are being changed.
    void SetJoints(const DataTypes::RobotState& state) override;
    void GetJoints(DataTypes::RobotState* state) override;
    // [tick] no effect: the robot master keeps the inputs of its state.
    void SetDigitalOutputs(const DigitalValues& outputs) override;
    void GetDigitalInputs(DigitalValues& inputs) const override;

    // By control mode: position, velocity, or nothing (torque).
    static void WriteAxis(AxisModule& axis, double position, double velocity, double overridePercent);
    // Target and actual position become `position`; a NaN changes nothing.
    static void WriteAxisPosition(AxisModule& axis, double position);
    // Target velocity := override x velocity clamped to the axis' maximum / 100.
    static void WriteAxisVelocity(AxisModule& axis, double velocity, double overridePercent);
    // Logs when the robot's referenced state (robot and external axes) changes.
    void CheckReferencingStatus();

    using ModuleLists = ModuleListsOf<AxisModuleSimulation, DigitalIOModuleSimulation>;
    // [any] the current snapshot of all lists.
    std::shared_ptr<const ModuleLists> GetModuleLists() const { return m_Lists.Get(); }

protected:
    // A joint's report tells where it stands only once the simulation is
    // connected: before, it takes no set-point and its report is the zero
    // it started at.
    bool ReportFresh(const AxisModule&) const override { return m_Interface && m_Interface->IsConnected(); }
    // Referenced, no run under way; at 0 first when toZero.
    void TakeReference(AxisModule& axis, bool toZero);
    // [setup, under m_Mutex] changes a copy of the lists and publishes it.
    template <typename Change>
    void ChangeLists(Change change);

    std::shared_ptr<CANInterfaceSimulation> m_Interface;
    ModuleSnapshot<ModuleLists> m_Lists;
    int m_DigitalInputCntDefault;
    int m_DigitalOutputCntDefault;
    // Serialises the list changes; tried by the tick's SetJoints.
    mutable std::recursive_mutex m_Mutex;
    std::atomic<bool> m_RobotReferenced{false}; // the last referencing state logged
};

} // namespace Zorvan::Hardware
