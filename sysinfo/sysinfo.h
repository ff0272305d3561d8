// SPDX-License-Identifier: Apache-2.0
// Kernel facts for the request document: single lines of procfs text files and the ATA identity of
// the first disk. Values are returned raw, exactly as the kernel wrote them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The path of a kernel file (an absolute path such as "/proc/version") below the filesystem root
// `root`: "/" on a live system, a fixture tree in tests.
std::string rootedPath(const std::string& root, const std::string& absolutePath);

// Sets `text` to the first line of the file at `path` that is strictly longer than `key` and
// contains it anywhere, trailing newline included. A line longer than 998 characters is read in
// pieces of 998, each piece tested as a line of its own. When the file cannot be read or no line
// matches, `text` is left unchanged.
void getDeviceInfo(const std::string& path, std::string& text, const std::string& key);

// The line search of getDeviceInfo over an open file, read from its current position on.
void findDeviceLine(std::FILE* file, std::string& text, const std::string& key);

constexpr std::size_t kDiskIdentitySize = 512;  // ATA IDENTIFY DEVICE data
constexpr std::size_t kDiskSerialOffset = 20;
constexpr std::size_t kDiskSerialSize = 20;
constexpr std::size_t kDiskModelOffset = 54;
constexpr std::size_t kDiskModelSize = 40;

// The serial number and model fields of an ATA identity block, as they stand (space padding kept),
// each ending at its first zero byte or at the end of its field.
void copyDiskIdentity(const unsigned char (&block)[kDiskIdentitySize], std::string& serial,
                      std::string& model);

// Asks "/dev/sda" below `root` for its ATA identity and sets `serial` and `model` from it. On any
// failure (no device, no permission, no answer to the identity query) both are left unchanged.
void getHardDiskInfo(std::string& serial, std::string& model, const std::string& root = "/");
