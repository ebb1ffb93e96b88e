#include "common/http_request.h"

#include "tests/support/fake_maker_server.h"
#include "tests/support/fake_relay.h"
#include "tests/support/loopback_tls.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

TEST(HttpRequest, PostSendsTheBodyWithOneContentType)
{
    FakeMakerServer maker;
    maker.log.add_reply("/v1/stats", 200, "fine");
    HttpReply r = http_post_json(maker.url() + "/v1/stats", R"({"a":1})", 5);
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
        maker.log.clear_replies();
        maker.log.add_reply("/x", c.status, "{}");
        HttpReply r = http_post_json(maker.url() + "/x", "{}", 5);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.ok(), c.ok) << c.status;
    }
}

TEST(HttpRequest, NoServerIsATransportError)
{
    std::string url;
    {
        FakeMakerServer maker;
        url = maker.url();
    }
    HttpReply r = http_post_json(url + "/x", "{}", 5);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
}

TEST(HttpRequest, ClearingKeepGoingStopsASlowTransferWithinASecond)
{
    FakeMakerServer maker;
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
    EXPECT_LT(took, 1.5);
}

TEST(HttpRequest, TlsTrustsTheSystemsAuthoritiesUnlessACaFileIsNamed)
{
    FakeRelay relay("relay-key-0123456789", "token-0123456789abcdef0123456789");
    HttpCall call;
    call.url = relay.url() + "/v1/poll?token=token-0123456789abcdef0123456789";
    call.headers = {"x-key: relay-key-0123456789"};
    HttpReply refused = http_request(call);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.status, 0) << "the test authority is no authority of the system's";
    EXPECT_FALSE(refused.error.empty());
    EXPECT_EQ(relay.polls(), 0u);

    call.ca_file = loopback_tls().ca_file;
    HttpReply r = http_request(call);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, R"({"watch":false})");
}
