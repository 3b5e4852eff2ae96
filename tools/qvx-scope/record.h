// `qvx-scope record`: continuous captures into a .sr or .csv file.
#pragma once

namespace qvx::scope {

// argv[0] is "record". Exit status 0 when the run ended as asked (its
// duration, or Ctrl-C), 1 when the instrument or the file failed, 2 on a
// usage error.
int run_record(int argc, char **argv);

// The text `qvx-scope record --help` prints.
const char *record_usage();

}  // namespace qvx::scope
