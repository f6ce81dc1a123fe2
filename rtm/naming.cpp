/*
 * Turns naming-service addresses and '/'-separated component names into the forms the CORBA naming
 * service takes, and binds objects under them. formatName fills a name format from a profile,
 * nameProblem checks the result, and toName splits it into id/kind parts. bindObject walks those
 * parts from a root context obtained by resolveNameService, creating or reusing contexts on the
 * way. resolveOrNil and objectAlive decide whether an existing binding may be replaced. Time-outs
 * set with omniORB::setClientCallTimeout stay on the reference they are set on.
 */
#include "rtm/naming.h"

#include <omniORB4/omniORB.h>
#include <unistd.h>

#include "rtm/properties.h"

namespace RTC {

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  // '<=' reads the tail after the last ',' as well: "a," yields "a", then an empty tail at start 2
  // that is dropped; "" yields one empty item and so an empty vector.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    // An all-blank item has no non-blank character, so b is npos and the item is skipped.
    if (b != std::string::npos) items.push_back(item.substr(b, e - b + 1));
    start = end + 1;
  }
  return items;
}

std::string nameServiceLocation(const std::string& nameserver) {
  std::string hostPort = nameserver;
  // An IPv6 literal is written in brackets; a port follows the last ':' outside them.
  size_t close = hostPort.rfind(']');
  size_t colon = hostPort.rfind(':');
  // A port is added when there is no ':' or the last ':' lies inside the brackets: "[::1]" has its
  // colon at 3 and its ']' at 4, so it gets ":2809"; in "[::1]:5000" the colon at 5 follows the
  // ']' at 4, so it is kept.
  if (colon == std::string::npos || (close != std::string::npos && colon < close))
    hostPort += ":2809";
  return "corbaloc:iiop:" + hostPort + "/NameService";
}

CosNaming::NamingContext_ptr resolveNameService(CORBA::ORB_ptr orb, const std::string& nameserver,
                                                unsigned long timeoutMs) {
  CORBA::Object_var obj = orb->string_to_object(nameServiceLocation(nameserver).c_str());
  // Set before _narrow so that narrowing, which may ask the server, is bounded too.
  if (timeoutMs > 0) omniORB::setClientCallTimeout(obj, timeoutMs);
  CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(obj);
  if (CORBA::is_nil(ctx)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  // Set again on the narrowed reference, the one every later call goes through.
  if (timeoutMs > 0) omniORB::setClientCallTimeout(ctx, timeoutMs);
  // Ownership passes to the caller, who must release it.
  return ctx._retn();
}

std::string exceptionName(const CORBA::Exception& e) {
  const char* name = e._name();
  return name != nullptr ? name : "CORBA exception";
}

std::string hostName() {
  char buf[256] = {0};
  // One byte short of the buffer keeps a terminating zero even if the name is cut; a failure or an
  // empty name gives "localhost".
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

std::string formatName(const std::string& format, const Properties& profile) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    // A '%' that ends the format is copied as it is: "a%" stays "a%".
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'n':
        out += profile.getProperty("instance_name");
        break;
      case 't':
      case 'm':
        out += profile.getProperty("type_name");
        break;
      case 'i':
        out += profile.getProperty("implementation_id");
        break;
      case 'v':
        out += profile.getProperty("version");
        break;
      case 'V':
        out += profile.getProperty("vendor");
        break;
      case 'c':
        out += profile.getProperty("category");
        break;
      case 'h':
        out += hostName();
        break;
      case 'p':
        out += std::to_string(::getpid());
        break;
      case '%':
        out += '%';
        break;
      default:
        // An unknown field is kept literally: "%x" stays "%x".
        out += '%';
        out += format[i];
    }
  }
  return out;
}

std::string nameProblem(const std::string& path) {
  const CosNaming::Name name = toName(path);
  // toName drops empty parts, so "" and "/" both end up here.
  if (name.length() == 0) return "it names nothing";
  for (CORBA::ULong i = 0; i < name.length(); ++i)
    if (name[i].id.in()[0] == '\0') return "a part of '" + path + "' has no id";
  const std::string kind = name[name.length() - 1].kind.in();
  if (kind != "rtc")
    return "'" + path + "' ends in a part of kind " + (kind.empty() ? "none" : kind) +
           ", not rtc: a component's name ends in <instance>.rtc, e.g. %h.host_cxt/%n.rtc";
  return "";
}

// Empty parts from a leading, trailing or doubled '/' are skipped. Each part splits at its last
// '.': "vm.example.org.host_cxt" gives id "vm.example.org" and kind "host_cxt", ".rtc" gives an
// empty id, and "a" gives an empty kind.
CosNaming::Name toName(const std::string& path) {
  CosNaming::Name name;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty()) {
      size_t dot = part.rfind('.');
      CORBA::ULong n = name.length();
      name.length(n + 1);
      name[n].id = (dot == std::string::npos ? part : part.substr(0, dot)).c_str();
      name[n].kind = (dot == std::string::npos ? std::string() : part.substr(dot + 1)).c_str();
    }
    start = end + 1;
  }
  return name;
}

std::string toString(const CosNaming::Name& name) {
  std::string out;
  for (CORBA::ULong i = 0; i < name.length(); ++i) {
    if (i > 0) out += '/';
    out += name[i].id.in();
    // An empty kind is left out, so "plain" round-trips without a trailing '.'.
    if (name[i].kind.in()[0] != '\0') out += std::string(".") + name[i].kind.in();
  }
  return out;
}

bool objectAlive(CORBA::Object_ptr obj, unsigned long timeoutMs) {
  if (CORBA::is_nil(obj)) return false;
  try {
    if (timeoutMs > 0) omniORB::setClientCallTimeout(obj, timeoutMs);
    return !obj->_non_existent();
  } catch (const CORBA::Exception&) {
    return false;
  }
}

CORBA::Object_ptr resolveOrNil(CosNaming::NamingContext_ptr root, const CosNaming::Name& name) {
  try {
    return root->resolve(name);
  } catch (const CosNaming::NamingContext::NotFound&) {
    return CORBA::Object::_nil();
  }
}

BindResult bindObject(CosNaming::NamingContext_ptr root, const CosNaming::Name& name,
                      CORBA::Object_ptr obj, unsigned long timeoutMs) {
  if (name.length() == 0) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  // A duplicate, so releasing ctx later never releases the caller's root.
  CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_duplicate(root);
  for (CORBA::ULong i = 0; i + 1 < name.length(); ++i) {
    CosNaming::Name part;
    part.length(1);
    part[0] = name[i];
    CosNaming::NamingContext_var next;
    try {
      // An AlreadyBound context is reused; a binding there that is not a context is reported as
      // NotFound.
      next = ctx->bind_new_context(part);
    } catch (const CosNaming::NamingContext::AlreadyBound&) {
      CORBA::Object_var found = ctx->resolve(part);
      next = CosNaming::NamingContext::_narrow(found);
      if (CORBA::is_nil(next)) throw CosNaming::NamingContext::NotFound();
    }
    // A time-out set on the root does not carry over to the references it returns, so each context
    // gets its own.
    if (timeoutMs > 0) omniORB::setClientCallTimeout(next, timeoutMs);
    ctx = next._retn();
  }
  CosNaming::Name last;
  last.length(1);
  last[0] = name[name.length() - 1];
  try {
    ctx->bind(last, obj);
    return BindResult::Bound;
  } catch (const CosNaming::NamingContext::AlreadyBound&) {
  }
  // The binding may have gone since bind failed; a nil result falls through to rebind.
  CORBA::Object_var existing = resolveOrNil(ctx, last);
  if (!CORBA::is_nil(existing)) {
    if (existing->_is_equivalent(obj)) return BindResult::Bound;
    if (objectAlive(existing, timeoutMs)) return BindResult::TakenByLiveObject;
  }
  // Reached when the binding is gone, or its object is not equivalent and does not answer.
  ctx->rebind(last, obj);
  return BindResult::Bound;
}

}  // namespace RTC
