// `qvx-scope serve`: runs the live scope until SIGINT or SIGTERM.
#pragma once

namespace qvx::serve {

// argv[0] is "serve"; the exit status (2 for a usage error).
int serve_main(int argc, char **argv);

}  // namespace qvx::serve
