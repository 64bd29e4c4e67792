// A hint that a large block of memory about to be filled should be backed
// by large pages where the system offers them, so that touching it costs a
// few page faults instead of one for each 4 KiB. Behaviour doesn't change.
#pragma once

#include <cstddef>

void adviseLargePages(void *block, std::size_t size);
