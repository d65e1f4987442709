// Named shared memory: a POSIX shared-memory object "/<name>" of mode 0600,
// sized and mapped read/write in full.
//
// The process that maps it holds an exclusive flock on the object for as long
// as the mapping lives. That lock tells a live owner from a stale object left
// by a process that died: a stale object is taken over (and may be reused),
// but an object whose owner still runs is never touched, and creation fails
// with a clear error instead. On release the owner removes the name.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace orvane::platform {

struct NamedSharedMemory {
  void* base = nullptr;  // mapped view
  size_t size = 0;       // mapped bytes
  int handle = -1;       // the object's descriptor; holds the owner's lock
  std::string name;      // without the leading '/'
};

// The object's owner still runs (it holds the lock): another server has the
// name. Thrown apart from the other failures so that a caller can refuse to
// start instead of carrying on without the segment.
class SharedMemoryInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates (or takes over a stale) object under name and maps size bytes.
// Throws std::runtime_error:
//   "CreateFileMapping failed for <name>: <reason>"  (the object could not be
//       had: in use by a live owner (as SharedMemoryInUse), owned by another
//       user, or a system error)
//   "MapViewOfFile failed for <name>: <reason>"      (mapping failed; the
//       object is given up again)
// A takeover does not clear the old content; the caller decides.
void createNamedSharedMemory(NamedSharedMemory& out, const std::string& name, size_t size);

// Unmaps the view, removes the name (when it still names this object) and
// closes the descriptor, which drops the lock. Leaves `mem` empty. Safe on an
// empty record.
void releaseNamedSharedMemory(NamedSharedMemory& mem);

}  // namespace orvane::platform
