#pragma once
// A robot test rig (tests/robot) used outside a test: set up, built for one
// family, torn down. What its checks find is caught here as text instead of
// failing a test, so a benchmark can skip with the reason.

#include "robot/KinematicFamilyRig.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ZorvanBench {

template <class Rig>
class RigInBench : public Rig {
public:
    void TestBody() override {}
    bool Open(const ZorvanTest::KinematicFamily& family)
    {
        this->SetUp();
        if (Failures().empty())
            Build(family);
        return Failures().empty();
    }
    void Close()
    {
        this->AcceptMonitorActions();
        this->TearDown();
    }
    std::string Failures() const
    {
        std::string text;
        for (int i = 0; i < m_Results.size(); ++i)
            if (m_Results.GetTestPartResult(i).failed())
                text += std::string(m_Results.GetTestPartResult(i).message()) + "; ";
        return text;
    }
    std::uint64_t Actions() const { return this->MonitorActions(); }

protected:
    // Builds the robot of family as the benchmark wants it.
    virtual void Build(const ZorvanTest::KinematicFamily& family) = 0;

private:
    testing::TestPartResultArray m_Results;
    testing::ScopedFakeTestPartResultReporter
        m_Reporter{testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &m_Results};
};

} // namespace ZorvanBench
