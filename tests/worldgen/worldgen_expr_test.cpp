/*
 * Tests the scalar worldgen expression compiler and evaluator: the variable table, precedence and
 * associativity, the built-in functions, NaN handling, constant folding and operator fusion, the
 * exact postfix code, the used-variable mask, error reporting, and the nesting and stack limits.
 * The fixture resets the logger and zeroes values before each test. take_log drains buffered log
 * lines through stderr, so a test can assert exactly which warnings a compile produced. eval
 * compiles against the built-ins only, evaluates with the fixture's values and frees the program,
 * returning NaN when compilation fails. Randomized tests use fixed seeds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/logger.h"
#include "engine/rand.h"
#include "worldgen/worldgen_expr.h"

namespace {

// Serves both as eval's failure marker and as variable content; it must be tested with std::isnan,
// since NaN never compares equal.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Lines waiting in the logger's early buffer (the logger is not started in
// these tests), emptied.
std::string take_log() {
    // Capture must start before the flush so the flushed lines land in the returned string; the
    // flush also empties the buffer, so the next call sees only newer lines.
    testing::internal::CaptureStderr();
    logger_emergency_flush();
    return testing::internal::GetCapturedStderr();
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    // Resumes the search one past each hit, so overlapping occurrences are counted.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

class WorldgenExprTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With the logger shut down, lines stay in the early buffer that take_log drains. INFO
        // keeps warnings, and the initial take_log drops whatever earlier tests left behind.
        logger_shutdown();
        logger_level_set(LOG_INFO);
        take_log();
        for (double &v : values) v = 0;
    }
    // Drains the buffer so warnings from this test cannot leak into the next one's log checks.
    void TearDown() override { take_log(); }

    // Compiles against the built-ins and evaluates; NaN when it fails to compile.
    double eval(const std::string &text) {
        WorldgenExpr *e = worldgen_expr_compile(text, nullptr);
        if (!e) return NaN;
        double r = worldgen_expr_eval(e, values);
        worldgen_expr_destroy(e);
        return r;
    }

    // Indexed by variable index, built-in or custom, up to WORLDGEN_VARS_MAX.
    double values[WORLDGEN_VARS_MAX];
};

} // namespace

// -- Variable tables ---------------------------------------------------------

TEST_F(WorldgenExprTest, VarsTableHoldsBuiltinsInOrderAndRejectsBadNames) {
    WorldgenVars *vars = worldgen_vars_create();
    ASSERT_NE(vars, nullptr);
    const char *builtins[] = {"current_y", "surface", "depth", "sea_level", "density",
                              "continentalness", "base", "erosion", "temperature", "humidity",
                              "tunnels", "tunnels2", "mountains", "caverns", "ambient_temperature"};
    // A null table stands for the built-ins alone, which is why count and find also work on
    // nullptr.
    ASSERT_EQ(worldgen_vars_count(vars), 15);
    EXPECT_EQ(worldgen_vars_count(nullptr), 15);
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(worldgen_vars_find(vars, builtins[i]), i) << builtins[i];
        EXPECT_EQ(worldgen_vars_find(nullptr, builtins[i]), i) << builtins[i];
        EXPECT_STREQ(worldgen_vars_name(vars, i), builtins[i]);
    }
    // Lookup is exact and case-sensitive, so neither a capitalized name nor a prefix matches.
    EXPECT_EQ(worldgen_vars_find(vars, "Sea_level"), -1);
    EXPECT_EQ(worldgen_vars_find(vars, "sea"), -1);
    EXPECT_EQ(worldgen_vars_find(vars, nullptr), -1);
    EXPECT_EQ(worldgen_vars_name(vars, 15), nullptr);
    EXPECT_EQ(worldgen_vars_name(nullptr, -1), nullptr);

    // Names of up to 31 characters are accepted and 32 are not. The rejected list covers an empty
    // name, a leading digit, a clash with a built-in, punctuation, a space and a non-ASCII letter.
    std::string longest(31, 'n'), too_long(32, 'n');
    for (const char *bad : {"", "9lives", "sea_level", "a-b", "a b", "é", too_long.c_str()})
        EXPECT_EQ(worldgen_vars_add(vars, bad), -1) << bad;
    EXPECT_EQ(worldgen_vars_add(vars, nullptr), -1);
    EXPECT_EQ(worldgen_vars_add(nullptr, "x"), -1);

    // Custom variables take the indices after the 15 built-ins, in the order they are added.
    EXPECT_EQ(worldgen_vars_add(vars, "ridges"), 15);
    EXPECT_EQ(worldgen_vars_add(vars, "_x9"), 16);
    EXPECT_EQ(worldgen_vars_add(vars, longest.c_str()), 17);
    // Adding a name twice fails, while the first index stays findable.
    EXPECT_EQ(worldgen_vars_add(vars, "ridges"), -1);
    EXPECT_EQ(worldgen_vars_find(vars, "ridges"), 15);
    // Without a table, only built-ins are visible.
    EXPECT_EQ(worldgen_vars_find(nullptr, "ridges"), -1);
    // Fills the table to its capacity of 32; a 33rd add fails and leaves the count unchanged.
    for (int i = 18; i < 32; i++) EXPECT_EQ(worldgen_vars_add(vars, ("c" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(worldgen_vars_count(vars), 32);
    EXPECT_EQ(worldgen_vars_add(vars, "thirty_third"), -1);
    EXPECT_EQ(worldgen_vars_count(vars), 32);
    worldgen_vars_destroy(vars);
    worldgen_vars_destroy(nullptr);
}

// -- Evaluation ----------------------------------------------------------------

TEST_F(WorldgenExprTest, OperatorsPrecedenceAndAssociativity) {
    struct Case {
        std::string text;
        double expected;
    } cases[] = {
        {"1 + 2 * 3", 7},
        {"(1 + 2) * 3", 9},
        {"-2 * -3", 6},
        {"!0", 1},
        {"!5", 0},
        {"1 || 0 && 0", 1},
        {"(1 || 0) && 0", 0},
        {"4 / 0", 0},
        {"-4 / 0", 0},
        {"1 != 2", 1},
        {"2 <= 2", 1},
        {"3 > 2 == 1", 1},
        {"10 - 4 - 3", 3},   // (10 - 4) - 3
        {"64 / 4 / 2", 8},   // (64 / 4) / 2
        {"1 - 2 + 3", 2},
        {"2 == 2 == 2", 0},  // (2 == 2) == 2
        {"3 > 2 > 1", 0},    // (3 > 2) > 1
        {"1 + 2 < 4", 1},    // + before <
        {"1 < 2 == 2 < 3", 1},
        {"0 == 0 && 1 != 1", 0},
        {"!1 + 1", 1},       // prefix before +
        {"-(2 + 3)", -5},
        {"- - 2", 2},
        {"+3", 3},
        {"2*-3", -6},
        {"!!7", 1},
        {"1 >= 2", 0},
        {"2 < 1", 0},
        {"1 && 2", 1},
        {"0 || 0", 0},
        {" \t\r\n1\n+\t2 ", 3},
        {".5 + .25", 0.75},
        {"1e3", 1000},
        {"1.5E+2", 150},
        {"2.5e-1", 0.25},
        {"1.", 1},
        {"007", 7},
        {std::string(62, '0') + "1", 1}, // a 63-character number
    };
    // Exact comparison works because every expected value is exact in binary. Division by zero
    // gives 0, not infinity. Comparisons yield 0 or 1 and chain left to right, so 3 > 2 > 1
    // becomes 1 > 1, which is 0. && binds tighter than ||.
    for (const Case &c : cases) EXPECT_EQ(eval(c.text), c.expected) << c.text;
    // Valid texts must log nothing.
    EXPECT_EQ(take_log(), "");
}

TEST_F(WorldgenExprTest, Functions) {
    struct Case {
        const char *text;
        double y; // current_y
        double expected;
    } cases[] = {
        {"clamp(5, 0, 3)", 0, 3},
        {"clamp(-1, 0, 3)", 0, 0},
        {"clamp(current_y, 0, 3)", 2, 2},
        {"clamp(current_y, 3, 0)", 1, 3}, // lo > x wins over hi < x
        {"min(current_y, 4)", 3, 3},
        {"min(current_y, 4)", 5, 4},
        {"max(current_y, 4)", 3, 4},
        {"max(current_y, 4)", 5, 5},
        {"abs(current_y)", -2.5, 2.5},
        {"abs(current_y)", 2.5, 2.5},
        {"lerp(10, 20, 0.25)", 0, 12.5},
        {"lerp(10, 20, current_y)", 2, 30},
        {"smoothstep(0, 1, 0.5)", 0, 0.5},
        {"smoothstep(0, 1, current_y)", 0.25, 0.15625},
        {"smoothstep(0, 1, current_y)", -3, 0},
        {"smoothstep(0, 1, current_y)", 7, 1},
        {"smoothstep(2, 2, current_y)", 2, 1},   // equal edges: a step at e0
        {"smoothstep(2, 2, current_y)", 1.9, 0},
        {"smoothstep(1, 0, current_y)", 0.25, 0.84375}, // reversed edges
        {"spline(current_y, 0, 0, 10, 100, 20, 0)", 5, 50},
        {"spline(current_y, 0, 0, 10, 100, 20, 0)", 25, 0},
        {"spline(current_y, 0, 0, 10, 100, 20, 0)", -3, 0},
        {"spline(current_y, 0, 0, 10, 100, 20, 0)", 10, 100},
        {"spline(current_y, 0, 0, 10, 100, 20, 0)", 15, 50},
        {"spline(current_y, 0, 1, 5, 2, 5, 8, 9, 9)", 5, 2},   // first point with x <= xj
        {"spline(current_y, 0, 1, 5, 2, 5, 8, 9, 9)", 7, 8.5},
        {"spline(current_y, 0, 1, 0, 7, 9, 9)", 0, 1},        // x <= x1
        {"spline(current_y, 0, 1, 0, 7, 9, 9)", 4.5, 8},
        {"min(max(current_y, 1), 2) + abs(-1)", 9, 3},
        {"min ( current_y , 4 )", 3, 3},
    };
    // DOUBLE_EQ allows rounding in the smoothstep and spline arithmetic. Worked cases:
    // smoothstep(0, 1, 0.25) = 0.0625 * (3 - 0.5) = 0.15625. Reversed edges give t = (0.25 - 1) /
    // (0 - 1) = 0.75 and 0.5625 * 1.5 = 0.84375. lerp extrapolates past t = 1: 10 + 2 * 10 = 30.
    // With the repeated x of 5, input 7 runs from (5, 8) to (9, 9), giving 8.5. clamp(1, 3, 0)
    // checks the lower bound first and returns 3.
    for (const Case &c : cases) {
        values[WORLDGEN_VAR_CURRENT_Y] = c.y;
        EXPECT_DOUBLE_EQ(eval(c.text), c.expected) << c.text << " at current_y " << c.y;
    }
    // A spline of the largest size: 16 points on y = 2x.
    std::string big = "spline(current_y";
    // The points run from (0, 0) to (15, 30), so input 7.5 lies between (7, 14) and (8, 16) and
    // gives 15.
    for (int i = 0; i < 16; i++) big += ", " + std::to_string(i) + ", " + std::to_string(2 * i);
    big += ")";
    values[WORLDGEN_VAR_CURRENT_Y] = 7.5;
    EXPECT_EQ(eval(big), 15);
    EXPECT_EQ(take_log(), "");
}

// NaN cannot be written in the language, but noise and variables can hold it.
TEST_F(WorldgenExprTest, NaNOperands) {
    // A NaN comparison is false, so != is true. NaN is nonzero, so ! gives 0 and && or || treat it
    // as true. NaN / 0 gives 0 like any division by zero, while arithmetic and spline propagate
    // NaN.
    values[WORLDGEN_VAR_HUMIDITY] = NaN;
    struct Case {
        const char *text;
        double expected;
    } cases[] = {
        {"humidity == humidity", 0}, {"humidity != humidity", 1}, {"humidity < 1", 0},  {"humidity >= 1", 0},
        {"!humidity", 0},            {"humidity && 1", 1},        {"humidity || 0", 1}, {"0 || humidity", 1},
        {"humidity / 0", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(eval(c.text), c.expected) << c.text;
    EXPECT_TRUE(std::isnan(eval("spline(humidity, 0, 0, 1, 1, 2, 2)")));
    EXPECT_TRUE(std::isnan(eval("humidity + 1")));
}

// The compiler folds constant operands (computed by the evaluator itself) and
// fuses a binary operator with the push of its right operand. Every operator
// must give the same value in every form: folded, fused with a constant or a
// variable, and plain.
TEST_F(WorldgenExprTest, FoldedAndFusedFormsMatchPlainForm) {
    // The signed zeros and infinities make sign-of-zero and infinite arithmetic part of the
    // comparison, not only ordinary values.
    const double samples[] = {0.0, -0.0, 1.0, -1.0, 2.5, -7.25, 1e300, Inf, -Inf};
    const char *templates[] = {"@a + @b", "@a - @b", "@a * @b", "@a / @b", "@a < @b", "@a <= @b", "@a > @b",
                               "@a >= @b", "@a == @b", "@a != @b", "@a && @b", "@a || @b", "min(@a, @b)",
                               "max(@a, @b)", "lerp(@a, @b, 0.5)", "clamp(2, @a, @b)", "smoothstep(@a, @b, 0.25)",
                               "abs(@a) + 0*@b", "spline(@a, -1, 3, @b, 9)", "-@a + 0*@b", "!@a + 0*@b"};
    auto literal = [](double v) -> std::string {
        // Infinity cannot be a literal, since 1e400 is rejected, so it comes from an overflowing
        // product that constant folding computes. The parentheses keep a negative value a single
        // operand.
        if (std::isinf(v)) return v > 0 ? "(1e308*10)" : "(-1e308*10)";
        char buf[64];
        // 17 significant digits reproduce the double exactly, so the literal form carries the same
        // value as the variable.
        snprintf(buf, sizeof buf, "(%.17g)", v); // "-x" reads as the negation of x
        return buf;
    };
    auto fill = [](std::string t, const std::string &a, const std::string &b) {
        t.replace(t.find("@a"), 2, a);
        t.replace(t.find("@b"), 2, b);
        return t;
    };
    for (double a : samples) {
        for (double b : samples) {
            values[WORLDGEN_VAR_SURFACE] = a;
            values[WORLDGEN_VAR_DEPTH] = b;
            for (const char *t : templates) {
                // Wrapping depth in a multiplication keeps the outer operator's right operand from
                // being a bare push, so it cannot fuse. x * 1 preserves every sample bit for bit,
                // including -0.0 and the infinities.
                std::string plain = fill(t, "surface", "(depth * 1)");
                double expected = eval(plain);
                // The four forms are fully constant (folded), both variables, a variable with a
                // constant right operand (fused constant), and a constant with a variable right
                // operand (fused variable).
                std::string forms[] = {fill(t, literal(a), literal(b)), fill(t, "surface", "depth"),
                                       fill(t, "surface", literal(b)), fill(t, literal(a), "depth")};
                for (const std::string &form : forms) {
                    double got = eval(form);
                    // NaN arises from cases such as Inf - Inf or 0 * Inf; any NaN is accepted.
                    if (std::isnan(expected)) {
                        EXPECT_TRUE(std::isnan(got)) << form;
                    } else {
                        EXPECT_EQ(got, expected) << form << " vs " << plain;
                        // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign is checked
                        // separately.
                        EXPECT_EQ(std::signbit(got), std::signbit(expected)) << form << " vs " << plain;
                    }
                }
                WorldgenExpr *folded = worldgen_expr_compile(forms[0], nullptr);
                ASSERT_NE(folded, nullptr) << forms[0];
                // A text with only constants must fold down to a single instruction.
                EXPECT_EQ(folded->count, 1u) << forms[0];
                worldgen_expr_destroy(folded);
            }
        }
    }
}

// Fused opcodes follow the binary operators in the same order starting from EXPR_OP_ADD, so an
// operator's fused variant lies at the same offset from the fused base.
#define FUSED_CONST(op) (uint8_t)(EXPR_OP_FUSED_CONST + (op) - EXPR_OP_ADD)
#define FUSED_VAR(op) (uint8_t)(EXPR_OP_FUSED_VAR + (op) - EXPR_OP_ADD)

TEST_F(WorldgenExprTest, CompilesToPostfix) {
    // Only the fields that carry meaning for an opcode are compared; the rest are left unchecked.
    struct Step {
        uint8_t opcode;
        uint16_t operand;
        double constant;
    };
    struct Case {
        const char *text;
        std::vector<Step> code;
        uint32_t depth;
    } cases[] = {
        {"current_y + surface * (depth / base)",
         {{EXPR_OP_VAR, 0, 0}, {EXPR_OP_VAR, 1, 0}, {EXPR_OP_VAR, 2, 0}, {FUSED_VAR(EXPR_OP_DIV), 6, 0},
          {EXPR_OP_MUL, 0, 0}, {EXPR_OP_ADD, 0, 0}},
         3},
        {"current_y - surface - depth",
         {{EXPR_OP_VAR, 0, 0}, {FUSED_VAR(EXPR_OP_SUB), 1, 0}, {FUSED_VAR(EXPR_OP_SUB), 2, 0}},
         1},
        {"(density < 1) > -(2 * 3) || 3 * 4 + 1 <= density",
         {{EXPR_OP_VAR, 4, 0}, {FUSED_CONST(EXPR_OP_LT), 0, 1}, {FUSED_CONST(EXPR_OP_GT), 0, -6},
          {EXPR_OP_CONST, 0, 13}, {FUSED_VAR(EXPR_OP_LE), 4, 0}, {EXPR_OP_OR, 0, 0}},
         2},
        {"-2", {{EXPR_OP_CONST, 0, -2}}, 1},
        {"clamp(density, 0, 2 * 3)",
         {{EXPR_OP_VAR, 4, 0}, {EXPR_OP_CONST, 0, 0}, {EXPR_OP_CONST, 0, 6}, {EXPR_OP_CLAMP, 0, 0}},
         3},
        {"!-base", {{EXPR_OP_VAR, 6, 0}, {EXPR_OP_NEG, 0, 0}, {EXPR_OP_NOT, 0, 0}}, 1},
        {"spline(erosion, 0, 1, 2, 3)",
         {{EXPR_OP_VAR, 7, 0}, {EXPR_OP_CONST, 0, 0}, {EXPR_OP_CONST, 0, 1}, {EXPR_OP_CONST, 0, 2},
          {EXPR_OP_CONST, 0, 3}, {EXPR_OP_SPLINE, 5, 0}},
         5},
    };
    // Example: in the first case, surface and depth are pushed after current_y, and base (index 6)
    // fuses into the division, so the stack peaks at 3. In the third case, -(2 * 3) folds to -6
    // and 3 * 4 + 1 folds to 13. The spline operand counts every argument including x, here 5.
    for (const Case &c : cases) {
        WorldgenExpr *e = worldgen_expr_compile(c.text, nullptr);
        ASSERT_NE(e, nullptr) << c.text;
        ASSERT_EQ(e->count, c.code.size()) << c.text;
        for (size_t i = 0; i < c.code.size(); i++) {
            EXPECT_EQ(e->code[i].opcode, c.code[i].opcode) << c.text << " step " << i;
            // Opcodes from EXPR_OP_FUSED_VAR upward are the fused-variable variants, whose operand
            // is a variable index.
            if (c.code[i].opcode == EXPR_OP_VAR || c.code[i].opcode == EXPR_OP_SPLINE ||
                c.code[i].opcode >= EXPR_OP_FUSED_VAR) {
                EXPECT_EQ(e->code[i].operand, c.code[i].operand) << c.text << " step " << i;
            }
            // The fused-constant variants lie between EXPR_OP_FUSED_CONST and EXPR_OP_FUSED_VAR
            // and carry the constant.
            if (c.code[i].opcode == EXPR_OP_CONST ||
                (c.code[i].opcode >= EXPR_OP_FUSED_CONST && c.code[i].opcode < EXPR_OP_FUSED_VAR)) {
                EXPECT_EQ(e->code[i].constant, c.code[i].constant) << c.text << " step " << i;
            }
        }
        // max_depth is the peak number of values on the stack during evaluation.
        EXPECT_EQ(e->max_depth, c.depth) << c.text;
        worldgen_expr_destroy(e);
    }
}

// -- Variables and the used mask -------------------------------------------------

TEST_F(WorldgenExprTest, UsedMaskAndCustomVariables) {
    WorldgenExpr *e = worldgen_expr_compile("sea_level - 2", nullptr);
    ASSERT_NE(e, nullptr);
    // sea_level is built-in index 3, so its bit in the mask is 1 << 3.
    EXPECT_TRUE(worldgen_expr_uses(e, 3));
    EXPECT_FALSE(worldgen_expr_uses(e, 0));
    EXPECT_EQ(worldgen_expr_used_mask(e), 1ull << 3);
    // Out-of-range indices answer false rather than testing a bit beyond the 64-bit mask.
    for (int index : {-1, 32, 63, 64, 1000}) EXPECT_FALSE(worldgen_expr_uses(e, index)) << index;
    worldgen_expr_destroy(e);

    e = worldgen_expr_compile("depth > 3 && (tunnels * tunnels + caverns < 0.2 || ambient_temperature < depth)", nullptr);
    ASSERT_NE(e, nullptr);
    // Bits for depth (2), tunnels (10), caverns (13) and ambient_temperature (14); depth appears
    // twice but sets one bit.
    EXPECT_EQ(worldgen_expr_used_mask(e), (1ull << 2) | (1ull << 10) | (1ull << 13) | (1ull << 14));
    worldgen_expr_destroy(e);

    e = worldgen_expr_compile("1 + 2", nullptr); // constants only
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(worldgen_expr_used_mask(e), 0u);
    worldgen_expr_destroy(e);

    WorldgenVars *vars = worldgen_vars_create();
    // Custom names fill indices 15 to 31, the whole remainder of the table.
    for (int i = 15; i < 32; i++) ASSERT_EQ(worldgen_vars_add(vars, ("ch" + std::to_string(i)).c_str()), i);
    e = worldgen_expr_compile("ch15 * 2 + ch31 - current_y", vars);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(worldgen_expr_uses(e, 15));
    EXPECT_TRUE(worldgen_expr_uses(e, 31));
    EXPECT_TRUE(worldgen_expr_uses(e, 0));
    EXPECT_FALSE(worldgen_expr_uses(e, 16));
    values[15] = 4;
    values[31] = 1;
    values[0] = 0.5;
    // 4 * 2 + 1 - 0.5 = 8.5, which is nonzero, so eval_bool is true.
    EXPECT_EQ(worldgen_expr_eval(e, values), 8.5);
    EXPECT_TRUE(worldgen_expr_eval_bool(e, values));
    worldgen_expr_destroy(e);
    EXPECT_EQ(worldgen_expr_compile("ch15 * 2", nullptr), nullptr); // unknown without the table
    worldgen_vars_destroy(vars);

    EXPECT_FALSE(worldgen_expr_uses(nullptr, 0));
    EXPECT_EQ(worldgen_expr_used_mask(nullptr), 0u);
}

TEST_F(WorldgenExprTest, NullsAndEvalBool) {
    // A null expression or a null value array evaluates to 0, or false.
    EXPECT_EQ(worldgen_expr_eval(nullptr, values), 0);
    EXPECT_FALSE(worldgen_expr_eval_bool(nullptr, values));
    WorldgenExpr *e = worldgen_expr_compile("current_y < sea_level", nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(worldgen_expr_eval(e, nullptr), 0);
    values[WORLDGEN_VAR_CURRENT_Y] = 39;
    values[WORLDGEN_VAR_SEA_LEVEL] = 40;
    EXPECT_TRUE(worldgen_expr_eval_bool(e, values));
    values[WORLDGEN_VAR_CURRENT_Y] = 40;
    // The comparison is strict, so 40 < 40 is false.
    EXPECT_FALSE(worldgen_expr_eval_bool(e, values));
    worldgen_expr_destroy(e);
    worldgen_expr_destroy(nullptr);
}

// -- Errors ----------------------------------------------------------------------

TEST_F(WorldgenExprTest, MalformedTextsFailWithOneWarning) {
    struct Case {
        std::string text;
        // Errors are located at the start of the offending token or call. An arity fault points at
        // the function name, and an unexpected end gives an empty near.
        std::string near; // the rest of the text from the point of the error
    } cases[] = {
        {"foo + 1", "foo + 1"},
        {"1 2", "2"},
        {"min(1)", "min(1)"},
        {"min()", "min()"},
        {"abs(1, 2)", "abs(1, 2)"},
        {"spline(current_y, 1, 2, 3)", "spline(current_y, 1, 2, 3)"},
        {"spline(current_y, 1, 2, 3, 4, 5)", "spline(current_y, 1, 2, 3, 4, 5)"},
        {"spline(" + repeat("1, ", 34) + "1)", "spline(" + repeat("1, ", 34) + "1)"}, // 35 arguments
        {"foo(1)", "foo(1)"},
        {"current_y(1)", "current_y(1)"},
        {"min(1, 2", ""},
        {"min(1 2)", "2)"},
        {"min(1,,2)", ",2)"},
        {"min(1, 2,)", ")"},
        {"(1 + 2", ""},
        {"1 + 2)", ")"},
        {"1 +", ""},
        {"   ", ""},
        {"()", ")"},
        {"1e400", "1e400"},
        {"1e-400", "1e-400"},
        {"1.2.3", "1.2.3"},
        {"1e", "1e"},
        {"1e+", "1e+"},
        {"2 * " + std::string(64, '1'), std::string(64, '1')},
        {"2x", "x"},
        {"a = 1", "a = 1"},
        {"1 = 1", "= 1"},
        {"1 & 2", "& 2"},
        {"1 | 2", "| 2"},
        {"!= 1", "!= 1"},
        {"1 ** 2", "* 2"},
        {"1;", ";"},
        {"#", "#"},
        {"1 + \xC3\xA9", "\xC3\xA9"},
        {"sea_level.5", ".5"},
        {"Sea_level", "Sea_level"},
        {"1 +\x0b 2", "? 2"},
        {std::string("1 +\0 2", 6), "? 2"}, // a NUL byte is a stray character, not the end
        {std::string("1\0", 2), "?"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(worldgen_expr_compile(c.text, nullptr), nullptr) << c.text;
        std::string log = take_log();
        std::string whole = c.text;
        // The logged text shows NUL and vertical-tab bytes as '?', so the expected line is built
        // the same way.
        for (char &ch : whole) {
            if (ch == '\0' || ch == '\x0b') ch = '?';
        }
        std::string line = "[W][Worldgen] Bad worldgen expression near '" + c.near + "' in \"" + whole + "\"\n";
        EXPECT_EQ(count_of(log, "Bad worldgen expression"), 1u) << c.text << "\n" << log;
        EXPECT_NE(log.find(line), std::string::npos) << c.text << "\n" << log;
    }
    // Several faults in one text: only the first is reported.
    EXPECT_EQ(worldgen_expr_compile("foo + bar(1) + )", nullptr), nullptr);
    EXPECT_EQ(count_of(take_log(), "Bad worldgen expression near 'foo + bar(1) + )'"), 1u);

    // Missing and empty texts fail silently.
    EXPECT_EQ(worldgen_expr_compile((const char *)nullptr, nullptr), nullptr);
    EXPECT_EQ(worldgen_expr_compile("", nullptr), nullptr);
    EXPECT_EQ(worldgen_expr_compile(std::string_view(), nullptr), nullptr);
    EXPECT_EQ(take_log(), "");
}

TEST_F(WorldgenExprTest, NestingIsLimited) {
    auto parens = [](int n, const std::string &inner) { return repeat("(", n) + inner + repeat(")", n); };
    // MAX_NESTING - 1 levels are accepted; the min call uses one level itself, so only MAX_NESTING
    // - 2 parentheses fit inside it.
    EXPECT_EQ(eval(parens(WORLDGEN_EXPR_MAX_NESTING - 1, "2")), 2);
    EXPECT_EQ(eval(repeat("-", WORLDGEN_EXPR_MAX_NESTING - 1) + "2"), -2);
    EXPECT_EQ(eval("min(1, " + parens(WORLDGEN_EXPR_MAX_NESTING - 2, "2") + ")"), 1);
    EXPECT_EQ(take_log(), "");

    // One level more, and texts from a damaged asset far deeper than any stack.
    const std::string deep[] = {
        parens(WORLDGEN_EXPR_MAX_NESTING, "2"),
        repeat("-", WORLDGEN_EXPR_MAX_NESTING) + "2",
        repeat("!", WORLDGEN_EXPR_MAX_NESTING) + "2",
        "min(1, " + parens(WORLDGEN_EXPR_MAX_NESTING - 1, "2") + ")",
        repeat("(", 200000),
        repeat("-", 200000) + "1",
        repeat("+ ", 200000) + "1",
        repeat("abs(", 100000) + "1" + repeat(")", 100000),
        repeat("1 + (", 100000) + "1" + repeat(")", 100000),
    };
    // Each of these must fail with a single warning, including inputs of 100000 or more levels
    // that would overflow a native stack.
    for (const std::string &text : deep) {
        EXPECT_EQ(worldgen_expr_compile(text, nullptr), nullptr) << text.substr(0, 40);
        EXPECT_EQ(count_of(take_log(), "Bad worldgen expression near '"), 1u) << text.substr(0, 40);
    }
    // Long flat chains need no nesting and compile.
    values[WORLDGEN_VAR_BASE] = 1;
    // 100000 left-associated additions keep the stack shallow, so nesting limits do not apply.
    EXPECT_EQ(eval("base" + repeat(" + base", 99999)), 100000);
}

TEST_F(WorldgenExprTest, StackDepthIsLimitedAtCompileTime) {
    // 32 values pushed by the outer spline before its last argument, which
    // pushes `inner` more.
    auto text = [](const std::string &last) {
        // The outer spline pushes 32 values before its last argument.
        return "spline(current_y" + repeat(", current_y", 31) + ", " + last + ")";
    };
    std::string spline31 = "spline(current_y" + repeat(", current_y", 30) + ")";
    std::string spline33 = "spline(current_y" + repeat(", current_y", 32) + ")";

    // 32 + 1 + 31 values at the deepest point, which must equal WORLDGEN_EXPR_STACK exactly. Every
    // input is 3, so every spline and the min give 3.
    WorldgenExpr *e = worldgen_expr_compile(text("min(current_y, " + spline31 + ")"), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->max_depth, (uint32_t)WORLDGEN_EXPR_STACK);
    values[WORLDGEN_VAR_CURRENT_Y] = 3;
    EXPECT_EQ(worldgen_expr_eval(e, values), 3);
    worldgen_expr_destroy(e);
    EXPECT_EQ(take_log(), "");

    // Each text needs one value more than the limit and must fail at compile time with one
    // warning.
    for (const std::string &over : {text(spline33), text("min(current_y, min(current_y, " + spline31 + "))")}) {
        EXPECT_EQ(worldgen_expr_compile(over, nullptr), nullptr);
        EXPECT_EQ(count_of(take_log(), "Bad worldgen expression near 'current_y"), 1u);
    }
}

// Random and garbled texts: compilation either fails cleanly or yields a
// program whose evaluation stays inside its stack.
TEST_F(WorldgenExprTest, FuzzedTextsNeverCrash) {
    // Raising the level to ERROR keeps the expected warnings out of the buffer.
    logger_level_set(LOG_ERROR); // thousands of expected warnings
    const char *tokens[] = {"current_y", "sea_level", "depth", "tunnels", "foo", "1", "0", "2.5", ".5", "1e3",
                            "1e400", "(", ")", "(", ")", ",", "+", "-", "*", "/", "!", "<", "<=", ">", ">=",
                            "==", "!=", "&&", "||", "min(", "max(", "clamp(", "abs(", "lerp(", "smoothstep(",
                            "spline(", " ", "\t", "=", "&", "|", "..", "e", "x"};
    const char *seeds[] = {
        "clamp(continentalness * 40 + base * 12 - erosion * 8 + sea_level, 0, 200) - current_y",
        "depth > 3 && abs(tunnels) < 0.05 || caverns > 0.6",
        "spline(current_y, 0, 0, 10, 100, 20, 0) + lerp(1, 2, smoothstep(0, 1, humidity))",
        "!(temperature <= 0.5) != (max(min(1, 2), 3) >= -4)",
    };
    uint64_t rng = 12345;
    double vals[WORLDGEN_VARS_MAX];
    int compiled = 0;
    for (int iter = 0; iter < 60000; iter++) {
        std::string text;
        // Rotates three generators: token sequences, raw bytes, and small edits of valid formulas.
        switch (iter % 3) {
        case 0: { // token soup
            int n = (int)rand_range_u32(&rng, 1, 40);
            for (int i = 0; i < n; i++) text += tokens[rand_range_u32(&rng, 0, std::size(tokens) - 1)];
            break;
        }
        case 1: { // random bytes, NUL and high bytes included
            int n = (int)rand_range_u32(&rng, 0, 24);
            for (int i = 0; i < n; i++) text += (char)rand_range_u32(&rng, 0, 255);
            break;
        }
        default: { // a valid formula with a few bytes changed, dropped or inserted
            text = seeds[rand_range_u32(&rng, 0, std::size(seeds) - 1)];
            int edits = (int)rand_range_u32(&rng, 1, 3);
            for (int i = 0; i < edits && !text.empty(); i++) {
                size_t at = rand_range_u32(&rng, 0, (uint32_t)text.size() - 1);
                // The 27 characters are indexed 0 to 26.
                char ch = "()+-*/!<>=&|,.e0123456789 x"[rand_range_u32(&rng, 0, 26)];
                switch (rand_range_u32(&rng, 0, 2)) {
                case 0: text[at] = ch; break;
                case 1: text.erase(at, 1); break;
                default: text.insert(at, 1, ch); break;
                }
            }
            break;
        }
        }
        WorldgenExpr *e = worldgen_expr_compile(text, nullptr);
        if (!e) continue;
        compiled++;
        // Every program that compiles must fit the evaluator stack; the evaluation below then
        // checks that it runs.
        ASSERT_GE(e->max_depth, 1u) << text;
        ASSERT_LE(e->max_depth, (uint32_t)WORLDGEN_EXPR_STACK) << text;
        // Values are integers from -100 to 100, and one built-in is set to NaN. Only built-ins are
        // chosen because compilation uses no table.
        for (double &v : vals) v = (double)(int32_t)rand_range_u32(&rng, 0, 200) - 100;
        vals[rand_range_u32(&rng, 0, WORLDGEN_VARS_BUILTIN - 1)] = NaN;
        (void)worldgen_expr_eval(e, vals);
        worldgen_expr_destroy(e);
    }
    logger_level_set(LOG_INFO);
    // Ensures garbled texts still reach the evaluator often enough for the run to test it.
    EXPECT_GT(compiled, 1000); // the garbling still reaches the evaluator often
}
