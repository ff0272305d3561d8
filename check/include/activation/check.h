/* The activation check: whether an activation license is valid on this machine, now or at a
 * given time. Offline: the license's Ed25519 signature is verified against the public keys
 * compiled into this library, and the machine's identity is computed here exactly as
 * activation-request writes it.
 *
 * Every function fills a result the caller owns; none allocates memory that outlives the call,
 * throws, keeps state between calls or prints anything. They may be called from several threads
 * at once.
 *
 *   struct activation_check_result result;
 *   if (activation_check_file("/etc/product/license", time(NULL), &result) ==
 *       ACTIVATION_CHECK_VALID && activation_check_grants(&result, "pro")) { ... }
 */
#ifndef ACTIVATION_CHECK_H
#define ACTIVATION_CHECK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Verdicts. The numbers are stable: a number keeps its meaning in every later version, and new
 * verdicts get new numbers. The first fault found is the verdict, in this order of checks. */
enum {
  ACTIVATION_CHECK_VALID = 0,            /* valid on this machine at the time asked */
  ACTIVATION_CHECK_UNREADABLE = 1,       /* the file cannot be read, or is larger than 1 MiB */
  ACTIVATION_CHECK_NOT_A_LICENSE = 2,    /* not exactly one BEGIN/END block of padded base64, or
                                            a body shorter or longer than a license's */
  ACTIVATION_CHECK_UNKNOWN_KEY = 3,      /* an algorithm other than "Ed", or signed by a key this
                                            library does not trust */
  ACTIVATION_CHECK_BAD_SIGNATURE = 4,    /* the signature does not verify */
  ACTIVATION_CHECK_BAD_PAYLOAD = 5,      /* signed, but not a payload of the license format */
  ACTIVATION_CHECK_NOT_YET_VALID = 6,    /* before notBefore less the clock drift allowed */
  ACTIVATION_CHECK_EXPIRED = 7,          /* after expires */
  ACTIVATION_CHECK_OTHER_MACHINE = 8,    /* fewer bound components match here than required */
  ACTIVATION_CHECK_INVALID_ARGUMENT = 9, /* a null pointer where one is not allowed */
  ACTIVATION_CHECK_INTERNAL_ERROR = 10   /* the cryptographic library could not start, or
                                            memory ran out */
};

/* The clock drift allowed before notBefore, in seconds. */
#define ACTIVATION_CHECK_CLOCK_DRIFT 300

/* The components a license may bind, as indexes of activation_check_result.components. */
enum {
  ACTIVATION_COMPONENT_DEVICE = 0, /* MD5 of the preferred interface's hardware address */
  ACTIVATION_COMPONENT_DISK = 1,   /* MD5 of the first disk's serial number */
  ACTIVATION_COMPONENT_FIRST = 2,  /* MD5 of the first configured interface's hardware address */
  ACTIVATION_COMPONENT_COUNT = 3
};

/* What was found for one component. Stable numbers. */
enum {
  ACTIVATION_COMPONENT_NOT_BOUND = 0,    /* the license does not bind it (or was not read) */
  ACTIVATION_COMPONENT_MATCHES = 1,      /* this machine's value is the bound one */
  ACTIVATION_COMPONENT_DIFFERS = 2,      /* this machine's value is another */
  ACTIVATION_COMPONENT_NOT_AVAILABLE = 3 /* this machine has none (for example no disk identity) */
};

#define ACTIVATION_CHECK_MAX_LICENSEE 200
#define ACTIVATION_CHECK_MAX_FEATURES_TEXT 8192

/* Everything the check found. The members after `verdict` are filled from the payload once the
 * signature verified and the payload was read (verdicts VALID, NOT_YET_VALID, EXPIRED and
 * OTHER_MACHINE); otherwise they are zero and empty strings. The component report is filled for
 * VALID and OTHER_MACHINE, and for NOT_YET_VALID and EXPIRED too, so that support sees the whole
 * picture. */
struct activation_check_result {
  int verdict;
  int64_t checked_at;                               /* the time asked, seconds since 1970 UTC */
  char licensee[ACTIVATION_CHECK_MAX_LICENSEE + 1]; /* UTF-8 */
  char serial[33];                                  /* 32 lower-case hexadecimal digits */
  int64_t issued;                                   /* seconds since 1970 UTC */
  int64_t not_before;                               /* the first second of validity */
  int64_t expires;                                  /* the last second of validity, if has_expiry */
  int has_expiry;                                   /* 0: the license does not expire */
  char features[ACTIVATION_CHECK_MAX_FEATURES_TEXT + 1]; /* names joined by single spaces */
  size_t feature_count;
  int components[ACTIVATION_COMPONENT_COUNT]; /* ACTIVATION_COMPONENT_NOT_BOUND... */
  int match;                                  /* how many bound components must match */
  int matched;                                /* how many do */
};

/* Checks the license file at `path` at `now` (seconds since 1970 UTC, e.g. time(NULL)). Fills
 * `result` and returns its verdict. */
int activation_check_file(const char* path, int64_t now, struct activation_check_result* result);

/* Checks the license text `text` of `length` bytes at `now`. Fills `result` and returns its
 * verdict. */
int activation_check_text(const char* text, size_t length, int64_t now,
                          struct activation_check_result* result);

/* 1 when `result` is VALID and its license lists `feature`, 0 otherwise. */
int activation_check_grants(const struct activation_check_result* result, const char* feature);

/* The verdict's name: "valid", "unreadable", "not-a-license", "unknown-key", "bad-signature",
 * "bad-payload", "not-yet-valid", "expired", "other-machine", "invalid-argument", "internal-error";
 * "unknown-verdict" for any other number. */
const char* activation_check_verdict_text(int verdict);

/* The component's name: "device", "disk", "first"; "" for any other index. */
const char* activation_check_component_name(int component);

/* The state's name: "not-bound", "matches", "differs", "not-available"; "" for another. */
const char* activation_check_component_state_text(int state);

#ifdef __cplusplus
}
#endif

#endif
