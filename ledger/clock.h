// SPDX-License-Identifier: Apache-2.0
// The desk's clock: every door and every change of the ledger reads the time through it.
#pragma once

#include <cstdint>

// Seconds since the epoch. A build made for testing (ACTIVATION_TEST_CLOCK) reads the time from
// ACTIVATION_DESK_NOW when it is set (a whole number of seconds, or "@FILE" for the number a file
// holds when read, so that a test moves a running desk's clock); a shipped build never does.
std::int64_t deskClock();
