/*
 * Checks a moving average over the last values of a window. Each new value goes in through
 * GetNewAverage, which returns the mean that GetAverage then repeats. Until the window is full,
 * the mean covers only the values received so far. Resetting or resizing empties the window.
 */
#include "core/FilterAverage.h"

#include <gtest/gtest.h>

#include <vector>

TEST(FilterAverage, WindowIsClamped)
{
    struct Row {
        int requested;
        int window;
    };
    // Sizes are held to 1 through 250, by the constructor and by SetFilterSize alike.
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
    // Two values give (3 + 6) / 2 = 4.5; the fourth pushes out the 3, so (6 + 9 + 12) / 3 = 9.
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
    // The window of two has dropped the 4: (6 + 8) / 2 = 7.
    EXPECT_FLOAT_EQ(filter.GetNewAverage(8), 7);
}

TEST(FilterAverage, LongRunsKeepTheWindowMean)
{
    // Values of very different sizes: a running sum that never started
    // afresh would carry their rounding on.
    DataTypes::FilterAverage filter(30);
    std::vector<float> values;
    for (int i = 0; i < 100000; ++i) {
        values.push_back(i % 7 == 0 ? 3.0e7f : 0.001f * static_cast<float>(i % 13));
        filter.GetNewAverage(values.back());
    }
    // With 29 more values, one older value, 0.003, remains in the window of 30.
    for (int i = 0; i < 29; ++i) {
        values.push_back(0.25f);
        filter.GetNewAverage(values.back());
    }
    double sum = 0;
    for (std::size_t i = values.size() - 30; i < values.size(); ++i)
        sum += values[i];
    EXPECT_FLOAT_EQ(filter.GetAverage(), static_cast<float>(sum / 30));
    for (int i = 0; i < 30; ++i)
        filter.GetNewAverage(0.0f);
    // Compared exactly: any rounding left in the sum would show here.
    EXPECT_EQ(filter.GetAverage(), 0.0f);
}
