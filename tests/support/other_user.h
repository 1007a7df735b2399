#pragma once
// A second user for tests of what a save may and may not do to another
// user's file. Run as root, a piece of a test runs in a child process that
// has given root up for the user and group "nobody" (65534); run as anyone
// else, the test's own user is already without root's rights, and the piece
// runs in the test's process.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace bxtest {

// The user and group a piece runs as: 65534 when the tests run as root,
// else the test's own.
unsigned unprivileged_uid();
unsigned unprivileged_gid();

// Whether the tests run as root: only then can they make files of a user
// other than the one a piece runs as.
bool running_as_root();

struct UnprivilegedRun {
  bool ran = false;     // the piece ran and reported back
  bool result = false;  // what the piece returned
  std::string text;     // the text the piece filled, or why it did not run
  int signal = 0;       // the signal that ended the child on its own, if one did
};

// Runs piece in a child process after enter (which makes the child what the
// piece needs, or fills why and gives false: ran is false). Only the result
// and the text come back; a child that has not finished within a minute is
// killed (ran false, signal 0).
UnprivilegedRun run_in_child(const std::function<bool(std::string& why)>& enter,
                             const std::function<bool(std::string& text)>& piece);

// In a child: gives root up for the user uid, the group gid and the
// supplementary groups given. False with why.
bool become_user(unsigned uid, unsigned gid, const std::vector<gid_t>& groups, std::string& why);

// Runs piece without root's rights. In a child, only the result and the
// text come back (a test's expectation that fails inside the piece is not
// seen: the piece reports through them); a child that has not finished
// within a minute is killed. As root, the child is also in the supplementary
// groups given; as anyone else, groups must be empty (the piece runs in the
// test's process, in the test's own groups).
UnprivilegedRun run_unprivileged(const std::function<bool(std::string& text)>& piece,
                                 const std::vector<unsigned>& groups = {});

// run_unprivileged as the user uid with the group gid (and the supplementary
// groups given): root only; as anyone else it runs nothing (ran is false)
// unless uid and gid are the test's own and groups is empty.
UnprivilegedRun run_as(unsigned uid, unsigned gid, const std::function<bool(std::string& text)>& piece,
                       const std::vector<unsigned>& groups = {});

// Runs piece as root in a child process with mounts of its own (a new mount
// namespace, nothing of it seen outside), where it may mount a file system
// for itself. Root only; ran is false where the system refuses.
UnprivilegedRun run_with_own_mounts(const std::function<bool(std::string& text)>& piece);

}  // namespace bxtest
