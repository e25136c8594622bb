/*
 * Checks simulation_period_ms: 1000 / rate truncated (30 gives 33), at least 1 ms, and 50 for rate
 * 0.
 */
#include <gtest/gtest.h>

#include "world/simulation.h"

TEST(Simulation, PeriodInWholeMilliseconds) {
    struct {
        uint32_t rate, period;
    } cases[] = {{20, 50}, {30, 33}, {1, 1000}, {120, 8}, {1000, 1}, {2000, 1}, {0, 50}};
    for (auto &c : cases) EXPECT_EQ(simulation_period_ms(c.rate), c.period) << c.rate;
}
