// A private dbus-daemon of the system type in a temporary folder, made the process's system bus
// (DBUS_SYSTEM_BUS_ADDRESS) once it is up. stop() takes it away, and with it every connection.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace ze_test {

class PrivateBus {
public:
    PrivateBus() = default;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() { stop(); }

    // Whether the daemon answered with its address.
    bool start() {
        char tmpl[] = "/tmp/ze-bus-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            return false;
        }
        dir_ = tmpl;
        const std::string socket = dir_ + "/bus.sock";
        std::ofstream(dir_ + "/bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=)" << socket << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>)";
        int out[2];
        if (::pipe(out) != 0) {
            return false;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // no daemon outlives a crashed test
            ::dup2(out[1], 1);
            if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
                ::dup2(null, 2);  // its chatter
            }
            ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1",
                     ("--config-file=" + dir_ + "/bus.conf").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char line[512] = {};
        FILE* p = ::fdopen(out[0], "r");
        const bool up = std::fgets(line, sizeof line, p) != nullptr;
        ::fclose(p);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        return up;
    }

    // The daemon goes at once (SIGKILL: as a bus that crashes), then its folder.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
            dir_.clear();
        }
    }

    // The temporary folder, for logs of the test's own peers beside the bus.
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace ze_test
