/* Compiled as C: the interface header is plain C and its functions link from C. */
#include "libsieve/include/sieve.h"

#include <math.h>
#include <stddef.h>

/* Calls every function with null handles; returns the number of results that were not the
 * neutral ones. */
int sieve_c_null_handle_check(void) {
  int wrong = 0;
  SieveState* st = NULL;
  float in[4] = {0};
  float out[4] = {0};
  float* gains = in;
  float* coefs = out;
  char* msg;
  if (sieve_get_frame_length(st) != 0) ++wrong;
  if (!isnan(sieve_process_frame(st, in, out))) ++wrong;
  if (!isnan(sieve_process_frame_raw(st, in, &gains, &coefs))) ++wrong;
  sieve_set_atten_lim(st, 36.0f);
  sieve_set_post_filter_beta(st, 0.02f);
  msg = sieve_next_log_msg(st);
  if (msg != NULL) ++wrong;
  sieve_free_log_msg(msg);
  sieve_free(st);
  return wrong;
}

/* Creates a handle from C, processes one frame and frees it; returns the frame length or 0. */
unsigned long long sieve_c_roundtrip(const char* path, float* lsnr) {
  SieveState* st = sieve_create(path, 36.0f, NULL);
  float in[480] = {0};
  float out[480];
  uint64_t n;
  if (st == NULL) return 0;
  n = sieve_get_frame_length(st);
  in[10] = 0.5f;
  *lsnr = n == 480 ? sieve_process_frame(st, in, out) : NAN;
  sieve_free(st);
  return (unsigned long long)n;
}
