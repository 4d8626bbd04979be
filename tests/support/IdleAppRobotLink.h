/*
 * Answers each robot-link call with a fixed value or an empty body, so no call changes what a
 * later one returns. The class adds no data members, and a setter's value cannot be read back
 * through its getter. A test that needs a call recorded or a different answer overrides that
 * method in a derived class and inherits the rest.
 */
#pragma once
// A robot link with nothing behind it, for the app-interface tests and
// benchmarks: queries answer empty, commands do nothing, runners refuse to
// start. A test derives what it looks at from it.

#include "apps/AppRobotLink.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ZorvanTest {

class IdleAppRobotLink : public Zorvan::Apps::AppRobotLink {
public:
    // Null here and in CloneKinematic: code under test that dereferences either result needs an
    // override supplying a real object.
    std::shared_ptr<Zorvan::Hardware::HardwareProtocol> GetHardwareProtocol() const override { return nullptr; }
    Zorvan::Apps::InterpreterView GetInterpreter(Runner) const override { return {}; }
    Zorvan::Apps::PositionInterfaceView GetPositionInterface() const override { return {}; }
    std::uint64_t GetPublicationCount() const override { return 0; }
    // Success leaves the string argument untouched, so text the caller already had in it survives;
    // the next three commands do the same.
    bool EnableMotors(bool, std::string&) override { return true; }
    bool ResetErrors(std::string&) override { return true; }
    bool ReferenceAllJoints(bool, std::string&) override { return true; }
    bool ReferenceJoint(bool, unsigned, std::string&) override { return true; }
    void SetSimulatedDIn(int, bool) override {}
    void SetManualDOut(int, bool) override {}
    void SetGlobalSignal(int, bool) override {}
    // The argument is ignored: SetOverride(50.0f) still returns 100.0f.
    float SetOverride(float) override { return 100.0f; }
    void SetExternalVelocity(int, float) override {}
    float GetExternalVelocity(int) const override { return 0.0f; }
    int GetExternalAxisCount() const override { return 0; }
    bool IsExternalAxisInVelocityMode(int) const override { return false; }
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> CloneKinematic() const override { return nullptr; }
    void ResetPartsCounters() override {}
    std::chrono::nanoseconds GetLastProgramDuration() const override { return {}; }
    Zorvan::Apps::RobotSystemView GetSystemView() const override { return {}; }
    int CheckProgramName(Runner, const std::string&) const override { return 0; }
    int LoadProgram(Runner, const std::string&) override { return 0; }
    // Stays false even after LoadProgram has returned 0.
    bool IsProgramLoaded(Runner) const override { return false; }
    void UnloadPrograms(Runner) override {}
    bool StartAt(Runner, const std::string&, int) override { return false; }
    void SetReplayMode(Runner, int) override {}
    // Refuses without writing a reason into the string.
    bool StartRunner(Runner, std::string&) override { return false; }
    void PauseRunner(Runner) override {}
    void StopRunner(Runner) override {}
    bool StartPositionInterface() override { return false; }
    void StopPositionInterface() override {}
    void UsePositionInterface(bool) override {}
    void MoveTo(const Zorvan::Apps::MoveToTarget&) override {}
};

} // namespace ZorvanTest
