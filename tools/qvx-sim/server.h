// The socket server of qvx-sim: one listening socket per instrument in the
// device directory, one event loop for every connection, speaking the
// socket device protocol.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "instrument.h"

namespace qvx::sim {

struct ServerConfig {
    std::string dir;   // device directory; created 0700 when missing
    double speed = 1;  // instrument seconds per wall-clock second
    bool verbose = false;
};

class Server {
public:
    // The instruments stay owned by the caller and must outlive the server.
    Server(ServerConfig config, std::vector<Instrument *> instruments);
    ~Server();  // closes everything and removes the sockets it created
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Prepares the directory and binds and listens on every socket. False,
    // with the reason in why, when any of it fails (a live server already
    // on a path, an unsafe directory, ...).
    bool open(std::string &why);
    // Socket paths, in instrument order, once open.
    std::vector<std::string> paths() const;

    // Serves until stop_fd becomes readable (or an unrecoverable error).
    // Returns 0 on a requested stop.
    int run(int stop_fd);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvx::sim
