#!/usr/bin/python3
"""Odometry oracle for the platform tests (standard library only).

For a constant forward velocity vx (mm/s) and rotation omega (deg/s),
integrated over N cycles of dt seconds from the origin, prints three poses
in double precision, one per line, "name x_m y_m heading_deg":

  arc       the exact circular arc (straight line when omega is 0)
  midpoint  second-order Runge-Kutta odometry: each step along the
            mid-cycle heading, as common differential-drive controllers do
  endpoint  each step along the end-of-cycle heading
"""

import argparse
import math


def integrate(vx, omega_deg, dt, cycles, fraction):
    x = y = theta = 0.0
    step = vx * dt / 1000.0
    turn = math.radians(omega_deg) * dt
    for _ in range(cycles):
        direction = theta + fraction * turn
        x += step * math.cos(direction)
        y += step * math.sin(direction)
        theta += turn
    return x, y, theta


def arc(vx, omega_deg, dt, cycles):
    t = dt * cycles
    v = vx / 1000.0
    w = math.radians(omega_deg)
    if w == 0.0:
        return v * t, 0.0, 0.0
    theta = w * t
    radius = v / w
    return radius * math.sin(theta), radius * (1.0 - math.cos(theta)), theta


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vx", type=float, required=True, help="mm/s")
    parser.add_argument("--omega", type=float, required=True, help="deg/s")
    parser.add_argument("--dt", type=float, required=True, help="s")
    parser.add_argument("--cycles", type=int, required=True)
    a = parser.parse_args()
    rows = [
        ("arc", arc(a.vx, a.omega, a.dt, a.cycles)),
        ("midpoint", integrate(a.vx, a.omega, a.dt, a.cycles, 0.5)),
        ("endpoint", integrate(a.vx, a.omega, a.dt, a.cycles, 1.0)),
    ]
    for name, (x, y, theta) in rows:
        print("%s %.12f %.12f %.12f" % (name, x, y, math.degrees(theta)))


if __name__ == "__main__":
    main()
