/*
 * Runs a mutex-guarded, first-in-first-out hand-off of model requests from calling threads to one
 * serving thread. enqueue either answers at once, because the requests are closed or atOnce
 * carried the work out while nothing was pending, or it queues a shared Request whose promise the
 * caller waits on in wait. serving moves the queue's front into current_, and finish or close
 * fulfils the promise. Requests are only queued after open; close answers everything outstanding
 * Failed.
 */
#include "components/vistrel/model_requests.h"

#include <algorithm>

ModelRequests::Ticket ModelRequests::enqueue(const std::string& name,
                                             const std::function<bool()>& atOnce,
                                             const std::function<void(bool)>& onQueued) {
  Ticket ticket;
  std::lock_guard<std::mutex> lock(mutex_);
  // Computed once under the lock, so atOnce and onQueued both see the same state.
  const bool others = current_ != nullptr || !queue_.empty();
  if (!open_) {
    ticket.immediate = Answer::NotServing;
    return ticket;
  }
  // atOnce runs only when idle, so a request carried out at once can never overtake one already
  // queued.
  if (!others && atOnce && atOnce()) {
    ticket.immediate = Answer::Done;
    return ticket;
  }
  // Shared between the ticket and the queue, so the promise outlives its removal from either.
  ticket.request = std::make_shared<Request>();
  ticket.request->name = name;
  ticket.answer = ticket.request->answer.get_future();
  // Called before push_back while still holding the lock, so the serving thread cannot pick the
  // request up before onQueued has returned.
  if (onQueued) onQueued(others);
  queue_.push_back(ticket.request);
  return ticket;
}

ModelRequests::Answer ModelRequests::wait(Ticket& ticket, std::chrono::milliseconds timeout) {
  // Immediate answers have no request and no valid future.
  if (ticket.request == nullptr) return ticket.immediate;
  if (ticket.answer.wait_for(timeout) == std::future_status::ready) return ticket.answer.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Still in the queue means nobody has started it, so erasing it here withdraws it for good.
    auto it = std::find(queue_.begin(), queue_.end(), ticket.request);
    if (it != queue_.end()) {
      queue_.erase(it);
      return Answer::TimedOut;
    }
  }
  // Answered in the meantime, or being served: then it goes on without its caller.
  if (ticket.answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
    return ticket.answer.get();
  // Being served: current_ still holds the request, and finish will set its promise later with
  // nobody listening.
  return Answer::TimedOut;
}

void ModelRequests::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
}

void ModelRequests::close() {
  // Promises are set after the lock is released, in the loop below.
  std::deque<std::shared_ptr<Request>> unanswered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    unanswered.swap(queue_);
    // The request being served goes first, so it is answered before the queued ones.
    if (current_ != nullptr) unanswered.push_front(std::move(current_));
    current_.reset();
  }
  for (auto& r : unanswered) {
    // The reason is written before set_value, so a waiter that has its answer also sees the
    // reason.
    r->reason = "the component stopped before the request was served";
    r->answer.set_value(Answer::Failed);
  }
}

bool ModelRequests::serving(std::string* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Repeated calls return the same request until finish clears current_.
  if (current_ == nullptr) {
    if (queue_.empty()) return false;
    current_ = queue_.front();
    queue_.pop_front();
  }
  if (name != nullptr) *name = current_->name;
  return true;
}

void ModelRequests::finish(bool done, const std::string& reason) {
  std::shared_ptr<Request> served;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // If close already took the request, served is null and a late finish does nothing.
    served.swap(current_);
  }
  if (served == nullptr) return;
  served->reason = reason;
  served->answer.set_value(done ? Answer::Done : Answer::Failed);
}

std::string ModelRequests::reasonOf(const Ticket& ticket) {
  return ticket.request != nullptr ? ticket.request->reason : "";
}

bool ModelRequests::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ != nullptr || !queue_.empty();
}

size_t ModelRequests::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The request being served counts as one.
  return queue_.size() + (current_ != nullptr ? 1 : 0);
}
