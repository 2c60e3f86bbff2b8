// Kernels for processors with AVX2 and FMA, chosen at run time.
#define SORVEX_NN_KERNEL_NS avx2
#include "platform/nn/kernels_impl.h"
