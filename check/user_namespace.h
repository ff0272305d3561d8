// SPDX-License-Identifier: Apache-2.0
// Whether this process runs in the machine's initial user namespace.
#pragma once

// ACTIVATION_NAMESPACE_INITIAL when /proc/self/ns/user is the initial user namespace,
// ACTIVATION_NAMESPACE_OTHER when it is another, ACTIVATION_NAMESPACE_UNKNOWN when it cannot be
// told (no /proc, a kernel without nsfs). The initial user namespace has a fixed inode number in
// nsfs, so the answer holds whatever process is pid 1 here; a file mounted over /proc cannot pass
// for it, since the descriptor must be on nsfs itself.
int userNamespace();
