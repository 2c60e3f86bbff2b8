#ifndef SIEVE_INTERNAL_H
#define SIEVE_INTERNAL_H
/*
 * libsieve: functions for the plug-in that links the static library, beside the nine of
 * sieve.h. They are not exported from libsieve.so. Same threading rule as sieve.h: a handle is
 * used by one thread at a time.
 */
#include "sieve.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Returns the handle to the state it had when sieve_create returned, without loading the model
 * again: the next frames give exactly what a new handle would give. The settings made with
 * sieve_set_atten_lim and sieve_set_post_filter_beta are kept. Returns 0 on success, non-zero
 * for a NULL handle or a failure (written to standard error).
 */
int sieve_reset(SieveState* st);

/*
 * Enhances one frame on each of two distinct handles made from the same model archive (the two
 * channels of one stereo stream), with exactly the outputs, results and state changes of
 * sieve_process_frame on each: the networks that both frames reach run for both in one pass,
 * so that each weight is read once for the two. Frames of handles of different archives are
 * enhanced one after the other. The results are written to *result_a and *result_b (either
 * may be NULL). Returns 0 when both frames were processed, non-zero otherwise (a NULL pointer,
 * the same handle twice, or a failed frame, whose output is then zeros and whose result is
 * NaN, as with sieve_process_frame). Allocates nothing.
 */
int sieve_process_frame_pair(SieveState* a, SieveState* b, const float* input_a,
                             const float* input_b, float* output_a, float* output_b,
                             float* result_a, float* result_b);

#ifdef __cplusplus
}
#endif

#endif /* SIEVE_INTERNAL_H */
