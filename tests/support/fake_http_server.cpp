#include "tests/support/fake_http_server.h"

#include <gtest/gtest.h>
#include <mutex>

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
    thread = std::thread([this] { server.listen_after_bind(); });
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
