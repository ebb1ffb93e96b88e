#include "tests/support/fake_http_server.h"

#include <gtest/gtest.h>

void FakeHttpServer::start()
{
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
