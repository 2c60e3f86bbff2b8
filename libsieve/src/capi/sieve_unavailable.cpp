// Stand-in for the C interface while the inference engine is not part of the build.
#include "libsieve/include/sieve.h"

#include <cstdio>

extern "C" {

SieveState* sieve_create(const char*, float, const char*) {
  std::fputs("Could not initialize Sieve runtime. (inference engine not built)\n", stderr);
  return nullptr;
}
void sieve_free(SieveState*) {}
uint64_t sieve_get_frame_length(SieveState*) { return 0; }
float sieve_process_frame(SieveState*, const float*, float*) { return __builtin_nanf(""); }
float sieve_process_frame_raw(SieveState*, const float*, float**, float**) { return __builtin_nanf(""); }
void sieve_set_atten_lim(SieveState*, float) {}
void sieve_set_post_filter_beta(SieveState*, float) {}
char* sieve_next_log_msg(SieveState*) { return nullptr; }
void sieve_free_log_msg(char*) {}

}  // extern "C"
