// EventSource / EventListener: a servant raises an event with a value and every registered
// listener handles it in the caller's thread, one after the other.
#ifndef COMPONENT_EVENT_H
#define COMPONENT_EVENT_H

#include <vector>

template <typename T>
class EventListener {
 public:
  virtual ~EventListener() = default;
  // True when the event was carried out; false when it was given up (the source reports that
  // to its caller).
  virtual bool invokeEvent(const T& value) = 0;
};

// The source does not own its listeners; they must outlive it or never be called again.
template <typename T>
class EventSource {
 public:
  virtual ~EventSource() = default;

  // Appends; a listener added twice is called twice.
  void addListener(EventListener<T>* listener) { listeners_.push_back(listener); }

  // Calls every listener in registration order; true when all of them carried the event out.
  bool raiseEvent(const T& value) {
    bool ok = true;
    for (EventListener<T>* listener : listeners_)
      if (!listener->invokeEvent(value)) ok = false;
    return ok;
  }

 private:
  // Listeners are registered during initialisation, before any request can raise an event.
  std::vector<EventListener<T>*> listeners_;
};

#endif  // COMPONENT_EVENT_H
