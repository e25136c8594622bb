/*
 * Evaluates the generator's compiled expression code in two ways: over a batch of WORLDGEN_LANES
 * columns at once, and over value ranges to bound what it can produce. worldgen_batch_program
 * wraps the code as a WorldgenProgram with its stack depth and the mask of variables it reads.
 * worldgen_batch_conjuncts splits a top-level && chain into one program per operand.
 * worldgen_batch_run executes a program lane by lane on a caller-supplied stack.
 * worldgen_batch_interval runs the same steps on WorldgenInterval bounds, and
 * worldgen_interval_truth reads whether such a bound is surely true, surely false or undecided.
 */
#include "worldgen/worldgen_batch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace {

// Values a step takes from the stack (it always leaves one).
int step_arity(const ExprInstruction &in) {
    switch (in.opcode) {
    case EXPR_OP_CONST:
    case EXPR_OP_VAR: return 0;
    case EXPR_OP_NEG:
    case EXPR_OP_NOT:
    case EXPR_OP_ABS: return 1;
    case EXPR_OP_CLAMP:
    case EXPR_OP_LERP:
    case EXPR_OP_SMOOTHSTEP: return 3;
    // A spline step pops `operand` values: x, then its (x, y) point pairs.
    case EXPR_OP_SPLINE: return in.operand;
    // Fused opcodes carry their right operand (a constant or a variable index) in the step itself,
    // so they pop only the left one.
    default: return in.opcode >= EXPR_OP_FUSED_CONST ? 1 : 2;
    }
}

// The bit of the variable a step reads, for the used mask; variables past index 63 get no bit, so
// the mask does not show them.
uint64_t step_var_bit(const ExprInstruction &in) {
    bool reads = in.opcode == EXPR_OP_VAR || in.opcode >= EXPR_OP_FUSED_VAR;
    return reads && in.operand < 64 ? 1ull << in.operand : 0;
}

// Traces the stack height step by step: for "v 3 +" it goes 1, 2, 1, so depth is 2. Depth is never
// below 1.
WorldgenProgram make_program(const ExprInstruction *code, uint32_t count) {
    WorldgenProgram p{code, count, ExprInstruction{}, 0, 0};
    int sp = 0, deepest = 0;
    for (uint32_t i = 0; i < count; i++) {
        sp += 1 - step_arity(code[i]);
        if (sp > deepest) deepest = sp;
        p.used_mask |= step_var_bit(code[i]);
    }
    p.depth = deepest > 0 ? (uint32_t)deepest : 1;
    return p;
}

// Start of the shortest suffix of code[0, end) that leaves one value; -1
// when there is none (a malformed slice).
int64_t operand_start(const ExprInstruction *code, uint32_t end) {
    // need counts the values still missing; walking back over "x 3 < y 5 >", the > raises it to 2,
    // then 5 and y bring it to 0 at y, so the right operand starts there.
    int need = 1;
    for (int64_t i = (int64_t)end - 1; i >= 0; i--) {
        need -= 1 - step_arity(code[i]);
        if (need == 0) return i;
    }
    return -1;
}

// Breaks a left-nested && chain into its operands in order: "a && b && c" is (a && b) && c, so
// recursing into the left operand yields a, b, c. A right operand is kept whole even if it holds
// an && itself.
void split(const ExprInstruction *code, uint32_t count, std::vector<WorldgenProgram> &out) {
    if (count >= 2) {
        const ExprInstruction &last = code[count - 1];
        // Fused opcodes keep the ADD..MAX order, so the fused AND sits at the same offset from
        // each fused base.
        constexpr uint8_t and_k = EXPR_OP_FUSED_CONST + (EXPR_OP_AND - EXPR_OP_ADD);
        constexpr uint8_t and_v = EXPR_OP_FUSED_VAR + (EXPR_OP_AND - EXPR_OP_ADD);
        if (last.opcode == EXPR_OP_AND) {
            int64_t b = operand_start(code, count - 1);
            // b of 0 leaves nothing for the left operand and -1 means the slice does not balance;
            // either way the whole slice stays one program.
            if (b > 0) {
                split(code, (uint32_t)b, out);
                out.push_back(make_program(code + b, count - 1 - (uint32_t)b));
                return;
            }
        } else if (last.opcode == and_k || last.opcode == and_v) {
            // "a && k" or "a && v": the right operand lives in the step itself.
            split(code, count - 1, out);
            // A one-step program with null code: worldgen_batch_run and worldgen_batch_interval
            // read its step field instead, and it needs one stack slot.
            WorldgenProgram push{nullptr, 1, ExprInstruction{}, 1, 0};
            push.step.opcode = last.opcode == and_k ? EXPR_OP_CONST : EXPR_OP_VAR;
            push.step.operand = last.operand;
            push.step.constant = last.constant;
            push.used_mask = step_var_bit(push.step);
            out.push_back(push);
            return;
        }
    }
    // Anything not ending in && is a single conjunct.
    out.push_back(make_program(code, count));
}

// Hermite ease of x between the edges: e0 = 0, e1 = 10, x = 5 gives t = 0.5 and a result of 0.5.
// Equal edges turn it into a step that is 1 from e0 upward.
double smoothstep(double e0, double e1, double x) {
    double t;
    if (e1 != e0) {
        t = (x - e0) / (e1 - e0);
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
    } else {
        t = x >= e0 ? 1 : 0;
    }
    return t * t * (3 - 2 * t);
}

double spline(const double *a, int args) {
    int points = (args - 1) / 2;
    double x = a[0];
    const double *p = a + 1;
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
    // Reached only when no comparison held, as for a NaN x.
    return std::numeric_limits<double>::quiet_NaN();
}

// Each stack slot and each variable array is L doubles wide, indexed by lane.
constexpr int L = WORLDGEN_LANES;

// Lanes [lo, hi) of the current run.
struct Span {
    int lo, hi;
};

// Per-lane a = f(a, b) over the run; binary_k uses one b for every lane.
template <typename F> inline void binary(Span r, double *a, const double *b, F f) {
    for (int i = r.lo; i < r.hi; i++)
        a[i] = f(a[i], b[i]);
}
template <typename F> inline void binary_k(Span r, double *a, double b, F f) {
    for (int i = r.lo; i < r.hi; i++)
        a[i] = f(a[i], b);
}

// Applies binary operator `op` (EXPR_OP_ADD..EXPR_OP_MAX) to a with b per lane.
template <typename B> inline void apply_binary(Span r, uint8_t op, double *a, B b) {
    // B is double for a fused constant and a lane array otherwise; if constexpr picks the matching
    // loop at compile time.
    auto run = [&](auto f) {
        if constexpr (std::is_same_v<B, double>)
            binary_k(r, a, b, f);
        else
            binary(r, a, b, f);
    };
    switch (op) {
    case EXPR_OP_ADD: run([](double x, double y) { return x + y; }); break;
    case EXPR_OP_SUB: run([](double x, double y) { return x - y; }); break;
    case EXPR_OP_MUL: run([](double x, double y) { return x * y; }); break;
    // Division by zero gives 0, which iv_div mirrors for a divisor that is exactly 0.
    case EXPR_OP_DIV: run([](double x, double y) { return y == 0 ? 0 : x / y; }); break;
    case EXPR_OP_LT: run([](double x, double y) { return (double)(x < y); }); break;
    case EXPR_OP_LE: run([](double x, double y) { return (double)(x <= y); }); break;
    case EXPR_OP_GT: run([](double x, double y) { return (double)(x > y); }); break;
    case EXPR_OP_GE: run([](double x, double y) { return (double)(x >= y); }); break;
    case EXPR_OP_EQ: run([](double x, double y) { return (double)(x == y); }); break;
    // NaN compares unequal to itself, so NE gives 1 and EQ 0 for it.
    case EXPR_OP_NE: run([](double x, double y) { return (double)!(x == y); }); break;
    // Logic operators treat any nonzero as true and yield 1 or 0.
    case EXPR_OP_AND: run([](double x, double y) { return (double)(x != 0 && y != 0); }); break;
    case EXPR_OP_OR: run([](double x, double y) { return (double)(x != 0 || y != 0); }); break;
    case EXPR_OP_MIN: run([](double x, double y) { return x < y ? x : y; }); break;
    case EXPR_OP_MAX: run([](double x, double y) { return y < x ? x : y; }); break;
    default: break;
    }
}

} // namespace

// An absent or empty expression gives an empty program, which worldgen_batch_run turns into 0 per
// lane and worldgen_batch_interval into [0, 0].
WorldgenProgram worldgen_batch_program(const WorldgenExpr *expr) {
    if (!expr || !expr->count) return WorldgenProgram{nullptr, 0, ExprInstruction{}, 1, 0};
    return make_program(expr->code, expr->count);
}

std::vector<WorldgenProgram> worldgen_batch_conjuncts(const WorldgenExpr *expr) {
    std::vector<WorldgenProgram> out;
    if (expr && expr->count) split(expr->code, expr->count, out);
    return out;
}

// stack must hold program.depth slots of L doubles, and values[v] an array of L doubles for each
// variable read. Only lanes in [lane_begin, lane_end), clamped to [0, L], are read or written;
// other lanes of out keep what they had.
void worldgen_batch_run(const WorldgenProgram &program, const double *const *values, double *out, double *stack,
                        int lane_begin, int lane_end) {
    Span r{std::clamp(lane_begin, 0, L), std::clamp(lane_end, 0, L)};
    if (!program.count) {
        for (int i = r.lo; i < r.hi; i++)
            out[i] = 0;
        return;
    }
    const ExprInstruction *code = program.code ? program.code : &program.step;
    // top starts one slot below the stack, so the first push lands in slot 0; a balanced program
    // ends back on slot 0.
    double *top = stack - L; // the slot on top of the stack
    for (uint32_t k = 0; k < program.count; k++) {
        const ExprInstruction &in = code[k];
        switch (in.opcode) {
        case EXPR_OP_CONST:
            top += L;
            for (int i = r.lo; i < r.hi; i++)
                top[i] = in.constant;
            break;
        case EXPR_OP_VAR: {
            top += L;
            const double *v = values[in.operand];
            for (int i = r.lo; i < r.hi; i++)
                top[i] = v[i];
            break;
        }
        case EXPR_OP_NEG:
            for (int i = r.lo; i < r.hi; i++)
                top[i] = -top[i];
            break;
        case EXPR_OP_NOT:
            for (int i = r.lo; i < r.hi; i++)
                top[i] = top[i] == 0 ? 1 : 0;
            break;
        case EXPR_OP_ABS:
            for (int i = r.lo; i < r.hi; i++)
                top[i] = top[i] < 0 ? -top[i] : top[i];
            break;
        case EXPR_OP_CLAMP: {
            // Operands were pushed x, lo, hi; the result goes in x's slot and two slots are
            // popped. lo is tested first, so it wins when lo > hi.
            double *x = top - 2 * L, *lo = top - L, *hi = top;
            for (int i = r.lo; i < r.hi; i++)
                x[i] = lo[i] > x[i] ? lo[i] : (hi[i] < x[i] ? hi[i] : x[i]);
            top = x;
            break;
        }
        case EXPR_OP_LERP: {
            double *a = top - 2 * L, *b = top - L, *t = top;
            for (int i = r.lo; i < r.hi; i++)
                a[i] = a[i] + (b[i] - a[i]) * t[i];
            top = a;
            break;
        }
        case EXPR_OP_SMOOTHSTEP: {
            double *e0 = top - 2 * L, *e1 = top - L, *x = top;
            for (int i = r.lo; i < r.hi; i++)
                e0[i] = smoothstep(e0[i], e1[i], x[i]);
            top = e0;
            break;
        }
        case EXPR_OP_SPLINE: {
            int n = in.operand;
            // The n operands fill the top n slots; first is x's slot, where the result is left.
            double *first = top - (int64_t)(n - 1) * L;
            // Room for x and 16 (x, y) pairs, so n must be at most 33.
            double args[33];
            for (int i = r.lo; i < r.hi; i++) {
                for (int a = 0; a < n; a++)
                    args[a] = first[(int64_t)a * L + i];
                first[i] = spline(args, n);
            }
            top = first;
            break;
        }
        default:
            // Fused steps combine top with a variable or constant in place, with no push; plain
            // binary steps write into the slot below and pop one.
            if (in.opcode >= EXPR_OP_FUSED_VAR) {
                apply_binary(r, in.opcode - EXPR_OP_FUSED_VAR + EXPR_OP_ADD, top, values[in.operand]);
            } else if (in.opcode >= EXPR_OP_FUSED_CONST) {
                apply_binary(r, in.opcode - EXPR_OP_FUSED_CONST + EXPR_OP_ADD, top, in.constant);
            } else {
                apply_binary(r, in.opcode, top - L, (const double *)top);
                top -= L;
            }
            break;
        }
    }
    // The result is in the top slot.
    for (int i = r.lo; i < r.hi; i++)
        out[i] = top[i];
}

// -- Interval checks -----------------------------------------------------------------------------

namespace {

using Iv = WorldgenInterval;

// An unknown bound has no usable range: arithmetic on it stays unknown and comparisons on it give
// BOOL_ANY, undecided.
constexpr Iv UNKNOWN{-INFINITY, INFINITY, true};
constexpr Iv BOOL_ANY{0, 1, false};

Iv iv(double lo, double hi) {
    // Bounds beyond ±1.7e308, NaN ends or lo > hi all become UNKNOWN; the negated tests also catch
    // NaN.
    if (!(lo >= -1.7e308 && hi <= 1.7e308) || !(lo <= hi)) return UNKNOWN;
    return Iv{lo, hi, false};
}
Iv iv_bool(int truth) { return truth < 0 ? BOOL_ANY : Iv{(double)truth, (double)truth, false}; }

// 1 when the range excludes 0 (always true), 0 when it is exactly {0}, -1 otherwise: [0.5, 3] is
// true, [-1, 2] undecided.
int truth_of(const Iv &a) {
    if (a.unknown) return -1;
    if (a.lo > 0 || a.hi < 0) return 1;
    if (a.lo == 0 && a.hi == 0) return 0;
    return -1;
}

Iv iv_add(Iv a, Iv b) { return a.unknown || b.unknown ? UNKNOWN : iv(a.lo + b.lo, a.hi + b.hi); }
Iv iv_sub(Iv a, Iv b) { return a.unknown || b.unknown ? UNKNOWN : iv(a.lo - b.hi, a.hi - b.lo); }
// The product's extremes lie among the four corner products: [-2, 3] * [4, 5] gives corners -8,
// -10, 12, 15, so [-10, 15].
Iv iv_mul(Iv a, Iv b) {
    if (a.unknown || b.unknown) return UNKNOWN;
    double p[4] = {a.lo * b.lo, a.lo * b.hi, a.hi * b.lo, a.hi * b.hi};
    return iv(std::min(std::min(p[0], p[1]), std::min(p[2], p[3])), std::max(std::max(p[0], p[1]), std::max(p[2], p[3])));
}
Iv iv_div(Iv a, Iv b) {
    if (a.unknown || b.unknown) return UNKNOWN;
    // A divisor of exactly 0 bounds to 0 as in the lane code; one that merely straddles 0 can give
    // any size.
    if (b.lo == 0 && b.hi == 0) return Iv{0, 0, false};
    if (b.lo <= 0 && b.hi >= 0) return UNKNOWN;
    double p[4] = {a.lo / b.lo, a.lo / b.hi, a.hi / b.lo, a.hi / b.hi};
    return iv(std::min(std::min(p[0], p[1]), std::min(p[2], p[3])), std::max(std::max(p[0], p[1]), std::max(p[2], p[3])));
}

// Comparison `op` of two bounds: 1, 0 or undecided.
Iv iv_compare(uint8_t op, Iv a, Iv b) {
    if (a.unknown || b.unknown) return BOOL_ANY;
    switch (op) {
    // a < b surely holds when a.hi < b.lo and surely fails when a.lo >= b.hi: [1, 2] < [3, 4] is
    // 1, [3, 4] < [1, 3] is 0.
    case EXPR_OP_LT: return iv_bool(a.hi < b.lo ? 1 : a.lo >= b.hi ? 0 : -1);
    case EXPR_OP_LE: return iv_bool(a.hi <= b.lo ? 1 : a.lo > b.hi ? 0 : -1);
    case EXPR_OP_GT: return iv_bool(a.lo > b.hi ? 1 : a.hi <= b.lo ? 0 : -1);
    case EXPR_OP_GE: return iv_bool(a.lo >= b.hi ? 1 : a.hi < b.lo ? 0 : -1);
    case EXPR_OP_EQ:
    case EXPR_OP_NE: {
        // Equality is decided only for two equal points or disjoint ranges; NE flips a decided
        // answer and leaves -1 alone.
        int eq = (a.lo == a.hi && b.lo == b.hi && a.lo == b.lo) ? 1 : (a.hi < b.lo || a.lo > b.hi) ? 0 : -1;
        return iv_bool(op == EXPR_OP_EQ || eq < 0 ? eq : 1 - eq);
    }
    default: return BOOL_ANY;
    }
}

Iv iv_binary(uint8_t op, Iv a, Iv b) {
    switch (op) {
    case EXPR_OP_ADD: return iv_add(a, b);
    case EXPR_OP_SUB: return iv_sub(a, b);
    case EXPR_OP_MUL: return iv_mul(a, b);
    case EXPR_OP_DIV: return iv_div(a, b);
    case EXPR_OP_AND: {
        int ta = truth_of(a), tb = truth_of(b);
        // One surely false side makes && false even when the other is unknown; OR below does the
        // same with a surely true side.
        return iv_bool(ta == 0 || tb == 0 ? 0 : ta == 1 && tb == 1 ? 1 : -1);
    }
    case EXPR_OP_OR: {
        int ta = truth_of(a), tb = truth_of(b);
        return iv_bool(ta == 1 || tb == 1 ? 1 : ta == 0 && tb == 0 ? 0 : -1);
    }
    // min and max are monotone in both arguments, so the bounds combine end by end.
    case EXPR_OP_MIN: return a.unknown || b.unknown ? UNKNOWN : iv(std::min(a.lo, b.lo), std::min(a.hi, b.hi));
    case EXPR_OP_MAX: return a.unknown || b.unknown ? UNKNOWN : iv(std::max(a.lo, b.lo), std::max(a.hi, b.hi));
    default: return iv_compare(op, a, b);
    }
}

Iv iv_point(double v) { return iv(v, v); }

Iv iv_smoothstep(Iv e0, Iv e1, Iv x) {
    if (e0.unknown || e1.unknown || x.unknown) return UNKNOWN;
    Iv t;
    // t is bounded only when both edges are distinct points; otherwise any t in [0, 1] is
    // possible.
    if (e0.lo == e0.hi && e1.lo == e1.hi && e0.lo != e1.lo) {
        t = iv_div(iv_sub(x, e0), iv_sub(e1, e0));
        if (t.unknown) return UNKNOWN;
        t = Iv{std::clamp(t.lo, 0.0, 1.0), std::clamp(t.hi, 0.0, 1.0), false};
    } else {
        // The polynomial is bounded factor by factor, so the result can be wider than the true
        // range: t = [0, 1] gives [0, 1] * [1, 3] = [0, 3].
        t = Iv{0, 1, false};
    }
    // t * t * (3 - 2t), each step bounded.
    return iv_mul(iv_mul(t, t), iv_sub(iv_point(3), iv_mul(iv_point(2), t)));
}

// The result is an end value or a point between consecutive y values, so the hull of all y bounds
// it; x and the points' x positions play no part. Ys of 0, 5 and 2 give [0, 5].
Iv iv_spline(const Iv *a, int args) {
    for (int i = 0; i < args; i++)
        if (a[i].unknown) return UNKNOWN;
    int points = (args - 1) / 2;
    // Any end value, or any point of a segment: yp + (yj - yp) * s, s in [0, 1].
    Iv hull = a[2];
    auto join = [&](Iv v) {
        if (v.unknown) hull = UNKNOWN;
        else if (!hull.unknown) hull = Iv{std::min(hull.lo, v.lo), std::max(hull.hi, v.hi), false};
    };
    // a[2] is the first y and a[2 * points] the last.
    join(a[2 * points]);
    Iv unit{0, 1, false};
    for (int j = 1; j < points; j++) {
        // yp and yj are the y slots of consecutive points, a[2j] and a[2j + 2].
        Iv yp = a[2 * j], yj = a[2 * j + 2];
        join(yj);
        join(iv_add(yp, iv_mul(iv_sub(yj, yp), unit)));
    }
    return hull;
}

} // namespace

int worldgen_interval_truth(const WorldgenInterval &bound) { return truth_of(bound); }

// Mirrors worldgen_batch_run step by step with WorldgenInterval in place of lane values: values[v]
// is the range of variable v, and stack needs program.depth entries.
WorldgenInterval worldgen_batch_interval(const WorldgenProgram &program, const WorldgenInterval *values,
                                         WorldgenInterval *stack) {
    if (!program.count) return Iv{0, 0, false};
    const ExprInstruction *code = program.code ? program.code : &program.step;
    int sp = 0;
    for (uint32_t k = 0; k < program.count; k++) {
        const ExprInstruction &in = code[k];
        switch (in.opcode) {
        case EXPR_OP_CONST: stack[sp++] = iv_point(in.constant); break;
        case EXPR_OP_VAR: stack[sp++] = values[in.operand]; break;
        case EXPR_OP_NEG: {
            Iv a = stack[sp - 1];
            stack[sp - 1] = a.unknown ? UNKNOWN : Iv{-a.hi, -a.lo, false};
            break;
        }
        case EXPR_OP_NOT: {
            int t = truth_of(stack[sp - 1]);
            stack[sp - 1] = iv_bool(t < 0 ? -1 : 1 - t);
            break;
        }
        case EXPR_OP_ABS: {
            Iv a = stack[sp - 1];
            // An unknown range, or one with no negative part, is left as it is; [-3, 2] becomes
            // [0, 3].
            if (a.unknown) break;
            if (a.hi <= 0) stack[sp - 1] = Iv{-a.hi, -a.lo, false};
            else if (a.lo < 0) stack[sp - 1] = Iv{0, std::max(-a.lo, a.hi), false};
            break;
        }
        case EXPR_OP_CLAMP: {
            Iv x = stack[sp - 3], lo = stack[sp - 2], hi = stack[sp - 1];
            sp -= 2;
            if (x.unknown || lo.unknown || hi.unknown) stack[sp - 1] = UNKNOWN;
            else if (lo.hi <= hi.lo)
                stack[sp - 1] = Iv{std::min(std::max(x.lo, lo.lo), hi.lo), std::min(std::max(x.hi, lo.hi), hi.hi), false};
            else
                stack[sp - 1] = Iv{std::min({x.lo, lo.lo, hi.lo}), std::max({x.hi, lo.hi, hi.hi}), false};
            break;
        }
        case EXPR_OP_LERP: {
            Iv a = stack[sp - 3], b = stack[sp - 2], t = stack[sp - 1];
            sp -= 2;
            stack[sp - 1] = iv_add(a, iv_mul(iv_sub(b, a), t));
            break;
        }
        case EXPR_OP_SMOOTHSTEP:
            sp -= 2;
            stack[sp - 1] = iv_smoothstep(stack[sp - 1], stack[sp], stack[sp + 1]);
            break;
        case EXPR_OP_SPLINE:
            // Pops n - 1 entries so sp - 1 indexes x, the first argument, where the result goes.
            sp -= in.operand - 1;
            stack[sp - 1] = iv_spline(&stack[sp - 1], in.operand);
            break;
        default:
            if (in.opcode >= EXPR_OP_FUSED_VAR) {
                // Fused steps combine the top with a variable's range or a constant point in
                // place.
                stack[sp - 1] = iv_binary(in.opcode - EXPR_OP_FUSED_VAR + EXPR_OP_ADD, stack[sp - 1], values[in.operand]);
            } else if (in.opcode >= EXPR_OP_FUSED_CONST) {
                stack[sp - 1] = iv_binary(in.opcode - EXPR_OP_FUSED_CONST + EXPR_OP_ADD, stack[sp - 1], iv_point(in.constant));
            } else {
                sp--;
                stack[sp - 1] = iv_binary(in.opcode, stack[sp - 1], stack[sp]);
            }
            break;
        }
    }
    // The last value left on the stack.
    return stack[sp - 1];
}
