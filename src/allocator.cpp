// How the program's allocator (jemalloc) is set up; it reads these settings when the process starts.
//
// - One arena: a harness's reader thread allocates each event and the engine's threads free it; with one
//   arena those frees land in the freeing thread's cache instead of queueing on another arena's lock.
// - Huge pages for the heap: a start-up that loads thousands of chats touches thousands of fresh pages, each
//   a fault and, in a virtual machine, an expensive one; a 2 MiB page is one fault.
// - A background thread hands unused pages back while the daemon sits idle, which it mostly does.
// MALLOC_CONF in the environment still overrides any of them.
extern "C" {
__attribute__((visibility("default"), used)) const char* malloc_conf = "narenas:1,thp:always,background_thread:true";
}
