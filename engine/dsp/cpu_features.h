#pragma once
// Which wider instruction sets the processor offers, for the loops that choose a build at run
// time (every build gives the same bits as the plain one).
//
// Threads: read-only after the library has loaded; any thread.
// Invariants: the flags are set by ordinary initialisers while the library loads (not by an
// ifunc resolver, which runs before the sanitizers' runtimes are set up), so no first use on the
// audio thread initialises anything. Read before that, a flag is false and the plain build runs.

// Between SORVEX_EXACT_VECTORS_BEGIN and SORVEX_EXACT_VECTORS_END no floating-point operation is
// contracted into a fused multiply-add: the compilers write vector intrinsics as plain vector
// arithmetic, which a target that has fused multiply-add (AVX-512 does) would contract, changing
// the roundings. GCC's note that a vector argument's ABI depends on the target stays off there
// (the vectors never leave their file, so that ABI is ours to choose).
#if defined(__clang__)
#define SORVEX_EXACT_VECTORS_BEGIN _Pragma("float_control(push)") _Pragma("clang fp contract(off)")
#define SORVEX_EXACT_VECTORS_END _Pragma("float_control(pop)")
#else
#define SORVEX_EXACT_VECTORS_BEGIN                                                             \
  _Pragma("GCC push_options") _Pragma("GCC optimize(\"fp-contract=off\")")                     \
      _Pragma("GCC diagnostic ignored \"-Wpsabi\"")
#define SORVEX_EXACT_VECTORS_END _Pragma("GCC pop_options")
#endif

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
