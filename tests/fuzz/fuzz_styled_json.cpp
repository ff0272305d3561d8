// SPDX-License-Identifier: Apache-2.0
// A styled rendering of arbitrary text members must be strict JSON, one member per line, and read
// back through an independent JSON reader to exactly the members put in.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "request/styled_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  StringMembers members;
  while (input.remaining_bytes() > 0 && members.size() < 16) {
    std::string name = input.ConsumeRandomLengthString(64);
    members[name] = input.ConsumeRandomLengthString(512);
  }
  const std::string rendered = renderStyledObject(members);
  // JSON allows no raw control character inside a string, which the reader below tolerates: the
  // only one in a rendering is the newline that ends each of its lines.
  std::size_t newlines = 0;
  for (char c : rendered) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\n');
    newlines += c == '\n';
  }
  FUZZ_CHECK(newlines == (members.empty() ? 1 : members.size() + 2));

  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const bool parsed =
      reader->parse(rendered.data(), rendered.data() + rendered.size(), &value, &errors);
  if (!parsed) std::fprintf(stderr, "%s\n", errors.c_str());
  FUZZ_CHECK(parsed);
  FUZZ_CHECK(value.isObject());
  FUZZ_CHECK(value.size() == members.size());
  for (const auto& [name, text] : members) {
    const Json::Value* member = value.find(name.data(), name.data() + name.size());
    FUZZ_CHECK(member != nullptr && member->isString());
    FUZZ_CHECK(member->asString() == text);
  }
  return 0;
}
