#include "telemetry/reporting.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/utsname.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <typeinfo>
#include <mutex>
#include <stop_token>
#include <thread>

#include "support/json/writer.hpp"
#include "support/text.hpp"
#include "sys/http.hpp"
#include "telemetry/dsn.hpp"
#include "telemetry/scrub.hpp"
#include "telemetry/state.hpp"

namespace qz::telemetry {

namespace {

constexpr std::string_view client_name = "qz-telemetry/1.0";
constexpr std::size_t queue_limit = 30;

std::string iso_now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

json::Value default_contexts() {
  json::Value c = json::Value::object();
  struct utsname u;
  if (::uname(&u) == 0) {
    c["os"] = {{"type", "os"}, {"name", u.sysname}, {"version", u.release}};
    c["device"] = {{"type", "device"}, {"arch", u.machine}};
  }
#ifdef __VERSION__
  c[std::string(toolchain_context)] = {{"compiler", __VERSION__}};
#endif
  return c;
}

}  // namespace

class Client {
 public:
  Client(Dsn dsn, std::string release, std::string environment)
      : dsn_(std::move(dsn)), release_(std::move(release)), environment_(std::move(environment)) {
    worker_ = std::thread([this] { run(); });
  }

  ~Client() { close(shutdown_limit); }

  bool enabled() const { return true; }  // a client exists only with an endpoint and a transport

  void capture(json::Value event) {
    fill_defaults(event);
    // Before-send: the user's switch as it is now, then scrubbing.
    if (!ENABLED.load()) return;
    event = scrub_event(std::move(event));
    std::string envelope = make_envelope(event);
    std::lock_guard lock(m_);
    if (closing_ || queue_.size() >= queue_limit) return;  // a full queue drops the report
    queue_.push_back(std::move(envelope));
    cv_.notify_all();
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return idle_cv_.wait_for(lock, limit, [&] { return queue_.empty() && in_flight_ == 0; });
  }

  void close(std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(m_);
      if (closed_) return;
      closed_ = true;
    }
    flush(limit);
    {
      std::lock_guard lock(m_);
      closing_ = true;
      queue_.clear();
      cv_.notify_all();
    }
    abort_.request_stop();  // ends a transfer still running past the limit
    if (worker_.joinable()) worker_.join();
  }

 private:
  void fill_defaults(json::Value& e) {
    if (!e.contains("event_id")) e["event_id"] = text::uuid_v4_simple();
    if (!e.contains("timestamp")) e["timestamp"] = iso_now();
    if (!e.contains("platform")) e["platform"] = "native";
    if (!e.contains("level")) e["level"] = "error";
    e["release"] = release_;
    e["environment"] = environment_;
    e["sdk"] = {{"name", "qz-telemetry"}, {"version", "1.0"}};
    if (!e.contains("contexts")) e["contexts"] = default_contexts();
  }

  std::string make_envelope(const json::Value& event) {
    std::string payload = json::dump(event);
    json::Value header = {{"event_id", event.value("event_id", "")}, {"sent_at", iso_now()}};
    json::Value item = {{"type", "event"}, {"length", payload.size()}};
    return json::dump(header) + "\n" + json::dump(item) + "\n" + payload + "\n";
  }

  void run() {
    for (;;) {
      std::string envelope;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        envelope = std::move(queue_.front());
        queue_.pop_front();
        ++in_flight_;
      }
      // The switch as it is now: a report queued before the user turned reports off does not leave.
      if (ENABLED.load()) send(std::move(envelope));  // failures, retries and rate limits are not the daemon's concern
      std::lock_guard lock(m_);
      --in_flight_;
      idle_cv_.notify_all();
    }
  }

  // Runs on the worker, a plain thread: reports go out before the runtime starts and after it has ended.
  void send(std::string body) {
    sys::http::Request request;
    request.method = "POST";
    request.url = dsn_.envelope_url();
    request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                       {"X-Sentry-Auth", dsn_.auth_header(client_name)}};
    request.body = std::move(body);
    request.connect_timeout = std::chrono::seconds(10);
    request.timeout = std::chrono::seconds(30);
    request.environment_proxy = true;
    request.stop = abort_.get_token();
    (void)sys::http::send_blocking(request);
  }

  Dsn dsn_;
  std::string release_;
  std::string environment_;
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> queue_;
  std::size_t in_flight_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::stop_source abort_;
  std::thread worker_;
};

namespace {

std::mutex hub_mutex;
std::shared_ptr<Client> hub_client;

std::shared_ptr<Client> bound() {
  std::lock_guard lock(hub_mutex);
  return hub_client;
}

}  // namespace

namespace {

std::terminate_handler previous_terminate = nullptr;

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// An uncaught exception or another call of std::terminate becomes a fatal report with the stack of the
// thread that ended the process, sent before the process goes.
[[noreturn]] void report_terminate() {
  if (auto client = bound()) {
    json::Value ex = {{"type", "std::terminate"}, {"value", "terminate called without an active exception"}};
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        ex["type"] = demangle(typeid(e).name());
        ex["value"] = e.what();
      } catch (...) { ex["value"] = "terminate called after throwing a non-standard exception"; }
    }
    void* addrs[64];
    int n = ::backtrace(addrs, 64);
    json::Value frames = json::Value::array();
    for (int i = n - 1; i >= 0; --i) {  // outermost first, as the protocol orders frames
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%llx",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(addrs[i])));
      frames.push_back({{"instruction_addr", buf}});
    }
    ex["stacktrace"] = {{"frames", std::move(frames)}};
    ex["mechanism"] = {{"type", "terminate"}, {"handled", false}};
    client->capture({{"level", "fatal"}, {"exception", {{"values", json::Value::array({std::move(ex)})}}}});
    client->flush(shutdown_limit);
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

std::string release_name(std::string_view version) { return "qz@" + std::string(version); }

std::string environment_name(std::string_view version) {
  return version.size() > 3 && version.substr(version.size() - 4) == ".dev" ? "development" : "production";
}

ClientGuard::ClientGuard(std::shared_ptr<Client> client) : client_(std::move(client)) {
  std::lock_guard lock(hub_mutex);
  hub_client = client_;
}

ClientGuard::ClientGuard(ClientGuard&& other) noexcept : client_(std::move(other.client_)) {}

ClientGuard& ClientGuard::operator=(ClientGuard&& other) noexcept {
  if (this != &other) {
    ClientGuard gone(std::move(*this));
    client_ = std::move(other.client_);
  }
  return *this;
}

ClientGuard::~ClientGuard() {
  if (!client_) return;
  {
    std::lock_guard lock(hub_mutex);
    if (hub_client == client_) {
      hub_client.reset();
      ACTIVE.store(false);
    }
  }
  client_->close(shutdown_limit);
}

bool ClientGuard::flush(std::chrono::milliseconds limit) { return client_ ? client_->flush(limit) : true; }

std::optional<ClientGuard> init(const StartOptions& options) {
  std::string_view trimmed = text::trim(options.dsn);
  if (trimmed.empty()) return std::nullopt;
  auto dsn = parse_dsn(trimmed);
  if (!dsn) return std::nullopt;
  if (options.install_id) INSTALL_ID.set(*options.install_id);
  LOCAL_NAMES.get_or_init([] { return LocalNames::detect(); });
  ENABLED.store(options.enabled);
  auto client = std::make_shared<Client>(std::move(*dsn), options.release, options.environment);
  ClientGuard guard(client);
  ACTIVE.store(client->enabled());
  static std::once_flag terminate_once;
  std::call_once(terminate_once, [] { previous_terminate = std::set_terminate(report_terminate); });
  return guard;
}

void capture_event(json::Value event) {
  if (auto client = bound()) client->capture(std::move(event));
}

std::function<void(const log::Record&)> tracing_layer() {
  return [](const log::Record& r) {
    if (r.level != log::Level::error) return;  // no breadcrumbs, no reports below error
    auto client = bound();
    if (!client) return;
    json::Value extra = json::Value::object();
    for (const auto& f : r.fields) extra[std::string(f.name)] = f.value();
    json::Value event = {{"level", "error"},
                         {"logger", std::string(r.target)},
                         {"logentry", {{"message", std::string(r.message)}, {"params", json::Value::array()}}},
                         {"extra", std::move(extra)}};
    client->capture(std::move(event));
  };
}

}  // namespace qz::telemetry
