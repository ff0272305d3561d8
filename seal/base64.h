// SPDX-License-Identifier: Apache-2.0
// Base64 (RFC 4648 alphabet, "=" padding) into a bounded, zero-terminated text, without line breaks.
#pragma once

#include <cstddef>

constexpr int kBase64MissingBuffer = -1;  // the output or the data pointer is null
constexpr int kBase64NoRoom = -3;         // the text and its terminator exceed the capacity

// The length of the base64 text of `length` bytes, terminator excluded.
constexpr std::size_t base64TextLength(std::size_t length) { return (length + 2) / 3 * 4; }

// Encodes `length` bytes of `data` into `out`, whose first `capacity` bytes are zeroed first (a
// capacity of 0 means no limit). Returns the number of characters written, or a negative status;
// on failure `out` reads as the empty text.
int base64_encode(char* out, const unsigned char* data, std::size_t length, std::size_t capacity);
