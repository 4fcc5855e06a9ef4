// When the files last answered: the time the last system call of the line files on a file (an
// open, a read, a write, a size asked afresh, a lock's create) came back, whatever it answered;
// the room's files are the ones that lie on a share. A share that has stopped
// answering (a server gone, packets dropped) blocks such a call in the kernel, so a long quiet
// while an operation is under way tells the user the share is not answering, long before the
// call gives up, if it ever does. Any thread may note and ask.
#pragma once

#include <chrono>

namespace velodi {

// Notes that a call on a file came back now. Never raises.
void note_answer() noexcept;

// When a call last came back (the steady clock's epoch when none has).
std::chrono::steady_clock::time_point last_answer() noexcept;

}  // namespace velodi
