#pragma once
// Base of the test cases of one kinematic class: the state object reset
// around each case, and the class initialised from a robot-file fixture or
// an edited copy of it.

#include "KinematicsTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace ZorvanTest {

class KinematicFileTest : public ::testing::Test {
protected:
    using Edit = std::function<void(tinyxml2::XMLDocument&)>;

    void SetUp() override { ResetStateObject(); }
    void TearDown() override { ResetStateObject(); }

    // Initialised from the fixture, edited first when edit is set.
    template <typename Kinematic>
    std::unique_ptr<Kinematic> FromFixture(const std::string& fixture, const Edit& edit = {})
    {
        return MakeArm<Kinematic>(edit ? EditedFixture(m_Dir, fixture, edit) : KinematicsFixture(fixture));
    }

    TempDir m_Dir;
};

} // namespace ZorvanTest
