/* Runs selected 64-bit functions and compares each result with C's own 64-bit arithmetic.
 *
 * functions.h lists the functions as BINARY(name, op), COMPARE(name, op) and UNARY(name, op),
 * op being the position of the operation in its native enumeration.
 *
 *   wide_driver              every function on the fixed rows, the boundary pairs and 1000 seeded
 *                            pairs; prints each mismatch and then "checked N mismatches M"
 *   wide_driver trap NAME A B  calls the binary function NAME on A and B (hexadecimal) and prints
 *                            "no trap" if it returns
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Drives a set of external functions through tables built by including functions.h four times
   under different macros: once for prototypes, then once each for the binary, compare and unary
   tables. check_pair walks the three tables for one operand pair, sets each result against plain C
   arithmetic and adds to two shared counters. main either makes one named call or tests the
   reference on known rows first, then feeds check_pair rows, boundary pairs and random pairs
   before printing the counters. */
typedef uint64_t u64;
typedef int64_t i64;

/* The order fixes the values, ADD = 0 up to SHR = 12, and the op numbers in functions.h must match
   them; a reordering would pair functions with the wrong reference. */
enum { ADD, SUB, MUL, SDIV, UDIV, SREM, UREM, AND, OR, XOR, SHL, SAR, SHR };
enum { EQ, NE, SLT, SLE, SGT, SGE, ULT, ULE, UGT, UGE };
enum { NEG, NOT };

#define BINARY(name, op) u64 name(u64, u64);
#define COMPARE(name, op) int name(u64, u64);
#define UNARY(name, op) u64 name(u64);
#include "functions.h"
#undef BINARY
#undef COMPARE
#undef UNARY

/* op picks the reference operation. name labels the messages and also ends the table: the loops
   stop at the entry whose name is null. */
struct binary { const char* name; int op; u64 (*fn)(u64, u64); };
struct compare { const char* name; int op; int (*fn)(u64, u64); };
struct unary { const char* name; int op; u64 (*fn)(u64); };

#define BINARY(name, op) {#name, op, name},
#define COMPARE(name, op)
#define UNARY(name, op)
static const struct binary binaries[] = {
#include "functions.h"
    {0, 0, 0}};
#undef BINARY
#undef COMPARE
/* UNARY is still defined as empty from the previous table, so only the other two are redefined
   here. */
#define BINARY(name, op)
#define COMPARE(name, op) {#name, op, name},
static const struct compare compares[] = {
#include "functions.h"
    {0, 0, 0}};
#undef COMPARE
#undef UNARY
#define COMPARE(name, op)
#define UNARY(name, op) {#name, op, name},
static const struct unary unaries[] = {
#include "functions.h"
    {0, 0, 0}};

static const u64 MIN = 0x8000000000000000ull;

/* The reference result; 0 when the operation traps on these operands. */
static int binary_reference(int op, u64 a, u64 b, u64* out) {
    /* Division by zero, and MIN / -1, whose quotient 2^63 does not fit in i64, return before *out
       is written, so callers must not read it after a 0. Shift counts are taken modulo 64: SHL of
       5 by 64 gives 5. */
    switch (op) {
        case ADD: *out = a + b; return 1;
        case SUB: *out = a - b; return 1;
        case MUL: *out = a * b; return 1;
        case SDIV: if (b == 0 || (a == MIN && b == ~0ull)) return 0; *out = (u64)((i64)a / (i64)b); return 1;
        case UDIV: if (b == 0) return 0; *out = a / b; return 1;
        case SREM: if (b == 0 || (a == MIN && b == ~0ull)) return 0; *out = (u64)((i64)a % (i64)b); return 1;
        case UREM: if (b == 0) return 0; *out = a % b; return 1;
        case AND: *out = a & b; return 1;
        case OR: *out = a | b; return 1;
        case XOR: *out = a ^ b; return 1;
        case SHL: *out = a << (b & 63); return 1;
        case SAR: *out = (u64)((i64)a >> (b & 63)); return 1;
        case SHR: *out = a >> (b & 63); return 1;
    }
    /* Reached only when functions.h gives an op outside the enumeration. */
    abort();
}

static int compare_reference(int op, u64 a, u64 b) {
    switch (op) {
        case EQ: return a == b;
        case NE: return a != b;
        case SLT: return (i64)a < (i64)b;
        case SLE: return (i64)a <= (i64)b;
        case SGT: return (i64)a > (i64)b;
        case SGE: return (i64)a >= (i64)b;
        case ULT: return a < b;
        case ULE: return a <= b;
        case UGT: return a > b;
        case UGE: return a >= b;
    }
    abort();
}

/* mismatches also counts failures of the reference itself, which checked does not include. */
static unsigned long checked, mismatches;

static void check_pair(u64 a, u64 b) {
    for (const struct binary* f = binaries; f->name; ++f) {
        u64 expected;
        /* Trapping operands are skipped and not counted; the trap mode exercises them one call at
           a time. */
        if (!binary_reference(f->op, a, b, &expected)) continue;
        u64 got = f->fn(a, b);
        ++checked;
        if (got != expected) {
            ++mismatches;
            printf("MISMATCH %s(0x%llx, 0x%llx) = 0x%llx, expected 0x%llx\n", f->name, (unsigned long long)a,
                   (unsigned long long)b, (unsigned long long)got, (unsigned long long)expected);
        }
    }
    for (const struct compare* f = compares; f->name; ++f) {
        int expected = compare_reference(f->op, a, b);
        int got = f->fn(a, b);
        ++checked;
        /* The comparison is exact, so a true result must be 1, not just non-zero. */
        if (got != expected) {
            ++mismatches;
            printf("MISMATCH %s(0x%llx, 0x%llx) = %d, expected %d\n", f->name, (unsigned long long)a,
                   (unsigned long long)b, got, expected);
        }
    }
    for (const struct unary* f = unaries; f->name; ++f) {
        /* Negation as 0 - a wraps modulo 2^64, so MIN maps to itself. Any op other than NEG is
           taken as NOT. */
        u64 expected = f->op == NEG ? 0 - a : ~a;
        u64 got = f->fn(a);
        ++checked;
        if (got != expected) {
            ++mismatches;
            printf("MISMATCH %s(0x%llx) = 0x%llx, expected 0x%llx\n", f->name, (unsigned long long)a,
                   (unsigned long long)got, (unsigned long long)expected);
        }
    }
}

/* Rows with known answers, so that the reference itself is checked too. */
struct row { int op; i64 a, b, expected; };
/* Unsigned operands are stored as their signed bit patterns: in the UDIV row -1 stands for 2^64 -
   1, which divided by 2^63 + 1 gives 1, remainder 2^63 - 2. */
static const struct row rows[] = {
    {ADD, 0xFFFFFFFFll, 1, 0x100000000ll},
    {SHL, 1, 32, 0x100000000ll},
    {SHL, 5, 64, 5},
    {SAR, -2, 40, -1},
    {SHR, (i64)0x8000000000000000ull, 63, 1},
    {SDIV, -7, 2, -3},
    {SREM, -7, 2, -1},
    {SDIV, 7, -2, -3},
    {SREM, 7, -2, 1},
    {UDIV, -1, (i64)0x8000000000000001ull, 1},
    {UREM, -1, (i64)0x8000000000000001ull, 0x7FFFFFFFFFFFFFFEll},
    {SDIV, (i64)0x8000000000000000ull, 1, (i64)0x8000000000000000ull},
    {SREM, (i64)0x8000000000000000ull, 1, 0},
    {SREM, -4, 2, 0},
    {SREM, -6, -3, 0},
    {SDIV, -4294967296ll, 2, -2147483648ll},
    {SDIV, -8589934592ll, 2, -4294967296ll},
};

/* Values cluster around shift counts near 32 and 64, the edge between the 32-bit halves, and the
   signed limits. */
static const u64 boundaries[] = {
    0, 1, 2, 3, 7, 31, 32, 33, 40, 63, 64,
    0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFDull, 0xFFFFFFFFFFFFFFFCull,
    0xFFFFFFFFFFFFFFFAull, 0xFFFFFFFFFFFFFFF9ull, 0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull,
    0x100000000ull, 0x100000001ull, 0xFFFFFFFF00000000ull, 0xFFFFFFFE00000000ull,
    0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x8000000000000001ull, 0x7FFFFFFFFFFFFFFEull,
    0x123456789ABCDEF0ull,
};
#define COUNT(array) (sizeof(array) / sizeof((array)[0]))

/* Must start non-zero, since the xorshift steps would keep zero at zero. The fixed seed repeats
   the same pairs on each run. */
static u64 state = 0x9E3779B97F4A7C15ull;
static u64 next_random(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

static u64 random_operand(void) {
    u64 pick = next_random();
    /* The low two bits of pick choose the kind; bits from 8 up choose the index or a shift of 0 to
       63. */
    switch (pick % 4) {
        case 0: return boundaries[(pick >> 8) % COUNT(boundaries)];
        case 1: return next_random() >> (pick >> 8) % 64; /* small and mid-sized values */
        /* Negated small values: a shift of 60 leaves 0 to 15, giving 0 down to -15. */
        case 2: return (u64)(-(i64)(next_random() >> (pick >> 8) % 64));
        default: return next_random();
    }
}

static u64 parse(const char* text) {
    return strtoull(text, 0, 16);
}

int main(int argc, char** argv) {
    /* Only the binary table is searched, so a compare or unary name ends in status 2. */
    if (argc == 5 && strcmp(argv[1], "trap") == 0) {
        for (const struct binary* f = binaries; f->name; ++f) {
            if (strcmp(f->name, argv[2]) == 0) {
                volatile u64 result = f->fn(parse(argv[3]), parse(argv[4]));
                (void)result;
                printf("no trap\n");
                return 0;
            }
        }
        printf("unknown function %s\n", argv[2]);
        return 2;
    }
    for (size_t i = 0; i < COUNT(rows); ++i) {
        u64 got;
        /* got is read only if the reference wrote it; a row that traps counts as a mismatch. */
        if (!binary_reference(rows[i].op, (u64)rows[i].a, (u64)rows[i].b, &got) || got != (u64)rows[i].expected) {
            ++mismatches;
            printf("MISMATCH reference row %u\n", (unsigned)i);
        }
        check_pair((u64)rows[i].a, (u64)rows[i].b);
    }
    /* 2^32 against 2^32 - 1 would come out wrong if only the low halves were compared; ~0 against
       0 separates signed from unsigned order. */
    if (compare_reference(ULT, 0x100000000ull, 0xFFFFFFFFull) != 0 || compare_reference(SLT, ~0ull, 0) != 1 ||
        compare_reference(ULT, ~0ull, 0) != 0) {
        ++mismatches;
        printf("MISMATCH reference comparisons\n");
    }
    for (size_t i = 0; i < COUNT(boundaries); ++i) {
        for (size_t j = 0; j < COUNT(boundaries); ++j) check_pair(boundaries[i], boundaries[j]);
    }
    for (int i = 0; i < 1000; ++i) {
        /* Two statements fix the drawing order; C leaves the evaluation order of call arguments
           open. */
        u64 a = random_operand();
        u64 b = random_operand();
        check_pair(a, b);
    }
    /* The exit status is 0 whatever the counts, so a caller has to read this line. */
    printf("checked %lu mismatches %lu\n", checked, mismatches);
    return 0;
}
