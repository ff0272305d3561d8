// SPDX-License-Identifier: Apache-2.0
// A temporary directory, removed with everything in it when the object goes away; fixture trees
// for the kernel probes are laid out in one.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes `content` to `relative`, creating the directories above it.
  void write(const std::string& relative, const std::string& content) const;
  // Creates the directory `relative` and those above it.
  void mkdir(const std::string& relative) const;

 private:
  std::string path_;
};

// The whole content of the file at `path`; fails the calling test when it cannot be read.
std::string readFile(const std::string& path);
