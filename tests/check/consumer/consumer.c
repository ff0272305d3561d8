/* A C program of an SDK's user, built against the installed library:
 *   consumer LICENSE SECONDS
 * prints the verdict, the licensee and whether "pro" is granted. */
#include <activation/check.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  static struct activation_check_result result;
  if (argc != 3) return 2;
  int verdict = activation_check_file(argv[1], strtoll(argv[2], NULL, 10), &result);
  printf("%s|%s|%d\n", activation_check_verdict_text(verdict), result.licensee,
         activation_check_grants(&result, "pro"));
  return verdict == ACTIVATION_CHECK_VALID ? 0 : 1;
}
