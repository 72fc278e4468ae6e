// What every fuzz target uses to state a property: a broken property prints what broke and aborts,
// so that libFuzzer keeps the input and the replay test fails on it.
//
// OSTREL_FUZZ_BREAK=1 breaks on purpose the first property checked after the first input (which
// makes what the target keeps for the whole run, a signal handler among it): scripts/fuzz runs every
// target so before it fuzzes, to see that a broken property leaves its input among the findings.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ostrel::fuzz {

// How many inputs have started (input_count.cpp).
inline std::atomic<unsigned>& inputsStarted() {
    static std::atomic<unsigned> count{0};
    return count;
}

inline bool brokenOnPurpose() {
    static const bool broken = [] {
        const char* v = std::getenv("OSTREL_FUZZ_BREAK");
        return v != nullptr && *v != '\0' && *v != '0';
    }();
    return broken && inputsStarted().load(std::memory_order_relaxed) > 1;
}

} // namespace ostrel::fuzz

#define FUZZ_CHECK(cond, ...)                                                              \
    do {                                                                                   \
        if (!(cond) || ostrel::fuzz::brokenOnPurpose()) {                                  \
            std::fprintf(stderr, "%s:%d: property broken%s: %s\n  ", __FILE__, __LINE__,   \
                         ostrel::fuzz::brokenOnPurpose() ? " on purpose" : "", #cond);       \
            std::fprintf(stderr, __VA_ARGS__);                                             \
            std::fputc('\n', stderr);                                                      \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)
