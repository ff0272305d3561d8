// SPDX-License-Identifier: Apache-2.0
/* The activation check: whether an activation license is valid on this machine, now or at a
 * given time. Offline: the license's Ed25519 signature is verified against the public keys
 * compiled into this library, and the machine's identity is computed here exactly as
 * activation-request writes it.
 *
 * Every function fills a result the caller owns; none allocates memory that outlives the call,
 * throws, keeps state between calls or prints anything. They may be called from several threads
 * at once. The library's archive exports these functions alone: everything else in it, the
 * libsodium it carries included, is private to it, so a product's own names and libraries
 * (libsodium too, static or shared, and anything preloaded) never replace any part of the check.
 *
 *   struct activation_check_result result;
 *   if (activation_check_file("/etc/product/license", time(NULL), &result) ==
 *       ACTIVATION_CHECK_VALID && activation_check_grants(&result, "pro")) { ... }
 *
 * What the machine binding resists, and what it does not. A license bound to a machine stops an
 * honest customer's copy from working on another machine: the check compares the hardware
 * addresses (and disk serial number) that it reads here with those the license names. It does not
 * stop a customer who chooses what the check reads: root, a container or a virtual machine with
 * chosen network addresses, and, without root, a user namespace (unshare -Urm with a file mounted
 * over /sys/class/net/NAME/address, or unshare -Urnm with a veth pair carrying the chosen
 * address) can all present another machine's addresses; nor does it stop a patched product. The
 * result's user_namespace says whether the check ran outside the machine's initial user
 * namespace, so that a product may refuse or warn there; the verdict does not depend on it.
 */
#ifndef ACTIVATION_CHECK_H
#define ACTIVATION_CHECK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* This header's version. activation_check_version() gives the version of the library linked. */
#define ACTIVATION_CHECK_VERSION "1.0.0"
#define ACTIVATION_CHECK_VERSION_MAJOR 1
#define ACTIVATION_CHECK_VERSION_MINOR 0
#define ACTIVATION_CHECK_VERSION_PATCH 0

/* The functions below are the library's only exported symbols. Built into a shared library they
 * are protected: its own calls to them cannot be redirected to another definition. */
#if defined(__GNUC__) && defined(ACTIVATION_CHECK_BUILDING)
#define ACTIVATION_CHECK_API __attribute__((visibility("protected")))
#elif defined(__GNUC__)
#define ACTIVATION_CHECK_API __attribute__((visibility("default")))
#else
#define ACTIVATION_CHECK_API
#endif

/* Verdicts. The numbers are stable: a number keeps its meaning in every later version, and new
 * verdicts get new numbers. The first fault found is the verdict, in this order of checks. */
enum {
  ACTIVATION_CHECK_VALID = 0,            /* valid on this machine at the time asked */
  ACTIVATION_CHECK_UNREADABLE = 1,       /* the file cannot be read, is not a regular file, or
                                            is larger than 1 MiB (so is a text that long) */
  ACTIVATION_CHECK_NOT_A_LICENSE = 2,    /* not exactly one BEGIN/END block of padded base64, or
                                            a body shorter or longer than a license's (whatever
                                            its first bytes) */
  ACTIVATION_CHECK_UNKNOWN_KEY = 3,      /* an algorithm other than "Ed", or signed by a key this
                                            library does not trust */
  ACTIVATION_CHECK_BAD_SIGNATURE = 4,    /* the signature does not verify */
  ACTIVATION_CHECK_BAD_PAYLOAD = 5,      /* signed, but not a payload of the license format, or
                                            one whose notBefore is after its expires */
  ACTIVATION_CHECK_NOT_YET_VALID = 6,    /* before notBefore less the clock drift allowed */
  ACTIVATION_CHECK_EXPIRED = 7,          /* after expires */
  ACTIVATION_CHECK_OTHER_MACHINE = 8,    /* fewer bound components match here than required */
  ACTIVATION_CHECK_INVALID_ARGUMENT = 9, /* a null pointer where one is not allowed, or a
                                            result struct smaller than this version's */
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

/* Where the check ran, as activation_check_result.user_namespace says. Stable numbers. */
enum {
  ACTIVATION_NAMESPACE_UNKNOWN = 0, /* it could not be told (no /proc, or a kernel without nsfs);
                                       hiding /proc in a user namespace gives this too, so a
                                       product that refuses OTHER refuses this as well */
  ACTIVATION_NAMESPACE_INITIAL = 1, /* in the machine's initial user namespace */
  ACTIVATION_NAMESPACE_OTHER = 2    /* in another user namespace: a container, or unshare -U,
                                       where an ordinary user may choose what the check reads */
};

#define ACTIVATION_CHECK_MAX_LICENSEE 200
#define ACTIVATION_CHECK_MAX_FEATURES_TEXT 8192

/* Everything the check found. The members after `verdict` and `checked_at` are filled from the
 * payload once the signature verified and the payload was read (verdicts VALID, NOT_YET_VALID,
 * EXPIRED and OTHER_MACHINE); otherwise they are zero and empty strings. The component report is
 * filled for VALID and OTHER_MACHINE, and for NOT_YET_VALID and EXPIRED too, so that support sees
 * the whole picture. `user_namespace` is filled for every verdict but INVALID_ARGUMENT.
 *
 * Every string member is NUL-terminated within its array, whatever the verdict.
 *
 * The struct may grow: a later version adds members at its end only. The functions below are
 * macros that pass the size of the struct as the caller's header declares it (as zlib passes
 * sizeof(z_stream)); the library clears and writes those bytes and never one past them, and sets
 * `size` to the number of bytes it filled. A program built with an older header therefore works
 * with a newer library, and one built with a newer header sees the members an older library does
 * not know as zero. */
struct activation_check_result {
  size_t size; /* bytes of this struct the library filled; set by the library */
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
  int user_namespace;                         /* ACTIVATION_NAMESPACE_UNKNOWN... */
};

/* Checks the license file at `path` at `now` (seconds since 1970 UTC, e.g. time(NULL)). Fills
 * `*result` (a pointer to the struct: the macro takes its size) and returns its verdict. Only a
 * regular file is read; it is opened without blocking and close-on-exec, and anything else (a
 * FIFO, a device, a directory) or a file larger than 1 MiB is UNREADABLE at once. */
#define activation_check_file(path, now, result) \
  activation_check_file_sized((path), (now), (result), sizeof *(result))

/* Checks the license text `text` of `length` bytes at `now`, as activation_check_file checks a
 * file's bytes: more than 1 MiB is UNREADABLE. Fills `*result` and returns its verdict. */
#define activation_check_text(text, length, now, result) \
  activation_check_text_sized((text), (length), (now), (result), sizeof *(result))

/* What the macros above call, for callers that cannot use a macro (bindings from other
 * languages): `result_size` is the size of the caller's struct activation_check_result. A size
 * smaller than this version's struct, or a null `result`, is INVALID_ARGUMENT with nothing
 * written. */
ACTIVATION_CHECK_API int activation_check_file_sized(const char* path, int64_t now,
                                                     struct activation_check_result* result,
                                                     size_t result_size);
ACTIVATION_CHECK_API int activation_check_text_sized(const char* text, size_t length, int64_t now,
                                                     struct activation_check_result* result,
                                                     size_t result_size);

/* 1 when `result` is VALID and its license lists `feature`, 0 otherwise. */
ACTIVATION_CHECK_API int activation_check_grants(const struct activation_check_result* result,
                                                 const char* feature);

/* The verdict's name: "valid", "unreadable", "not-a-license", "unknown-key", "bad-signature",
 * "bad-payload", "not-yet-valid", "expired", "other-machine", "invalid-argument", "internal-error";
 * "unknown-verdict" for any other number. */
ACTIVATION_CHECK_API const char* activation_check_verdict_text(int verdict);

/* The component's name: "device", "disk", "first"; "" for any other index. */
ACTIVATION_CHECK_API const char* activation_check_component_name(int component);

/* The state's name: "not-bound", "matches", "differs", "not-available"; "" for another. */
ACTIVATION_CHECK_API const char* activation_check_component_state_text(int state);

/* The user namespace's name: "unknown", "initial", "other"; "" for another number. */
ACTIVATION_CHECK_API const char* activation_check_namespace_text(int user_namespace);

/* The library's version and the keys it trusts, in one line for a product's log: the version,
 * then "trusts key" or "trusts keys" and each key id (16 lower-case hexadecimal digits: the first
 * 8 bytes of SHA-256 of the raw public key), separated by ", "; a key id followed by
 * " (development key)" is the development signing key, whose private half is public, so that the
 * library accepts licenses anyone can sign. For example
 * "1.0.0 trusts keys 1f2e3d4c5b6a7988, 0011223344556677 (development key)". */
ACTIVATION_CHECK_API const char* activation_check_version(void);

/* 1 when the library trusts the development signing key (a build for development and tests,
 * never one to ship), 0 otherwise. */
ACTIVATION_CHECK_API int activation_check_trusts_development_key(void);

#ifdef __cplusplus
}
#endif

#endif
