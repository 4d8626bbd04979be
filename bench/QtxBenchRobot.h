#pragma once
// The six-axis QTX robot file's bus section of the benchmarks (module ids
// 0x10 to 0x60), for the QTX cycle and as the peer of other protocols.

namespace ZorvanBench {

inline constexpr const char* QtxRobot =
    "<Robot><BusConfiguration GapMS='0'><Joints NrOfJoints='6'/>"
    "<Joint0 ID='16' GearScale='100' GearZero='0' GearPlay='0' GearPlayInc='0' CurrentScale='1' CurrentZero='0'/>"
    "<Joint1 ID='32' GearScale='100' GearZero='0' GearPlay='0' GearPlayInc='0' CurrentScale='1' CurrentZero='0'/>"
    "<Joint2 ID='48' GearScale='100' GearZero='0' GearPlay='0' GearPlayInc='0' CurrentScale='1' CurrentZero='0'/>"
    "<Joint3 ID='64' GearScale='100' GearZero='0' GearPlay='0' GearPlayInc='0' CurrentScale='1' CurrentZero='0'/>"
    "<Joint4 ID='80' GearScale='100' GearZero='0' GearPlay='0' GearPlayInc='0' CurrentScale='1' CurrentZero='0'/>"
    "<Joint5 ID='96' GearScale='100' GearZero='0' GearPlay='0' GearPlayInc='0' CurrentScale='1' CurrentZero='0'/>"
    "</BusConfiguration><Referencing Mandatory='true'/></Robot>";

} // namespace ZorvanBench
