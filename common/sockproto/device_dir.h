// Where socket devices live, and the rules a directory must meet before the
// library connects to anything in it.
#pragma once

#include <string>

namespace qvx::sockproto {

// $QVX_DEVICE_DIR, else $XDG_RUNTIME_DIR/qvx, else /tmp/qvx-<uid>.
std::string device_dir();

// True when dir is a directory owned by the calling user with no group or
// other write permission; otherwise false and the reason in why.
bool is_private_dir(const std::string &dir, std::string &why);
// The same rules for a directory already open as fd (named dir in reasons),
// so that what was checked is what is used.
bool is_private_dir_fd(int fd, const std::string &dir, std::string &why);

}  // namespace qvx::sockproto
