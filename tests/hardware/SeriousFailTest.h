#pragma once
// Base of the protocol test fixtures: the state object's operation mode and
// serious-fail reason reset around every test, the log relay drained.

#include "config/StateSingleton.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace ZorvanTest {

class SeriousFailTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetState();
        DrainRelay();
    }
    void TearDown() override { ResetState(); }

    static void ResetState()
    {
        Zorvan::StateSingleton::SetSeriousFailReason("");
        Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::Normal);
    }
    static std::string Reason() { return Zorvan::StateSingleton::Instance().GetSeriousFailReason(); }
    static bool SeriousFail()
    {
        return Zorvan::StateSingleton::Instance().m_OperationMode.load() == Zorvan::operationMode::SeriousFail;
    }
};

} // namespace ZorvanTest
