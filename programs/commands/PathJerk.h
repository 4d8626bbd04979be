#pragma once
// The jerk-limited change of the Path command's speed (CommandPathSpeed.h):
// the speed along the points changes its acceleration at most at the
// robot file's jerk (AccLinInc), as a line's profile does, so a braking
// starts early enough to build up its deceleration and to let it go again
// before the speed it comes down to.
//
// Units: mm, mm/s, mm/s², mm/s³. Pure functions, [tick]-safe.

namespace Zorvan::Programs::PathJerk {

// The least way (mm) in which a speed v changing now at a comes down to at
// most cap, its change back at 0 there, decelerating at most at rate and
// changing the acceleration at most at jerk. 0 where the speed never
// passes cap. Without a jerk (0), the way of a braking at rate.
double BrakingWay(double v, double a, double cap, double rate, double jerk);

// Where the speed v changing at a settles when the change is let go to 0
// at jerk from now (a jerk of 0 lets it go at once).
double Settled(double v, double a, double jerk);

// The change of speed (mm/s²) to take now so that the speed settles at
// target (Settled) after this cycle of seconds.
double ChangeToSettle(double v, double target, double jerk, double seconds);

} // namespace Zorvan::Programs::PathJerk
