// Writing the sealed request text to the path the user named.
#pragma once

// Writes `text` (without its terminator, no newline added) to `path`, replacing any earlier file,
// and syncs it to disk. Returns 1 when the whole text was written and synced, 0 when the path is
// missing or cannot be opened for writing, or when writing, flushing, syncing or closing fails.
// Calls from several threads are serialised.
int WriteActiveFile(const char* text, const char* path);
