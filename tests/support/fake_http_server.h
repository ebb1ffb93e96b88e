// A loopback HTTP server for tests: a cpp-httplib server on a free 127.0.0.1 port,
// listening on its own thread until the object goes away. Its threads ignore a peer that has
// hung up: a reply written after the client gave up fails instead of killing the process.
#pragma once
#include <httplib.h>

#include <string>
#include <thread>

struct FakeHttpServer {
    httplib::Server server;  // add handlers before start()
    int port = 0;
    std::thread thread;

    FakeHttpServer() = default;
    ~FakeHttpServer() { stop(); }
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Binds a free port and serves until stop(); returns once the server accepts requests.
    void start();
    void stop();
    // "http://127.0.0.1:<port>"
    std::string url() const;
};

// A loopback address where nothing listens, for a peer that is down: a connection to it is
// refused. Its port stays bound, never listening, until the process ends, so no server of
// this test or of another one running beside it can be given that port.
std::string closed_port_url();

// From a handler: ends the connection the request came on without a byte of reply, as a peer
// that drops it after taking the request (curl: "Server returned nothing"). What the handler
// then answers is never sent.
void hang_up(const httplib::Request& req);
