#include "largepages.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

void adviseLargePages(void *block, std::size_t size)
{
    // Smaller blocks gain nothing: a large page is 2 MiB.
    constexpr std::size_t kWorthIt = std::size_t(4) << 20;
    if (!block || size < kWorthIt)
        return;
    const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (std::uintptr_t(block) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (std::uintptr_t(block) + size) & ~(page - 1);
    // Only a hint: where the system declines it, the memory works as before.
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}
#else
// Other systems (Windows among them): no hint.
void adviseLargePages(void *, std::size_t) {}
#endif
