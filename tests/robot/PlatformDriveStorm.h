#pragma once
// The drive storm's platform families: the six-axis arm on the QTX bus with
// the wheels of a mobile platform beside its joints, each wheel an
// emulated module that records the set-points it receives, and the real
// mission interpreter. CANopen drives no platform axes, so the wheels run
// over QTX only. A wheel faults, falls silent, restarts or loses its
// power as the arm's drives do (RobotDriveRig.h); a wheel whose power stage
// goes off stands where it is (it does not roll on).
//
// The wheels are judged on what they received: a wheel that follows, from
// rest where it stands, within the platform's speed and its ramp (the
// moving averages of the platform kinematic: its velocity may change per
// cycle by no more than a command's full swing over the filter's window);
// none but where it stands to a wheel that does not follow; and no moving
// wheel left without set-points (stopped at once) unless it faulted itself
// or the motors went off.

#include "RobotDriveRig.h"

#include "config/StateSingleton.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "platform/PlatformKinematic.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace ZorvanTest {

// A platform of the test data (Data/MobilePlatforms/<file>/<file>.xml) and
// the CAN ids of its wheels, in wheel order.
struct PlatformFamily {
    const char* name;
    const char* type; // "Differential" or "Mecanum"
    const char* file;
    std::vector<unsigned> wheels;
};

inline const std::vector<PlatformFamily>& PlatformFamilies()
{
    static const std::vector<PlatformFamily> families = {
        {"Differential", "Differential", "StormDifferential", {112, 128}},
        {"Mecanum", "Mecanum", "StormMecanum", {112, 128, 144, 160}},
    };
    return families;
}

inline void PrintTo(const PlatformFamily& family, std::ostream* out) { *out << family.name; }
inline std::string PlatformName(const testing::TestParamInfo<PlatformFamily>& info) { return info.param.name; }

// The mission events of every interpreter of the process (a plain hook).
class PlatformMissionEvents {
public:
    struct Event {
        int event;
        int command;
        std::string text;
    };
    static PlatformMissionEvents& Instance()
    {
        static PlatformMissionEvents events;
        return events;
    }
    static void Hook(Zorvan::CRIEventType event, int command, int, const std::string&, const std::string& text)
    {
        PlatformMissionEvents& e = Instance();
        std::lock_guard lock(e.m_Mutex);
        e.m_Events.push_back({static_cast<int>(event), command, text});
    }
    std::vector<Event> Take()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Events, {});
    }

private:
    std::mutex m_Mutex;
    std::vector<Event> m_Events;
};

class PlatformDriveRig : public RobotDriveTest {
protected:
    void SetUp() override
    {
        RobotDriveTest::SetUp();
        Zorvan::RobotMaster::SetMissionInterpreterFactory(&Zorvan::ProgramsPltf::MakeMissionInterpreter);
        std::filesystem::create_directories(m_Root / "Data/Missions");
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = [this](const std::string& text) {
            std::lock_guard lock(m_MessageMutex);
            m_Messages.push_back(text);
        };
        PlatformMissionEvents::Instance().Take();
    }
    void TearDown() override
    {
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = nullptr;
        RobotDriveTest::TearDown();
    }

    // The arm on QTX, enabled; the platform's wheels beside it, standing at
    // 0, heard, the motors enabled again (the new modules switched them
    // off), recording.
    void BuildPlatform(const PlatformFamily& family)
    {
        m_Platform = family;
        m_WheelFaults.assign(family.wheels.size(), {});
        m_OffTimes.clear();
        ASSERT_NO_FATAL_FAILURE(BuildOn(DriveBus::Qtx));
        for (unsigned id : family.wheels)
            qtxEmulator->AddAxis(id);
        robot->SetMobilePlatform(family.type, family.file, "", "", false);
        // No scanner here: the mecanum drive's collision slow-down would
        // hold it for want of scans.
        robot->SetIgnoreCollisionFlag(true);
        ASSERT_EQ(protocol->GetPlatformAxisCount(), family.wheels.size());
        Tick(3);
        robot->EnableMotors(true);
        Tick(5);
        ASSERT_TRUE(Ready()) << Published().hardwareStateString;
        // A platform that has stood a while: its moving averages are full of
        // rest (fresh ones take a first command whole).
        Tick(60);
        Mission().SetSleepFunction([](std::chrono::milliseconds) {});
        Mission().m_CRIServerCallback.store(&PlatformMissionEvents::Hook);
        for (unsigned id : family.wheels)
            qtxEmulator->Update(id, [](auto& m) {
                m.received.clear();
                m.recordSetPoints = true;
            });
        StartRecording();
        DrainRelay();
        Messages();
        PlatformMissionEvents::Instance().Take();
    }

    Zorvan::ProgramsPltf::IPOPltf& Mission() const
    {
        return dynamic_cast<Zorvan::ProgramsPltf::IPOPltf&>(*robot->GetMissionInterpreter());
    }
    // Writes Data/Missions/<name> and loads it (the load stops any mission).
    void LoadMission(const std::string& name, const std::string& entries)
    {
        m_Root.WriteFile("Data/Missions/" + name, "<?xml version=\"1.0\"?>\n<Program>\n" + entries + "</Program>\n");
        ASSERT_EQ(Mission().LoadProgramSynchronous(name, true), 0);
        ASSERT_EQ(Mission().getProgramFile(), name) << "the mission did not load";
    }
    static std::string Forward(int nr, double percent, double metres)
    {
        return "<Forward Nr=\"" + std::to_string(nr) + "\" Type=\"Odometry\" Velocity=\"" + std::to_string(percent) +
            "\" Distance=\"" + std::to_string(metres) + "\"/>\n";
    }
    static std::string Lateral(int nr, double percent, double metres)
    {
        return "<Lateral Nr=\"" + std::to_string(nr) + "\" Type=\"Odometry\" Velocity=\"" + std::to_string(percent) +
            "\" Distance=\"" + std::to_string(metres) + "\"/>\n";
    }
    static std::string Rotate(int nr, double percent, double degrees)
    {
        return "<Rotate Nr=\"" + std::to_string(nr) + "\" Type=\"Odometry\" Velocity=\"" + std::to_string(percent) +
            "\" Angle=\"" + std::to_string(degrees) + "\"/>\n";
    }

    std::vector<std::string> Messages()
    {
        std::lock_guard lock(m_MessageMutex);
        return std::exchange(m_Messages, {});
    }
    static bool HasPrefix(const std::vector<std::string>& texts, const std::string& prefix)
    {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    }

    std::int32_t WheelPosition(unsigned k) const { return qtxEmulator->Get(m_Platform.wheels[k]).positionTicks; }
    std::vector<ReceivedSetPoint> WheelReceived(unsigned k) const
    {
        return qtxEmulator->Get(m_Platform.wheels[k]).received;
    }
    // The last set-point of every wheel, in ticks.
    std::vector<std::int32_t> WheelTargets() const
    {
        std::vector<std::int32_t> targets;
        for (unsigned k = 0; k < m_Platform.wheels.size(); ++k) {
            const std::vector<ReceivedSetPoint> points = WheelReceived(k);
            targets.push_back(points.empty() ? WheelPosition(k) : points.back().target);
        }
        return targets;
    }
    // Every wheel driven now was sent the same target for the last five
    // cycles: the platform's ramp has run out. (The operator's reset and
    // enable wait for that here: the controller's own wait covers the
    // arm's drives.)
    bool WheelsAtRest() const
    {
        for (unsigned k = 0; k < m_Platform.wheels.size(); ++k) {
            const std::vector<ReceivedSetPoint> points = WheelReceived(k);
            if (points.size() < 5 || clock.Now() - points.back().at > Cycle * 3)
                continue;
            for (std::size_t i = points.size() - 5; i < points.size(); ++i)
                if (points[i].target != points.back().target)
                    return false;
        }
        return true;
    }
    bool WheelsFollow() const
    {
        for (unsigned k = 0; k < m_Platform.wheels.size(); ++k) {
            const std::vector<ReceivedSetPoint> points = WheelReceived(k);
            if (points.empty() || !points.back().enabled)
                return false;
        }
        return true;
    }

    // The motors switched off by the operator: every drive stops.
    void WheelMotorsOff()
    {
        m_OffTimes.push_back(clock.Now());
        MotorsOff();
    }
    // What can happen to wheel k (QTX), as to the arm's drives.
    void InjectWheel(DriveFault fault, unsigned k)
    {
        m_WheelFaults[k].push_back(clock.Now());
        const unsigned id = m_Platform.wheels[k];
        switch (fault) {
        case DriveFault::Fault: qtxEmulator->Update(id, [](auto& m) { m.errorBits |= 0x84; }); break;
        case DriveFault::Silence: qtxEmulator->Update(id, [](auto& m) { m.silent = true; }); break;
        case DriveFault::PowerLoss:
            qtxEmulator->Update(id, [](auto& m) {
                m.silent = true;
                m.deaf = true;
            });
            break;
        default:
            qtxEmulator->Update(id, [](auto& m) {
                m.errorBits = 0x04;
                m.status = static_cast<std::uint8_t>(m.status & ~0xC0);
            });
            qtxEmulator->SendStartUp(id);
            break;
        }
    }
    // Silence ends; power comes back (the module restarted where it stands).
    void EndWheelFault(DriveFault fault, unsigned k)
    {
        const unsigned id = m_Platform.wheels[k];
        if (fault == DriveFault::Silence) {
            qtxEmulator->Update(id, [](auto& m) { m.silent = false; });
        } else if (fault == DriveFault::PowerLoss) {
            const std::int32_t ticks = qtxEmulator->Get(id).positionTicks;
            qtxEmulator->Update(id, [](auto& m) {
                m.silent = false;
                m.deaf = false;
            });
            qtxEmulator->PowerCycle(id, ticks);
        }
    }

    // The limits of every wheel (degrees of wheel rotation): the platform's
    // speed, and its ramp.
    AxisSetPointLimits WheelLimits() const
    {
        const std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic> platform = robot->GetPlatformKinematic();
        const Zorvan::MobilePlatform::PlatformKinematic& p = *platform;
        const double radius = p.GetWheelRadius();
        const double toDegrees = 180.0 / std::numbers::pi;
        // Wheel degrees per mm forward or sideways, and per degree turned.
        double along = 360.0 / (2.0 * std::numbers::pi * radius);
        double across = 0.0;
        double turn = 0.5 * p.GetPlatformWidth() / radius;
        if (std::string(m_Platform.type) == "Mecanum") {
            along = toDegrees / radius;
            across = along;
            turn = 0.5 * (p.GetPlatformLength() + p.GetPlatformWidth()) / radius;
        }
        const double forward = p.GetMaxForward() * 1000.0;
        const double lateral = p.GetMaxLateral() * 1000.0;
        const double rotation = p.GetMaxRotation();
        const double cycle = std::chrono::duration<double>(Cycle).count();
        AxisSetPointLimits limits;
        limits.scale = p.m_GearScale;
        limits.velocity = along * forward + across * lateral + turn * rotation;
        // A moving average of window n changes by at most the full swing of
        // its command (-max to max) over n, each cycle.
        limits.acceleration =
            (along * 2.0 * forward / 30.0 + across * 2.0 * lateral / 50.0 + turn * 2.0 * rotation / 30.0) / cycle;
        limits.cycle = Cycle;
        return limits;
    }

    // Every wheel's set-points judged; empty when all hold.
    std::vector<std::string> JudgedWheels() const
    {
        std::vector<std::string> found;
        for (unsigned k = 0; k < m_Platform.wheels.size(); ++k) {
            const AxisSetPointLimits limits = WheelLimits();
            std::vector<ReceivedSetPoint> points = WheelReceived(k);
            // A wheel that faulted by itself between two cycles gets the
            // set-point of the next one before the controller can know.
            points.erase(std::remove_if(points.begin(), points.end(),
                                        [&](const ReceivedSetPoint& p) {
                                            return !p.enabled && Within(m_WheelFaults[k], p.at - Cycle, p.at);
                                        }),
                         points.end());
            const std::string wheel = "wheel " + std::to_string(k + 1) + " ";
            for (const std::string& text : JudgeReceived(points, limits))
                found.push_back(wheel + text);
            for (const std::string& text : JudgeNotFollowing(points, limits))
                found.push_back(wheel + text);
            for (const std::string& text : StoppedAtOnce(points, limits, m_WheelFaults[k], m_OffTimes))
                found.push_back(wheel + text);
        }
        return found;
    }
    static bool Within(const std::vector<Zorvan::SteadyTime>& times, Zorvan::SteadyTime from, Zorvan::SteadyTime to)
    {
        return std::any_of(times.begin(), times.end(), [&](Zorvan::SteadyTime t) { return t >= from && t <= to; });
    }

    PlatformFamily m_Platform{};
    std::vector<std::vector<Zorvan::SteadyTime>> m_WheelFaults; // per wheel: when InjectWheel hit it
    std::vector<Zorvan::SteadyTime> m_OffTimes; // when the motors went off (WheelMotorsOff)
    std::mutex m_MessageMutex;
    std::vector<std::string> m_Messages;
};

} // namespace ZorvanTest
