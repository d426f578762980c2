#pragma once

namespace deskwave {

// Makes the allocator hand every large block (128 KiB and up) back to the
// system when it is freed, instead of keeping it for later: a large request
// body, once handled, no longer leaves the process's memory that much larger.
void returnLargeBlocksToTheSystem();

}  // namespace deskwave
