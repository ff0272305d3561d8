// SPDX-License-Identifier: Apache-2.0
// Test names for value-parameterised tests whose cases carry a `title`.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// The case's title with every character that cannot stand in a test name turned into "_".
struct TitleAsName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    std::string name = info.param.title;
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
  }
};
