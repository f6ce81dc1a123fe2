// The HTTP side of vistrel-view: one page, its style sheet and script, the state as JSON and
// the newest result images as JPEG, on cpp-httplib. Nothing else is served, and nothing of a
// request is used as a path: the routes are fixed, and the one value read from a request is
// the image number of /image.jpg?seq=N.
//
// Bounded: kMaxClients connections are served at once by as many threads; up to kMaxWaiting
// accepted connections wait for one of them, and past that no more are accepted until one is
// done (the others wait in the system's queue). Reads and writes give up after a few seconds,
// and an idle kept-alive connection is closed after two.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

#include "tools/view_state.h"

namespace tools {

class ViewServer {
 public:
  static constexpr size_t kMaxClients = 8;
  static constexpr size_t kMaxWaiting = 16;

  explicit ViewServer(ViewState& state);
  ~ViewServer();
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  // Listens on address:port (port 0: any free one) and serves from a thread of its own. False
  // with the reason in *error. On a loopback address only requests whose Host names this
  // server (127.0.0.1, localhost or [::1] with its port) are answered, so that no other site's
  // page can read it through a name that it points here.
  bool start(const std::string& address, int port, std::string* error);
  int port() const { return port_; }
  // Stops listening and waits for the requests in progress.
  void stop();

 private:
  bool hostAllowed(const std::string& host) const;

  ViewState& state_;
  httplib::Server server_;
  std::thread thread_;
  std::string address_;
  int port_ = 0;
  bool loopback_ = true;
};

}  // namespace tools
