// SPDX-License-Identifier: Apache-2.0
#include "keyfile/not_dumpable.h"

#include <sys/prctl.h>

// prctl returns 0 on success, -1 with errno set otherwise.
bool makeNotDumpable() { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }
