#pragma once
// libcurl, loaded when the first exchange is made instead of with the program: most starts of the daemon
// make none before they serve, and libcurl brings some twenty libraries of its own (TLS stacks, Kerberos,
// LDAP, IDN), each mapped and relocated before main otherwise. Only the library's header is compiled in.

#include <curl/curl.h>

#include "support/error.hpp"

namespace qz::sys::http::detail {

// The functions this client calls, resolved from the loaded library.
struct LibCurl {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* easy);
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  CURLcode (*easy_pause)(CURL* easy, int bitmask);
  CURLHcode (*easy_header)(CURL* easy, const char* name, size_t index, unsigned int origin, int request,
                           curl_header** out);
  curl_slist* (*slist_append)(curl_slist* list, const char* line);
  void (*slist_free_all)(curl_slist* list);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_setopt)(CURLM* multi, CURLMoption option, ...);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
  const char* (*multi_strerror)(CURLMcode code);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMcode (*multi_socket_action)(CURLM* multi, curl_socket_t fd, int events, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned extra_count, int timeout_ms, int* ready);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
};

// Loads the library and does its process-wide set-up, once; every later call gives the first one's
// outcome. An error (kind unavailable) when it cannot be loaded or lacks a function.
Result<void> load_libcurl();
// The loaded library's functions: only after load_libcurl succeeded.
const LibCurl& curl();

}  // namespace qz::sys::http::detail
