// `qvx-scope serve`: runs the live scope until SIGINT or SIGTERM.
#pragma once

namespace qvx::serve {

// argv[0] is "serve"; the exit status (2 for a usage error).
int serve_main(int argc, char **argv);

// The text `qvx-scope serve --help` prints.
const char *serve_usage();

}  // namespace qvx::serve
