/*
 * Resolves a component reference from one of several textual forms. A stringified reference is
 * used directly, an .ior file gives its first line, and a naming path is resolved in each naming
 * service in turn. A bare instance name is searched for by walking every naming service's tree.
 * The recursive walk collects bindings of kind "rtc", bounded in depth and in count per context.
 * findComponent then keeps the entries whose id matches, prefers live objects, refuses a name
 * bound live more than once, and falls back to NAME.ior in the working directory. Every failure
 * returns a nil reference, with a one-line reason written through nilWith.
 */
#include "tools/component_lookup.h"

#include <fstream>
#include <sstream>

#include "rtm/naming.h"

namespace tools {

namespace {

// Naming contexts deeper than this, and more bindings than this in one context, are not
// searched: a hostile naming service cannot keep the tool busy.
constexpr int kMaxDepth = 16;
constexpr size_t kMaxBindings = 100000;

// One "rtc" binding found by the walk: the full naming path is kept for the ambiguity message, the
// id is matched against the instance name, and the _var owns the resolved reference.
struct Entry {
  std::string path;
  std::string id;
  CORBA::Object_var object;
};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The reason is written only when the caller passed a place for it; the return is always nil, so
// callers can return this call directly.
RTC::RTObject_ptr nilWith(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return RTC::RTObject::_nil();
}

// A nil narrow result and an exception from _narrow both become nil plus a message; _retn hands
// ownership of the narrowed reference to the caller.
RTC::RTObject_ptr narrowed(CORBA::Object_ptr obj, const std::string& what, std::string* error) {
  try {
    RTC::RTObject_var ref = RTC::RTObject::_narrow(obj);
    if (CORBA::is_nil(ref)) return nilWith(error, "'" + what + "' is not a component reference");
    return ref._retn();
  } catch (const CORBA::Exception& e) {
    return nilWith(error,
                   "'" + what + "' is not a usable reference (" + RTC::exceptionName(e) + ")");
  }
}

// Every binding of kind "rtc" under `ctx`.
void walk(CosNaming::NamingContext_ptr ctx, const CosNaming::Name& prefix, int depth,
          std::vector<Entry>& out) {
  CosNaming::BindingList_var list;
  CosNaming::BindingIterator_var it;
  // The first call returns up to 1000 bindings; any further bindings come through the iterator,
  // which is nil when there are none.
  ctx->list(1000, list.out(), it.out());
  std::vector<CosNaming::Binding> bindings;
  for (CORBA::ULong i = 0; i < list->length(); ++i) bindings.push_back(list[i]);
  if (!CORBA::is_nil(it)) {
    CosNaming::BindingList_var more;
    // The limit is checked before each batch of up to 1000, so the collected count can pass
    // kMaxBindings by at most 999 before the loop stops.
    while (bindings.size() < kMaxBindings && it->next_n(1000, more.out()))
      for (CORBA::ULong i = 0; i < more->length(); ++i) bindings.push_back(more[i]);
    try {
      // The bindings are already copied, so a failure to destroy the iterator on the server is
      // ignored.
      it->destroy();
    } catch (const CORBA::Exception&) {
    }
  }
  for (const auto& b : bindings) {
    // Only single-component binding names are followed; compound names are skipped.
    if (b.binding_name.length() != 1) continue;
    // The new name is the prefix plus this component, so e.path is the full path from the root.
    CosNaming::Name name = prefix;
    name.length(prefix.length() + 1);
    name[prefix.length()] = b.binding_name[0];
    try {
      if (b.binding_type == CosNaming::ncontext) {
        // A context at the depth limit is skipped, but its sibling bindings are still handled.
        if (depth >= kMaxDepth) continue;
        CORBA::Object_var obj = ctx->resolve(b.binding_name);
        CosNaming::NamingContext_var sub = CosNaming::NamingContext::_narrow(obj);
        if (!CORBA::is_nil(sub)) walk(sub, name, depth + 1, out);
      } else if (std::string(b.binding_name[0].kind.in()) == "rtc") {
        Entry e;
        e.path = RTC::toString(name);
        e.id = b.binding_name[0].id.in();
        e.object = ctx->resolve(b.binding_name);
        out.push_back(e);
      }
    } catch (const CORBA::Exception&) {
      // A context or binding that vanished meanwhile.
    }
  }
}

}  // namespace

RTC::RTObject_ptr findComponent(CORBA::ORB_ptr orb, const std::vector<std::string>& nameservers,
                                const std::string& comp, unsigned long timeoutMs,
                                std::string* error) {
  std::string ior;
  // rfind(x, 0) == 0 tests whether comp starts with x.
  if (comp.rfind("IOR:", 0) == 0 || comp.rfind("corbaloc:", 0) == 0) {
    ior = comp;
  } else if (endsWith(comp, ".ior")) {
    std::ifstream in(comp);
    if (!in) return nilWith(error, "unknown component '" + comp + "': no such file");
    std::getline(in, ior);
    // Only the first line of the file is used, and it must start with "IOR:".
    if (ior.rfind("IOR:", 0) != 0) return nilWith(error, "'" + comp + "' holds no IOR");
  }
  if (!ior.empty()) {
    try {
      CORBA::Object_var obj = orb->string_to_object(ior.c_str());
      return narrowed(obj, comp, error);
    } catch (const CORBA::Exception& e) {
      return nilWith(error,
                     "'" + comp + "' is not a usable reference (" + RTC::exceptionName(e) + ")");
    }
  }

  std::string unreachable;
  // A slash marks the path form, which is resolved exactly rather than searched; for example,
  // "h.host_cxt/Cam" is looked up as "h.host_cxt/Cam.rtc".
  if (comp.find('/') != std::string::npos) {
    const std::string path = endsWith(comp, ".rtc") ? comp : comp + ".rtc";
    for (const auto& ns : nameservers) {
      try {
        CosNaming::NamingContext_var root = RTC::resolveNameService(orb, ns, timeoutMs);
        CORBA::Object_var obj = RTC::resolveOrNil(root, RTC::toName(path));
        if (!CORBA::is_nil(obj)) return narrowed(obj, comp, error);
      } catch (const CORBA::Exception& e) {
        // Only the last unreachable service is remembered; the first service that holds the
        // binding wins, and the loop returns at once.
        unreachable = "naming service " + ns + " cannot be reached (" + RTC::exceptionName(e) + ")";
      }
    }
    return nilWith(
        error, "unknown component '" + comp + "' (" +
                   (unreachable.empty() ? "not bound in the naming service" : unreachable) + ")");
  }

  // "Cam0.rtc" and "Cam0" both search for the id "Cam0".
  const std::string instance = endsWith(comp, ".rtc") ? comp.substr(0, comp.size() - 4) : comp;
  std::vector<Entry> hits;
  for (const auto& ns : nameservers) {
    try {
      CosNaming::NamingContext_var root = RTC::resolveNameService(orb, ns, timeoutMs);
      std::vector<Entry> all;
      walk(root, CosNaming::Name(), 0, all);
      for (auto& e : all)
        if (e.id == instance) hits.push_back(e);
    } catch (const CORBA::Exception& e) {
      unreachable = "naming service " + ns + " cannot be reached (" + RTC::exceptionName(e) + ")";
    }
  }
  // The pointers into hits stay valid because hits is not changed after this point.
  std::vector<const Entry*> live;
  for (const auto& h : hits)
    if (RTC::objectAlive(h.object, timeoutMs)) live.push_back(&h);
  if (live.size() > 1) {
    std::string paths;
    for (const Entry* h : live) paths += (paths.empty() ? "" : ", ") + h->path;
    return nilWith(error, "'" + comp + "' is bound more than once (" + paths + "); give the path");
  }
  if (live.size() == 1) return narrowed(live[0]->object, comp, error);
  // When none of the hits answers, the first one is still returned, so the caller gets a reference
  // rather than a not-found error.
  if (!hits.empty()) return narrowed(hits[0].object, comp, error);
  // The recursive call takes the .ior file branch and returns from it, so it recurses at most
  // once.
  if (std::ifstream(instance + ".ior").good())
    return findComponent(orb, nameservers, instance + ".ior", timeoutMs, error);
  std::string where = nameservers.empty()
                          ? "no naming service given and no " + instance + ".ior here"
                          : "not bound in the naming service and no " + instance + ".ior here";
  // A naming service that could not be reached is reported instead of "not bound", since the
  // binding could have been in that service.
  if (!unreachable.empty()) where = unreachable;
  return nilWith(error, "unknown component '" + comp + "' (" + where + ")");
}

}  // namespace tools
