#pragma once
// What a port scan asks of the chats: the live ones, each with its harness handle, the folder its harness
// runs in and how recently it was used. The engine answers; the port table never reaches into its tables.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Declared where adapters/handle.hpp declares it, so both headers can meet in one file.
namespace qz::adapters {
namespace handle {
class Handle;
}
using handle::Handle;
}  // namespace qz::adapters

namespace qz::ports {

struct LiveChat {
  std::string session_id;
  std::string cwd;  // where the harness runs
  std::shared_ptr<adapters::Handle> handle;
  std::uint64_t recency = 0;  // the later of creation and last activity (ms)
};

class LiveChats {
 public:
  // The chats with a running harness whose handle is known, in no particular order. Takes short locks
  // only; never blocks on I/O.
  virtual std::vector<LiveChat> live_chats() = 0;

 protected:
  ~LiveChats() = default;
};

}  // namespace qz::ports
