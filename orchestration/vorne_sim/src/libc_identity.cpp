/*
 * Names the C library in use: with glibc's header present it asks for the version at run time,
 * otherwise the default identity stands.
 */
#include "vorne/sim/libc_identity.hpp"

#if __has_include(<gnu/libc-version.h>)
#include <gnu/libc-version.h>
#define VORNE_HAVE_GNU_LIBC_VERSION 1
#endif

namespace vorne::sim {

LibcIdentity libc_identity() {
  LibcIdentity id;
#ifdef VORNE_HAVE_GNU_LIBC_VERSION
  id.id = "glibc";
  id.version = gnu_get_libc_version();
#endif
  return id;
}

}  // namespace vorne::sim
