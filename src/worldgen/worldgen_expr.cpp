// worldgen_expr: variable tables, the compiler (text to postfix program) and
// the evaluator.
//
// Grammar, lowest precedence first; binary operators are left-associative and
// whitespace (space, tab, CR, LF) may stand between any two tokens:
//   or       := and { "||" and }
//   and      := equality { "&&" equality }
//   equality := compare { ("==" | "!=") compare }
//   compare  := additive { ("<" | "<=" | ">" | ">=") additive }
//   additive := product { ("+" | "-") product }
//   product  := unary { ("*" | "/") unary }
//   unary    := "!" unary | "-" unary | "+" unary | primary   ("!=" is no "!")
//   primary  := number | "(" or ")" | name "(" args ")" | name
//
// Invariants of a compiled program, checked once at the end of compilation:
// every opcode is known, every operator finds its operands, the stack never holds more than
// WORLDGEN_EXPR_STACK values, and exactly one value is left at the end. The
// evaluator relies on them and checks nothing per step.
#include "worldgen/worldgen_expr.h"

#include <charconv>
#include <iterator>
#include <limits>
#include <string>

#include "engine/logger.h"
#include "engine/mem.h"
#include "engine/string.h"

namespace {

// -- Variable names ------------------------------------------------------------

const char *const _builtin_names[WORLDGEN_VARS_BUILTIN] = {
    "current_y", "surface",  "depth",    "sea_level", "density",
    "continentalness", "base", "erosion", "temperature", "humidity",
    "tunnels", "tunnels2", "mountains", "caverns", "ambient_temperature",
};

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_identifier(std::string_view name) {
    if (name.empty() || !is_letter((unsigned char)name[0])) return false;
    for (char c : name)
        if (!is_letter((unsigned char)c) && !is_digit((unsigned char)c)) return false;
    return true;
}

int vars_find(const WorldgenVars *vars, std::string_view name) {
    if (!vars) {
        for (int i = 0; i < WORLDGEN_VARS_BUILTIN; i++)
            if (name == _builtin_names[i]) return i;
        return -1;
    }
    for (int i = 0; i < vars->count; i++)
        if (name == vars->names[i]) return i;
    return -1;
}

// -- Functions -----------------------------------------------------------------

struct ExprFunc {
    const char *name;
    uint8_t opcode;
    int8_t arity; // -1: spline, any odd count from 5 to 33
};

const ExprFunc _func_table[] = {
    {"min", EXPR_OP_MIN, 2},          {"max", EXPR_OP_MAX, 2},   {"clamp", EXPR_OP_CLAMP, 3},
    {"abs", EXPR_OP_ABS, 1},          {"lerp", EXPR_OP_LERP, 3}, {"smoothstep", EXPR_OP_SMOOTHSTEP, 3},
    {"spline", EXPR_OP_SPLINE, -1},
};

constexpr int SPLINE_ARGS_MIN = 5;
constexpr int SPLINE_ARGS_MAX = 33;

const ExprFunc *func_find(std::string_view name) {
    for (const ExprFunc &f : _func_table)
        if (name == f.name) return &f;
    return nullptr;
}

bool func_arg_count_ok(const ExprFunc *f, int n) {
    if (f->arity >= 0) return n == f->arity;
    return n % 2 == 1 && n >= SPLINE_ARGS_MIN && n <= SPLINE_ARGS_MAX;
}

// Values an operator takes from the stack (0 for the pushes).
int op_arity(uint8_t opcode, uint16_t operand) {
    switch (opcode) {
    case EXPR_OP_CONST:
    case EXPR_OP_VAR: return 0;
    case EXPR_OP_NEG:
    case EXPR_OP_NOT:
    case EXPR_OP_ABS: return 1;
    case EXPR_OP_CLAMP:
    case EXPR_OP_LERP:
    case EXPR_OP_SMOOTHSTEP: return 3;
    case EXPR_OP_SPLINE: return operand;
    default: return opcode >= EXPR_OP_FUSED_CONST ? 1 : 2;
    }
}

// -- Evaluation ----------------------------------------------------------------

// The binary operators in opcode order (EXPR_OP_ADD..EXPR_OP_MAX): a was
// pushed first, b is on top.
#define EXPR_BINARY_OPS(X)                                                                                             \
    X(add, a + b)                                                                                                      \
    X(sub, a - b)                                                                                                      \
    X(mul, a * b)                                                                                                      \
    X(div, b == 0 ? 0 : a / b)                                                                                         \
    X(lt, a < b)                                                                                                       \
    X(le, a <= b)                                                                                                      \
    X(gt, a > b)                                                                                                       \
    X(ge, a >= b)                                                                                                      \
    X(eq, a == b)                                                                                                      \
    X(ne, !(a == b))                                                                                                   \
    X(and, a != 0 && b != 0)                                                                                           \
    X(or, a != 0 || b != 0)                                                                                            \
    X(min, a < b ? a : b)                                                                                              \
    X(max, b < a ? a : b)

// Runs a program that satisfies the invariants above. Threaded dispatch: each
// step jumps straight to the next step's handler, which predicts far better
// than one shared switch.
double expr_run(const ExprInstruction *code, uint32_t count, const double *values) {
#define PLAIN_LABEL(name, expr) &&op_##name,
#define CONST_LABEL(name, expr) &&op_##name##_k,
#define VAR_LABEL(name, expr) &&op_##name##_v,
    static const void *const handlers[] = {
        &&op_const, &&op_var, &&op_neg, &&op_not, EXPR_BINARY_OPS(PLAIN_LABEL) &&op_clamp, &&op_abs, &&op_lerp,
        &&op_smoothstep, &&op_spline, EXPR_BINARY_OPS(CONST_LABEL) EXPR_BINARY_OPS(VAR_LABEL)};
    static_assert(std::size(handlers) == EXPR_OP_COUNT);
#undef PLAIN_LABEL
#undef CONST_LABEL
#undef VAR_LABEL
    double s[WORLDGEN_EXPR_STACK];
    int sp = 0; // values on the stack
    const ExprInstruction *in = code, *end = code + count;
    double a, b;
#define NEXT                                                                                                           \
    do {                                                                                                               \
        if (++in == end) goto done;                                                                                    \
        goto *handlers[in->opcode];                                                                                    \
    } while (0)
#define BINARY_HANDLERS(name, expr)                                                                                    \
    op_##name : b = s[--sp];                                                                                           \
    a = s[sp - 1];                                                                                                     \
    s[sp - 1] = (expr);                                                                                                \
    NEXT;                                                                                                              \
    op_##name##_k : a = s[sp - 1];                                                                                     \
    b = in->constant;                                                                                                  \
    s[sp - 1] = (expr);                                                                                                \
    NEXT;                                                                                                              \
    op_##name##_v : a = s[sp - 1];                                                                                     \
    b = values[in->operand];                                                                                           \
    s[sp - 1] = (expr);                                                                                                \
    NEXT;
    if (in == end) goto done;
    goto *handlers[in->opcode];
op_const:
    s[sp++] = in->constant;
    NEXT;
op_var:
    s[sp++] = values[in->operand];
    NEXT;
op_neg:
    s[sp - 1] = -s[sp - 1];
    NEXT;
op_not:
    s[sp - 1] = s[sp - 1] == 0 ? 1 : 0;
    NEXT;
op_abs:
    s[sp - 1] = s[sp - 1] < 0 ? -s[sp - 1] : s[sp - 1];
    NEXT;
    EXPR_BINARY_OPS(BINARY_HANDLERS)
op_clamp: {
    double x = s[sp - 3], lo = s[sp - 2], hi = s[sp - 1];
    sp -= 2;
    s[sp - 1] = lo > x ? lo : (hi < x ? hi : x);
    NEXT;
}
op_lerp: {
    double t = s[sp - 1];
    sp -= 2;
    a = s[sp - 1];
    b = s[sp];
    s[sp - 1] = a + (b - a) * t;
    NEXT;
}
op_smoothstep:
    sp -= 2;
    s[sp - 1] = worldgen_expr_smoothstep(s[sp - 1], s[sp], s[sp + 1]);
    NEXT;
op_spline:
    sp -= in->operand - 1;
    s[sp - 1] = worldgen_expr_spline(&s[sp - 1], in->operand);
    NEXT;
#undef BINARY_HANDLERS
#undef NEXT
done:
    return sp > 0 ? s[sp - 1] : 0;
}

// Deepest stack of `code`, or -1 when an operator would lack operands, the
// stack would pass WORLDGEN_EXPR_STACK, or the program does not leave exactly
// one value.
int program_depth(const ExprInstruction *code, uint32_t count) {
    int sp = 0, deepest = 0;
    for (uint32_t i = 0; i < count; i++) {
        int arity = op_arity(code[i].opcode, code[i].operand);
        if (code[i].opcode >= EXPR_OP_COUNT || sp < arity) return -1;
        sp += arity == 0 ? 1 : 1 - arity;
        if (sp > WORLDGEN_EXPR_STACK) return -1;
        if (sp > deepest) deepest = sp;
    }
    return sp == 1 ? deepest : -1;
}

// -- Compilation ---------------------------------------------------------------

struct Parser {
    std::string_view text;
    const WorldgenVars *vars;
    size_t pos = 0;
    ExprInstruction *code = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint64_t mask = 0;
    int depth = 0;   // stack values after the code emitted so far
    int nesting = 0; // open unary levels (prefix operators, brackets)
    bool failed = false;
};

// Byte at `i`, or -1 past the end (a NUL byte inside the text is a byte).
int peek(const Parser &p, size_t i) { return i < p.text.size() ? (unsigned char)p.text[i] : -1; }

void skip_space(Parser &p) {
    while (is_space(peek(p, p.pos))) p.pos++;
}

// Log copy of part of a text: line breaks and tabs become spaces, other
// control bytes "?", so the warning stays one readable line.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        unsigned char u = (unsigned char)c;
        if (is_space(u)) c = ' ';
        else if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

// Records the first error of the compilation, at text offset `at`; always false.
bool fail(Parser &p, size_t at) {
    if (p.failed) return false;
    p.failed = true;
    std::string near = printable(p.text.substr(at < p.text.size() ? at : p.text.size()));
    std::string whole = printable(p.text);
    logger_log(LOG_WARN, "Worldgen", "Bad worldgen expression near '%s' in \"%s\"", near.c_str(), whole.c_str());
    return false;
}

bool append(Parser &p, ExprInstruction in) {
    if (p.count == p.capacity) {
        uint32_t capacity = p.capacity ? p.capacity * 2 : 16;
        void *grown = mem_realloc(p.code, (size_t)capacity * sizeof(ExprInstruction));
        if (!grown) {
            p.failed = true; // reported by the allocator
            return false;
        }
        p.code = (ExprInstruction *)grown;
        p.capacity = capacity;
    }
    p.code[p.count++] = in;
    return true;
}

// Emits one step. `at` is the text offset blamed when the stack would
// overflow. An operator whose operands are all constants is folded into one
// constant, computed by the evaluator itself so the value is the same. The
// last step is exactly the operand b when it is a push (any longer operand
// ends with an operator), so a binary operator fuses with it.
bool emit(Parser &p, uint8_t opcode, uint16_t operand, double constant, size_t at) {
    int arity = op_arity(opcode, operand);
    if (arity == 0) {
        if (p.depth >= WORLDGEN_EXPR_STACK) return fail(p, at);
        p.depth++;
        if (opcode == EXPR_OP_VAR) p.mask |= 1ull << operand;
        return append(p, {opcode, operand, constant});
    }
    p.depth -= arity - 1;
    bool all_const = p.count >= (uint32_t)arity;
    for (int i = 1; all_const && i <= arity; i++) all_const = p.code[p.count - i].opcode == EXPR_OP_CONST;
    if (!all_const) {
        // A binary operator right after the push of its b takes b itself.
        ExprInstruction &last = p.code[p.count - 1];
        if (opcode >= EXPR_OP_ADD && opcode <= EXPR_OP_MAX && last.opcode == EXPR_OP_CONST) {
            last = {(uint8_t)(EXPR_OP_FUSED_CONST + opcode - EXPR_OP_ADD), 0, last.constant};
            return true;
        }
        if (opcode >= EXPR_OP_ADD && opcode <= EXPR_OP_MAX && last.opcode == EXPR_OP_VAR) {
            last = {(uint8_t)(EXPR_OP_FUSED_VAR + opcode - EXPR_OP_ADD), last.operand, 0};
            return true;
        }
        return append(p, {opcode, operand, 0});
    }
    ExprInstruction fold[SPLINE_ARGS_MAX + 1];
    for (int i = 0; i < arity; i++) fold[i] = p.code[p.count - arity + i];
    fold[arity] = {opcode, operand, 0};
    double value = expr_run(fold, (uint32_t)arity + 1, nullptr);
    p.count -= arity;
    return append(p, {EXPR_OP_CONST, 0, value});
}

bool parse_binary(Parser &p, int min_prec);

bool parse_number(Parser &p) {
    size_t start = p.pos;
    while (is_digit(peek(p, p.pos)) || peek(p, p.pos) == '.') p.pos++;
    if (peek(p, p.pos) == 'e' || peek(p, p.pos) == 'E') {
        p.pos++;
        if (peek(p, p.pos) == '+' || peek(p, p.pos) == '-') p.pos++;
        while (is_digit(peek(p, p.pos))) p.pos++;
    }
    constexpr size_t NUMBER_MAX = 63;
    if (p.pos - start > NUMBER_MAX) return fail(p, start);
    const char *first = p.text.data() + start, *last = p.text.data() + p.pos;
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec != std::errc() || ptr != last) return fail(p, start);
    return emit(p, EXPR_OP_CONST, 0, value, start);
}

// After the name and its "(": the arguments up to and including ")".
bool parse_call(Parser &p, std::string_view name, size_t name_at) {
    const ExprFunc *f = func_find(name);
    if (!f) return fail(p, name_at);
    p.pos++; // "("
    int args = 0;
    skip_space(p);
    if (peek(p, p.pos) == ')') {
        p.pos++;
    } else {
        for (;;) {
            if (!parse_binary(p, 1)) return false;
            args++;
            skip_space(p);
            int c = peek(p, p.pos);
            if (c != ',' && c != ')') return fail(p, p.pos);
            p.pos++;
            if (c == ')') break;
        }
    }
    if (!func_arg_count_ok(f, args)) return fail(p, name_at);
    return emit(p, f->opcode, f->arity < 0 ? (uint16_t)args : 0, 0, name_at);
}

bool parse_primary(Parser &p) {
    skip_space(p);
    size_t start = p.pos;
    int c = peek(p, start);
    if (is_digit(c) || (c == '.' && is_digit(peek(p, start + 1)))) return parse_number(p);
    if (c == '(') {
        p.pos++;
        if (!parse_binary(p, 1)) return false;
        skip_space(p);
        if (peek(p, p.pos) != ')') return fail(p, p.pos);
        p.pos++;
        return true;
    }
    if (!is_letter(c)) return fail(p, start);
    while (is_letter(peek(p, p.pos)) || is_digit(peek(p, p.pos))) p.pos++;
    std::string_view name = p.text.substr(start, p.pos - start);
    skip_space(p);
    if (peek(p, p.pos) == '(') return parse_call(p, name, start);
    int index = vars_find(p.vars, name);
    if (index < 0) return fail(p, start);
    return emit(p, EXPR_OP_VAR, (uint16_t)index, 0, start);
}

bool parse_unary(Parser &p) {
    skip_space(p);
    if (p.nesting >= WORLDGEN_EXPR_MAX_NESTING) return fail(p, p.pos);
    p.nesting++;
    size_t at = p.pos;
    int c = peek(p, at);
    bool ok;
    if (c == '!' && peek(p, at + 1) != '=') {
        p.pos++;
        ok = parse_unary(p) && emit(p, EXPR_OP_NOT, 0, 0, at);
    } else if (c == '-') {
        p.pos++;
        ok = parse_unary(p) && emit(p, EXPR_OP_NEG, 0, 0, at);
    } else if (c == '+') {
        p.pos++;
        ok = parse_unary(p);
    } else {
        ok = parse_primary(p);
    }
    p.nesting--;
    return ok;
}

struct BinaryOp {
    const char *token;
    uint8_t length;
    uint8_t prec; // 1 binds loosest
    uint8_t opcode;
};

// Two-character tokens before their one-character prefixes.
const BinaryOp _binary_ops[] = {
    {"||", 2, 1, EXPR_OP_OR}, {"&&", 2, 2, EXPR_OP_AND}, {"==", 2, 3, EXPR_OP_EQ}, {"!=", 2, 3, EXPR_OP_NE},
    {"<=", 2, 4, EXPR_OP_LE}, {">=", 2, 4, EXPR_OP_GE},  {"<", 1, 4, EXPR_OP_LT},  {">", 1, 4, EXPR_OP_GT},
    {"+", 1, 5, EXPR_OP_ADD}, {"-", 1, 5, EXPR_OP_SUB},  {"*", 1, 6, EXPR_OP_MUL}, {"/", 1, 6, EXPR_OP_DIV},
};

const BinaryOp *match_binary(const Parser &p) {
    std::string_view rest = p.text.substr(p.pos);
    for (const BinaryOp &op : _binary_ops)
        if (rest.substr(0, op.length) == std::string_view(op.token, op.length)) return &op;
    return nullptr;
}

// Precedence climbing over the six binary levels: operands of operators that
// bind at least as tightly as `min_prec`, left-associative.
bool parse_binary(Parser &p, int min_prec) {
    if (!parse_unary(p)) return false;
    for (;;) {
        skip_space(p);
        const BinaryOp *op = match_binary(p);
        if (!op || op->prec < min_prec) return true;
        size_t at = p.pos;
        p.pos += op->length;
        if (!parse_binary(p, op->prec + 1)) return false;
        if (!emit(p, op->opcode, 0, 0, at)) return false;
    }
}

} // namespace

// -- Variable tables ---------------------------------------------------------

WorldgenVars *worldgen_vars_create() {
    WorldgenVars *vars = (WorldgenVars *)mem_calloc(1, sizeof(WorldgenVars));
    if (!vars) return nullptr;
    for (int i = 0; i < WORLDGEN_VARS_BUILTIN; i++)
        string_copy(vars->names[i], _builtin_names[i], sizeof vars->names[i]);
    vars->count = WORLDGEN_VARS_BUILTIN;
    return vars;
}

void worldgen_vars_destroy(WorldgenVars *vars) { mem_free(vars); }

int worldgen_vars_add(WorldgenVars *vars, const char *name) {
    if (!vars || !name) return -1;
    std::string_view n(name);
    if (n.size() > (size_t)WORLDGEN_VAR_NAME_MAX || !is_identifier(n)) return -1;
    if (vars->count >= WORLDGEN_VARS_MAX || vars_find(vars, n) >= 0) return -1;
    string_copy(vars->names[vars->count], name, sizeof vars->names[0]);
    return vars->count++;
}

int worldgen_vars_find(const WorldgenVars *vars, const char *name) {
    return name ? vars_find(vars, name) : -1;
}

int worldgen_vars_count(const WorldgenVars *vars) { return vars ? vars->count : WORLDGEN_VARS_BUILTIN; }

const char *worldgen_vars_name(const WorldgenVars *vars, int index) {
    if (index < 0 || index >= worldgen_vars_count(vars)) return nullptr;
    return vars ? vars->names[index] : _builtin_names[index];
}

// -- Expressions ---------------------------------------------------------------

WorldgenExpr *worldgen_expr_compile(std::string_view text, const WorldgenVars *vars) {
    if (text.empty()) return nullptr;
    Parser p;
    p.text = text;
    p.vars = vars;
    bool ok = parse_binary(p, 1);
    if (ok) {
        skip_space(p);
        if (p.pos < text.size()) ok = fail(p, p.pos);
    }
    int depth = ok ? program_depth(p.code, p.count) : -1;
    WorldgenExpr *expr = depth > 0 ? (WorldgenExpr *)mem_alloc(sizeof(WorldgenExpr)) : nullptr;
    if (!expr) {
        mem_free(p.code);
        return nullptr;
    }
    expr->code = p.code;
    expr->count = p.count;
    expr->max_depth = (uint32_t)depth;
    expr->used_mask = p.mask;
    return expr;
}

WorldgenExpr *worldgen_expr_compile(const char *text, const WorldgenVars *vars) {
    return text ? worldgen_expr_compile(std::string_view(text), vars) : nullptr;
}

double worldgen_expr_eval(const WorldgenExpr *expr, const double *values) {
    if (!expr || !values) return 0;
    return expr_run(expr->code, expr->count, values);
}

bool worldgen_expr_eval_bool(const WorldgenExpr *expr, const double *values) {
    return worldgen_expr_eval(expr, values) != 0;
}

bool worldgen_expr_uses(const WorldgenExpr *expr, int index) {
    if (!expr || index < 0 || index >= WORLDGEN_VARS_MAX) return false;
    return (expr->used_mask >> index) & 1;
}

uint64_t worldgen_expr_used_mask(const WorldgenExpr *expr) { return expr ? expr->used_mask : 0; }

void worldgen_expr_destroy(WorldgenExpr *expr) {
    if (!expr) return;
    mem_free(expr->code);
    mem_free(expr);
}
