/*
 * Loads libcurl at run time and fills one process-wide table of function pointers through which
 * the client calls it. load_libcurl() runs load() under a once flag and keeps a failure, so later
 * callers get the same error without another attempt. curl() hands out the table with no check of
 * its own: before a successful load_libcurl() its pointers may be null.
 */
#include "sys/http/libcurl.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace qz::sys::http::detail {

namespace {

// The ABI this client was built against: the soname Debian's libcurl4 packages install.
constexpr const char* kLibrary = "libcurl.so.4";

LibCurl loaded_functions;
std::optional<Error> load_failure;

Result<void> load() {
  // Kept loaded for the rest of the process: exchanges may run until it exits.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    // dlerror may return null, which must not reach the string concatenation, so the library's
    // name stands in.
    return Error(ErrorKind::unavailable, std::string("libcurl could not be loaded: ") + (why ? why : kLibrary));
  }
  LibCurl& f = loaded_functions;
  bool missing = false;
  std::string missing_name;
  auto bind = [&](auto& slot, const char* name) {
    void* sym = ::dlsym(lib, name);
    // Only the first missing name is kept: with curl_easy_header and curl_multi_poll both absent,
    // the error names curl_easy_header, which is bound earlier.
    if (sym == nullptr && !missing) {
      missing = true;
      missing_name = name;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  bind(f.global_init, "curl_global_init");
  bind(f.easy_init, "curl_easy_init");
  bind(f.easy_cleanup, "curl_easy_cleanup");
  bind(f.easy_setopt, "curl_easy_setopt");
  bind(f.easy_getinfo, "curl_easy_getinfo");
  bind(f.easy_strerror, "curl_easy_strerror");
  bind(f.easy_pause, "curl_easy_pause");
  bind(f.easy_header, "curl_easy_header");
  bind(f.slist_append, "curl_slist_append");
  bind(f.slist_free_all, "curl_slist_free_all");
  bind(f.multi_init, "curl_multi_init");
  bind(f.multi_cleanup, "curl_multi_cleanup");
  bind(f.multi_setopt, "curl_multi_setopt");
  bind(f.multi_add_handle, "curl_multi_add_handle");
  bind(f.multi_remove_handle, "curl_multi_remove_handle");
  bind(f.multi_info_read, "curl_multi_info_read");
  bind(f.multi_strerror, "curl_multi_strerror");
  bind(f.multi_wakeup, "curl_multi_wakeup");
  bind(f.multi_socket_action, "curl_multi_socket_action");
  bind(f.multi_poll, "curl_multi_poll");
  bind(f.multi_perform, "curl_multi_perform");
  if (missing)
    return Error(ErrorKind::unavailable, std::string("libcurl could not be loaded: ") + kLibrary + " has no " +
                                             missing_name + " (too old a version)");
  // Must follow the check for missing functions, as it calls through pointers bound above.
  if (CURLcode code = f.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return Error(ErrorKind::unavailable, std::string("libcurl could not be set up: ") + f.easy_strerror(code));
  return ok();
}

}  // namespace

Result<void> load_libcurl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto r = load(); !r.ok()) load_failure = std::move(r).error();
  });
  // call_once returns only after the first run has finished, so this read needs no lock even when
  // several threads arrive together.
  if (load_failure) return *load_failure;
  return ok();
}

const LibCurl& curl() { return loaded_functions; }

}  // namespace qz::sys::http::detail
