#pragma once
// The serial set-up of the text-protocol sensors (time-of-flight ring,
// magnetic track sensor): opened read-write, not as controlling terminal,
// non-blocking; raw 8N1 at 115200 baud, no echo, no canonical input, no
// signals, no software flow control, reads that return at once (VMIN 0,
// VTIME 0). Each sensor logs the steps with its own prefix.
//
// Threads: called by a sensor's own thread while it connects.

#include <string>

namespace Zorvan::Sensors {

// prefix: "TrackingSensor: ", "ToF Sensor: ". The descriptor, or -1 after
// the failing step's log line (missing path WARN, open WARN, not a tty and
// the termios steps ERROR).
int OpenSensorPort(const std::string& path, const char* prefix);

} // namespace Zorvan::Sensors
