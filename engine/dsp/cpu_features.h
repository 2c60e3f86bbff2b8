#pragma once
// Which wider instruction sets the processor offers, for the loops that choose a build at run
// time (every build gives the same bits as the plain one).
//
// Threads: read-only after the library has loaded; any thread.
// Invariants: the flags are set by ordinary initialisers while the library loads (not by an
// ifunc resolver, which runs before the sanitizers' runtimes are set up), so no first use on the
// audio thread initialises anything. Read before that, a flag is false and the plain build runs.

namespace sorvex::dsp {

inline const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

inline const bool kHaveAvx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}();

}  // namespace sorvex::dsp
