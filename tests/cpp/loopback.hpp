// Loopback peers for the TCP tests: a listener and its accepted connections driven with plain
// blocking calls bounded by poll().
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bounded_run.hpp"

namespace ze_test {

using Bytes = std::vector<std::uint8_t>;

constexpr int WAIT_MS = static_cast<int>(WAIT.count());

// One accepted connection, driven with plain blocking calls bounded by poll().
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~Peer() { close(); }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closing with a reset instead of an orderly shutdown.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    void write_all(const Bytes& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<std::size_t>(n);
        }
    }
    Bytes read_exact(std::size_t count, int timeout_ms = WAIT_MS) {
        Bytes out(count);
        std::size_t done = 0;
        while (done < count) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) != 1) {
                ADD_FAILURE() << "peer read timed out after " << done << " of " << count << " bytes";
                out.resize(done);
                return out;
            }
            const ssize_t n = ::recv(fd_, out.data() + done, count - done, 0);
            if (n <= 0) {
                ADD_FAILURE() << "peer read ended after " << done << " of " << count << " bytes";
                out.resize(done);
                return out;
            }
            done += static_cast<std::size_t>(n);
        }
        return out;
    }
    // True when nothing arrives within the time (used only to check that nothing was sent).
    bool silent_for(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

private:
    int fd_;
};

class Listener {
public:
    explicit Listener(const std::string& addr, std::uint16_t port = 0) {
        const bool v6 = addr.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
            len = sizeof *a;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 8) != 0) {
            ADD_FAILURE() << "listen on " << addr << ": " << std::strerror(errno);
        }
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    std::uint16_t port() const { return port_; }
    std::optional<Peer> accept(int timeout_ms = WAIT_MS) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) {
            return std::nullopt;
        }
        return Peer(::accept(fd_, nullptr, nullptr));
    }
    // The connection of a client whose connect returned `connected`: nothing, with a failure, when
    // the connect failed or no connection came within the bound.
    template <typename Result>
    std::optional<Peer> accept_connected(const Result& connected) {
        if (!connected.ok()) {
            ADD_FAILURE() << "connect failed: " << connected.error().message();
            return std::nullopt;
        }
        auto peer = accept();
        if (!peer) {
            ADD_FAILURE() << "no connection within " << WAIT_MS << " ms";
        }
        return peer;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port where nothing listens (bound and closed again).
inline std::uint16_t free_port(const std::string& addr = "127.0.0.1") { return Listener(addr).port(); }

}  // namespace ze_test
