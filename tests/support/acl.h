#pragma once
// Access ACLs for tests of who may open a save's files, set as the kernel
// takes them from the attribute (no ACL library needed).

#include <cstdint>
#include <filesystem>
#include <vector>

namespace bxtest {

// One entry: the owner's, a named user's, the group's, a named group's, the
// mask or others', with permission bits (rwx as 4, 2, 1).
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

inline constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                          kAclMask = 0x10, kAclOther = 0x20;

// Sets the access ACL (or a folder's default ACL, which its new files take);
// false where the file system refuses ACLs.
bool set_acl(const std::filesystem::path& path, const std::vector<AclEntry>& entries,
             const char* which = "system.posix_acl_access");

}  // namespace bxtest
