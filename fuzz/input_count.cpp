// Counts the inputs a target runs: every caller of LLVMFuzzerTestOneInput (libFuzzer, the replay)
// reaches it through this wrapper (the linker's --wrap), so fuzz_check.h knows which input runs.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"

extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ostrel::fuzz::inputsStarted().fetch_add(1, std::memory_order_relaxed);
    return __real_LLVMFuzzerTestOneInput(data, size);
}
