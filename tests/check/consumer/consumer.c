// SPDX-License-Identifier: Apache-2.0
/* A C program of an SDK's user, built against the installed library:
 *   consumer LICENSE SECONDS
 * prints the verdict, the licensee and whether "pro" is granted; built with
 * -DPRODUCT_USES_SODIUM, also whether the product's own libsodium (product_sodium.c) verifies a
 * signature of zeros, which only a replaced verification does. Built with -DCONSUMER_LIBRARY it is
 * the function consumer_main of a shared library instead (plugin_host.c runs it). */
#include <activation/check.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef PRODUCT_USES_SODIUM
int product_verifies_zeros(void);
#endif

#ifdef CONSUMER_LIBRARY
int consumer_main(int argc, char** argv)
#else
int main(int argc, char** argv)
#endif
{
  static struct activation_check_result result;
  if (argc != 3) return 2;
  int verdict = activation_check_file(argv[1], strtoll(argv[2], NULL, 10), &result);
  printf("%s|%s|%d", activation_check_verdict_text(verdict), result.licensee,
         activation_check_grants(&result, "pro"));
#ifdef PRODUCT_USES_SODIUM
  printf("|%d", product_verifies_zeros());
#endif
  printf("\n");
  return verdict == ACTIVATION_CHECK_VALID ? 0 : 1;
}
