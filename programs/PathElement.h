#pragma once
// One piece of a planned path: a main element per motion command (line,
// arc, joint set) or a blend between two of them. An element is sampled by
// its local time (ms since its own start) for the robot pose at that time.
//
// Lifecycle. The path generator creates an element with std::make_shared,
// then on its path thread calls SetMotionParameter, SetDebugFlag, Init,
// PrepareGeometry and, once every element of the look-ahead exists,
// PrepareAcceleration. From then on the element is read-only except for
// what GetPosition writes into the caller's record.
//
// Threads. [path thread] everything up to PrepareAcceleration (may
// allocate and throw); [tick] GetPosition, GetDuration, IsTimeInRange and
// GetVel, which the control cycle calls through the path generator:
// bounded, no allocation, no lock (the generator synchronises).

#include "core/MotionLimits.h"
#include "core/RobotState.h"
#include "core/Vector3.h"

#include <memory>
#include <string>
#include <vector>

namespace Zorvan::Programs {

class PathElement {
public:
    // Look-up table entry of the blend elements.
    struct TableElem {
        float t = 0.0f; // curve parameter, 0 to 1
        float dist = 0.0f; // distance along the curve from its start
        float dur = 0.0f; // ms from the blend's start at which t is reached
        // A blend that follows its curve's speed profile: the speed there
        // (units/s) and the parameter per unit of distance.
        float vel = 0.0f;
        float perUnit = 0.0f;
    };

    PathElement(int commandIndex, int successor) : m_CommandIndex(commandIndex), m_Successor(successor) {}
    virtual ~PathElement() = default;
    PathElement(const PathElement&) = delete;
    PathElement& operator=(const PathElement&) = delete;

    // "Line", "Circular", "Joint" or "Spline".
    virtual std::string GetType() const = 0;
    // [path thread] Plans the velocity profiles once the geometry is known.
    virtual void PrepareAcceleration() = 0;
    // [tick] Writes the pose at tMs into out; false while tMs lies inside
    // the element, true (and the end pose) otherwise.
    virtual bool GetPosition(float tMs, DataTypes::RobotState& out) = 0;
    // [path thread] As GetPosition, but the tool's angles A, B and C in out
    // may be left as they were: for a sampler that reads the pose's matrix
    // and joints only (the angles' trigonometry is a good part of a pose).
    virtual bool GetPose(float tMs, DataTypes::RobotState& out) { return GetPosition(tMs, out); }
    // Path velocity the element reaches.
    virtual float GetVel() const = 0;
    // Duration in ms.
    virtual float GetDuration() const = 0;
    // 0 <= tMs < duration.
    virtual bool IsTimeInRange(float tMs) const = 0;
    virtual std::string ToString() const = 0;
    virtual void SetDebugFlag(bool debug) { m_Debug = debug; }

    // The path generator's limits when it plans the element (the element
    // keeps them while it is sampled); no check. The generator hands one
    // shared set to every element of a path (a path of many short moves
    // holds every element at once); nobody changes them once handed over.
    void SetMotionParameter(const DataTypes::MotionLimits& limits)
    {
        m_Limits = std::make_shared<const DataTypes::MotionLimits>(limits);
    }
    void SetMotionParameter(std::shared_ptr<const DataTypes::MotionLimits> limits)
    {
        m_Limits = limits ? std::move(limits) : DefaultLimits();
    }
    // The limits of an element no generator planned: the struct's own.
    static const std::shared_ptr<const DataTypes::MotionLimits>& DefaultLimits()
    {
        static const std::shared_ptr<const DataTypes::MotionLimits> limits =
            std::make_shared<const DataTypes::MotionLimits>();
        return limits;
    }
    // 1 for v > 0, -1 for v < 0, else 0.
    static float signumLocal(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

    int m_CommandIndex; // motion command (in its program) that produced the element
    int m_Successor; // command index the program continues with afterwards
    float m_ElementVel = 100.0f; // joint set and blends only
    float m_ElementVelStart = 0.0f;
    float m_ElementVelEnd = 0.0f;
    std::shared_ptr<const DataTypes::MotionLimits> m_Limits = DefaultLimits();
    DataTypes::Vector3 m_DirectionStart{}; // unit tangent after the start cut
    DataTypes::Vector3 m_DirectionEnd{}; // unit tangent before the end cut
    bool m_Debug = false;
    std::vector<TableElem> m_Table; // blends only
};

// Base of the main elements (line, arc, joint set).
class PathElementMainBase : public PathElement {
public:
    using PathElement::PathElement;

    // [path thread] Stores the target and seeds the profiles. vel, velStart,
    // velEnd: velStart and velEnd each 0 or vel. accScale: the command's
    // acceleration fraction. The last two are unused (0).
    virtual void Init(const DataTypes::RobotState& target, float vel, float velStart, float velEnd, float accScale,
                      float, float) = 0;
    // [path thread] Takes the start, cuts distStart off the start and
    // distEnd off the end (where blends take over) and rewrites start and
    // end to the cut points.
    virtual void PrepareGeometry(DataTypes::RobotState& start, float distStart, float distEnd,
                                 DataTypes::RobotState& end) = 0;
};

} // namespace Zorvan::Programs
