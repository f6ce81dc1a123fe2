/*
 * Serves the live view over HTTP with httplib. Routes deliver the page, style sheet and script
 * from view_page.h, the JSON of ViewState::state at /state, and held JPEG images at /image.jpg,
 * each request running on a BoundedPool thread. start binds, then runs the listening loop on its
 * own thread; stop, which the destructor also calls, ends that loop and joins the thread. When the
 * bound address is a loopback one, any request whose Host header does not name a loopback host
 * with the bound port gets 403 before routing.
 */
#include "tools/view_server.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "tools/view_page.h"

namespace tools {

namespace {

// A fixed pool of threads with a bounded queue: enqueue (the accepting thread) waits while the
// queue is full, so that a flood of connections costs neither threads nor memory.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(size_t threads, size_t waiting) : waiting_(waiting) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BoundedPool() override = default;

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The accepting thread blocks here once `waiting_` connections are queued, and is let through
    // once a worker takes a job or shutdown begins.
    space_.wait(lock, [this] { return jobs_.size() < waiting_ || stopping_; });
    jobs_.push_back(std::move(fn));
    work_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    space_.notify_all();
    // Returns only after the queued jobs have run. The threads must be joined this way before the
    // pool is destroyed, since destroying a joinable std::thread ends the program.
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
        // Jobs already accepted still run: each closes its connection.
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Notified after the lock is released, so a blocked enqueue can add the next connection
      // while this job runs.
      space_.notify_one();
      fn();
    }
  }

  const size_t waiting_;
  std::mutex mutex_;
  std::condition_variable work_, space_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

bool isLoopback(const std::string& address) {
  return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

}  // namespace

ViewServer::ViewServer(ViewState& state) : state_(state) {
  server_.new_task_queue = [] { return new BoundedPool(kMaxClients, kMaxWaiting); };
  // Keep-alive connections serve at most 100 requests and close after 2 s idle. The read and write
  // timeouts of 5 s keep slow clients from holding a pool thread, and request bodies over 4096
  // bytes are refused.
  server_.set_keep_alive_max_count(100);
  server_.set_keep_alive_timeout(2);
  server_.set_read_timeout(5, 0);
  server_.set_write_timeout(5, 0);
  server_.set_payload_max_length(4096);
  server_.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self'; object-src 'none'; base-uri 'none'; "
       "frame-ancestors 'none'"},
  });
  // Runs before any route, so an unknown path from a refused host also gets 403.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (hostAllowed(req.get_header_value("Host")))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("unknown host\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kViewPage, "text/html; charset=utf-8");
  });
  server_.Get("/view.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kViewStyle, "text/css; charset=utf-8");
  });
  server_.Get("/view.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kViewScript, "text/javascript; charset=utf-8");
  });
  server_.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(state_.state().dump(), "application/json");
  });
  server_.Get("/image.jpg", [this](const httplib::Request& req, httplib::Response& res) {
    // The image number: digits only, else no image.
    const std::string text = req.get_param_value("seq");
    uint64_t seq = 0;
    // At most 19 digits keeps the value below 2^64, so stoull cannot throw; an empty value, "-1"
    // or "12a" gets 404.
    bool digits = !text.empty() && text.size() <= 19;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (digits) seq = std::stoull(text);
    // A null result, meaning the state holds no image with that number, also gets 404.
    std::shared_ptr<const std::string> jpeg = digits ? state_.image(seq) : nullptr;
    if (jpeg == nullptr) {
      res.status = 404;
      res.set_content("no such image\n", "text/plain");
      return;
    }
    res.set_content(jpeg->data(), jpeg->size(), "image/jpeg");
  });
}

ViewServer::~ViewServer() { stop(); }

bool ViewServer::hostAllowed(const std::string& host) const {
  if (!loopback_) return true;
  const std::string port = ":" + std::to_string(port_);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
    if (host == name + port) return true;
  return host == address_ + port;
}

bool ViewServer::start(const std::string& address, int port, std::string* error) {
  address_ = address;
  // Set before the listening thread starts, because hostAllowed reads both on the worker threads.
  loopback_ = isLoopback(address);
  // Cleared so a stale errno from earlier calls is not reported; the message gains "(reason)" only
  // when the bind set one.
  errno = 0;
  if (port == 0) {
    // Port 0 lets the system choose, and port_ keeps the chosen port so the Host check matches it.
    port_ = server_.bind_to_any_port(address);
  } else {
    port_ = server_.bind_to_port(address, port) ? port : -1;
  }
  if (port_ <= 0) {
    const int code = errno;
    if (error != nullptr)
      *error = "cannot listen on " + address + ":" + std::to_string(port) +
               (code != 0 ? std::string(" (") + std::strerror(code) + ")" : "");
    // Zeroed on failure so a failed start leaves no negative port behind.
    port_ = 0;
    return false;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  return true;
}

void ViewServer::stop() {
  // Returns at once without a successful start, and on a second stop, because the joined thread is
  // no longer joinable.
  if (!thread_.joinable()) return;
  // The listening loop may not have started yet: a stop before it would not reach it.
  for (int i = 0; i < 500 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above gives up after 500 × 10 ms, that is 5 s.
  server_.stop();
  thread_.join();
}

}  // namespace tools
