// SPDX-License-Identifier: Apache-2.0
// The key holder's tools hold a private key in memory: none of them may leave it in a core file
// or let another process of the same user read it through ptrace or /proc/PID/mem.
#pragma once

// Marks this process not dumpable: no core file is written, and /proc/PID/ belongs to root, so
// processes of the same user can neither trace it nor read its memory. Call it first in main,
// before any key is read. Returns false (errno set) when the kernel refuses.
bool makeNotDumpable();
