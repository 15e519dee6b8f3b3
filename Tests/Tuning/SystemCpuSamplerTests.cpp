#include <gtest/gtest.h>

#include "Tuning/SystemCpuSampler.h"

#include <chrono>
#include <thread>

namespace
{
using ko::SystemCpuSampler;
using Core = SystemCpuSampler::CoreTimes;

TEST (SystemCpuSampler, ReadsThePerCpuLinesOfProcStat)
{
    const char* text = "cpu  100 2 30 400 5 6 7 8 0 0\n"
                       "cpu0 10 1 20 300 4 1 2 3 0 0\n"
                       "cpu1 50 0 10 100\n"
                       "intr 12345 0 0\n"
                       "cpufreq 9\n"
                       "ctxt 99\n";
    const auto cores = SystemCpuSampler::parseProcStat (text);
    ASSERT_EQ (cores.size(), 2u);
    EXPECT_EQ (cores[0].user, 10u);
    EXPECT_EQ (cores[0].nice, 1u);
    EXPECT_EQ (cores[0].system, 20u + 1u + 2u + 3u); // irq, softirq and steal count as system
    EXPECT_EQ (cores[0].idle, 304u);                  // waiting for I/O counts as idle
    EXPECT_EQ (cores[1].idle, 100u);
    EXPECT_TRUE (SystemCpuSampler::parseProcStat ("cpu  1 2 3 4\n").empty());

    std::string many;
    for (int i = 0; i < 70; ++i)
        many += "cpu" + std::to_string (i) + " 1 0 1 2\n";
    EXPECT_EQ (SystemCpuSampler::parseProcStat (many.c_str()).size(), 64u);
}

TEST (SystemCpuSampler, WindowFiguresFromTwoSnapshots)
{
    // Core 0 half busy, core 1 idle, core 2 did not move, core 3 as busy as core 0.
    const std::vector<Core> start { { 100, 0, 0, 0, 0 }, { 100, 0, 0, 0, 0 }, { 5, 5, 5, 0, 5 }, { 0, 0, 0, 0, 0 } };
    const std::vector<Core> end { { 150, 25, 20, 0, 5 }, { 200, 0, 0, 0, 0 }, { 5, 5, 5, 0, 5 }, { 50, 50, 0, 0, 0 } };
    // One of four cores kept fully busy for the whole window: 25 % of the machine.
    const auto r = SystemCpuSampler::compute (start, end, 1000000, 1000000.0);
    ASSERT_TRUE (r.valid);
    EXPECT_EQ (r.numCores, 4);
    EXPECT_FLOAT_EQ (r.perCoreBusyPct[0], 50.0f);
    EXPECT_FLOAT_EQ (r.perCoreBusyPct[1], 0.0f);
    EXPECT_FLOAT_EQ (r.perCoreBusyPct[2], 0.0f);
    EXPECT_FLOAT_EQ (r.coresAvgBusyPct, 25.0f);
    EXPECT_FLOAT_EQ (r.coreMaxBusyPct, 50.0f);
    EXPECT_EQ (r.coreMaxIndex, 0); // a tie keeps the lower index
    EXPECT_FLOAT_EQ (r.hostCpuPct, 25.0f);
    EXPECT_EQ (r.dpcMaxIndex, -1);

    const auto idle = SystemCpuSampler::compute (start, start, 0, 1000.0);
    EXPECT_TRUE (idle.valid);
    EXPECT_EQ (idle.coreMaxIndex, -1);
    EXPECT_FALSE (SystemCpuSampler::compute (start, { end[0] }, 0, 1000.0).valid);
    EXPECT_FALSE (SystemCpuSampler::compute ({}, {}, 0, 1000.0).valid);
}

TEST (SystemCpuSampler, AWindowOfThisMachineIsMeasuredOnce)
{
    SystemCpuSampler sampler;
    EXPECT_FALSE (sampler.end().valid); // no begin
    sampler.begin();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (200);
    volatile double x = 0.0;
    while (std::chrono::steady_clock::now() < until)
        x = x + 1.0;
    const auto r = sampler.end();
    ASSERT_TRUE (r.valid);
    EXPECT_GT (r.numCores, 0);
    EXPECT_GT (r.hostCpuPct, 0.0f);
    EXPECT_LE (r.hostCpuPct, 100.0f);
    EXPECT_FALSE (sampler.end().valid); // the window was closed
}
} // namespace
