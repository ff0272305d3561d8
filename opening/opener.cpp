// SPDX-License-Identifier: Apache-2.0
#include "opening/opener.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "opening/base64_reader.h"
#include "text/text_escape.h"

namespace {

constexpr std::size_t kMaxOpenBytes = kMaxOpenBlocks * kOpenBlockSize;

Opening fail(Fault fault, const std::string& name, const std::string& what) {
  Opening opening;
  opening.fault = fault;
  opening.sentence = shownName(name) + ": " + what;
  return opening;
}

Opening unreadable(const std::string& name, int error) {
  return fail(Fault::kUnreadable, name, std::string("cannot be read: ") + std::strerror(error));
}

// Feeds what `fd` holds to `reader` until its end, until a byte is refused (`decoding` turns
// false), or until there is more than a request could be: more than kMaxRequestText bytes of
// text (`tooLong` set) or more decoded bytes than a request's blocks. Returns 0, or the error
// number of a failed read.
int feedFile(int fd, Base64Reader& reader, bool& decoding, bool& tooLong) {
  char chunk[16384];
  std::size_t total = 0;
  while (decoding && reader.decodedLength() <= kMaxOpenBytes) {
    const std::size_t room = std::min(sizeof chunk, kMaxRequestText + 1 - total);
    const ssize_t count = read(fd, chunk, room);
    if (count == 0) return 0;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    total += static_cast<std::size_t>(count);
    if (total > kMaxRequestText) {
      tooLong = true;
      return 0;
    }
    decoding = reader.feed(chunk, static_cast<std::size_t>(count));
  }
  return 0;
}

Opening notBase64(const std::string& name, const Base64Reader& reader) {
  return fail(Fault::kNotBase64, name,
              "not base64: byte " + hexByte(reader.badByte()) + " at offset " +
                  std::to_string(reader.badOffset()) + " " + reader.problem());
}

// The decoded bytes must be whole blocks, at least one and at most a request's worth.
bool checkLength(const std::string& name, std::uint64_t length, Opening& opening) {
  if (length > 0 && length % kOpenBlockSize == 0 && length <= kMaxOpenBytes) return true;
  const std::string decoded =
      "decodes to " + std::to_string(length) + (length == 1 ? " byte, " : " bytes, ");
  opening = fail(Fault::kBadLength, name,
                 length == 0 ? "decodes to no bytes: there is no sealed block"
                 : length > kMaxOpenBytes
                     ? "decodes to more than the 58 blocks (7424 bytes) a request fills"
                     : decoded + "not a whole number of 128-byte blocks");
  return false;
}

const char kOtherKey[] = ": it was most likely sealed under another key, or damaged";

// The plaintext of every block, joined; false with the fault set when a block does not open.
bool openBlocks(const OpeningKey& key, const std::string& name, const std::string& cipher,
                std::string& plain, Opening& opening) {
  plain.assign(cipher.size(), '\0');
  for (std::size_t offset = 0; offset < cipher.size(); offset += kOpenBlockSize) {
    const auto block = key.open(reinterpret_cast<const unsigned char*>(cipher.data()) + offset,
                                reinterpret_cast<unsigned char*>(&plain[offset]));
    const std::string number = std::to_string(offset / kOpenBlockSize + 1);
    if (block == OpeningKey::Block::kNotBelowModulus) {
      opening = fail(Fault::kNotForThisKey, name,
                     "block " + number + " is not below the key's modulus" + kOtherKey);
      return false;
    }
    if (block == OpeningKey::Block::kFailed) {
      opening =
          fail(Fault::kNotForThisKey, name, "the private-key operation failed on block " + number);
      return false;
    }
  }
  return true;
}

// Whether the opened bytes, less their final zero bytes, read as text: well-formed UTF-8 without
// control characters but white space and zero bytes. Bytes opened under another key never do.
bool readsAsText(const std::string& plain) {
  const std::size_t end = plain.find_last_not_of('\0') + 1;  // 0 when every byte is zero
  const auto* bytes = reinterpret_cast<const unsigned char*>(plain.data());
  for (std::size_t i = 0, length; i < end; i += length) {
    length = utf8SequenceLength(bytes + i, end - i);
    if (length == 0) return false;
    const bool allowed =
        bytes[i] == '\0' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r';
    if (isControlCharacter(bytes + i) && !allowed) return false;
  }
  return end > 0;
}

// The fault of opened bytes that are not a document followed by its zero padding: text that is
// not a request is a bad document, anything else was sealed under another key.
bool notADocument(const std::string& name, const std::string& plain, const std::string& what,
                  Opening& opening) {
  opening = readsAsText(plain) ? fail(Fault::kBadDocument, name, "opens to " + what)
                               : fail(Fault::kNotForThisKey, name, "opens to " + what + kOtherKey);
  return false;
}

// The document is the plaintext up to its first zero byte; it must begin with "{", only zero
// bytes may follow it, and no more of them than fill its last block.
bool takeDocument(const std::string& name, const std::string& plain, Opening& opening) {
  const std::size_t end = std::min(plain.size(), plain.find('\0'));
  const std::size_t stray = plain.find_first_not_of('\0', end);
  if (plain[0] != '{') {
    return notADocument(
        name, plain,
        "bytes that are not a request (the first is " + hexByte(plain[0]) + ", not \"{\")",
        opening);
  }
  if (stray != std::string::npos) {
    return notADocument(name, plain,
                        "a request followed by a non-zero byte at offset " + std::to_string(stray) +
                            " after its zero padding",
                        opening);
  }
  if (plain.size() - end >= kOpenBlockSize) {
    opening = fail(Fault::kBadLength, name,
                   "decodes to " + std::to_string(plain.size() / kOpenBlockSize) +
                       " blocks, but its " + std::to_string(end) + "-byte document fills " +
                       std::to_string((end + kOpenBlockSize - 1) / kOpenBlockSize) +
                       ": the request tool seals no block of padding alone");
    return false;
  }
  opening.document = plain.substr(0, end);
  return true;
}

// Opens the decoded bytes of a whole text.
Opening openDecoded(const OpeningKey& key, const std::string& name, const Base64Reader& reader) {
  Opening opening;
  std::string plain;
  if (!checkLength(name, reader.decodedLength(), opening) ||
      !openBlocks(key, name, reader.bytes(), plain, opening) ||
      !takeDocument(name, plain, opening)) {
    return opening;
  }
  std::string problem;
  opening.fault = checkRequestDocument(opening.document, opening.members, problem);
  if (!opening.verified()) opening.sentence = shownName(name) + ": " + problem;
  return opening;
}

}  // namespace

std::string displayName(const std::string& path) { return path == "-" ? "standard input" : path; }

Opening openSealedText(const OpeningKey& key, const std::string& name, const std::string& text) {
  Base64Reader reader(kMaxOpenBytes);
  if (!reader.feed(text.data(), text.size()) || !reader.finish()) return notBase64(name, reader);
  return openDecoded(key, name, reader);
}

Opening openRequestFile(const OpeningKey& key, const std::string& path) {
  const std::string name = displayName(path);
  const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return unreadable(name, errno);
  Base64Reader reader(kMaxOpenBytes);
  bool decoding = true, tooLong = false;
  const int readError = feedFile(fd, reader, decoding, tooLong);
  if (fd != STDIN_FILENO) close(fd);
  if (readError != 0) return unreadable(name, readError);
  if (tooLong) {
    return fail(Fault::kBadLength, name,
                "is longer than " + std::to_string(kMaxRequestText) +
                    " bytes, more than any request file (at most 9900 base64 characters and "
                    "their line breaks)");
  }
  if (!decoding || !reader.finish()) return notBase64(name, reader);
  return openDecoded(key, name, reader);
}
