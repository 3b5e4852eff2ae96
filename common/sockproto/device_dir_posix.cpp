/*
 * Names the device directory from the environment, without creating or checking it, and separately
 * vets a directory by path or by open descriptor through one shared set of rules.
 */
#include "device_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qvx::sockproto {

std::string device_dir()
{
    // A variable set to an empty string counts as unset and falls through to the next choice.
    if (const char *d = std::getenv("QVX_DEVICE_DIR"); d && *d)
        return d;
    if (const char *x = std::getenv("XDG_RUNTIME_DIR"); x && *x)
        return std::string(x) + "/qvx";
    return "/tmp/qvx-" + std::to_string(::getuid());
}

namespace {

// The first broken rule gives the reason; why is left untouched on success.
bool check_private(const struct stat &st, const std::string &dir, std::string &why)
{
    if (!S_ISDIR(st.st_mode)) {
        why = dir + " is not a directory";
        return false;
    }
    if (st.st_uid != ::getuid()) {
        why = "device directory " + dir + " is owned by another user";
        return false;
    }
    // Mode 0755 passes, while 0775 fails on the group bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "device directory " + dir + " is writable by group or others";
        return false;
    }
    return true;
}

}  // namespace

bool is_private_dir(const std::string &dir, std::string &why)
{
    struct stat st {};
    // stat follows symbolic links, so the target's owner and mode are judged.
    if (::stat(dir.c_str(), &st) != 0) {
        why = "device directory " + dir + " does not exist";
        return false;
    }
    return check_private(st, dir, why);
}

bool is_private_dir_fd(int fd, const std::string &dir, std::string &why)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = "device directory " + dir + " cannot be examined";
        return false;
    }
    return check_private(st, dir, why);
}

}  // namespace qvx::sockproto
