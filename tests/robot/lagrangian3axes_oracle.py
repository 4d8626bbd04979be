#!/usr/bin/python3
"""Independent oracle of the three-axis joint dynamics model.

Derives, with sympy, the energies of a base axis turning about the vertical
with a two-link arm on it (each link a point mass at its middle, link angles
measured from the vertical), and writes two tables that the C++ tests read:

  lagrangian3axes_gravity.csv  the static joint forces dV/dq of joints 1 and 2
                               (N m per radian of joint angle) over a grid of
                               angles, offsets and axis scales;
  lagrangian3axes_kinetic.csv  the kinetic energy as the model computes it
                               (the as-written form with the derived last
                               term) and as derived, both times 180/pi, the
                               factor the model's energies carry.

It also compares the as-written kinetic energy with the derived one term by
term and writes the result at the head of the kinetic table.

Usage: lagrangian3axes_oracle.py DIR          write the tables into DIR
       lagrangian3axes_oracle.py --check DIR  exit 1 when DIR's tables differ
"""

import math
import sys

import sympy as sp

t = sp.Symbol("t")
m1, m2, l1, l2, g = sp.symbols("m1 m2 l1 l2 g", positive=True)
w0, w1, w12 = sp.symbols("w0 w1 w12")
th1s, phs = sp.symbols("theta1 phi")
psi = sp.Function("psi")(t)  # base angle
th1 = sp.Function("theta1")(t)  # first link, from the vertical
ph = sp.Function("phi")(t)  # second link, absolute, from the vertical


def point(r, z):
    return sp.Matrix([r * sp.cos(psi), r * sp.sin(psi), z])


p1 = point(l1 / 2 * sp.sin(th1), l1 / 2 * sp.cos(th1))
p2 = point(l1 * sp.sin(th1) + l2 / 2 * sp.sin(ph), l1 * sp.cos(th1) + l2 / 2 * sp.cos(ph))


def speed_squared(p):
    v = p.diff(t)
    return (v.T * v)[0]


rates = {psi.diff(t): w0, th1.diff(t): w1, ph.diff(t): w12}
angles = {th1: th1s, ph: phs}


def canonical(expr):
    """Expanded, with every cos^2 written as 1 - sin^2: zero exactly when expr is."""
    expr = sp.expand(expr)
    for angle in (psi, th1s, phs):
        expr = sp.expand(expr.subs(sp.cos(angle)**2, 1 - sp.sin(angle)**2))
    return expr


T_derived = canonical((m1 / 2 * speed_squared(p1) + m2 / 2 * speed_squared(p2)).subs(rates).subs(angles))
assert not T_derived.has(psi), "the base angle must drop out of the kinetic energy"
V_derived = (g * (m1 * p1[2] + m2 * p2[2])).subs(angles)

s1, c1, sphi, cphi = sp.sin(th1s), sp.cos(th1s), sp.sin(phs), sp.cos(phs)


def t_as_written(last_term):
    return ((m1 * l1**2 / 8) * (w1**2 + w0**2 * s1**2)
            + (m2 * l1**2 / 2) * (w1**2 * c1**2 + w0**2 * s1**2)
            + (m2 * l1 * l2 / 2) * (w1 * w12 * c1 * cphi + w0**2 * s1 * sphi)
            + (m2 * l2**2 / 8) * (w12**2 * cphi**2 + w0**2 * sphi**2 + w1**2 * s1**2
                                  + 2 * w1 * w12 * s1 * sphi + last_term))


T_sin = t_as_written(w12**2 * sphi)  # "w12^2 sin(phi)", as the text has it
T_sin2 = t_as_written(w12**2 * sphi**2)  # the square

MONOMIALS = [("w0^2", w0**2), ("w1^2", w1**2), ("w1*w12", w1 * w12), ("w12^2", w12**2),
             ("w0*w1", w0 * w1), ("w0*w12", w0 * w12)]


def coefficients(expr):
    poly = sp.Poly(sp.expand(expr), w0, w1, w12)
    return {name: poly.coeff_monomial(mono) for name, mono in MONOMIALS}


def compare(name, candidate):
    derived = coefficients(T_derived)
    other = coefficients(candidate)
    lines = []
    for key, _ in MONOMIALS:
        difference = canonical(derived[key] - other[key])
        verdict = "agrees" if difference == 0 else "differs by " + str(sp.factor(difference))
        lines.append("# %s, coefficient of %s: %s" % (name, key, verdict))
    return lines


def number(value):
    return "%.12g" % float(value)


def gravity_rows():
    q1, q2 = sp.symbols("q1 q2")  # joint angles in radians
    off1, off2, sc1, sc2 = sp.symbols("off1 off2 sc1 sc2")
    theta1 = off1 + sc1 * q1
    V = V_derived.subs({th1s: theta1, phs: theta1 + off2 + sc2 * q2})
    arguments = (m1, l1, m2, l2, g, off1, off2, sc1, sc2, q1, q2)
    forces = [sp.lambdify(arguments, sp.diff(V, q), "math") for q in (q1, q2)]
    params = [(1.0, 200.0, 1.0, 200.0, 9.807), (2.5, 350.0, 0.8, 420.0, 9.81)]
    offsets = [(0.0, 0.0), (30.0, -45.0), (-90.0, 15.0)]
    scales = [(1.0, 1.0), (-1.0, 0.5)]
    angles1 = [-120.0, -30.0, 0.0, 45.0, 100.0]
    angles2 = [-75.0, 0.0, 20.0, 135.0]
    rows = []
    for mass1, length1, mass2, length2, gravity in params:
        for o1, o2 in offsets:
            for k1, k2 in scales:
                for a1 in angles1:
                    for a2 in angles2:
                        values = (mass1, length1 / 1000, mass2, length2 / 1000, gravity, math.radians(o1),
                                  math.radians(o2), k1, k2, math.radians(a1), math.radians(a2))
                        rows.append([mass1, length1, mass2, length2, gravity, o1, o2, k1, k2, a1, a2,
                                     forces[0](*values), forces[1](*values)])
    header = "Mass1,JointLength1,Mass2,JointLength2,Gravity,Offset1,Offset2,AxisScale1,AxisScale2,q1,q2,F1,F2"
    lines = ["# Static joint forces dV/dq (N m per radian of joint angle) of the derived potential energy;",
             "# lengths in mm, offsets and angles in degrees, as the robot file and the joints give them.",
             header]
    lines += [",".join(number(v) for v in row) for row in rows]
    return lines


def kinetic_rows():
    factor = 180 / sp.pi
    # Rows with l2 = 2 l1, where the as-written terms of w1^2 and w1*w12
    # coincide with the derived ones, and rows with other lengths.
    params = [(1.0, 200.0, 1.0, 400.0), (2.0, 150.0, 0.5, 300.0), (1.5, 300.0, 0.7, 250.0),
              (0.9, 180.0, 1.3, 500.0)]
    settings = [(0.0, 0.0, 1.0, 1.0), (20.0, -35.0, -1.0, 0.5)]
    # q1, q2 (degrees) and the rates of joints 0, 1, 2 (degrees/s).
    motions = [(30.0, 0.0, 0.0, 0.0, 40.0), (-45.0, 60.0, 90.0, 25.0, -30.0), (10.0, 120.0, -70.0, -60.0, 15.0),
               (0.0, -20.0, 35.0, 0.0, 45.0)]
    q1, q2, v0, v1, v2 = sp.symbols("q1 q2 v0 v1 v2")  # degrees and degrees per second
    off1, off2, sc1, sc2 = sp.symbols("off1 off2 sc1 sc2")
    theta1 = off1 + sc1 * q1 * sp.pi / 180
    mapping = {th1s: theta1, phs: theta1 + off2 + sc2 * q2 * sp.pi / 180, w0: v0 * sp.pi / 180,
               w1: sc1 * v1 * sp.pi / 180}
    mapping_w12 = {w12: sc1 * v1 * sp.pi / 180 + sc2 * v2 * sp.pi / 180}
    arguments = (m1, l1, m2, l2, off1, off2, sc1, sc2, q1, q2, v0, v1, v2)
    model = sp.lambdify(arguments, T_sin2.subs(mapping_w12).subs(mapping) * factor, "math")
    derived = sp.lambdify(arguments, T_derived.subs(mapping_w12).subs(mapping) * factor, "math")
    rows = []
    for mass1, length1, mass2, length2 in params:
        for o1, o2, k1, k2 in settings:
            for a1, a2, r0, r1, r2 in motions:
                values = (mass1, length1 / 1000, mass2, length2 / 1000, math.radians(o1), math.radians(o2), k1, k2,
                          a1, a2, r0, r1, r2)
                tm = model(*values)
                td = derived(*values)
                if length2 == 2 * length1 and abs(tm - td) > 1e-12 * max(1, abs(td)):
                    raise SystemExit("as-written form with the squared last term differs from the derivation "
                                     "at l2 = 2 l1: %s" % values)
                rows.append([mass1, length1, mass2, length2, o1, o2, k1, k2, a1, a2, r0, r1, r2, tm, td])
    header = ("Mass1,JointLength1,Mass2,JointLength2,Offset1,Offset2,AxisScale1,AxisScale2,q1,q2,"
              "qdot0,qdot1,qdot2,TModel,TDerived")
    lines = ["# Kinetic energy times 180/pi; lengths in mm, offsets and angles in degrees, rates in degrees/s.",
             "# TModel: the as-written form with w12^2 sin^2(phi) as its last term; TDerived: the derivation.",
             "# Term by term against the derivation (phi the absolute angle of the second link):"]
    lines += compare("as written, last term w12^2 sin(phi)", T_sin)
    lines += compare("with the last term w12^2 sin^2(phi)", T_sin2)
    lines.append(header)
    lines += [",".join(number(v) for v in row) for row in rows]
    return lines


def same_table(stored, derived):
    """Comment and title lines alike, numbers within rounding of the last digits."""
    if len(stored) != len(derived):
        return False
    for a, b in zip(stored, derived):
        if a.startswith("#") or a.startswith("Mass") or b.startswith("#") or b.startswith("Mass"):
            if a != b:
                return False
            continue
        x, y = [float(v) for v in a.split(",")], [float(v) for v in b.split(",")]
        if len(x) != len(y) or any(abs(u - v) > 1e-9 * max(1.0, abs(v)) for u, v in zip(x, y)):
            return False
    return True


def main(argv):
    check = len(argv) > 1 and argv[1] == "--check"
    folder = argv[-1] if len(argv) > (2 if check else 1) else None
    if folder is None:
        print(__doc__)
        return 2
    tables = {"lagrangian3axes_gravity.csv": gravity_rows(), "lagrangian3axes_kinetic.csv": kinetic_rows()}
    status = 0
    for name, lines in tables.items():
        text = "\n".join(lines) + "\n"
        path = folder.rstrip("/") + "/" + name
        if check:
            with open(path) as f:
                if not same_table(f.read().splitlines(), lines):
                    print("%s is not what the derivation gives" % path)
                    status = 1
        else:
            with open(path, "w") as f:
                f.write(text)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
