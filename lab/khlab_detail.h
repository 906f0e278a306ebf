// Pieces shared by the two source files of khlab and not part of its interface.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

namespace khlab::detail {

// Alive and not a zombie (a kept lab's processes are reaped by whoever adopted them).
bool process_alive(pid_t pid);
// The child `pid` has ended (and is reaped).
bool child_exited(pid_t pid);
// start_khsim and start_server, telling `spawned` the pid before they wait.
std::string launch_khsim(const std::string& folder, const std::string& scenario, bool detached,
                         const std::function<void(pid_t)>& spawned, pid_t& pid,
                         std::map<std::string, int>& ports);
std::string launch_server(const std::string& config, const std::string& socket, const std::string& log,
                          bool detached, const std::function<void(pid_t)>& spawned, pid_t& pid);
// The simulated power-control host (lab/python/khlab_power_host.py) started by `interpreter`,
// listening on <folder>/power.sock and kept connected to khsim's control socket at `supply`;
// `python` receives the interpreter's own path (sys.executable).
std::string launch_power_host(const std::string& folder, const std::string& interpreter,
                              const std::string& supply, bool detached,
                              const std::function<void(pid_t)>& spawned, pid_t& pid, std::string& python);
// The interpreter path a running power-control host of `folder` reported ("" when none).
std::string read_power_host_python(const std::string& folder);

} // namespace khlab::detail
