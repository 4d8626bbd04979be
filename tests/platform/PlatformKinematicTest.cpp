#include "platform/PlatformKinematic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

class Wheels : public Zorvan::MobilePlatform::PlatformKinematic {
public:
    explicit Wheels(const std::vector<int>& ids) : PlatformKinematic(static_cast<unsigned>(ids.size()))
    {
        m_CanIds = ids;
    }
};

} // namespace

TEST(PlatformKinematic, WheelIdentifiersAndTheirCount)
{
    Wheels mecanum({0x31, 0x132, 0x33, 0xFF});
    EXPECT_EQ(mecanum.CountPlatformAxes(), 4u);
    EXPECT_EQ(mecanum.GetCanId(0), 0x31);
    EXPECT_EQ(mecanum.GetCanId(1), 0x32); // low 8 bits only
    EXPECT_EQ(mecanum.GetCanId(3), 0xFF);
    EXPECT_THROW(mecanum.GetCanId(4), std::out_of_range);
    EXPECT_THROW(mecanum.GetCanId(-1), std::out_of_range);
    EXPECT_EQ(mecanum.m_GearScale, 0.0f);

    Wheels differential({0, 0});
    EXPECT_EQ(differential.CountPlatformAxes(), 2u);
}
