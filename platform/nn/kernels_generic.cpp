// Kernels for any x86-64 processor.
#define SORVEX_NN_KERNEL_NS generic
#include "platform/nn/kernels_impl.h"
