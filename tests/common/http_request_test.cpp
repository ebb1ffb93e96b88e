/*
 * Tests http_request and http_post_json against local fakes. These are a request-logging maker
 * server with canned replies, a relay behind a loopback TLS authority, plain servers that hang up,
 * and a flood server for oversized replies. The tests cover the body and headers sent, the rule
 * that only status 200 is ok, and a keep_going flag that cancels a running transfer or a call not
 * yet started. They also cover TLS trust in the system's authorities, byte limits counted after
 * unpacking, and which failures set not_sent.
 */
#include "common/http_request.h"

#include "tests/support/fake_flood.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/fake_relay.h"
#include "tests/support/loopback_tls.h"

#include <chrono>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <thread>

TEST(HttpRequest, PostSendsTheBodyWithOneContentType)
{
    FakeMakerServer maker;
    maker.log.add_reply("/v1/stats", 200, "fine");
    HttpReply r = http_post_json(maker.url() + "/v1/stats", R"({"a":1})", 5, mebibyte);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.body, "fine");
    auto seen = maker.log.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "veltrano/1.0");
}

TEST(HttpRequest, OnlyStatus200CountsAsSuccess)
{
    FakeMakerServer maker;
    struct Case {
        int status;
        bool ok;
    } cases[] = {{200, true}, {201, false}, {204, false}, {302, false}, {404, false}, {500, false}};
    for (const Case& c : cases) {
        // Clearing replies before each case stops the previous case's reply for /x from answering.
        maker.log.clear_replies();
        maker.log.add_reply("/x", c.status, "{}");
        HttpReply r = http_post_json(maker.url() + "/x", "{}", 5, mebibyte);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.ok(), c.ok) << c.status;
    }
}

TEST(HttpRequest, NoServerIsATransportError)
{
    std::string url;
    {
        // The server is destroyed at the closing brace, so its port has no listener when the call
        // is made.
        FakeMakerServer maker;
        url = maker.url();
    }
    HttpReply r = http_post_json(url + "/x", "{}", 5, mebibyte);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
}

TEST(HttpRequest, ClearingKeepGoingStopsASlowTransferWithinASecond)
{
    FakeMakerServer maker;
    // The delay keeps the transfer running, so an end within 1.5 s can only come from clearing the
    // flag.
    maker.set_delay(3);
    std::atomic<bool> keep_going{true};
    HttpCall call;
    call.url = maker.url() + "/slow";
    call.keep_going = &keep_going;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        keep_going = false;
    });
    auto start = std::chrono::steady_clock::now();
    HttpReply r = http_request(call);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stopper.join();
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error.empty());
    // 200 ms before the flag is cleared, plus up to about a second for the transfer to notice.
    EXPECT_LT(took, 1.5);
}

TEST(HttpRequest, TlsTrustsTheSystemsAuthoritiesUnlessACaFileIsNamed)
{
    FakeRelay relay("relay-key-0123456789", "token-0123456789abcdef0123456789");
    HttpCall call;
    call.url = relay.url() + "/v1/poll?token=token-0123456789abcdef0123456789";
    call.headers = {"x-key: relay-key-0123456789"};
    // Without ca_file the system's authorities are used, and they lack the test authority. The
    // call fails with status 0 before any poll reaches the relay.
    HttpReply refused = http_request(call);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.status, 0) << "the test authority is no authority of the system's";
    EXPECT_FALSE(refused.error.empty());
    EXPECT_EQ(relay.polls(), 0u);

    // Naming the loopback authority's file lets the same call through.
    call.ca_file = loopback_tls().ca_file;
    HttpReply r = http_request(call);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, R"({"watch":false})");
}

TEST(HttpRequest, AReplyPastItsLimitStopsTheTransfer)
{
    const size_t limit = 4 * mebibyte;
    const struct {
        const char* name;
        bool gzip;
        uint64_t bytes;  // as unpacked
        bool ok;
    } cases[] = {
        {"within the limit", false, 2 * mebibyte, true},
        {"past it", false, 256 * mebibyte, false},
        // A few megabytes on the wire; the limit counts what they unpack to.
        {"packed, unpacking to within the limit", true, 2 * mebibyte, true},
        {"packed, unpacking to far past it", true, 1024 * mebibyte, false},
    };
    // bytes is the unpacked size, so in the gzip cases the limit is checked against the
    // decompressed output rather than the wire bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFlood flood({"VLTT1 1\n", "1,2,3,1,0.5,0.5,1,1,1,1\n", c.bytes, c.gzip});
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(method);
            HttpCall call;
            call.method = method;
            call.url = flood.url() + "/data";
            call.max_bytes = limit;
            // any_encoding is set in every case so that the packed replies are accepted.
            call.any_encoding = true;
            HttpReply r = http_request(call);
            EXPECT_EQ(r.ok(), c.ok) << r.error;
            if (c.ok) {
                // The body may run past c.bytes but must stay within the limit and keep its first
                // line intact.
                EXPECT_GE(r.body.size(), c.bytes);
                EXPECT_LE(r.body.size(), limit);
                EXPECT_EQ(r.body.compare(0, 8, "VLTT1 1\n"), 0);
            } else {
                EXPECT_EQ(r.error, "reply too large (over 4 MiB)");
                // A reply stopped by the limit keeps no partial body.
                EXPECT_TRUE(r.body.empty());
                // Unpacked bytes are out of sight on the wire; plain ones show where reading stopped.
                if (!c.gzip) {
                    EXPECT_LT(flood.bytes_sent(), limit + FakeFlood::in_flight);
                }
            }
        }
    }
}

TEST(HttpRequest, NoLimitTakesTheWholeReply)
{
    FakeFlood flood({"", "x", 6 * mebibyte});
    HttpCall call;
    call.url = flood.url();
    // max_bytes 0 sets no limit, so 6 MiB passes although it is over the 4 MiB used above.
    call.max_bytes = 0;
    HttpReply r = http_request(call);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body.size(), 6 * mebibyte);
    // As these two show, the limit is named in MiB when it is a whole number of mebibytes and in
    // bytes otherwise.
    EXPECT_EQ(reply_too_large_text(256 * mebibyte), "reply too large (over 256 MiB)");
    EXPECT_EQ(reply_too_large_text(1000), "reply too large (over 1000 bytes)");
}

TEST(HttpRequest, ACallMadeAfterTheStopSendsNothing)
{
    FakeMakerServer maker;
    // The flag is already false, so the call must give up before connecting, and the server logs
    // nothing.
    std::atomic<bool> keep_going{false};
    HttpCall call;
    call.url = maker.url() + "/v1/version";
    call.keep_going = &keep_going;
    HttpReply r = http_request(call);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(maker.log.requests().size(), 0u);
}

TEST(HttpRequest, OnlyAFailureBeforeAnyConnectionIsNotSent)
{
    // What an order's caller relies on: not_sent only where the peer cannot have seen the
    // request. A peer that hangs up or answers late may have acted on it.
    FakeMakerServer maker;
    maker.log.add_reply("/busy", 503, "{}");
    FakeMakerServer slow;
    slow.set_delay(2);
    FakeHttpServer hanging;
    // The route takes the request and sends no reply, which gives curl's got-nothing error.
    hanging.server.Post("/order", [](const httplib::Request& req, httplib::Response&) { hang_up(req); });
    hanging.start();
    std::atomic<bool> stopped{false};

    const struct {
        const char* name;
        std::string url;
        const std::atomic<bool>* keep_going;
        bool not_sent;
        std::string error;  // empty: any
    } cases[] = {
        {"no server on the port", closed_port_url() + "/order", nullptr, true, "Couldn't connect to server"},
        {"host not found", "http://order-host.invalid/order", nullptr, true, "Couldn't resolve host name"},
        {"stopped before the call", maker.url() + "/order", &stopped, true, ""},
        {"answered 503", maker.url() + "/busy", nullptr, false, ""},
        {"hung up after taking the request", hanging.url() + "/order", nullptr, false,
         curl_easy_strerror(CURLE_GOT_NOTHING)},
        {"no answer within the time-out", slow.url() + "/order", nullptr, false, "Timeout was reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpCall call;
        call.method = "POST";
        call.url = c.url;
        call.body = "{}";
        // A 1 s time-out is shorter than the slow server's delay of 2, so that case times out
        // after the request has gone out.
        call.timeout_seconds = 1;
        call.keep_going = c.keep_going;
        HttpReply r = http_request(call);
        // Failures before any connection set not_sent. A 503, a hang-up or a time-out after
        // sending leave it false.
        EXPECT_EQ(r.not_sent, c.not_sent);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error, c.error);
        }
    }
    EXPECT_EQ(maker.log.requests().size(), 1u);  // only the 503: the stopped call sent nothing
}
