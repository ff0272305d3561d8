// SPDX-License-Identifier: Apache-2.0
#include "ledger/code.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "ledger/chain.h"

namespace {

// There are 32 symbols, 5 bits each: the digits, and the letters without I, L, O and U, which
// parsing reads as 1, 1, 0 or refuses.
const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The check symbol of the 24 symbols `data`: the first 5 bits of their SHA-256. A mistyped symbol
// or two swapped ones go unnoticed once in 32.
char checkSymbol(const std::string& data) {
  const std::string digest = sha256Hex("activation-desk code\n" + data);
  if (digest.size() < 2) return '\0';
  // The first two hex digits form a byte from 0 to 255, and the shift keeps its top 5 bits: "a7"
  // is 167, 167 >> 3 is 20, which is 'M'.
  const int value = std::stoi(digest.substr(0, 2), nullptr, 16) >> 3;
  return kAlphabet[value];
}

// Puts a dash before every fifth symbol: "ABCDEFGHJK" becomes "ABCDE-FGHJK".
std::string grouped(const std::string& symbols) {
  std::string out;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0 && i % 5 == 0) out += '-';
    out += symbols[i];
  }
  return out;
}

}  // namespace

std::string newEntitlementCode(std::string& error) {
  unsigned char random[kCodeSymbols - 1];
  // getrandom may return fewer bytes than asked for, so the loop asks again for the rest, and it
  // retries when interrupted.
  for (std::size_t done = 0; done < sizeof random;) {
    const ssize_t got = getrandom(random + done, sizeof random - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = std::string("the system's random source cannot be read: ") + std::strerror(errno);
      return "";
    }
    done += static_cast<std::size_t>(got);
  }
  std::string data;
  // Since 256 is a multiple of 32, every symbol is equally likely.
  for (unsigned char byte : random) data += kAlphabet[byte & 31];  // 5 of each byte's 8 bits
  const char check = checkSymbol(data);
  if (check == '\0') {
    error = "SHA-256 cannot be computed";
    return "";
  }
  return grouped(data + check);
}

bool parseEntitlementCode(const std::string& text, std::string& code, std::string& problem) {
  std::string symbols;
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    // strchr finds the terminating '\0' too, so that character is refused separately.
    if (std::strchr(kAlphabet, c) == nullptr || c == '\0') {
      problem = "not an entitlement code (symbols are 0-9 and A-Z without U)";
      return false;
    }
    symbols += c;
  }
  if (symbols.size() != kCodeSymbols) {
    problem = "not an entitlement code (" + std::to_string(symbols.size()) + " symbols, not " +
              std::to_string(kCodeSymbols) + ")";
    return false;
  }
  // The check symbol is recomputed over all symbols but the last.
  if (checkSymbol(symbols.substr(0, kCodeSymbols - 1)) != symbols.back()) {
    problem = "not an entitlement code (its check symbol does not fit: a symbol is mistyped)";
    return false;
  }
  // Whatever dashes, spaces or lower case the input held, the code comes back in the one grouped
  // upper-case form.
  code = grouped(symbols);
  return true;
}
