#include "worldgen/worldgen_batch.h"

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
    case EXPR_OP_SPLINE: return in.operand;
    default: return in.opcode >= EXPR_OP_FUSED_CONST ? 1 : 2;
    }
}

uint64_t step_var_bit(const ExprInstruction &in) {
    bool reads = in.opcode == EXPR_OP_VAR || in.opcode >= EXPR_OP_FUSED_VAR;
    return reads && in.operand < 64 ? 1ull << in.operand : 0;
}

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
    int need = 1;
    for (int64_t i = (int64_t)end - 1; i >= 0; i--) {
        need -= 1 - step_arity(code[i]);
        if (need == 0) return i;
    }
    return -1;
}

void split(const ExprInstruction *code, uint32_t count, std::vector<WorldgenProgram> &out) {
    if (count >= 2) {
        const ExprInstruction &last = code[count - 1];
        constexpr uint8_t and_k = EXPR_OP_FUSED_CONST + (EXPR_OP_AND - EXPR_OP_ADD);
        constexpr uint8_t and_v = EXPR_OP_FUSED_VAR + (EXPR_OP_AND - EXPR_OP_ADD);
        if (last.opcode == EXPR_OP_AND) {
            int64_t b = operand_start(code, count - 1);
            if (b > 0) {
                split(code, (uint32_t)b, out);
                out.push_back(make_program(code + b, count - 1 - (uint32_t)b));
                return;
            }
        } else if (last.opcode == and_k || last.opcode == and_v) {
            // "a && k" or "a && v": the right operand lives in the step itself.
            split(code, count - 1, out);
            WorldgenProgram push{nullptr, 1, ExprInstruction{}, 1, 0};
            push.step.opcode = last.opcode == and_k ? EXPR_OP_CONST : EXPR_OP_VAR;
            push.step.operand = last.operand;
            push.step.constant = last.constant;
            push.used_mask = step_var_bit(push.step);
            out.push_back(push);
            return;
        }
    }
    out.push_back(make_program(code, count));
}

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
    return std::numeric_limits<double>::quiet_NaN();
}

constexpr int L = WORLDGEN_LANES;

template <typename F> inline void binary(double *a, const double *b, F f) {
    for (int i = 0; i < L; i++)
        a[i] = f(a[i], b[i]);
}
template <typename F> inline void binary_k(double *a, double b, F f) {
    for (int i = 0; i < L; i++)
        a[i] = f(a[i], b);
}

// Applies binary operator `op` (EXPR_OP_ADD..EXPR_OP_MAX) to a with b per lane.
template <typename B> inline void apply_binary(uint8_t op, double *a, B b) {
    auto run = [&](auto f) {
        if constexpr (std::is_same_v<B, double>)
            binary_k(a, b, f);
        else
            binary(a, b, f);
    };
    switch (op) {
    case EXPR_OP_ADD: run([](double x, double y) { return x + y; }); break;
    case EXPR_OP_SUB: run([](double x, double y) { return x - y; }); break;
    case EXPR_OP_MUL: run([](double x, double y) { return x * y; }); break;
    case EXPR_OP_DIV: run([](double x, double y) { return y == 0 ? 0 : x / y; }); break;
    case EXPR_OP_LT: run([](double x, double y) { return (double)(x < y); }); break;
    case EXPR_OP_LE: run([](double x, double y) { return (double)(x <= y); }); break;
    case EXPR_OP_GT: run([](double x, double y) { return (double)(x > y); }); break;
    case EXPR_OP_GE: run([](double x, double y) { return (double)(x >= y); }); break;
    case EXPR_OP_EQ: run([](double x, double y) { return (double)(x == y); }); break;
    case EXPR_OP_NE: run([](double x, double y) { return (double)!(x == y); }); break;
    case EXPR_OP_AND: run([](double x, double y) { return (double)(x != 0 && y != 0); }); break;
    case EXPR_OP_OR: run([](double x, double y) { return (double)(x != 0 || y != 0); }); break;
    case EXPR_OP_MIN: run([](double x, double y) { return x < y ? x : y; }); break;
    case EXPR_OP_MAX: run([](double x, double y) { return y < x ? x : y; }); break;
    default: break;
    }
}

} // namespace

WorldgenProgram worldgen_batch_program(const WorldgenExpr *expr) {
    if (!expr || !expr->count) return WorldgenProgram{nullptr, 0, ExprInstruction{}, 1, 0};
    return make_program(expr->code, expr->count);
}

std::vector<WorldgenProgram> worldgen_batch_conjuncts(const WorldgenExpr *expr) {
    std::vector<WorldgenProgram> out;
    if (expr && expr->count) split(expr->code, expr->count, out);
    return out;
}

void worldgen_batch_run(const WorldgenProgram &program, const double *const *values, double *out, double *stack) {
    if (!program.count) {
        for (int i = 0; i < L; i++)
            out[i] = 0;
        return;
    }
    const ExprInstruction *code = program.code ? program.code : &program.step;
    double *top = stack - L; // the slot on top of the stack
    for (uint32_t k = 0; k < program.count; k++) {
        const ExprInstruction &in = code[k];
        switch (in.opcode) {
        case EXPR_OP_CONST:
            top += L;
            for (int i = 0; i < L; i++)
                top[i] = in.constant;
            break;
        case EXPR_OP_VAR: {
            top += L;
            const double *v = values[in.operand];
            for (int i = 0; i < L; i++)
                top[i] = v[i];
            break;
        }
        case EXPR_OP_NEG:
            for (int i = 0; i < L; i++)
                top[i] = -top[i];
            break;
        case EXPR_OP_NOT:
            for (int i = 0; i < L; i++)
                top[i] = top[i] == 0 ? 1 : 0;
            break;
        case EXPR_OP_ABS:
            for (int i = 0; i < L; i++)
                top[i] = top[i] < 0 ? -top[i] : top[i];
            break;
        case EXPR_OP_CLAMP: {
            double *x = top - 2 * L, *lo = top - L, *hi = top;
            for (int i = 0; i < L; i++)
                x[i] = lo[i] > x[i] ? lo[i] : (hi[i] < x[i] ? hi[i] : x[i]);
            top = x;
            break;
        }
        case EXPR_OP_LERP: {
            double *a = top - 2 * L, *b = top - L, *t = top;
            for (int i = 0; i < L; i++)
                a[i] = a[i] + (b[i] - a[i]) * t[i];
            top = a;
            break;
        }
        case EXPR_OP_SMOOTHSTEP: {
            double *e0 = top - 2 * L, *e1 = top - L, *x = top;
            for (int i = 0; i < L; i++)
                e0[i] = smoothstep(e0[i], e1[i], x[i]);
            top = e0;
            break;
        }
        case EXPR_OP_SPLINE: {
            int n = in.operand;
            double *first = top - (int64_t)(n - 1) * L;
            double args[33];
            for (int i = 0; i < L; i++) {
                for (int a = 0; a < n; a++)
                    args[a] = first[(int64_t)a * L + i];
                first[i] = spline(args, n);
            }
            top = first;
            break;
        }
        default:
            if (in.opcode >= EXPR_OP_FUSED_VAR) {
                apply_binary(in.opcode - EXPR_OP_FUSED_VAR + EXPR_OP_ADD, top, values[in.operand]);
            } else if (in.opcode >= EXPR_OP_FUSED_CONST) {
                apply_binary(in.opcode - EXPR_OP_FUSED_CONST + EXPR_OP_ADD, top, in.constant);
            } else {
                apply_binary(in.opcode, top - L, (const double *)top);
                top -= L;
            }
            break;
        }
    }
    for (int i = 0; i < L; i++)
        out[i] = top[i];
}
