// SPDX-License-Identifier: Apache-2.0
// A C++ product whose own types and functions have the names of those inside the library: a
// JsonValue of another layout with an inline destructor, hexOf, time and address helpers. The
// library must call none of these, and none may clash with it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

struct JsonValue {
  char* buffer;
  JsonValue() : buffer(static_cast<char*>(std::malloc(4))) {}
  ~JsonValue() { std::free(buffer); }
};

std::string hexOf(const std::string& bytes) { return "product " + bytes; }
bool isHex32(const std::string&) { return true; }
std::string formatUtcTime(std::int64_t) { return "product"; }
std::optional<std::int64_t> parseUtcTime(const std::string&) { return 0; }
std::string rootedPath(const std::string&, const std::string&) { return "/product"; }
int getLinuxMac(char (&mac)[18]) { return std::strcpy(mac, "product") != nullptr; }
void md5_encrypt(const void*, std::uint32_t, char (&out)[33]) { std::strcpy(out, "product"); }

// Uses its own JsonValue, so that its inline destructor is in the program.
extern "C" int product_names_in_use(void) {
  JsonValue value;
  return value.buffer != nullptr && hexOf("x") == "product x";
}
