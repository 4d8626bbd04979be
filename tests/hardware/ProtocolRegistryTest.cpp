// The protocol table: the rows of this folder, a row added from above, and
// the simulated protocol built in their place.

#include "hardware/ProtocolRegistry.h"

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"
#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "support/hardware/TestCanBus.h"

#include <gtest/gtest.h>

namespace {

namespace H = Zorvan::Hardware;

// Ignores the bus it is given. Its 3 inputs and 5 outputs differ from the 7 of the built-in rows,
// so a result of 3 and 5 can come from no other row.
std::shared_ptr<H::HardwareProtocol> MakeTestBus(const std::shared_ptr<H::CANInterface>&)
{
    return std::make_shared<H::HardwareProtocolSimulation>(3, 5);
}

TEST(ProtocolRegistry, OwnRowsBuildTheirProtocolsWithTheirCounts)
{
    struct Case {
        const char* keyword;
        bool simulated;
        int counts;
    };
    // Both counts are repeated in the row and in the class it builds, so a change to one has to be
    // made in the other or the comparisons below fail.
    for (const Case& c : {Case{"Simulation", true, 7}, Case{"QTXCANV2", false, 7}, Case{"QTXCANV3", false, 7}}) {
        SCOPED_TRACE(c.keyword);
        const std::optional<H::ProtocolType> row = H::FindProtocolType(c.keyword);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->simulated, c.simulated);
        const std::shared_ptr<H::HardwareProtocol> protocol = row->make(std::make_shared<ZorvanTest::TestCanBus>());
        ASSERT_TRUE(protocol);
        // The row's counts are the protocol's own.
        EXPECT_EQ(row->digitalInputs, protocol->GetDigitalInputCntDefault());
        EXPECT_EQ(row->digitalOutputs, protocol->GetDigitalOutputCntDefault());
        EXPECT_EQ(row->digitalInputs, c.counts);
        // The simulated protocol is asked for by keyword, so even QTXCANV2 must give a simulation
        // here, not the QTX class that make builds, and it must carry the counts of the row.
        const auto simulated =
            std::dynamic_pointer_cast<H::HardwareProtocolSimulation>(H::MakeSimulatedProtocol(c.keyword));
        ASSERT_TRUE(simulated);
        EXPECT_EQ(simulated->GetDigitalInputCntDefault(), c.counts);
    }
    EXPECT_FALSE(H::FindProtocolType("qtxcanv2")) << "keywords compare exactly";
}

TEST(ProtocolRegistry, AnAddedRowIsFoundOnceAndGivesItsCountsInSimulation)
{
    // The table is shared by the whole process, so growth is measured against the size found here,
    // not against a fixed number.
    const std::size_t before = H::ProtocolTypes().size();
    const H::ProtocolType row{"TestBusRegistry", &MakeTestBus, &H::MakeSimulationProtocol, 3, 5};
    EXPECT_TRUE(H::RegisterProtocolType(row));
    EXPECT_FALSE(H::RegisterProtocolType(row)) << "a keyword is added once";
    // A built-in keyword cannot be replaced either. The last expectation of this test builds
    // QTXCANV2 again and checks for the QTX class, since MakeTestBus would have given a
    // simulation.
    EXPECT_FALSE(H::RegisterProtocolType({"QTXCANV2", &MakeTestBus, &H::MakeSimulationProtocol, 1, 1}));
    EXPECT_EQ(H::ProtocolTypes().size(), before + 1);
    EXPECT_EQ(H::ProtocolTypes().back().name, std::string("TestBusRegistry"));
    const auto simulated = H::MakeSimulatedProtocol("TestBusRegistry");
    EXPECT_EQ(simulated->GetDigitalInputCntDefault(), 3);
    EXPECT_EQ(simulated->GetDigitalOutputCntDefault(), 5);
    EXPECT_NE(dynamic_cast<H::HardwareProtocolQTXCANV2*>(
                  H::FindProtocolType("QTXCANV2")->make(std::make_shared<ZorvanTest::TestCanBus>()).get()),
              nullptr);
}

TEST(ProtocolRegistry, UnknownKeywordSimulatesWithSevenInputsAndOutputs)
{
    EXPECT_FALSE(H::FindProtocolType("Profibus"));
    // A keyword without a row yields no null pointer but a simulation with 7 inputs and 7 outputs.
    const auto simulated = H::MakeSimulatedProtocol("Profibus");
    ASSERT_NE(dynamic_cast<H::HardwareProtocolSimulation*>(simulated.get()), nullptr);
    EXPECT_EQ(simulated->GetDigitalInputCntDefault(), 7);
    EXPECT_EQ(simulated->GetDigitalOutputCntDefault(), 7);
}

} // namespace
