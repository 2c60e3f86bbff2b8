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

#ifdef __cplusplus
}
#endif

#endif /* SIEVE_INTERNAL_H */
