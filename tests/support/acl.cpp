/*
 * Builds the value of a POSIX ACL extended attribute in memory, a version header followed by one
 * raw record per entry in the caller's order, and stores it with a single setxattr call.
 */
#include "support/acl.h"

#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>

#include <cstring>
#include <string>

namespace bxtest {

bool set_acl(const std::filesystem::path& path, const std::vector<AclEntry>& entries, const char* which) {
  std::string value(sizeof(posix_acl_xattr_header), '\0');
  const uint32_t version = POSIX_ACL_XATTR_VERSION;
  std::memcpy(value.data(), &version, sizeof version);
  for (const AclEntry& e : entries) {
    posix_acl_xattr_entry raw{e.tag, e.perm, e.id};
    value.append(reinterpret_cast<const char*>(&raw), sizeof raw);
  }
  // Flags of 0 let the call create the attribute or replace one already there.
  return ::setxattr(path.c_str(), which, value.data(), value.size(), 0) == 0;
}

}  // namespace bxtest
