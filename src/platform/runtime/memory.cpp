#include "platform/runtime/memory.h"

#include <malloc.h>

namespace deskwave {

void returnLargeBlocksToTheSystem() {
  // A fixed threshold also turns off glibc's raising it after each large free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace deskwave
