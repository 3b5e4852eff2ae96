// Downloads of the last capture: the screen as PNG and the test report as
// PDF, drawn as the demo draws them, and the record as CSV and as a sigrok
// session.
#pragma once

#include "web_server.h"

namespace qvx::serve {

// Adds /api/screen.png, /api/report.pdf, /api/capture.csv and
// /api/capture.sr to the server.
void add_downloads(WebServer &server);

}  // namespace qvx::serve
