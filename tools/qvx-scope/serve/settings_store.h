// The live scope's settings kept between runs: one small versioned JSON
// file per instrument in the user's state directory,
// $XDG_STATE_HOME/quarvex/ (default ~/.local/state/quarvex/):
//
//   {"version":1,"ch1.enabled":true,"ch1.coupling":"dc",...,"sweep":"auto"}
//
// with the keys and values of the page's "set" messages. A file that
// cannot be read back (bad JSON, another version, a value the instrument
// refuses) is moved aside to NAME.damaged with a warning; the instrument
// then starts from its own settings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "scope_session.h"

namespace qvx::serve {

inline constexpr int kSettingsFileVersion = 1;
inline constexpr std::size_t kMaxSettingsFileBytes = 4096;
inline constexpr std::size_t kMaxSettingsFileKeys = 64;

// $XDG_STATE_HOME/quarvex (an absolute XDG_STATE_HOME only), else
// $HOME/.local/state/quarvex; "" when neither is set.
std::string default_state_directory();

class FileSettingsKeeper : public SettingsKeeper {
public:
    using Warn = std::function<void(const std::string &)>;
    // `directory` is made (mode 0700) on the first write.
    FileSettingsKeeper(std::string directory, Warn warn);

    std::string path_of(std::uint32_t device) const;  // DIR/serve-qvx-N.json

    std::optional<qvx_settings> restore(std::uint32_t device, const qvx_settings &current) override;
    void refused(std::uint32_t device, const std::string &why) override;
    void keep(std::uint32_t device, const qvx_settings &settings) override;

private:
    void set_aside(std::uint32_t device, const std::string &why);

    std::string directory_;
    Warn warn_;
    bool warned_write_ = false;  // a failed write is reported once
};

}  // namespace qvx::serve
