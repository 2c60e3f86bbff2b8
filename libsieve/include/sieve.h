#ifndef SIEVE_H
#define SIEVE_H
/*
 * libsieve: deep-filtering speech enhancement behind nine plain functions.
 *
 * One handle enhances one mono stream frame by frame at the model's sample rate (48 kHz with
 * the shipped model). A handle is used by one thread at a time; different handles may be used
 * by different threads at once. No function ends the calling process: creation returns NULL on
 * any failure, the others refuse a NULL handle with a neutral result, and every failure text is
 * written to standard error.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of one enhancement stream. */
typedef struct SieveState SieveState;

/*
 * Loads the model archive at `model_path` (UTF-8) and builds a stream ready to process.
 * `atten_lim_db`: attenuation limit in dB (sign ignored; 100 or more means no limit).
 * `log_level`: "ERROR", "WARN", "INFO", "DEBUG" or "TRACE" in any letter case, or NULL for no
 * logging. Returns NULL on failure.
 */
SieveState* sieve_create(const char* model_path, float atten_lim_db, const char* log_level);

/* Releases the handle. NULL does nothing. */
void sieve_free(SieveState* st);

/* Samples per frame (the model's hop size, 480 with the shipped model); 0 for NULL. */
uint64_t sieve_get_frame_length(SieveState* st);

/*
 * Enhances one frame: reads frame-length samples from `input` and writes as many to `output`
 * (a distinct buffer). Returns the frame's local SNR estimate in dB. On failure the output is
 * filled with zeros and NaN is returned; the handle stays usable.
 */
float sieve_process_frame(SieveState* st, const float* input, float* output);

/*
 * Runs the networks alone on one frame's spectrum: `input` holds n_freqs bins as interleaved
 * (real, imaginary) floats. When the frame yields ERB gains, nb_erb floats are written to
 * *gains, else *gains is set to NULL. When it yields deep-filter coefficients, order x nb_sv
 * complex values (order index outermost, real part first) are written to *coefs, else *coefs is
 * set to NULL. Returns the local SNR estimate in dB, NaN on failure.
 */
float sieve_process_frame_raw(SieveState* st, const float* input, float** gains, float** coefs);

/* Sets the attenuation limit in dB from the next frame on (see sieve_create). */
void sieve_set_atten_lim(SieveState* st, float lim_db);

/* Sets the post-filter strength; 0 turns the post filter off, a negative value is refused. */
void sieve_set_post_filter_beta(SieveState* st, float beta);

/*
 * Next waiting log line of a handle created with a log level, or NULL when none is waiting.
 * The caller owns the text and releases it with sieve_free_log_msg.
 */
char* sieve_next_log_msg(SieveState* st);

/* Releases a text returned by sieve_next_log_msg. NULL does nothing. */
void sieve_free_log_msg(char* msg);

#ifdef __cplusplus
}
#endif

#endif /* SIEVE_H */
