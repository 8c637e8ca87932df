// A name server that reads every query and never answers, in network, mount
// and pid namespaces of the test's own (its loopback up, a resolv.conf naming
// 127.0.0.1 bound over the system's there): a lookup that waits for ever,
// without a query leaving the machine.
#pragma once

#include "tests/support/ChildProcess.h"

#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace qz::test {

// Whether this machine gives a test such namespaces (root, unshare -n -m -p).
inline bool SilentNameServerAvailable()
{
    if (geteuid() != 0)
        return false;
    ChildProcess probe({"/usr/bin/unshare", "-n", "-m", "-p", "--fork", "/bin/true"});
    const auto status = probe.Wait(std::chrono::seconds(10));
    return status && ChildProcess::ExitCode(*status) == 0;
}

// The command line that runs `command` there; `resolv` is a file path this
// writes the namespace's resolv.conf into. The namespace's first process
// ends the silent server with it.
inline std::vector<std::string> UnderSilentNameServer(const std::string& resolv,
                                                      const std::vector<std::string>& command)
{
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    const std::string script = "set -e\n"
                               "ip link set lo up\n"
                               "mount --bind \"$0\" /etc/resolv.conf\n"
                               "/usr/bin/python3 -c 'import socket\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "s.bind((\"127.0.0.1\", 53))\n"
                               "while True: s.recv(512)' &\n"
                               "until grep -q ' 0100007F:0035 ' /proc/net/udp; do sleep 0.05; done\n"
                               "exec \"$@\"\n";
    std::vector<std::string> args = {"/usr/bin/unshare",     "-n",      "-m", "-p",   "--fork",
                                     "--kill-child=SIGTERM", "/bin/sh", "-c", script, resolv};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

}  // namespace qz::test
