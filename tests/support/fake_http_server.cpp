#include "tests/support/fake_http_server.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

// cpp-httplib keeps function-local statics (the set of request methods it knows) that the first
// request fills in on a server thread. The library is not built for ThreadSanitizer, which then
// misses the guard's synchronisation and reports the next server thread that reads them. One
// request to a throwaway server, whose threads are joined before any fake starts, fills them in
// on a thread that every later one comes after.
static void fill_library_statics()
{
    httplib::Server server;
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0) << "no free loopback port";
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::yield();
    httplib::Client client("127.0.0.1", port);
    client.Get("/");
    server.stop();
    thread.join();
}

void FakeHttpServer::start()
{
    static std::once_flag statics_filled;
    std::call_once(statics_filled, fill_library_statics);
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0) << "no free loopback port";
    thread = std::thread([this] {
        // cpp-httplib writes without MSG_NOSIGNAL: a reply to a client that already hung up
        // (one that timed out) would raise SIGPIPE. The worker threads inherit this mask.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        server.listen_after_bind();
    });
    // The socket already listens (connections queue), but stop() only works once the
    // accept loop runs.
    while (!server.is_running())
        std::this_thread::yield();
}

void FakeHttpServer::stop()
{
    if (thread.joinable()) {
        server.stop();
        thread.join();
    }
}

std::string FakeHttpServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(port);
}

std::string closed_port_url()
{
    static const int port = [] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            ADD_FAILURE() << "no free loopback port";
            return 0;
        }
        return (int)ntohs(a.sin_port);
    }();
    return "http://127.0.0.1:" + std::to_string(port);
}

// The port of a socket address, IPv4 or IPv6; -1 for another family.
static int port_of(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

void hang_up(const httplib::Request& req)
{
    // cpp-httplib does not hand its socket to a handler: find it among the process's open
    // descriptors by the connection's two ports (the client's end, in this process too, has
    // them the other way round).
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_TRUE(fds) << "no /proc/self/fd";
    bool found = false;
    while (dirent* e = readdir(fds)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == dirfd(fds))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
            continue;
        if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
            // The peer reads the end of the stream; cpp-httplib's own reply then fails to write.
            shutdown(fd, SHUT_RDWR);
            found = true;
            break;
        }
    }
    closedir(fds);
    EXPECT_TRUE(found) << "no socket for the connection from port " << req.remote_port;
}
