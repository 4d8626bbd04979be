#pragma once
// Checks that fn throws the given exception type with exactly this text.

#include <gtest/gtest.h>

#include <exception>

namespace ZorvanTest {

template <typename Exception = std::exception, typename Fn>
void ExpectThrowText(Fn fn, const char* text)
{
    try {
        fn();
        ADD_FAILURE() << "expected an exception with \"" << text << "\"";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

} // namespace ZorvanTest
