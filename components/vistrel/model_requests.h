// ModelRequests: setModel requests handed from ORB request threads to the execution thread.
//
// A caller queues its model name and blocks on its own request's answer, at most for a given
// time; the execution thread serves the requests one at a time in arrival order and answers
// each when it is done with it. While the requests are closed (the component is not active)
// a caller is answered at once, and closing answers every request still open, so nobody waits
// for a component that does not run. One mutex guards the queue; each request carries the
// promise of its answer, which is where its caller waits.
#ifndef COMPONENT_MODEL_REQUESTS_H
#define COMPONENT_MODEL_REQUESTS_H

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

class ModelRequests {
 public:
  enum class Answer {
    Done,        // carried out
    Failed,      // the model did not load, or the component stopped serving meanwhile
    NotServing,  // refused at once: the component is not active
    TimedOut,    // not answered in time (withdrawn when it was still queued)
  };

  // One queued request: its model name and the promise of its answer.
  struct Request {
    std::string name;
    std::promise<Answer> answer;
    std::string reason;  // why it failed; written before the answer is given
  };

  struct Ticket {
    std::shared_ptr<Request> request;  // null when answered at once
    std::future<Answer> answer;
    Answer immediate = Answer::Done;
  };

  // Caller side. Queues `name` unless the requests are closed (answered NotServing at once) or
  // `atOnce` carries it out: `atOnce` is called, under the queue's lock, only when no request
  // is queued or being served, and answers Done at once by returning true. `onQueued`
  // (optional) is called, under the lock, just before the request joins the queue, with
  // whether other requests are queued or being served: what it prints comes before anything
  // the execution thread prints about the request.
  Ticket enqueue(const std::string& name, const std::function<bool()>& atOnce,
                 const std::function<void(bool behindOthers)>& onQueued = nullptr);
  // Waits for the ticket's answer, at most `timeout`. A request still queued when the time is
  // up is withdrawn and never served; one being served is served to its end, unheard.
  Answer wait(Ticket& ticket, std::chrono::milliseconds timeout);

  // Execution side.
  // Accepts requests from now on.
  void open();
  // Refuses new requests and answers every queued one and the one being served Failed.
  void close();
  // The request being served, taking the next queued one when none is; false when there is
  // nothing to serve. `name` receives its model name.
  bool serving(std::string* name);
  // Answers the request being served (Done or Failed, with why it failed); the next one is
  // served after it.
  void finish(bool done, const std::string& reason = "");
  // Why an answered ticket's request failed ("" when it did not, or nobody said).
  static std::string reasonOf(const Ticket& ticket);
  // True while a request is queued or being served.
  bool busy() const;
  // Requests queued or being served.
  size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Request>> queue_;
  std::shared_ptr<Request> current_;
  bool open_ = false;
};

#endif  // COMPONENT_MODEL_REQUESTS_H
