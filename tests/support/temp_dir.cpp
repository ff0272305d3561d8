// SPDX-License-Identifier: Apache-2.0
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, which needs the writable buffer of
  // std::string::data.
  std::string pattern = (fs::temp_directory_path() / "activation-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory");
  }
  // path_ is set only on success; otherwise the constructor throws and no destructor runs.
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  fs::path file = at(relative);
  // Intermediate folders are made as needed. create_directories throws filesystem_error when it
  // cannot make them.
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open or write leaves the stream failed, which flush reports.
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

void TempDir::mkdir(const std::string& relative) const { fs::create_directories(at(relative)); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT lets the test continue; an unopened file yields "".
  EXPECT_TRUE(in.is_open()) << "cannot open " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
