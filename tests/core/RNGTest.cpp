/*
 * Checks the random number helpers and the UUID generator. The generators are seeded
 * unpredictably, so the tests check ranges, statistics and uniqueness instead of fixed sequences;
 * only the pure helper functions are compared with exact results. The UUID test collects texts
 * from several threads, checks their shape and uniqueness in the process, then hands them through
 * a file to a Python script for a second opinion.
 */
#include "core/RNG.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Layout of a version-4 text: dashes at 8, 13, 18, 23, "4" at 14, 8/9/a/b at 19.
void ExpectVersion4Shape(const std::string& text)
{
    // Guards the fixed indexes below. A failed ASSERT leaves only this helper, so the caller has
    // to look at HasFailure itself.
    ASSERT_EQ(text.size(), 36u) << text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(text[i], '-') << text;
        else
            EXPECT_TRUE(IsLowerHex(text[i])) << text;
    }
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
}

} // namespace

TEST(RNG, IntegerBounds)
{
    Utils::RNG rng;
    // Both ends of the range are inclusive, so 0 and 1 must each turn up within the 1000 draws.
    bool seen[2] = {false, false};
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(rng.GetRandomInt(5, 5), 5);
        const int v = rng.GetRandomInt(0, 1);
        ASSERT_TRUE(v == 0 || v == 1) << v;
        seen[v] = true;
        const double d = rng.SampleRandomDouble();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
    }
    EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(RNG, GaussStatistics)
{
    Utils::RNG rng;
    // With 20000 samples the standard error of the mean is 2 / sqrt(20000) = 0.014 and that of the
    // variance about 0.04, so the tolerances below are six or more standard errors wide and chance
    // failures are very rare.
    const int n = 20000;
    double sum = 0.0, sumSq = 0.0;
    for (int i = 0; i < n; ++i) {
        const double v = rng.GetRandomGauss(10.0, 2.0);
        sum += v;
        sumSq += v * v;
    }
    const double mean = sum / n;
    const double variance = sumSq / n - mean * mean;
    EXPECT_NEAR(mean, 10.0, 0.1);
    EXPECT_NEAR(variance, 4.0, 0.25);
}

TEST(RNG, Helpers)
{
    EXPECT_DOUBLE_EQ(Utils::RNG::Normalize(5, 0, 10), 0.5);
    // Below the range the result is clamped: -1 would otherwise give -0.1.
    EXPECT_DOUBLE_EQ(Utils::RNG::Normalize(-1, 0, 10), 0.0);
    EXPECT_DOUBLE_EQ(Utils::RNG::Normalize(10, 0, 10), 1.0);
    // At the mean the exponent is 0, so the result is the peak height 2.0 whatever sigma is, even
    // a negative one.
    for (double sigma : {0.1, 1.0, -3.0, 100.0})
        EXPECT_DOUBLE_EQ(Utils::RNG::GetProbabilityGauss(7.5, 2.0, 7.5, sigma), 2.0) << sigma;
    // One sigma from the mean: exp(-0.5) = 0.60653.
    EXPECT_NEAR(Utils::RNG::GetProbabilityGauss(1.0, 1.0, 0.0, 1.0), 0.60653065971, 1e-6);
}

TEST(RNG, IndependentSeeds)
{
    Utils::RNG a;
    Utils::RNG b;
    std::vector<int> sa, sb;
    for (int i = 0; i < 8; ++i) {
        sa.push_back(a.GetRandomInt(0, 1 << 30));
        sb.push_back(b.GetRandomInt(0, 1 << 30));
    }
    EXPECT_NE(sa, sb);
}

TEST(UUID, ConcurrentVersion4WithoutDuplicates)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10000;
    // Sized before the threads start and not resized after; each thread writes only its own slot,
    // so no lock is needed.
    std::vector<std::vector<std::string>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&results, t] {
            results[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i)
                results[t].push_back(uuid::generate_uuid_v4());
        });
    for (std::thread& thread : threads)
        thread.join();

    std::set<std::string> unique;
    for (const auto& list : results)
        for (const std::string& text : list) {
            ExpectVersion4Shape(text);
            // Stops at the first malformed text instead of reporting up to 80000 of them.
            if (HasFailure())
                return;
            unique.insert(text);
        }
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPerThread));

    // Cross-check with an independent parser: Python's uuid module must read
    // every text back unchanged as RFC 4122 version 4.
    {
        // The inner scope closes the file, and so flushes it, before Python reads it.
        std::ofstream file("uuids.txt");
        for (const std::string& text : unique)
            file << text << '\n';
    }
    {
        std::ofstream script("check.py");
        script << "import sys, uuid\n"
                  "bad = 0\n"
                  "for line in open('uuids.txt'):\n"
                  "    t = line.strip()\n"
                  "    u = uuid.UUID(t)\n"
                  "    if u.version != 4 or u.variant != uuid.RFC_4122 or str(u) != t:\n"
                  "        bad += 1\n"
                  "sys.exit(1 if bad else 0)\n";
    }
    EXPECT_EQ(std::system("/usr/bin/python3 check.py"), 0);
}
