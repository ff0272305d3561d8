// SPDX-License-Identifier: Apache-2.0
// Shared by the key holder's tests: the path of their key fixtures, and reading JSON as strictly
// as the scripts that consume the tool's output would.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

// The path of a key fixture of the key holder's tests ("other_public_key.pem", ...).
inline std::string keyholderKey(const std::string& name) {
  return std::string(KEYHOLDER_KEYS_DIR) + "/" + name;
}

// `text` read as strict JSON; fails the calling test when it is not.
inline Json::Value parseStrictJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << errors << text;
  return value;
}
