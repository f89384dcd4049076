#pragma once

namespace rovuduv::runtime {

// Sets up the verification and HTTP libraries ahead of their first use, on the main thread before
// any other thread exists. Its memory allocator would otherwise lock a pool of pages into memory
// (one system call and one page fault each) for secret keys, which the agent never holds: it only
// verifies with a public key. The pool's size is read from the environment at the library's
// first allocation; the variable is set for that moment only (unless the agent was given one),
// so the package tool, which inherits the agent's environment, never sees it.
void PrepareLibraries();

}  // namespace rovuduv::runtime
