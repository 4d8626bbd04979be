// The wheel configuration of PlatformKinematic is inline (the hardware layer
// uses it without linking this library); the platform classes add their
// sources beside this one.
#include "platform/PlatformKinematic.h"
