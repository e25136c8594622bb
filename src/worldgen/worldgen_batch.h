// worldgen_batch: evaluation of compiled worldgen expressions over the 64
// cells of a column at once. Each program step runs as one loop over the 64
// lanes, so the cost of interpreting a step is shared by the column; the
// results are bit for bit those of worldgen_expr_eval for each lane (same
// operations in the same order). A condition can be split into its top-level
// "&&" operands, so the generator evaluates the cheap ones first and computes
// costly inputs only for the lanes still in question.
//
// Programs point into the code of the expression they came from (which must
// outlive them) and are read-only: any thread may run them.
#pragma once

#include <cstdint>
#include <vector>

#include "worldgen/worldgen_expr.h"

constexpr int WORLDGEN_LANES = 64;

// A slice of an expression's code that leaves exactly one value.
struct WorldgenProgram {
    const ExprInstruction *code; // null when the program is its own `step`
    uint32_t count;
    ExprInstruction step;        // a lone push made for the right operand of a fused "&&"
    uint32_t depth;     // deepest stack, >= 1
    uint64_t used_mask; // variables read by this slice
};

// The top-level "&&" operands of `expr` in their order ("a && b && c" gives
// a, b, c); the whole expression when it is not a conjunction. Empty for null.
// As conditions, "all operands non-zero" equals "expression non-zero" (NaN
// counts as non-zero in both).
std::vector<WorldgenProgram> worldgen_batch_conjuncts(const WorldgenExpr *expr);
// The whole expression as one program (count 0 for null).
WorldgenProgram worldgen_batch_program(const WorldgenExpr *expr);
// Runs `program` over lanes [lane_begin, lane_end) of 64: values[v] holds the
// 64 lane values of every variable v the program reads (other entries are not
// touched; only the run's lanes are read); out gets the run's results (other
// lanes untouched); `stack` is scratch of program.depth * 64 doubles. A
// program of count 0 gives zeros.
void worldgen_batch_run(const WorldgenProgram &program, const double *const *values, double *out, double *stack,
                        int lane_begin = 0, int lane_end = WORLDGEN_LANES);

// -- Interval checks ----------------------------------------------------------------------------
//
// A bound on the values a program can take when each input lies in an
// interval. The generator uses it to decide a condition for a whole run of
// lanes at once; every step bounds the exact floating-point results of the
// lane evaluator (monotone steps are evaluated at the interval ends, the
// others widened), so a decided answer is the answer of every lane.

struct WorldgenInterval {
    double lo, hi;
    bool unknown; // no bound (NaN or infinity possible)
};

// The bound of the program's value; `values` bounds every variable it reads,
// `stack` is scratch of program.depth entries.
WorldgenInterval worldgen_batch_interval(const WorldgenProgram &program, const WorldgenInterval *values,
                                         WorldgenInterval *stack);
// 1 when every value in the bound is non-zero (a condition holds), 0 when the
// bound is exactly 0 (it fails), -1 when undecided.
int worldgen_interval_truth(const WorldgenInterval &bound);
