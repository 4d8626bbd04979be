#!/usr/bin/python3
"""Writes the DXF and CSV fixtures of the path-file tests into
tests/data/programs/pathfile/ (run it by hand with Debian's python3 and
python3-ezdxf; the output is committed).

DXF drawings are made with ezdxf in R12 and R2000. Beside each drawing that
is compared point by point, "<name>.expected" lists the points the reader must
give in file order at an angle resolution of 1 degree, one "x;y;z;type" line
each, computed from ezdxf's own geometry: Circle/Arc.vertices() at the arc
angles, and ezdxf.math.bulge_to_arc() for the centre and radius of every
bulge, sampled at the whole degrees strictly inside the arc. CSV files are
written with Python's csv module (delimiter ';', CRLF line ends).
"""

import csv
import math
import os
import struct
import sys

import ezdxf
from ezdxf.math import Vec2, bulge_to_arc

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "programs", "pathfile")


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


class Expected:
    def __init__(self):
        self.points = []

    def add(self, x, y, z, kind):
        self.points.append((x, y, z, kind))

    def arc(self, entity, start, end):
        """Arc points as the reader makes them: start, steps of 1 degree
        (rounded to float after each step) while not above end, then end."""
        if start > end:
            end += 360.0
        angles = [start]
        angle = f32(start)
        while True:
            angle = f32(angle + 1.0)
            if angle > end:
                break
            angles.append(angle)
        angles.append(end)
        vertices = list(entity.vertices(angles))
        for i, v in enumerate(vertices):
            kind = 1 if i == 0 else (2 if i == len(vertices) - 1 else 0)
            self.add(v.x, v.y, v.z, kind)

    def polyline(self, vertices, closed):
        """vertices: (x, y, z, bulge); the bulge belongs to the segment that
        starts at its vertex."""
        vertices = list(vertices)
        if closed:
            x, y, z, _ = vertices[0]
            vertices.append((x, y, z, 0.0))
        first = len(self.points)
        for i, (x, y, z, bulge) in enumerate(vertices):
            self.add(x, y, z, 1 if i == 0 else 0)
            if bulge != 0 and i + 1 < len(vertices):
                nx, ny = vertices[i + 1][0], vertices[i + 1][1]
                self.bulge((x, y), (nx, ny), bulge)
        x, y, z, _ = self.points[-1]
        self.points[-1] = (x, y, z, 2)
        assert len(self.points) > first

    def bulge(self, p1, p2, bulge):
        centre, _, _, radius = bulge_to_arc(Vec2(p1), Vec2(p2), bulge)

        def angle(p):
            a = math.degrees(math.atan2(p[1] - centre.y, p[0] - centre.x)) % 360.0
            return a

        t1, t2 = angle(p1), angle(p2)
        for t in (t1, t2):
            frac = abs(t - round(t))
            # The whole degrees inside depend on the end angles; keep them
            # off whole numbers unless they are exact.
            assert frac > 1e-3 or frac < 1e-9, (p1, p2, bulge, t)
        if bulge > 0:
            if t1 > t2:
                t2 += 360.0
            k = math.trunc(t1 + 1.0)
            while k <= t2 - 1.0:
                self.point_on(centre, radius, k)
                k += 1
        else:
            if t1 < t2:
                t1 += 360.0
            k = math.trunc(t1 - 1.0)
            while k >= t2 + 1.0:
                self.point_on(centre, radius, k)
                k -= 1

    def point_on(self, centre, radius, degrees):
        a = math.radians(degrees)
        self.add(centre.x + radius * math.cos(a), centre.y + radius * math.sin(a), 0.0, 0)

    def write(self, name):
        with open(os.path.join(OUT, name), "w", newline="") as out:
            writer = csv.writer(out, delimiter=";", lineterminator="\n")
            for x, y, z, kind in self.points:
                writer.writerow(["%.6f" % x, "%.6f" % y, "%.6f" % z, kind])


def save(doc, name):
    doc.saveas(os.path.join(OUT, name))


# Bulge polylines whose arc ends lie off whole degrees.
OPEN_VERTICES = [(200.0, 0.0, 0.0, 0.4), (230.0, 7.0, 0.0, -0.7), (250.0, -3.0, 0.0, 0.25), (275.0, 20.0, 0.0, 0.0)]
CLOSED_VERTICES = [(300.0, 0.0, 0.0, 0.0), (340.0, 0.0, 0.0, 0.6), (340.0, 30.0, 0.0, -0.3), (310.0, 33.0, 0.0, 0.0)]
HALF_CIRCLE = [(1.0, 0.0, 0.0, 1.0), (-1.0, 0.0, 0.0, 0.0)]


def entities(version):
    """Every readable kind once, far apart, on layers whose names hold other
    entity names."""
    doc = ezdxf.new(version)
    for layer in ("ARC_MARKS", "LINES", "CONTOUR"):
        doc.layers.add(layer)
    msp = doc.modelspace()
    expected = Expected()

    point = msp.add_point((-50.0, 12.5, 3.0))
    expected.add(-50.0, 12.5, 3.0, 3)

    msp.add_line((0.0, 0.0, 0.0), (40.0, 5.0, 2.0), dxfattribs={"layer": "ARC_MARKS"})
    expected.add(0.0, 0.0, 0.0, 1)
    expected.add(40.0, 5.0, 2.0, 2)

    circle = msp.add_circle((100.0, 50.0, 1.5), 12.0, dxfattribs={"layer": "LINES"})
    expected.arc(circle, 0.0, 360.0)

    arc = msp.add_arc((-100.0, -40.0), 25.0, 30.25, 147.5)
    expected.arc(arc, 30.25, 147.5)

    wrap = msp.add_arc((-200.0, 40.0), 8.0, 300.5, 20.75)
    expected.arc(wrap, 300.5, 20.75)

    poly = msp.add_polyline2d([(x, y, b) for x, y, _, b in OPEN_VERTICES], format="xyb",
                              dxfattribs={"layer": "CONTOUR"})
    expected.polyline(OPEN_VERTICES, closed=False)

    msp.add_polyline2d([(x, y, b) for x, y, _, b in CLOSED_VERTICES], format="xyb", close=True)
    expected.polyline(CLOSED_VERTICES, closed=True)

    if version != "R12":
        lw = msp.add_lwpolyline([(x, y + 100.0, b) for x, y, _, b in OPEN_VERTICES], format="xyb",
                                dxfattribs={"layer": "CONTOUR"})
        expected.polyline([(x, y + 100.0, z, b) for x, y, z, b in OPEN_VERTICES], closed=False)
        msp.add_lwpolyline([(x, y + 100.0, b) for x, y, _, b in CLOSED_VERTICES], format="xyb", close=True)
        expected.polyline([(x, y + 100.0, z, b) for x, y, z, b in CLOSED_VERTICES], closed=True)
        # Flag 129 is closed plus linetype generation: the reader takes only "1" as closed.
        flagged = msp.add_lwpolyline([(x, y + 200.0, b) for x, y, _, b in CLOSED_VERTICES], format="xyb")
        flagged.dxf.flags = 129
        expected.polyline([(x, y + 200.0, z, b) for x, y, z, b in CLOSED_VERTICES], closed=False)

    save(doc, "entities_%s.dxf" % version)
    expected.write("entities_%s.expected" % version)


def half_circle(version):
    doc = ezdxf.new(version)
    msp = doc.modelspace()
    if version == "R12":
        msp.add_polyline2d([(x, y, b) for x, y, _, b in HALF_CIRCLE], format="xyb")
    else:
        msp.add_lwpolyline([(x, y, b) for x, y, _, b in HALF_CIRCLE], format="xyb")
    save(doc, "half_circle_%s.dxf" % version)


def ordering():
    """R12 drawings for the element order."""
    doc = ezdxf.new("R12")
    msp = doc.modelspace()
    msp.add_line((0.0, 0.0), (10.0, 0.0))
    msp.add_line((10.0, 0.0), (10.0, 10.0))
    save(doc, "end_to_start_R12.dxf")

    doc = ezdxf.new("R12")
    msp = doc.modelspace()
    msp.add_line((0.0, 0.0), (10.0, 0.0))
    msp.add_line((0.0, 0.0), (0.0, 10.0))
    save(doc, "start_to_start_R12.dxf")

    # Three separate strokes drawn in a poor order, one of them backwards.
    doc = ezdxf.new("R12")
    msp = doc.modelspace()
    msp.add_line((100.0, 0.0), (110.0, 0.0))
    msp.add_line((20.0, 0.0), (0.0, 0.0))
    msp.add_line((50.0, 0.0), (60.0, 0.0))
    msp.add_point((30.0, 0.0))
    save(doc, "strokes_R12.dxf")


def refused():
    doc = ezdxf.new("R2000")
    msp = doc.modelspace()
    msp.add_line((0.0, 0.0), (10.0, 0.0))
    msp.add_spline([(0.0, 0.0), (5.0, 5.0), (10.0, 0.0), (15.0, 5.0)])
    save(doc, "spline_R2000.dxf")

    doc = ezdxf.new("R2000")
    msp = doc.modelspace()
    msp.add_line((0.0, 0.0), (10.0, 0.0))
    msp.add_ellipse((0.0, 0.0), major_axis=(10.0, 0.0), ratio=0.5)
    save(doc, "ellipse_R2000.dxf")

    for version in ("R12", "R2000"):
        doc = ezdxf.new(version)
        block = doc.blocks.new("MARK")
        block.add_line((0.0, 0.0), (1.0, 1.0))
        msp = doc.modelspace()
        msp.add_line((0.0, 0.0), (10.0, 0.0))
        msp.add_blockref("MARK", (5.0, 5.0))
        if version != "R12":
            hatch = msp.add_hatch()
            hatch.paths.add_polyline_path([(0.0, 0.0), (4.0, 0.0), (4.0, 4.0)], is_closed=True)
        msp.add_line((20.0, 0.0), (30.0, 0.0))
        save(doc, "skipped_%s.dxf" % version)


def point_sequence(version):
    doc = ezdxf.new(version)
    msp = doc.modelspace()
    msp.add_point((10.0, 20.0, 5.0))
    msp.add_line((0.0, 0.0), (1.0, 1.0))
    msp.add_circle((-15.5, 7.25, 2.0), 4.0)
    msp.add_point((30.0, -40.0, 0.0))
    if version != "R12":
        msp.add_lwpolyline([(0.0, 0.0), (5.0, 5.0)])
    save(doc, "points_%s.dxf" % version)


def csv_files():
    # A path with orientation: header row, decimal commas, CRLF, a trailing
    # ';' after three values, a blank line at the end.
    with open(os.path.join(OUT, "oriented.csv"), "w", newline="") as out:
        writer = csv.writer(out, delimiter=";")
        writer.writerow(["x", "y", "z", "a", "b", "c"])
        writer.writerow(["1,5", "2", "3", "10", "20", "30"])
        writer.writerow(["4", "5,25", "6", "", "", ""])
        writer.writerow(["7", "8", "9"])
        writer.writerow(["10", "11", "12", ""])
        writer.writerow([])
    # A point sequence: "10,5;20;1" and friends.
    with open(os.path.join(OUT, "sequence.csv"), "w", newline="") as out:
        writer = csv.writer(out, delimiter=";")
        writer.writerow(["10,5", "20", "1"])
        writer.writerow(["-3", "4,75"])
        writer.writerow([])
        writer.writerow(["0", "0", "0"])


def main():
    os.makedirs(OUT, exist_ok=True)
    for version in ("R12", "R2000"):
        entities(version)
        half_circle(version)
        point_sequence(version)
    ordering()
    refused()
    csv_files()
    return 0


if __name__ == "__main__":
    sys.exit(main())
