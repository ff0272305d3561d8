// SPDX-License-Identifier: Apache-2.0
// Writing the sealed request text to the path the user named.
#pragma once

// Writes `text` (without its terminator, no newline added) to `path` and syncs it to disk. An
// earlier file is replaced in place: the same file keeps its owner, mode and links, and a
// symbolic link is written through to its target. Room for the whole text is reserved before
// anything is overwritten, so when there is none (no space, a quota, the file-size limit) an
// earlier file keeps its content and, where there was no file, none is left behind.
// Returns 1 when the whole text was written and synced, 0 when the path is missing or cannot be
// opened for writing, or when reserving, writing, cutting, syncing or closing fails.
// Calls from several threads are serialised.
int WriteActiveFile(const char* text, const char* path);
