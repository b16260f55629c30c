// The entry points of a fuzz target, as libFuzzer calls them. The replay build includes this
// header ahead of each target's source, so a target's definition is checked against it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional in a target.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
