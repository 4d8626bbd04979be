#pragma once
// The state object's operation mode and serious-fail reason, reset around
// every test of a component that may switch to serious failure (readers
// of configuration files, protocols), with the log relay drained.

#include "config/StateSingleton.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace ZorvanTest {

// Back to normal operation with no fail reason.
inline void ResetStateObject()
{
    Zorvan::StateSingleton::SetSeriousFailReason("");
    Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::Normal);
}

class SeriousFailTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetState();
        DrainRelay();
    }
    void TearDown() override { ResetState(); }

    static void ResetState() { ResetStateObject(); }
    static std::string Reason() { return Zorvan::StateSingleton::Instance().GetSeriousFailReason(); }
    static bool SeriousFail()
    {
        return Zorvan::StateSingleton::Instance().m_OperationMode.load() == Zorvan::operationMode::SeriousFail;
    }
};

} // namespace ZorvanTest
