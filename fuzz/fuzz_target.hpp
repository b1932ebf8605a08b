#pragma once
// The fuzz targets share one program, `kelo_fuzz`, which links the library
// once where a program per target linked it each time: every target is a
// function registered under its name, and KELO_FUZZ_TARGET in the
// environment names the one a run feeds.
//
//   KELO_FUZZ_TARGET_MAIN(cron) { ...one input... return 0; }
//   KELO_FUZZ_TARGET_INIT(cron) { ...once, before the first input... }
#include <cstddef>
#include <cstdint>

namespace kelo::fuzz {

using OneInput = int (*)(const std::uint8_t* data, std::size_t size);
using Init = void (*)();

bool register_target(const char* name, OneInput one_input);
bool register_init(const char* name, Init init);

}  // namespace kelo::fuzz

#define KELO_FUZZ_TARGET_MAIN(name)                                                                  \
  static int kelo_fuzz_one_##name(const std::uint8_t* data, std::size_t size);                        \
  [[maybe_unused]] static const bool kelo_fuzz_target_##name =                                        \
      ::kelo::fuzz::register_target(#name, kelo_fuzz_one_##name);                                     \
  static int kelo_fuzz_one_##name(const std::uint8_t* data, std::size_t size)

#define KELO_FUZZ_TARGET_INIT(name)                                                                  \
  static void kelo_fuzz_init_##name();                                                                \
  [[maybe_unused]] static const bool kelo_fuzz_init_registered_##name =                               \
      ::kelo::fuzz::register_init(#name, kelo_fuzz_init_##name);                                      \
  static void kelo_fuzz_init_##name()
