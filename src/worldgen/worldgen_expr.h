// worldgen_expr: the small formula language of world generator definitions
// (surface heights, stratum and carver conditions). A text is compiled once
// into a compact postfix program over double-precision values, then evaluated
// per cell with no allocation. Compiled expressions are immutable: any number
// of threads may evaluate one at once. A variable table is built on one thread
// and then only read; compilation reads it and logs (category "Worldgen").
#pragma once

#include <limits>

#include <cstddef>
#include <cstdint>
#include <string_view>

// -- Variables ---------------------------------------------------------------

constexpr int WORLDGEN_VARS_MAX = 32;      // names in a table, built-ins included
constexpr int WORLDGEN_VAR_NAME_MAX = 31;  // characters in a name
constexpr int WORLDGEN_VARS_BUILTIN = 15;  // built-ins, always indices 0..14

// Indices of the built-in variables; further names take 15.. in the order added.
enum WorldgenVar : int {
    WORLDGEN_VAR_CURRENT_Y = 0,
    WORLDGEN_VAR_SURFACE = 1,
    WORLDGEN_VAR_DEPTH = 2,
    WORLDGEN_VAR_SEA_LEVEL = 3,
    WORLDGEN_VAR_DENSITY = 4,
    WORLDGEN_VAR_CONTINENTALNESS = 5,
    WORLDGEN_VAR_BASE = 6,
    WORLDGEN_VAR_EROSION = 7,
    WORLDGEN_VAR_TEMPERATURE = 8,
    WORLDGEN_VAR_HUMIDITY = 9,
    WORLDGEN_VAR_TUNNELS = 10,
    WORLDGEN_VAR_TUNNELS2 = 11,
    WORLDGEN_VAR_MOUNTAINS = 12,
    WORLDGEN_VAR_CAVERNS = 13,
    WORLDGEN_VAR_AMBIENT_TEMPERATURE = 14,
};

// Variable names and their count (WORLDGEN_VARS_BUILTIN..WORLDGEN_VARS_MAX).
struct WorldgenVars {
    char names[WORLDGEN_VARS_MAX][WORLDGEN_VAR_NAME_MAX + 1];
    int count;
};

// A new table holding the 15 built-ins; null when memory fails.
// Free with worldgen_vars_destroy.
WorldgenVars *worldgen_vars_create();
// Frees the table; nothing for null.
void worldgen_vars_destroy(WorldgenVars *vars);
// Adds `name` and returns its index; -1 when the table or name is null, the
// name is empty, longer than 31 characters, not an identifier (a letter or
// "_" followed by letters, digits or "_"), already present, or the table is full.
int worldgen_vars_add(WorldgenVars *vars, const char *name);
// Index of `name` (exact, case-sensitive), or -1; a null table searches the
// built-ins.
int worldgen_vars_find(const WorldgenVars *vars, const char *name);
// Number of names; 15 for a null table.
int worldgen_vars_count(const WorldgenVars *vars);
// Name at `index`, or null when out of range; a null table reads the built-ins.
const char *worldgen_vars_name(const WorldgenVars *vars, int index);

// -- Compiled expressions ------------------------------------------------------

// Operations of the postfix program. Binary operators pop b (top) and a.
enum ExprOpcode : uint8_t {
    EXPR_OP_CONST = 0,       // push constant
    EXPR_OP_VAR = 1,         // push values[operand]
    EXPR_OP_NEG = 2,
    EXPR_OP_NOT = 3,
    EXPR_OP_ADD = 4,
    EXPR_OP_SUB = 5,
    EXPR_OP_MUL = 6,
    EXPR_OP_DIV = 7,         // 0 when b is 0
    EXPR_OP_LT = 8,
    EXPR_OP_LE = 9,
    EXPR_OP_GT = 10,
    EXPR_OP_GE = 11,
    EXPR_OP_EQ = 12,
    EXPR_OP_NE = 13,
    EXPR_OP_AND = 14,
    EXPR_OP_OR = 15,
    EXPR_OP_MIN = 16,
    EXPR_OP_MAX = 17,
    EXPR_OP_CLAMP = 18,      // clamp(x, lo, hi)
    EXPR_OP_ABS = 19,
    EXPR_OP_LERP = 20,       // lerp(a, b, t)
    EXPR_OP_SMOOTHSTEP = 21, // smoothstep(e0, e1, x)
    EXPR_OP_SPLINE = 22,     // spline(x, x1, y1, ..., xn, yn); operand = argument count
    // Fused forms of the binary operators EXPR_OP_ADD..EXPR_OP_MAX whose right
    // operand b is a plain push: EXPR_OP_FUSED_CONST + (op - EXPR_OP_ADD) takes
    // b from `constant`, EXPR_OP_FUSED_VAR + (op - EXPR_OP_ADD) from
    // values[operand]. The compiler makes them of a push and its operator.
    EXPR_OP_FUSED_CONST = 23,
    EXPR_OP_FUSED_VAR = 37,
    EXPR_OP_COUNT = 51,
};

// One program step.
struct ExprInstruction {
    uint8_t opcode;   // ExprOpcode
    uint16_t operand; // variable index (EXPR_OP_VAR, fused variable forms), argument count (EXPR_OP_SPLINE)
    double constant;  // value of EXPR_OP_CONST and the fused constant forms
};
static_assert(sizeof(ExprInstruction) == 16);

// Evaluation stack size; a program needing more is refused when compiled.
constexpr int WORLDGEN_EXPR_STACK = 64;
// Most parentheses, call brackets and prefix operators open at once; deeper
// texts are refused when compiled.
constexpr int WORLDGEN_EXPR_MAX_NESTING = 64;

// A compiled expression; read-only once compiled.
struct WorldgenExpr {
    ExprInstruction *code; // `count` steps in postfix order
    uint32_t count;
    uint32_t max_depth;    // deepest evaluation stack, 1..WORLDGEN_EXPR_STACK
    uint64_t used_mask;    // bit i set when variable i is read
};

// Compiles `text` against `vars` (null: the built-ins only). Returns the
// expression (free with worldgen_expr_destroy), or null: silently for a null
// or empty text, else after one warning "Bad worldgen expression near '...'"
// naming the point of the first error. Unknown names, wrong argument counts,
// unconvertible or overlong numbers, stray characters (NUL bytes included),
// nesting deeper than WORLDGEN_EXPR_MAX_NESTING and programs needing more than
// WORLDGEN_EXPR_STACK stack entries all fail this way.
WorldgenExpr *worldgen_expr_compile(std::string_view text, const WorldgenVars *vars);
// As above for a zero-terminated text; null is allowed.
WorldgenExpr *worldgen_expr_compile(const char *text, const WorldgenVars *vars);
// Value of the expression; `values` holds one double per variable of the
// table it was compiled against (WORLDGEN_VARS_MAX entries always suffice).
// Null expression or values give 0. Never fails, never allocates.
double worldgen_expr_eval(const WorldgenExpr *expr, const double *values);
// worldgen_expr_eval(...) != 0 (NaN counts as true).
bool worldgen_expr_eval_bool(const WorldgenExpr *expr, const double *values);
// True when the expression reads variable `index`; false for null, negative
// indices and indices of WORLDGEN_VARS_MAX and above.
bool worldgen_expr_uses(const WorldgenExpr *expr, int index);
// The mask of variables read (bit i for variable i); 0 for null.
uint64_t worldgen_expr_used_mask(const WorldgenExpr *expr);
// Frees the expression; nothing for null.
void worldgen_expr_destroy(WorldgenExpr *expr);

// -- Functions shared by every evaluator --------------------------------------------
// One definition, so the single-cell and column-batch evaluators agree to the bit.

// Hermite smoothstep; equal edges give a step at e0.
inline double worldgen_expr_smoothstep(double e0, double e1, double x) {
    double t;
    if (e1 != e0) {
        t = (x - e0) / (e1 - e0);
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
    } else {
        t = x >= e0 ? 1 : 0;
    }
    return t * t * (3 - 2 * t);
}

// a[0] is x, then the points as x1, y1, ..., xn, yn ((args - 1) / 2 of them):
// linear between points, clamped at both ends. Only NaN values can make every
// test fail; the result is then NaN.
inline double worldgen_expr_spline(const double *a, int args) {
    int points = (args - 1) / 2;
    double x = a[0];
    const double *p = a + 1; // p[2k] = x of point k, p[2k + 1] = its y
    if (x >= p[2 * (points - 1)]) return p[2 * (points - 1) + 1];
    if (x <= p[0]) return p[1];
    for (int j = 1; j < points; j++) {
        double xj = p[2 * j], yj = p[2 * j + 1];
        if (x <= xj) {
            double xp = p[2 * j - 2], yp = p[2 * j - 1];
            if (xj == xp) return yj;
            return yp + (yj - yp) * (x - xp) / (xj - xp);
        }
    }
    return std::numeric_limits<double>::quiet_NaN();
}
