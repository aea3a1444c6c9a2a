/* Seeded random edge lists "u,v\n" on standard output, as fast as one core writes them:
 *   edge_generator EDGES NODES SEED SOURCES
 * SOURCES is "uniform", "hub" (every edge leaves node 0), "zipf:S" (node k is the
 * source with probability proportional to (k + 1)^-S) or "first:K" (uniform over nodes 0
 * to K - 1: many long lists, their edges interleaved); targets are always uniform.
 * Shared by bench/ceiling.py and bench/skewed_load.py. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static uint64_t state;
static inline uint64_t next(void) { /* xorshift64* */
    state ^= state >> 12; state ^= state << 25; state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Du;
}
static inline double unit(void) { return (double)(next() >> 11) * 0x1.0p-53; }
static inline uint64_t below(uint64_t n) { return (uint64_t)(((unsigned __int128)next() * n) >> 64); }

/* Zipf over 1..n by rejection-inversion (Hörmann and Derflinger, 1996): exact, O(1) memory,
 * so that it also serves graphs of billions of edges. */
static double zipf_s, zipf_x1, zipf_xn, zipf_shortcut;
static double zipf_h(double x) { return exp(-zipf_s * log(x)); }
static double zipf_hint(double x) { /* ∫ x^-s, as (x^(1-s) - 1) / (1 - s) */
    const double l = log(x);
    return expm1((1.0 - zipf_s) * l) / (1.0 - zipf_s);
}
static double zipf_hint_inverse(double y) {
    double t = y * (1.0 - zipf_s);
    if (t < -1.0) t = -1.0;
    return exp(log1p(t) / (1.0 - zipf_s));
}
static void zipf_setup(double s, uint64_t n) {
    zipf_s = s;
    zipf_x1 = zipf_hint(1.5) - 1.0;
    zipf_xn = zipf_hint((double)n + 0.5);
    zipf_shortcut = 2.0 - zipf_hint_inverse(zipf_hint(2.5) - zipf_h(2.0));
}
static uint64_t zipf(uint64_t n) {
    for (;;) {
        const double u = zipf_xn + unit() * (zipf_x1 - zipf_xn);
        const double x = zipf_hint_inverse(u);
        double k = floor(x + 0.5);
        if (k < 1.0) k = 1.0;
        if (k > (double)n) k = (double)n;
        if (k - x <= zipf_shortcut || u >= zipf_hint(k + 0.5) - zipf_h(k)) return (uint64_t)k;
    }
}

static inline char* put(char* p, uint64_t v) {
    char digits[24]; int n = 0;
    do { digits[n++] = (char)('0' + v % 10); v /= 10; } while (v);
    while (n) *p++ = digits[--n];
    return p;
}
static int flush(const char* from, const char* to) {
    while (from < to) {
        const ssize_t w = write(1, from, (size_t)(to - from));
        if (w <= 0) return 1;
        from += w;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: edge_generator EDGES NODES SEED uniform|hub|zipf:S|first:K\n");
        return 2;
    }
    const uint64_t edges = strtoull(argv[1], 0, 10), nodes = strtoull(argv[2], 0, 10);
    state = 0x9E3779B97F4A7C15u ^ (strtoull(argv[3], 0, 10) * 0xD1B54A32D192ED03u);
    if (state == 0) state = 1;
    enum { UNIFORM, HUB, ZIPF, FIRST } kind;
    uint64_t first = 0;
    if (strcmp(argv[4], "uniform") == 0) kind = UNIFORM;
    else if (strcmp(argv[4], "hub") == 0) kind = HUB;
    else if (strncmp(argv[4], "zipf:", 5) == 0 && atof(argv[4] + 5) > 0 && atof(argv[4] + 5) != 1.0) {
        kind = ZIPF;
        zipf_setup(atof(argv[4] + 5), nodes);
    } else if (strncmp(argv[4], "first:", 6) == 0 && strtoull(argv[4] + 6, 0, 10) > 0 &&
               strtoull(argv[4] + 6, 0, 10) <= nodes) {
        kind = FIRST;
        first = strtoull(argv[4] + 6, 0, 10);
    } else {
        fprintf(stderr, "unknown sources: %s\n", argv[4]);
        return 2;
    }
    static char buffer[1 << 20];
    char* p = buffer;
    for (uint64_t i = 0; i < edges; ++i) {
        const uint64_t source = kind == UNIFORM ? below(nodes)
                                : kind == HUB   ? 0
                                : kind == FIRST ? below(first)
                                                : zipf(nodes) - 1;
        p = put(p, source); *p++ = ',';
        p = put(p, below(nodes)); *p++ = '\n';
        if (p - buffer > (1 << 20) - 64) {
            if (flush(buffer, p)) return 1;
            p = buffer;
        }
    }
    return flush(buffer, p);
}
