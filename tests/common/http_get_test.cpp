/*
 * Tests http_get_json against a local FakeHttpServer with three routes: one serving JSON, one
 * answering 404 and one serving a non-JSON page. A FakeFlood supplies a reply of hundreds of
 * mebibytes. Each test checks either the parsed value or that a preset output is left untouched.
 * It also checks the last_http_status and last_http_error values the call leaves behind. The /ok
 * handler stores the request headers, so a test can check what the client sent.
 */
#include "common/http_get.h"

#include "common/http_request.h"
#include "tests/support/fake_flood.h"
#include "tests/support/fake_http_server.h"

#include <gtest/gtest.h>

class HttpGetTest : public ::testing::Test {
protected:
    FakeHttpServer fake;
    std::string seen_accept, seen_agent;

    void SetUp() override
    {
        fake.server.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
            seen_accept = req.get_header_value("Accept");
            seen_agent = req.get_header_value("User-Agent");
            res.set_content(R"({"markets":[{"ticker":"A"}]})", "application/json");
        });
        fake.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            // A 100-byte body; the expected error keeps only its first 80 bytes.
            res.set_content(std::string(100, 'n'), "text/plain");
        });
        fake.server.Get("/garbage", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>not json</html>", "text/html");
        });
        fake.start();
    }
};

TEST_F(HttpGetTest, OkParsesJson)
{
    nlohmann::json out;
    ASSERT_TRUE(http_get_json(fake.url() + "/ok", out));
    EXPECT_EQ(out["markets"][0]["ticker"], "A");
    EXPECT_EQ(last_http_status, 200);
    EXPECT_EQ(seen_accept, "application/json");
    EXPECT_EQ(seen_agent, "veltrano/1.0");
}

TEST_F(HttpGetTest, NotFoundKeepsStatusAndShortText)
{
    // Presetting out to 5 shows that a failed call leaves it as it was.
    nlohmann::json out = 5;
    EXPECT_FALSE(http_get_json(fake.url() + "/missing", out));
    EXPECT_EQ(last_http_status, 404);
    EXPECT_EQ(last_http_error, "HTTP 404 " + std::string(80, 'n'));
    EXPECT_EQ(out, 5);
}

TEST_F(HttpGetTest, BodyThatIsNotJsonFailsWithoutThrowing)
{
    // A status-200 page that is not JSON (a proxy's or a maintenance page) is a failed
    // request like any other, so no caller's pass ends on it.
    nlohmann::json out = 5;
    EXPECT_FALSE(http_get_json(fake.url() + "/garbage", out));
    EXPECT_EQ(out, 5);
    EXPECT_EQ(last_http_status, 200);
    EXPECT_EQ(last_http_error.rfind("HTTP 200 reply is not JSON: ", 0), 0u) << last_http_error;
}

TEST_F(HttpGetTest, RefusedConnectionHasStatusZero)
{
    std::string url = fake.url() + "/ok";
    // The server stops after its URL is taken, so the request finds no listener.
    fake.stop();
    nlohmann::json out;
    EXPECT_FALSE(http_get_json(url, out));
    EXPECT_EQ(last_http_status, 0);
    EXPECT_FALSE(last_http_error.empty());
}

TEST(HttpGet, AReplyPastTheLimitFailsWithoutBeingRead)
{
    // Valid JSON as far as it goes: read whole, its parse alone would take gigabytes.
    FakeFlood flood({"[", "0,", 256 * mebibyte});
    nlohmann::json out = 5;
    EXPECT_FALSE(http_get_json(flood.url() + "/markets", out));
    EXPECT_EQ(out, 5);
    // A reply cut off by the size limit counts as status 0, and the error names the limit.
    EXPECT_EQ(last_http_status, 0);
    EXPECT_EQ(last_http_error, "reply too large (over 4 MiB)");
    // Reading stops near the limit, so the sender gets less than public_reply_limit plus
    // FakeFlood::in_flight bytes out.
    EXPECT_LT(flood.bytes_sent(), public_reply_limit + FakeFlood::in_flight);
}
