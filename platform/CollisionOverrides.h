#pragma once
// The four collision factors that limit a platform velocity near an
// obstacle, each from 0 (stop) to 1 (free): front scales vx > 0, left
// vy > 0, rear vx not above 0, right vy not above 0. Computed by the laser
// scanner, held by the sensor hub, applied by the mecanum drive. Stale: the
// scans behind them stopped coming, so they are all 0 and the drive brakes
// along its ramp (an obstacle, by contrast, stops it at once).

namespace Zorvan {

struct CollisionOverrides {
    double front = 1.0;
    double left = 1.0;
    double rear = 1.0;
    double right = 1.0;
    bool stale = false;

    bool operator==(const CollisionOverrides&) const = default;
};

} // namespace Zorvan
