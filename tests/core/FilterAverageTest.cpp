#include "core/FilterAverage.h"

#include <gtest/gtest.h>

TEST(FilterAverage, WindowIsClamped)
{
    struct Row {
        int requested;
        int window;
    };
    const Row rows[] = {{0, 1}, {-5, 1}, {1, 1}, {250, 250}, {1000, 250}};
    for (const Row& row : rows) {
        DataTypes::FilterAverage filter(row.requested);
        EXPECT_EQ(filter.GetFilterSize(), row.window) << row.requested;
        DataTypes::FilterAverage resized(7);
        resized.SetFilterSize(row.requested);
        EXPECT_EQ(resized.GetFilterSize(), row.window) << row.requested;
    }
    DataTypes::FilterAverage single(0);
    EXPECT_FLOAT_EQ(single.GetNewAverage(4), 4);
    EXPECT_FLOAT_EQ(single.GetNewAverage(-2), -2);
}

TEST(FilterAverage, RingAverage)
{
    DataTypes::FilterAverage filter(3);
    const float values[] = {3, 6, 9, 12};
    const float averages[] = {3, 4.5f, 6, 9};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(filter.GetNewAverage(values[i]), averages[i]) << i;
        EXPECT_FLOAT_EQ(filter.GetAverage(), averages[i]) << i;
    }
}

TEST(FilterAverage, ResetAndResize)
{
    DataTypes::FilterAverage filter(3);
    filter.GetNewAverage(10);
    filter.GetNewAverage(20);
    filter.ResetFilter();
    EXPECT_EQ(filter.GetAverage(), 0);
    EXPECT_EQ(filter.GetFilterSize(), 3);
    // Old values must not leak into the new window.
    EXPECT_FLOAT_EQ(filter.GetNewAverage(2), 2);
    filter.SetFilterSize(2);
    EXPECT_EQ(filter.GetAverage(), 0);
    EXPECT_FLOAT_EQ(filter.GetNewAverage(4), 4);
    EXPECT_FLOAT_EQ(filter.GetNewAverage(6), 5);
    EXPECT_FLOAT_EQ(filter.GetNewAverage(8), 7);
}
