// SPDX-License-Identifier: Apache-2.0
// Installing a license file so that a reader sees the old file or the new one, whole, and never a
// part of either.
#pragma once

#include <string>

// Installs `text` at `path`: a new file in the same folder (mode 0644), written and synced, then
// renamed over `path`, and the folder synced. A symbolic link at `path` stays: the file it leads
// to is replaced. False with `error`, naming the file and the reason, when a step fails; the file
// at `path` is then as it was, and no new file is left behind.
bool installLicense(const std::string& path, const std::string& text, std::string& error);

// Whether a license could be installed at `path` now: the file, or the file a link there leads
// to, is a regular file or not there yet, and its folder is there and writable. Checked before
// the desk is asked, so that a path that cannot take the license costs no seat. False with
// `error`, naming the file or folder and the reason.
bool canInstallLicense(const std::string& path, std::string& error);
