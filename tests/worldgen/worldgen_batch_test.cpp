// Column batches must give every lane exactly what the scalar evaluator
// gives, conjunct splits must preserve a condition's truth, and interval
// bounds must contain every lane's value (else the generator would decide a
// condition wrongly for a whole column).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "engine/rand.h"
#include "worldgen/worldgen_batch.h"

namespace {

// Checks that the column batch evaluator reproduces the scalar evaluator for random expressions
// over the whole language, that splitting a condition into conjuncts preserves its truth, and that
// interval bounds hold every lane. Lanes builds one column of inputs per trial. Each program from
// worldgen_batch_program or worldgen_batch_conjuncts runs over all WORLDGEN_LANES lanes with a
// scratch stack, and the results are compared lane by lane with worldgen_expr_eval. The interval
// tests give worldgen_batch_interval the per-variable min and max of those same lanes. Fixed seeds
// make every run draw the same texts.
const char *const VARS[] = {"current_y", "depth", "sea_level", "tunnels", "temperature", "surface"};
// Pairs position by position with VARS; these six are the only variables random_expr can mention
// and the only rows Lanes::fill sets, so bounds are built for exactly these.
const int VAR_INDEX[] = {WORLDGEN_VAR_CURRENT_Y, WORLDGEN_VAR_DEPTH, WORLDGEN_VAR_SEA_LEVEL,
                         WORLDGEN_VAR_TUNNELS, WORLDGEN_VAR_TEMPERATURE, WORLDGEN_VAR_SURFACE};

// Includes fractional, leading-zero-free and exponent literals so the lexer's decimal and exponent
// paths are reached through the batch tests too.
std::string random_number(uint64_t *s) {
    const char *picks[] = {"0", "1", "2", "0.5", "3", "10", "64", "0.045", "100", "1e3"};
    return picks[rand_range_u32(s, 0, 9)];
}

// A random expression of the whole language, `depth` levels deep.
std::string random_expr(uint64_t *s, int depth) {
    // At depth 0 only a number or a variable can be drawn, which ends the recursion; above it the
    // default kind yields an unparenthesized top-level && so conjunct splitting always has
    // candidates to split.
    uint32_t kind = depth <= 0 ? rand_range_u32(s, 0, 1) : rand_range_u32(s, 0, 12);
    auto sub = [&]() { return random_expr(s, depth - 1); };
    switch (kind) {
    case 0: return random_number(s);
    case 1: return VARS[rand_range_u32(s, 0, 5)];
    case 2: {
        const char *ops[] = {"+", "-", "*", "/", "<", "<=", ">", ">=", "==", "!=", "&&", "||"};
        return "(" + sub() + " " + ops[rand_range_u32(s, 0, 11)] + " " + sub() + ")";
    }
    case 3: return "-" + sub();
    case 4: return "!" + sub();
    case 5: return "min(" + sub() + ", " + sub() + ")";
    case 6: return "max(" + sub() + ", " + sub() + ")";
    case 7: return "clamp(" + sub() + ", " + sub() + ", " + sub() + ")";
    case 8: return "abs(" + sub() + ")";
    case 9: return "lerp(" + sub() + ", " + sub() + ", " + sub() + ")";
    case 10: return "smoothstep(" + sub() + ", " + sub() + ", " + sub() + ")";
    // The x coordinates -10, 0, 10, 20 are fixed and ascending; only the input and the height of
    // the point at 0 are random.
    case 11: return "spline(" + sub() + ", -10, 0, 0, " + sub() + ", 10, 5, 20, 5)";
    default: return sub() + " && " + sub();
    }
}

// Variable-major storage: each row of values is one variable's column, and ptr holds the row
// pointers that worldgen_batch_run takes. Zero-initialized, so variables fill never sets read 0 in
// both evaluators.
struct Lanes {
    double values[WORLDGEN_VARS_MAX][WORLDGEN_LANES] = {};
    const double *ptr[WORLDGEN_VARS_MAX];
    Lanes() {
        for (int v = 0; v < WORLDGEN_VARS_MAX; v++)
            ptr[v] = values[v];
    }
    // Column-like inputs: current_y and depth run along the lanes, tunnels is
    // noise in [-1, 1], the others are constant in the column.
    void fill(uint64_t *s) {
        // h is a fractional surface height and y0 a multiple of 64. For example y0 = -64 puts lane
        // 5 at current_y -59 with depth h + 59, so depth falls by one per lane.
        double h = rand_range_i32(s, -80, 80) + rand_next_float(s);
        double y0 = rand_range_i32(s, -3, 3) * 64.0;
        double t = rand_next_float(s) * 2 - 1;
        for (int i = 0; i < WORLDGEN_LANES; i++) {
            values[WORLDGEN_VAR_CURRENT_Y][i] = y0 + i;
            values[WORLDGEN_VAR_DEPTH][i] = h - (y0 + i);
            values[WORLDGEN_VAR_SEA_LEVEL][i] = 0;
            values[WORLDGEN_VAR_TUNNELS][i] = rand_next_float(s) * 2 - 1;
            // Temperature drops 0.004 per block up the column, so like depth it is monotone along
            // the lanes.
            values[WORLDGEN_VAR_TEMPERATURE][i] = t - (y0 + i) * 0.004;
            values[WORLDGEN_VAR_SURFACE][i] = h;
        }
    }
    // Gathers one lane into a flat variable array, the form worldgen_expr_eval reads.
    void lane(int i, double out[WORLDGEN_VARS_MAX]) const {
        for (int v = 0; v < WORLDGEN_VARS_MAX; v++)
            out[v] = values[v][i];
    }
};

// Compares bit patterns so 0.0 and -0.0 count as different, while any two NaNs count as equal
// whatever their payloads.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

TEST(WorldgenBatch, LanesMatchTheScalarEvaluatorBitForBit) {
    uint64_t s = 42;
    Lanes lanes;
    // One full evaluator stack of WORLDGEN_EXPR_STACK values per lane.
    std::vector<double> stack(WORLDGEN_EXPR_STACK * WORLDGEN_LANES);
    double out[WORLDGEN_LANES];
    int compiled = 0;
    for (int n = 0; n < 400; n++) {
        std::string text = random_expr(&s, 4);
        WorldgenExpr *expr = worldgen_expr_compile(text, nullptr);
        // Texts that fail to compile are skipped; the count checked at the end requires most of
        // them to compile.
        if (!expr) continue;
        compiled++;
        lanes.fill(&s);
        WorldgenProgram whole = worldgen_batch_program(expr);
        worldgen_batch_run(whole, lanes.ptr, out, stack.data());
        for (int i = 0; i < WORLDGEN_LANES; i++) {
            double v[WORLDGEN_VARS_MAX];
            lanes.lane(i, v);
            double want = worldgen_expr_eval(expr, v);
            ASSERT_TRUE(same(out[i], want)) << text << " lane " << i << ": " << out[i] << " vs " << want;
        }
        // The conjuncts hold together exactly when the whole holds.
        std::vector<WorldgenProgram> parts = worldgen_batch_conjuncts(expr);
        // Bit i stands for lane i, so this needs WORLDGEN_LANES of at most 64. all starts full and
        // each conjunct clears the lanes where it gave zero; a NaN result compares unequal to 0
        // and counts as passing.
        uint64_t all = ~0ull;
        for (const WorldgenProgram &p : parts) {
            worldgen_batch_run(p, lanes.ptr, out, stack.data());
            uint64_t pass = 0;
            for (int i = 0; i < WORLDGEN_LANES; i++)
                pass |= (uint64_t)(out[i] != 0) << i;
            all &= pass;
        }
        for (int i = 0; i < WORLDGEN_LANES; i++) {
            double v[WORLDGEN_VARS_MAX];
            lanes.lane(i, v);
            ASSERT_EQ((all >> i & 1) != 0, worldgen_expr_eval_bool(expr, v)) << text << " lane " << i;
        }
        worldgen_expr_destroy(expr);
    }
    // Guards against the generator producing mostly rejected texts, which would leave the
    // comparisons above nearly empty.
    EXPECT_GT(compiled, 300);
}

TEST(WorldgenBatch, ConjunctsSplitAtTopLevelAndsOnly) {
    struct Case {
        const char *text;
        size_t parts;
    } cases[] = {
        {"depth > 0 && depth <= 3 && tunnels > 0.5", 3},
        {"depth > 0 && sea_level", 2}, // fused right operand
        {"depth > 0 && 1", 2},
        {"(depth > 0 || tunnels > 0) && current_y < 5", 2},
        {"depth > 0 || tunnels > 0 && current_y < 5", 1},
        {"min(depth, 3) > 1", 1},
    };
    for (const Case &c : cases) {
        WorldgenExpr *expr = worldgen_expr_compile(c.text, nullptr);
        ASSERT_NE(expr, nullptr) << c.text;
        std::vector<WorldgenProgram> parts = worldgen_batch_conjuncts(expr);
        EXPECT_EQ(parts.size(), c.parts) << c.text;
        // The last conjunct may use no variable the whole expression does not use; when the split
        // is empty the left side is 0 and the check passes trivially.
        EXPECT_EQ(parts.empty() ? 0 : parts.back().used_mask & ~expr->used_mask, 0u) << c.text;
        worldgen_expr_destroy(expr);
    }
}

TEST(WorldgenBatch, IntervalBoundsHoldEveryLaneAndDecideOnlyWhatIsTrue) {
    uint64_t s = 7;
    Lanes lanes;
    std::vector<double> stack(WORLDGEN_EXPR_STACK * WORLDGEN_LANES);
    std::vector<WorldgenInterval> istack(WORLDGEN_EXPR_STACK);
    double out[WORLDGEN_LANES];
    int decided = 0;
    for (int n = 0; n < 600; n++) {
        std::string text = random_expr(&s, 3);
        WorldgenExpr *expr = worldgen_expr_compile(text, nullptr);
        if (!expr) continue;
        lanes.fill(&s);
        // Each of the six variables gets the exact min and max over the lanes with unknown false;
        // the rest stay zeroed.
        WorldgenInterval bounds[WORLDGEN_VARS_MAX] = {};
        for (int v : VAR_INDEX) {
            double lo = INFINITY, hi = -INFINITY;
            for (int i = 0; i < WORLDGEN_LANES; i++) {
                lo = std::min(lo, lanes.values[v][i]);
                hi = std::max(hi, lanes.values[v][i]);
            }
            bounds[v] = WorldgenInterval{lo, hi, false};
        }
        WorldgenProgram whole = worldgen_batch_program(expr);
        // istack provides one interval per evaluator stack slot, mirroring the scalar stack.
        WorldgenInterval b = worldgen_batch_interval(whole, bounds, istack.data());
        worldgen_batch_run(whole, lanes.ptr, out, stack.data());
        // A truth of 1 or 0 means the bounds decide the condition for the whole column; a negative
        // value means undecided.
        int truth = worldgen_interval_truth(b);
        decided += truth >= 0;
        for (int i = 0; i < WORLDGEN_LANES; i++) {
            // A known interval must exclude NaN and contain every lane; when unknown, only a
            // decided truth is checked.
            if (!b.unknown) {
                ASSERT_FALSE(std::isnan(out[i])) << text;
                ASSERT_GE(out[i], b.lo) << text << " lane " << i;
                ASSERT_LE(out[i], b.hi) << text << " lane " << i;
            }
            if (truth >= 0) {
                ASSERT_EQ(out[i] != 0, truth == 1) << text << " lane " << i;
            }
        }
        worldgen_expr_destroy(expr);
    }
    EXPECT_GT(decided, 100); // the bounds decide a fair share
}

TEST(WorldgenBatch, IntervalsDecideMonotoneColumnConditions) {
    std::vector<WorldgenInterval> istack(8);
    WorldgenInterval bounds[WORLDGEN_VARS_MAX] = {};
    // With depth in [20, 83]: depth > 0 and !(depth < 10) hold everywhere, depth <= 3 holds
    // nowhere, depth > 50 straddles. smoothstep(0, 10, depth) is saturated at 1 because depth
    // never drops below 10. abs(tunnels) spans [0, 1], so <= 1 is decided true while < 0.05 is
    // not.
    bounds[WORLDGEN_VAR_DEPTH] = {20, 83, false};
    bounds[WORLDGEN_VAR_TUNNELS] = {-1, 1, false};
    struct Case {
        const char *text;
        int truth;
    } cases[] = {
        {"depth > 0", 1},  {"depth <= 3", 0},           {"depth > 50", -1},
        {"abs(tunnels) < 0.05", -1}, {"abs(tunnels) <= 1", 1}, {"4 / (depth - depth)", -1},
        {"!(depth < 10)", 1}, {"smoothstep(0, 10, depth) == 1", 1},
    };
    // The eight slots of istack are enough for these shallow texts.
    for (const Case &c : cases) {
        WorldgenExpr *expr = worldgen_expr_compile(c.text, nullptr);
        ASSERT_NE(expr, nullptr) << c.text;
        EXPECT_EQ(worldgen_interval_truth(worldgen_batch_interval(worldgen_batch_program(expr), bounds, istack.data())),
                  c.truth)
            << c.text;
        worldgen_expr_destroy(expr);
    }
}

} // namespace
