// The state file: every instrument's stored records, kept across runs.
//
// Text, one line per instrument, written whole and atomically (temporary
// file, fsync, rename), so a kill at any moment leaves either the old or
// the new file:
//   qvx-sim-state 1
//   instrument 0 identity 00 calibration 00 levels 0200 0c00 ...   (hex bytes)
//   end
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "instrument.h"

namespace qvx::sim {

using RecordMap = std::map<int, Records>;

std::string format_state(const RecordMap &records);
// False, with the reason in why, unless the text is a complete state file.
bool parse_state(std::string_view text, RecordMap &records, std::string &why);

// Writes contents to path so that readers see the old file or the new one,
// never a part: a temporary file beside it, fsync, rename, fsync of the
// directory.
bool write_file_atomically(const std::string &path, std::string_view contents, std::string &why);
bool read_file(const std::string &path, std::string &contents, bool &missing, std::string &why);
// Removes the temporary files beside path that writers killed mid-write
// left behind (those whose process is gone).
void remove_stale_temporaries(const std::string &path);

class StateFile {
public:
    explicit StateFile(std::string path) : path_(std::move(path)) {}

    // Reads the file (a missing file is an empty state) and clears away the
    // leftovers of interrupted writes.
    bool load(std::string &why);
    const Records *find(int index) const;
    // Stores one instrument's records and rewrites the file.
    bool save(int index, const Records &records, std::string &why);
    const std::string &path() const { return path_; }

private:
    std::string path_;
    RecordMap records_;
};

}  // namespace qvx::sim
