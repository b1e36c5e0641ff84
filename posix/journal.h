#pragma once

#include <string>

// One line on standard error, which the service manager hands to the journal.
// Never blocks: when the journal does not keep up, the line waits in a
// bounded buffer and goes out with a later one; beyond that, lines are
// dropped and the next line that gets through says how many.
void journal(const std::string &text);

// Sends what the buffer still holds, as far as the journal takes it.
void journalFlush();
