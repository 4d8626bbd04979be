/*
 * Runs the integers -1 to 7 through LogLevelToString and pins each text; 7 and -1, outside the
 * named range 0 to 6, must both print UNKNOWN.
 */
#include "core/Log.h"

#include <gtest/gtest.h>

using Zorvan::Logging::LogLevel;

TEST(LogLevel, PrintsNamesAndUnknown)
{
    struct Row {
        int value;
        const char* name;
    };
    const Row rows[] = {{0, "DEBUG"}, {1, "APP_INFO"}, {2, "APP_ERROR"}, {3, "INFO"},    {4, "WARN"},
                        {5, "ERROR"}, {6, "FATAL"},    {7, "UNKNOWN"},   {-1, "UNKNOWN"}};
    for (const Row& row : rows)
        EXPECT_STREQ(Zorvan::Logging::LogLevelToString(static_cast<LogLevel>(row.value)), row.name) << row.value;
}
