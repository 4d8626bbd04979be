#pragma once
// How far one joint may move in the next cycle: within its velocity limit,
// within its acceleration limit of the step before, and never so fast near
// a software limit that it could not stop on it. Every motion source that
// makes its own joint steps (streamed positions, jogging) goes through this,
// so that no step a drive would fault on leaves the cycle.
//
// Steps are in joint units per cycle; "change" is the acceleration limit as
// the largest change of the step from one cycle to the next
// (acceleration x cycle time squared).

namespace Zorvan::Motion {

// The largest step from which a joint can still come to rest within
// distance, each following step at most change smaller; 0 without room.
double BrakeableStep(double distance, double change);

struct JointStepLimit {
    double most = 0.0; // velocity limit per cycle; 0: the joint does not move
    double change = 0.0; // acceleration limit per cycle squared; 0 or less: none
    bool hasRange = false; // a software range to stop within
    double min = 0.0;
    double max = 0.0;
};

// The next step of a joint braking from the step previous at its
// acceleration limit (change); without one (0 or less) it stops at once.
double BrakingStep(double previous, double change);

// How far a joint still travels after the step step when it brakes from
// it with BrakingStep, cycle by cycle, until it stands (signed like step).
double BrakingDistance(double step, double change);

// The step closest to wanted that the limits allow after the step
// previous, with the joint at at. Where the limits disagree (a joint
// already too fast to stop before its range end), the range wins over the
// acceleration and the velocity over both.
double LimitJointStep(double wanted, double previous, double at, const JointStepLimit& limit);

} // namespace Zorvan::Motion
