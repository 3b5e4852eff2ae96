/*
 * Keeps the settings of each instrument in a small JSON file of its own and reads them back at the
 * next start. keep() writes a version and the settings as flat keys; restore() reads them with the
 * parser used for commands and applies them over the settings passed in. A file that cannot be
 * read back, or whose settings the instrument refuses, goes through set_aside(), which renames it
 * so that the next start does not meet it again. Failures are reported through the `warn_`
 * callback and do not stop the caller.
 */
#include "settings_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "control.h"

namespace qvx::serve {

namespace {

// Makes `dir` and its parents (mode 0700); true when it exists afterwards.
bool make_directories(const std::string &dir)
{
    // Creates each prefix that ends before a '/' or at the end: "/a/b" makes "/a", then "/a/b".
    // Starting at 1 skips the empty prefix before a leading slash.
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/')
            continue;
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    // EEXIST is also reported for a plain file of that name, so the final check asks for a
    // directory.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The kept settings over `current`, or why the file cannot be read back.
std::optional<qvx_settings> parse_kept(const std::string &text, qvx_settings current, std::string &why)
{
    const auto o = parse_flat_json(text, why, kMaxSettingsFileKeys);
    if (!o)
        return std::nullopt;
    const auto version = o->find("version");
    const double *v = version == o->end() ? nullptr : std::get_if<double>(&version->second);
    if (!v || *v != kSettingsFileVersion) {
        why = "not version " + std::to_string(kSettingsFileVersion);
        return std::nullopt;
    }
    // `current` is a copy, so one bad key discards the whole file and leaves the caller's settings
    // untouched. Settings the file does not name keep their current value.
    for (const auto &[key, value] : *o) {
        if (key == "version")
            continue;
        const auto parsed = parse_setting(Command{}, key, &value);
        if (const auto *e = std::get_if<CommandError>(&parsed)) {
            why = e->reason;
            return std::nullopt;
        }
        const Command &c = std::get<Command>(parsed);
        c.apply(current, c.channel, c.value);
    }
    return current;
}

}  // namespace

std::string default_state_directory()
{
    const char *xdg = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored and HOME is tried instead. An empty result means there
    // is no place to keep state.
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/quarvex";
    const char *home = std::getenv("HOME");
    if (home && home[0])
        return std::string(home) + "/.local/state/quarvex";
    return "";
}

FileSettingsKeeper::FileSettingsKeeper(std::string directory, Warn warn)
    : directory_(std::move(directory)), warn_(std::move(warn))
{}

std::string FileSettingsKeeper::path_of(std::uint32_t device) const
{
    return directory_ + "/serve-qvx-" + std::to_string(device) + ".json";
}

std::optional<qvx_settings> FileSettingsKeeper::restore(std::uint32_t device, const qvx_settings &current)
{
    std::ifstream in(path_of(device), std::ios::binary);
    if (!in)
        return std::nullopt;  // nothing kept yet
    // Reads one byte more than allowed: a file of exactly the limit passes, while a longer one
    // fills the buffer and is refused without being read whole.
    std::string text(kMaxSettingsFileBytes + 1, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(std::size_t(in.gcount()));
    std::string why;
    std::optional<qvx_settings> kept;
    if (text.size() > kMaxSettingsFileBytes)
        why = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
    else
        kept = parse_kept(text, current, why);
    if (!kept)
        set_aside(device, why);
    return kept;
}

void FileSettingsKeeper::refused(std::uint32_t device, const std::string &why)
{
    set_aside(device, "the instrument refused them: " + why);
}

void FileSettingsKeeper::set_aside(std::uint32_t device, const std::string &why)
{
    const std::string path = path_of(device);
    const std::string aside = path + ".damaged";
    // rename replaces an earlier ".damaged" file, so only the latest one remains.
    const bool moved = std::rename(path.c_str(), aside.c_str()) == 0;
    if (warn_)
        warn_("the kept settings in " + path + " cannot be used (" + why + "); " +
              (moved ? "moved to " + aside : "could not move them aside: " + std::string(std::strerror(errno))) +
              "; starting from the instrument's settings");
}

void FileSettingsKeeper::keep(std::uint32_t device, const qvx_settings &settings)
{
    const std::string path = path_of(device);
    const std::string temp = path + ".new";
    const std::string text =
        "{\"version\":" + std::to_string(kSettingsFileVersion) + "," + settings_as_keys(settings) + "}\n";
    // A new file renamed over the old: a crash never leaves half of one.
    bool ok = make_directories(directory_);
    if (ok) {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        // Closed before the test, since buffered data may fail to reach the file only at this
        // point. The old file is replaced only after a complete write.
        out.close();
        ok = bool(out) && std::rename(temp.c_str(), path.c_str()) == 0;
    }
    // Warns once per run of failures; a later success resets the flag, so a new failure is
    // reported again.
    if (!ok && !warned_write_ && warn_) {
        warned_write_ = true;
        warn_("cannot keep the settings in " + path + ": " + std::strerror(errno));
    }
    if (ok)
        warned_write_ = false;
}

}  // namespace qvx::serve
