/*
 * Relays TCP bytes between a client and a fixed local port, after reading just enough of the
 * request to tell CONNECT from the rest. The constructor opens the listener and starts the accept
 * thread, which hands each accepted socket to a new thread running serve(). That thread reads the
 * head, connects upstream and copies both ways until one side ends. The threads share the atomic
 * stop flag and tunnel count.
 */
#pragma once
// A loopback HTTP proxy node for tests and benchmarks: it accepts CONNECT (and plain
// absolute-form requests) for any host and relays the connection to one fixed loopback
// listener, so a core's delay test through it measures a real round trip without leaving the
// machine. One thread per connection; everything ends when the object goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace velq::test {

class ForwardingProxy {
public:
    explicit ForwardingProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // sin_port stays 0, so the kernel picks a free port at bind; getsockname() below reads it
        // back for port().
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 256);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last: the thread uses listener_, mutex_ and workers_, which all exist by the
        // time the constructor body runs.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ForwardingProxy() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // The acceptor is joined before the workers, so workers_ can no longer grow while it is
        // walked. Workers never take mutex_, so holding it during their joins cannot deadlock.
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : workers_) t.join();
    }
    ForwardingProxy(const ForwardingProxy&) = delete;
    ForwardingProxy& operator=(const ForwardingProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // Connections that reached the relay stage so far, plain requests included; closing one does
    // not lower the count.
    int tunnels() const { return tunnels_.load(); }

private:
    void accept_loop() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            if (stopping_) {
                ::close(client);
                return;
            }
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, client] { serve(client); });
        }
    }

    int connect_upstream() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(upstream_port_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // send() may take only part of the data: if 6 of 10 bytes go out, the next turn sends the
    // other 4. MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that
    // would end the process.
    static bool send_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve(int client) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(client);
                return;
            }
            head.append(buf, static_cast<std::size_t>(n));
        }
        const int upstream = connect_upstream();
        if (upstream < 0) {
            ::close(client);
            return;
        }
        // A request other than CONNECT keeps its head, which is sent upstream unchanged.
        if (head.rfind("CONNECT ", 0) == 0) {
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            send_all(client, ok.data(), ok.size());
            head.erase(0, head.find("\r\n\r\n") + 4);  // bytes after the CONNECT head belong to the tunnel
        }
        ++tunnels_;
        if (!head.empty()) send_all(upstream, head.data(), head.size());
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        while (!stopping_) {
            // The 200 ms timeout lets an idle tunnel notice stopping_; on a timeout both revents
            // are 0 and nothing is read.
            if (::poll(fds, 2, 200) < 0) break;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                // fds[1 - i] is the opposite side. End of stream or an error on either side ends
                // both directions.
                if (n <= 0 || !send_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) done = true;
            }
            if (done) break;
        }
        ::close(upstream);
        ::close(client);
    }

    std::uint16_t upstream_port_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> tunnels_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<std::thread> workers_;
};

}  // namespace velq::test
